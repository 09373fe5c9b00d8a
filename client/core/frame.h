// The wire forms of the exchange on plain byte buffers: command codes,
// request frames, response headers and the byte order of values (the reply
// rules are in core/reply_reader.h). Nothing here touches a socket, so
// all of it can be tested and fuzzed on buffers.
#ifndef BROVA_CORE_FRAME_H
#define BROVA_CORE_FRAME_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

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

namespace brova {

// Message of the -1100 refusal of a text that does not fit its limit.
inline constexpr char MSG_TOO_LONG[] = "Variable length exceeds maximum number of characters.";
// Message of the -1205 refusal of a reply shorter than its values need.
inline constexpr char MSG_INCOMPLETE[] = "Server returned incomplete set of bytes.";
// Message of the -1207 refusal of a reply larger than the caller's buffer.
inline constexpr char MSG_TOO_LARGE[] = "Response data too large for supplied buffer";
// Message of the -1209 refusal of a buffer (or a capacity) below 1.
inline constexpr char MSG_BAD_SIZE[] = "Size of buffer must be a positive integer.";
// Message (with the length word) of a response too short to be one.
inline constexpr char MSG_SHORT_LENGTH[] = "Server sent a response length of %u, below the minimum of 4.";

// Writes the request frame (length word, command, payload) into `frame` and
// returns its size. `payload_length` must be at most TM_PAYLOAD_SIZE.
std::size_t build_request_frame(std::uint8_t command, const std::uint8_t *payload,
                                std::size_t payload_length,
                                std::uint8_t (&frame)[TM_REQUEST_FRAME_SIZE]);

struct ResponseHeader {
  std::uint32_t length;  // counts the status word and the data
  std::int32_t status;
};

// A big-endian 32-bit word from 4 bytes, and back.
std::uint32_t get_be32(const std::uint8_t *in);
void put_be32(std::uint8_t *out, std::uint32_t v);

// Decodes the 8 header bytes of a response (both words big-endian).
ResponseHeader decode_response_header(const std::uint8_t (&bytes)[TM_RESPONSE_HEADER_SIZE]);

// The item types of the bulk read (TM_ITEM_I4 to TM_ITEM_CHAR: 1 to 4) with
// the request of each and the size of its values on the wire (text: bytes).
struct ItemKind {
  int type;
  std::uint8_t command;
  std::size_t element;
};
inline constexpr ItemKind ITEM_KINDS[] = {
    {1, TM_CMD_GET_ITEM_I4, 4},
    {2, TM_CMD_GET_ITEM_R4, 4},
    {3, TM_CMD_GET_ITEM_R8, 8},
    {4, TM_CMD_GET_ITEM_CHAR, 1},
};
// The kind of an item type, or null for an unknown type.
constexpr const ItemKind *item_kind(int type) {
  for (const ItemKind &kind : ITEM_KINDS)
    if (kind.type == type) return &kind;
  return nullptr;
}

// Item replies of the four kinds: wire element size (1 for text) and the
// reply capacity in bytes of a caller's buffer of `size` elements (text:
// size - 1, so that the NUL always fits).
inline std::uint32_t item_reply_capacity(std::size_t element_size, int size) {
  if (element_size == 1) return static_cast<std::uint32_t>(size - 1);
  // A buffer larger than any reply can be is offered as the largest whole
  // number of values a length word can announce.
  const std::uint64_t max_capacity =
      std::numeric_limits<std::uint32_t>::max() / element_size * element_size;
  const std::uint64_t wanted = std::uint64_t(size) * element_size;
  return static_cast<std::uint32_t>(wanted < max_capacity ? wanted : max_capacity);
}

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

// A double in network byte order, as 8 bytes.
void put_network_double(double value, std::uint8_t *out);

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
