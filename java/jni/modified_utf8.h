// Texts for NewStringUTF. The VM takes only modified UTF-8 and its behaviour
// with other bytes is undefined, but the texts of the text items, the help
// and the server's error stack are whatever bytes the server sent. A text
// that is already modified UTF-8 passes unchanged; otherwise a copy is made
// in which each character beyond U+FFFF (four bytes of UTF-8) becomes its
// surrogate pair (two three-byte sequences) and each byte that starts no
// valid sequence becomes U+FFFD. Either way the Java string has at most as
// many chars as the text has bytes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace brova::jni {

namespace modified_utf8_detail {

inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the sequence at p (of a text that ends with a zero byte):
// 1 to 3 for a sequence of modified UTF-8, 4 for a UTF-8 sequence of a
// character beyond U+FFFF, 0 when p starts no valid sequence. A zero byte is
// no continuation, so nothing past the text's end is read.
inline int sequence(const unsigned char* p) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  if (b == 0xC0) return p[1] == 0x80 ? 2 : 0;  // the zero char of modified UTF-8
  if (b >= 0xC2 && b <= 0xDF) return continuation(p[1]) ? 2 : 0;
  if (b == 0xE0) return p[1] >= 0xA0 && p[1] <= 0xBF && continuation(p[2]) ? 3 : 0;
  // Encoded surrogates (ED A0..BF) belong to modified UTF-8.
  if (b >= 0xE1 && b <= 0xEF) return continuation(p[1]) && continuation(p[2]) ? 3 : 0;
  bool second = (b == 0xF0 && p[1] >= 0x90 && p[1] <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && continuation(p[1])) ||
                (b == 0xF4 && p[1] >= 0x80 && p[1] <= 0x8F);
  return second && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
}

inline char* put3(char* out, unsigned int c) {
  *out++ = static_cast<char>(0xE0 | (c >> 12));
  *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  *out++ = static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

}  // namespace modified_utf8_detail

class ModifiedUtf8 {
 public:
  explicit ModifiedUtf8(const char* text) : text_(text) {
    namespace d = modified_utf8_detail;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (in[i] != 0) {
      int k = d::sequence(in + i);
      if (k == 0 || k == 4) break;
      i += static_cast<std::size_t>(k);
    }
    if (in[i] == 0) return;  // already modified UTF-8

    // Each byte gives at most three: U+FFFD for one byte, a surrogate pair
    // (six) for four.
    std::size_t size = std::strlen(text);
    copy_ = static_cast<char*>(std::malloc(3 * size + 1));
    text_ = copy_;
    if (copy_ == nullptr) return;
    char* out = copy_;
    std::memcpy(out, text, i);
    out += i;
    while (in[i] != 0) {
      int k = d::sequence(in + i);
      if (k == 0) {
        out = d::put3(out, 0xFFFD);
        i += 1;
      } else if (k == 4) {
        unsigned int c = ((in[i] & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) |
                         (in[i + 3] & 0x3Fu);
        out = d::put3(out, 0xD800 + ((c - 0x10000) >> 10));
        out = d::put3(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        i += 4;
      } else {
        std::memcpy(out, in + i, static_cast<std::size_t>(k));
        out += k;
        i += static_cast<std::size_t>(k);
      }
    }
    *out = '\0';
  }
  ModifiedUtf8(const ModifiedUtf8&) = delete;
  ModifiedUtf8& operator=(const ModifiedUtf8&) = delete;
  ~ModifiedUtf8() { std::free(copy_); }

  // The text to hand to NewStringUTF; null when a copy was needed and could
  // not be allocated.
  const char* get() const { return text_; }

 private:
  const char* text_;
  char* copy_ = nullptr;
};

// The number of Java chars (UTF-16 units) of the string that NewStringUTF
// makes of `text`: the sequences of its modified UTF-8 form, each of which
// gives one char. Without memory for that form, the byte count.
inline std::size_t java_length(const char* text) {
  ModifiedUtf8 modified(text);
  if (modified.get() == nullptr) return std::strlen(text);
  std::size_t chars = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(modified.get()); *p != 0; ++p)
    chars += !modified_utf8_detail::continuation(*p);
  return chars;
}

}  // namespace brova::jni
