/*
 * Converts requests, response headers and doubles between host values and the big-endian wire
 * form, working only on buffers the caller supplies.
 */
#include "core/frame.h"

#include <algorithm>

namespace brova {

std::uint32_t get_be32(const std::uint8_t *in) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

void put_be32(std::uint8_t *out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::size_t build_request_frame(std::uint8_t command, const std::uint8_t *payload,
                                std::size_t payload_length,
                                std::uint8_t (&frame)[TM_REQUEST_FRAME_SIZE]) {
  payload_length = std::min(payload_length, TM_PAYLOAD_SIZE);
  // The length word counts the command byte but not itself: a 3-byte payload gives a length word
  // of 4 in an 8-byte frame.
  put_be32(frame, static_cast<std::uint32_t>(payload_length + 1));
  frame[4] = command;
  // With no payload the pointer may be null, which memcpy must not be given even for a size of 0.
  if (payload_length > 0) std::memcpy(frame + TM_REQUEST_HEADER_SIZE, payload, payload_length);
  return TM_REQUEST_HEADER_SIZE + payload_length;
}

ResponseHeader decode_response_header(const std::uint8_t (&bytes)[TM_RESPONSE_HEADER_SIZE]) {
  return {get_be32(bytes), static_cast<std::int32_t>(get_be32(bytes + 4))};
}

void put_network_double(double value, std::uint8_t *out) {
  std::uint64_t bits = swap_if_little(std::bit_cast<std::uint64_t>(value));
  std::memcpy(out, &bits, 8);
}

}  // namespace brova
