#include "core/exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "brovaclient.h"
#include "error/record.h"

namespace brova {
namespace {

// Name of the source unit in internal-error messages.
constexpr char UNIT[] = "libTM";

// Data that is dropped (an oversized reply) is read and thrown away in
// pieces of this size, so the length a server claims never decides how much
// memory the client takes.
constexpr std::size_t DRAIN_CHUNK = 16 * 1024;

// Largest piece handed to one recv call.
constexpr std::size_t MAX_RECV = static_cast<std::size_t>(INT_MAX);

// The socket type that marks a connection shut down by the library: a
// stream handle is always a connected stream socket, so a never-connected
// sequenced-packet socket in its place can only be the mark.
constexpr int DOWN_SOCKET_TYPE = SOCK_SEQPACKET;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Io read_failure(int error) {
  if (would_block(error)) return Io::timed_out;
  // A server that closed with requests of ours still unread resets the
  // connection: it hung up all the same.
  if (error == ECONNRESET) return Io::closed;
  return Io::failed;
}

namespace {

// Receives the replies `reader` waits for, exactly their bytes and no more:
// each header and each piece of data that lands is received where it goes,
// data that is dropped through a fixed buffer.
Io receive_replies(int sock, ReplyReader &reader, const Deadline &deadline) {
  std::uint8_t chunk[DRAIN_CHUNK];
  while (reader.outstanding() > 0) {
    if (std::span<std::uint8_t> room = reader.room(); !room.empty()) {
      if (Io io = recv_exact(sock, room.data(), room.size(), deadline); io != Io::ok) return io;
      reader.landed(room.size());
      continue;
    }
    const std::size_t piece = std::min(reader.wanted(), sizeof chunk);
    if (Io io = recv_exact(sock, chunk, piece, deadline); io != Io::ok) return io;
    reader.feed(chunk, piece);
  }
  return Io::ok;
}

// The one reply a single call waits for: it lands where the request says.
class SingleReply final : public ReplySink {
 public:
  explicit SingleReply(TMRequest &request) : request_(request) {}
  ReplyTarget target(const ResponseHeader &header) override {
    request_.status = header.status;
    return {request_.reply_shape, request_.reply_capacity, static_cast<std::uint8_t *>(request_.reply_buffer),
            nullptr};
  }
  void complete(const Reply &reply) override { reply_ = reply; }
  const Reply &reply() const { return reply_; }

 private:
  TMRequest &request_;
  Reply reply_{};
};

// Sends the request's frame; 0 or the reported failure.
int send_request(TMRequest &request, const Deadline &deadline) {
  std::uint8_t frame[TM_REQUEST_FRAME_SIZE];
  std::size_t payload_length = std::clamp(request.payload_length, 0, static_cast<int>(TM_PAYLOAD_SIZE));
  std::size_t frame_size = build_request_frame(request.command, request.payload, payload_length, frame);
  Io io = send_exact(request.sock, frame, frame_size, deadline);
  if (io == Io::ok) return 0;
  if (connection_is_down(request.sock)) return report_connection_down(request.sock);
  if (io == Io::timed_out) {
    char step[48];
    std::snprintf(step, sizeof step, "sending command %u", unsigned(request.command));
    return report_timeout(request.sock, step, true);
  }
  return gseerror(TM_ERR_SEND, "Error writing to socket id [%d]", request.sock);
}

// Reports a failed read of the reply to `command` and returns its code.
int report_reply_failure(int sock, Io io, std::uint8_t command) {
  char step[64];
  std::snprintf(step, sizeof step, "waiting for the reply to command %u", unsigned(command));
  return report_read_failure(sock, io, step);
}

}  // namespace

Deadline Deadline::after_ms(int ms) {
  Deadline deadline;
  if (ms > 0) {
    deadline.limit_ms_ = ms;
    deadline.at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  return deadline;
}

Deadline Deadline::of_socket(int sock) { return after_ms(socket_timeout_ms(sock)); }

int Deadline::remaining_ms() const {
  if (unlimited()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>((left.count() + 999) / 1000, INT_MAX));
}

Io wait_ready(int sock, short events, const Deadline &deadline) {
  while (true) {
    pollfd watch{sock, events, 0};
    // Each turn waits for the time left, so signals cannot stretch the wait.
    const int ready = ::poll(&watch, 1, deadline.remaining_ms());
    if (ready > 0) return (watch.revents & POLLNVAL) ? Io::failed : Io::ok;
    if (ready == 0) return Io::timed_out;
    if (errno != EINTR) return Io::failed;
  }
}

// Without a limit the socket blocks as it always did; with one, each piece
// is waited for with poll against the deadline and taken without blocking.
Io recv_exact(int sock, void *buffer, std::size_t size, const Deadline &deadline) {
  auto *at = static_cast<std::uint8_t *>(buffer);
  const int flags = deadline.unlimited() ? 0 : MSG_DONTWAIT;
  while (size > 0) {
    if (flags != 0) {
      if (Io io = wait_ready(sock, POLLIN, deadline); io != Io::ok) return io;
    }
    ssize_t n = ::recv(sock, at, std::min(size, MAX_RECV), flags);
    if (n < 0 && (errno == EINTR || (flags != 0 && would_block(errno)))) continue;
    if (n < 0) return read_failure(errno);
    if (n == 0) return Io::closed;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::ok;
}

Io send_exact(int sock, const std::uint8_t *data, std::size_t size, const Deadline &deadline) {
  const int flags = MSG_NOSIGNAL | (deadline.unlimited() ? 0 : MSG_DONTWAIT);
  while (size > 0) {
    ssize_t n = ::send(sock, data, size, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      if (deadline.unlimited()) return Io::timed_out;
      if (Io io = wait_ready(sock, POLLOUT, deadline); io != Io::ok) return io;
      continue;
    }
    if (n <= 0) return Io::failed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::ok;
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
  Io io = recv_exact(sock, buffer, size, Deadline::of_socket(sock));
  return io == Io::ok ? 0 : report_read_failure(sock, io, "waiting for data");
}

int report_read_failure(int sock, Io io, const char *step) {
  if (io == Io::timed_out) return report_timeout(sock, step, true);
  if (io == Io::closed) return gseerror(TM_ERR_RECEIVE, "Server closed connection.");
  return gseerror(TM_ERR_RECEIVE, "Internal recv() error.");
}

int exchange_text(int sock, std::uint8_t command, std::string_view text, char *buffer, int size,
                  int *length) {
  TMRequest request = make_request(sock, command);
  if (int rc = set_text_payload(request, text); rc != 0) return rc;
  request.reply_shape = ReplyShape::text;
  request.reply_capacity = item_reply_capacity(1, size);
  request.reply_buffer = buffer;
  if (int rc = SendReceive(&request); rc != 0) return rc;
  *length = request.reply_count;
  return 0;
}

int report_bad_size() { return gseerror(TM_ERR_BAD_SIZE, "%s", MSG_BAD_SIZE); }

int socket_timeout_ms(int sock) {
  timeval limit{};
  socklen_t size = sizeof limit;
  if (::getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) != 0) return 0;
  long long ms = static_cast<long long>(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool set_socket_timeout_ms(int sock, int milliseconds) {
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

void shut_down_connection(int sock) {
  if (sock < 0 || connection_is_down(sock)) return;
  int flags = ::fcntl(sock, F_GETFD);
  int mark = ::socket(AF_UNIX, DOWN_SOCKET_TYPE, 0);
  if (mark >= 0 && ::dup2(mark, sock) == sock) {
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags);
  } else {
    // Without a mark the connection is at least closed in both directions.
    ::shutdown(sock, SHUT_RDWR);
  }
  if (mark >= 0) ::close(mark);
}

bool connection_is_down(int sock) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == DOWN_SOCKET_TYPE;
}

int report_connection_down(int sock) {
  return gseerror(TM_ERR_CONNECTION_DOWN,
                  "Connection [%d] was shut down after an earlier failure left it out of step; close it "
                  "with TM_Close_c",
                  sock);
}

int report_timeout(int sock, const char *step, bool shut) {
  int ms = socket_timeout_ms(sock);
  if (shut) shut_down_connection(sock);
  return gseerror(TM_ERR_TIMEOUT, "Timed out after %d ms %s%s", ms, step,
                  shut ? "; the connection is shut down" : "");
}

int report_timeout_after(int ms, const char *step) {
  return gseerror(TM_ERR_TIMEOUT, "Timed out after %d ms %s", ms, step);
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
  // The time-out bounds the whole exchange, not each wait in it.
  return send_receive(*request, Deadline::of_socket(request->sock));
}

// One frame queued and sent, then the reader pumped until its reply.
int brova::send_receive(TMRequest &request, const Deadline &deadline) {
  request.reply_count = 0;
  if (int rc = send_request(request, deadline); rc != 0) {
    request.reply_length = 0;
    return rc;
  }
  SingleReply sink(request);
  ReplyReader reader(sink);
  reader.expect();
  if (Io io = receive_replies(request.sock, reader, deadline); io != Io::ok) {
    request.reply_length = 0;
    return report_reply_failure(request.sock, io, request.command);
  }
  const Reply &reply = sink.reply();
  request.reply_length = reply.length;
  request.reply_count = reply.count;
  // What follows a malformed reply cannot be told apart: the connection is
  // out of step from here on.
  if (reply.verdict == Verdict::malformed) shut_down_connection(request.sock);
  return report_reply(reply);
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
  // A connection the library shut down has nothing left to end: releasing
  // the descriptor is all a close can do.
  if (brova::connection_is_down(stream)) {
    ::close(stream);
    return 0;
  }
  TMRequest request = brova::make_request(stream, TM_CMD_CLOSE);
  int rc = SendReceive(&request);
  // The descriptor is released whatever the server said or whether it was
  // still there: a caller has nothing else it could do with it.
  ::close(stream);
  return rc;
}

extern "C" int TM_Set_Timeout_c(int stream, int milliseconds) {
  using namespace brova;
  if (milliseconds < 0) return gseerror(TM_ERR_BAD_PARAMETER, "Time-out of %d ms is negative", milliseconds);
  if (connection_is_down(stream)) return report_connection_down(stream);
  if (!set_socket_timeout_ms(stream, milliseconds))
    return gseerror(TM_ERR_BAD_PARAMETER, "Stream [%d] does not take a time-out", stream);
  return 0;
}
