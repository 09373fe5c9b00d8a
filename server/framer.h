// Request framing on byte buffers: what the bytes received so far hold at
// their start. No socket here, so every case can be tested on buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brova::server {

enum class FrameKind {
  Frame,       // a whole request: command and payload
  BadRequest,  // a length word of 0: no command byte; answered, and the stream stays in step
  TooLarge,    // a length word above kMaxRequestLength: the rest cannot be trusted
  NeedMore,    // the bytes end before the frame does
};

struct Framed {
  FrameKind kind = FrameKind::NeedMore;
  size_t size = 0;      // bytes the frame takes (Frame, BadRequest)
  uint32_t length = 0;  // the length word (all but NeedMore before a whole word)
  uint8_t command = 0;
  std::string_view payload;  // points into the bytes given
};

// The first frame of `data`: a 4-byte big-endian length N (command byte and
// payload), the command byte, N - 1 bytes of payload.
Framed next_frame(const uint8_t* data, size_t size);

}  // namespace brova::server
