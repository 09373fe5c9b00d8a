#include "core/exchange.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "brovaclient.h"

namespace brova {
namespace {

// Name of the source unit in internal-error messages.
constexpr char UNIT[] = "libTM";

// An oversized reply is read and thrown away in pieces of this size, so the
// length a server claims never decides how much memory the client takes.
constexpr std::size_t DRAIN_CHUNK = 16 * 1024;

// Largest piece handed to one recv call.
constexpr std::size_t MAX_RECV = static_cast<std::size_t>(INT_MAX);

void put_be32(std::uint8_t *out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// Sends every byte, retrying after a signal. A peer that went away yields an
// error, not SIGPIPE.
bool send_all(int sock, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and discards `size` bytes through a fixed buffer.
int drain(int sock, std::uint32_t size) {
  std::uint8_t chunk[DRAIN_CHUNK];
  while (size > 0) {
    std::size_t piece = std::min<std::size_t>(size, sizeof chunk);
    int rc = read_exact(sock, chunk, piece);
    if (rc < 0) return rc;
    size -= static_cast<std::uint32_t>(piece);
  }
  return 0;
}

}  // namespace

std::uint32_t get_be32(const std::uint8_t *in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

std::size_t build_request_frame(std::uint8_t command, const std::uint8_t *payload,
                                std::size_t payload_length,
                                std::uint8_t (&frame)[TM_REQUEST_FRAME_SIZE]) {
  payload_length = std::min(payload_length, TM_PAYLOAD_SIZE);
  put_be32(frame, static_cast<std::uint32_t>(payload_length + 1));
  frame[4] = command;
  if (payload_length > 0) std::memcpy(frame + TM_REQUEST_HEADER_SIZE, payload, payload_length);
  return TM_REQUEST_HEADER_SIZE + payload_length;
}

ResponseHeader decode_response_header(const std::uint8_t (&bytes)[TM_RESPONSE_HEADER_SIZE]) {
  return {get_be32(bytes), static_cast<std::int32_t>(get_be32(bytes + 4))};
}

int set_text_payload(TMRequest &request, std::string_view text) {
  if (text.size() > TM_PAYLOAD_SIZE) return gseerror(TM_ERR_BAD_PARAMETER, "%s", MSG_TOO_LONG);
  if (!text.empty()) std::memcpy(request.payload, text.data(), text.size());
  request.payload_length = static_cast<int>(text.size());
  return 0;
}

TMRequest make_request(int sock, std::uint8_t command) {
  TMRequest request{};
  request.sock = sock;
  request.command = command;
  return request;
}

int read_exact(int sock, void *buffer, std::size_t size) {
  if (!buffer) return gseerror(TM_ERR_NULL_ARGUMENT, "SocketRead got a NULL pointer to a buffer");
  auto *at = static_cast<std::uint8_t *>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(sock, at, std::min(size, MAX_RECV), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return gseerror(TM_ERR_RECEIVE, "Internal recv() error.");
    if (n == 0) return gseerror(TM_ERR_RECEIVE, "Server closed connection.");
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int exchange_text(int sock, std::uint8_t command, std::string_view text, char *buffer, int size,
                  int *length) {
  TMRequest request = make_request(sock, command);
  if (int rc = set_text_payload(request, text); rc != 0) return rc;
  request.reply_capacity = static_cast<std::uint32_t>(size - 1);
  request.reply_buffer = buffer;
  if (int rc = SendReceive(&request); rc != 0) return rc;
  buffer[request.reply_length] = '\0';
  *length = static_cast<int>(request.reply_length) + 1;
  return 0;
}

void put_network_double(double value, std::uint8_t *out) {
  std::uint64_t bits = swap_if_little(std::bit_cast<std::uint64_t>(value));
  std::memcpy(out, &bits, 8);
}

double get_network_double(const std::uint8_t *in) {
  std::uint64_t bits;
  std::memcpy(&bits, in, 8);
  return std::bit_cast<double>(swap_if_little(bits));
}

}  // namespace brova

int SocketRead(int sock, void *buffer, int size) {
  if (!buffer) return gseerror(TM_ERR_NULL_ARGUMENT, "SocketRead got a NULL pointer to a buffer");
  if (size <= 0) return 0;
  int rc = brova::read_exact(sock, buffer, static_cast<std::size_t>(size));
  return rc < 0 ? rc : size;
}

int SendReceive(TMRequest *request) {
  using namespace brova;
  if (!request)
    return gseerror(TM_ERR_NULL_ARGUMENT, "Internal error: file: %s function: SendReceive line: %d", UNIT,
                    452);

  std::uint8_t frame[TM_REQUEST_FRAME_SIZE];
  std::size_t payload_length =
      std::clamp(request->payload_length, 0, static_cast<int>(TM_PAYLOAD_SIZE));
  std::size_t frame_size = build_request_frame(request->command, request->payload, payload_length, frame);
  if (!send_all(request->sock, frame, frame_size)) {
    request->reply_length = 0;
    return gseerror(TM_ERR_SEND, "Error writing to socket id [%d]", request->sock);
  }

  std::uint8_t header_bytes[TM_RESPONSE_HEADER_SIZE];
  if (int rc = read_exact(request->sock, header_bytes, sizeof header_bytes); rc < 0) {
    request->reply_length = 0;
    return rc;
  }
  ResponseHeader header = decode_response_header(header_bytes);
  request->status = header.status;
  // The length word counts the status word; anything shorter cannot be a
  // response, and the connection is out of step from here on.
  if (header.length < 4) {
    request->reply_length = 0;
    return gseerror(TM_ERR_RECEIVE, "Server sent a response length of %u, below the minimum of 4.",
                    static_cast<unsigned>(header.length));
  }
  // A status reply carries no data.
  if (header.status != 0) {
    tmerrno = 0;
    request->reply_length = 0;
    return header.status;
  }

  std::uint32_t data_length = header.length - 4;
  request->reply_length = data_length;
  std::uint32_t capacity = request->reply_buffer ? request->reply_capacity : 0;
  if (data_length > capacity) {
    // Consume the data so the next response is read from its start.
    if (int rc = drain(request->sock, data_length); rc < 0) {
      request->reply_length = 0;
      return rc;
    }
    return gseerror(TM_ERR_REPLY_TOO_LARGE, "Response data too large for supplied buffer");
  }
  if (data_length == 0) return 0;
  if (int rc = read_exact(request->sock, request->reply_buffer, data_length); rc < 0) {
    request->reply_length = 0;
    return rc;
  }
  return 0;
}

extern "C" int archIsLittleEndian(void) { return std::endian::native == std::endian::little ? 1 : 0; }

extern "C" double htond(double value) {
  if (!archIsLittleEndian()) return value;
  brova::reverse_each<8>(&value, 1);
  return value;
}

extern "C" float htonf(float value) {
  if (!archIsLittleEndian()) return value;
  brova::reverse_each<4>(&value, 1);
  return value;
}

extern "C" int TM_Noop_c(int stream) {
  TMRequest request = brova::make_request(stream, TM_CMD_NOOP);
  return SendReceive(&request);
}

extern "C" int TM_Close_c(int stream) {
  TMRequest request = brova::make_request(stream, TM_CMD_CLOSE);
  int rc = SendReceive(&request);
  if (rc == 0) ::close(stream);
  return rc;
}
