/*
 * Classifies the start of a receive buffer by its length word, without copying or keeping state.
 */
#include "framer.h"

#include "format.h"
#include "protocol.h"

namespace brova::server {

Framed next_frame(const uint8_t* data, size_t size) {
  Framed f;
  if (size < 4) return f;
  f.length = load_be32(data);
  if (f.length == 0) {
    f.kind = FrameKind::BadRequest;
    f.size = 4;
  } else if (f.length > kMaxRequestLength) {
    f.kind = FrameKind::TooLarge;
  } else if (size - 4 >= f.length) {
    f.kind = FrameKind::Frame;
    // Length 3 takes 7 bytes: the command at 4, the payload at 5 and 6.
    f.size = 4 + size_t(f.length);
    f.command = data[4];
    f.payload = std::string_view(reinterpret_cast<const char*>(data + 5), f.length - 1);
  }
  return f;
}

}  // namespace brova::server
