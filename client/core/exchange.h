// The request/response exchange with the telemetry server: the request
// record, the command codes, frame building and header decoding on plain
// byte buffers, and the socket reads and writes beneath them.
#ifndef BROVA_CORE_EXCHANGE_H
#define BROVA_CORE_EXCHANGE_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Command byte of every request the client sends.
enum : std::uint8_t {
  TM_CMD_HELP = 1,
  TM_CMD_ERROR_STACK = 2,
  TM_CMD_DOMAIN = 3,
  TM_CMD_STREAM = 4,
  TM_CMD_FIND_EVENT = 5,
  TM_CMD_GET_ITEM_I4 = 6,
  TM_CMD_GET_ITEM_R8 = 8,
  TM_CMD_GET_ITEM_CHAR = 9,
  TM_CMD_CLOSE = 11,
  TM_CMD_GET_ITEM_R4 = 12,
  TM_CMD_GET_POSITION = 13,
  TM_CMD_SET_POSITION = 14,
  TM_CMD_NOOP = 15,
  TM_CMD_TIME_RANGE = 16,
  TM_CMD_CONNECT_THREADED = 21,
  TM_CMD_CONNECT = 22,
};

// Largest request payload; a request frame is the 4-byte length word, the
// command byte and the payload.
inline constexpr std::size_t TM_PAYLOAD_SIZE = 256;
inline constexpr std::size_t TM_REQUEST_HEADER_SIZE = 5;
inline constexpr std::size_t TM_REQUEST_FRAME_SIZE = TM_REQUEST_HEADER_SIZE + TM_PAYLOAD_SIZE;
// A response starts with its length word and its status word.
inline constexpr std::size_t TM_RESPONSE_HEADER_SIZE = 8;

// One request and what came back for it; built on the stack by each call.
struct TMRequest {
  int sock;                     // the stream handle to talk on
  int payload_length;           // payload bytes to send, 0 to TM_PAYLOAD_SIZE
  std::uint8_t command;         // TM_CMD_...
  std::uint8_t payload[TM_PAYLOAD_SIZE];
  std::uint32_t reply_length;   // reply data bytes; meaningful when the exchange returned 0
  std::int32_t status;          // status word of the response
  std::uint32_t reply_capacity; // bytes reply_buffer can take; 0 when no data is expected
  void *reply_buffer;           // caller-owned; may be null only with capacity 0
};

// Sends the request and reads its whole response. 0 on success; a negative
// code already reported through gseerror; or the server's non-zero status
// word unchanged, with tmerrno cleared.
int SendReceive(TMRequest *request);

// Reads exactly `size` bytes. Returns size, 0 for size 0, or a negative code
// already reported through gseerror.
int SocketRead(int sock, void *buffer, int size);

namespace brova {

// Message of the -1100 refusal of a text that does not fit its limit.
inline constexpr char MSG_TOO_LONG[] = "Variable length exceeds maximum number of characters.";
// Message of the -1205 refusal of a reply shorter than its values need.
inline constexpr char MSG_INCOMPLETE[] = "Server returned incomplete set of bytes.";

// Writes the request frame (length word, command, payload) into `frame` and
// returns its size. `payload_length` must be at most TM_PAYLOAD_SIZE.
std::size_t build_request_frame(std::uint8_t command, const std::uint8_t *payload,
                                std::size_t payload_length,
                                std::uint8_t (&frame)[TM_REQUEST_FRAME_SIZE]);

struct ResponseHeader {
  std::uint32_t length;  // counts the status word and the data
  std::int32_t status;
};

// A big-endian 32-bit word from 4 bytes.
std::uint32_t get_be32(const std::uint8_t *in);

// Decodes the 8 header bytes of a response (both words big-endian).
ResponseHeader decode_response_header(const std::uint8_t (&bytes)[TM_RESPONSE_HEADER_SIZE]);

// Puts a text into the request's payload. A text longer than the payload is
// refused with -1100 (reported); nothing is copied then.
int set_text_payload(TMRequest &request, std::string_view text);

// A fresh request on `sock` for `command`, without payload or reply data.
TMRequest make_request(int sock, std::uint8_t command);

// One request whose reply is text: sends `text` with `command`, receives at
// most size - 1 bytes into `buffer`, appends the NUL and sets *length to the
// text length + 1. The caller has checked its arguments and cleared *length.
int exchange_text(int sock, std::uint8_t command, std::string_view text, char *buffer, int size,
                  int *length);

// Reads exactly `size` bytes; see SocketRead.
int read_exact(int sock, void *buffer, std::size_t size);

// Reverses the bytes of `count` values of N bytes each, in place.
template <std::size_t N>
void reverse_each(void *data, std::size_t count);

// Byte order of a UR8 or any 8-byte value: reverses on little-endian builds.
inline std::uint64_t swap_if_little(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}
inline std::uint32_t swap_if_little(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}

// A double in network byte order, as 8 bytes, and back.
void put_network_double(double value, std::uint8_t *out);
double get_network_double(const std::uint8_t *in);

template <std::size_t N>
void reverse_each(void *data, std::size_t count) {
  static_assert(N == 4 || N == 8);
  auto *bytes = static_cast<std::uint8_t *>(data);
  for (std::size_t i = 0; i < count; ++i, bytes += N) {
    if constexpr (N == 8) {
      std::uint64_t v;
      std::memcpy(&v, bytes, 8);
      v = __builtin_bswap64(v);
      std::memcpy(bytes, &v, 8);
    } else {
      std::uint32_t v;
      std::memcpy(&v, bytes, 4);
      v = __builtin_bswap32(v);
      std::memcpy(bytes, &v, 4);
    }
  }
}

}  // namespace brova

#endif
