// The request framer on byte buffers: every kind of start a buffer can have,
// and a stream of frames cut at every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framer.h"
#include "raw_client.h"

namespace {

using brova::server::FrameKind;
using brova::server::next_frame;
using brova::test::be32_bytes;
using brova::test::frame;

// Gives next_frame byte buffers and checks what it reports about their start. A frame is a 4-byte
// big-endian length word, then a command byte and a payload; the length counts the command and the
// payload, so a frame takes 4 + length bytes. One test covers single buffers from a table, the
// other walks a stream by adding up the reported sizes, as a reader of a connection would.
brova::server::Framed frame_of(const std::string& bytes) {
  return next_frame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(ServerFramer, EveryKindOfBufferStart) {
  struct Case {
    const char* what;
    std::string bytes;
    FrameKind kind;
    // Bytes to consume: 0 for NeedMore and TooLarge, and 4 for a length word of 0, so that a
    // reader can step over it.
    size_t size;
    uint32_t length;
    uint8_t command;
    std::string payload;
  };
  const std::string full(256, 'p');
  // The longest frame has length 1 + 256 = 257 and takes 261 bytes; with 260 of them it needs
  // more, though its length is already known. Length 258 is too large from the length word alone,
  // before any payload has come.
  const Case cases[] = {
      {"nothing", "", FrameKind::NeedMore, 0, 0, 0, ""},
      {"three bytes of a length word", be32_bytes(5).substr(0, 3), FrameKind::NeedMore, 0, 0, 0, ""},
      {"length word 0", be32_bytes(0), FrameKind::BadRequest, 4, 0, 0, ""},
      {"length word 0, then a frame", be32_bytes(0) + frame(15), FrameKind::BadRequest, 4, 0, 0, ""},
      {"a length word, no command yet", be32_bytes(1), FrameKind::NeedMore, 0, 1, 0, ""},
      {"a command without payload", frame(15), FrameKind::Frame, 5, 1, 15, ""},
      {"a command with payload", frame(3, ".8483 a b c d"), FrameKind::Frame, 18, 14, 3, ".8483 a b c d"},
      {"payload of 256 bytes, the most", frame(1, full), FrameKind::Frame, 261, 257, 1, full},
      {"payload cut short", frame(1, full).substr(0, 260), FrameKind::NeedMore, 0, 257, 0, ""},
      {"a frame, then the start of another", frame(5) + frame(9, "TEXT").substr(0, 6), FrameKind::Frame, 5, 1, 5, ""},
      {"length word 258", be32_bytes(258), FrameKind::TooLarge, 0, 258, 0, ""},
      {"length word 2^32 - 1", be32_bytes(0xFFFFFFFFu) + "x", FrameKind::TooLarge, 0, 0xFFFFFFFFu, 0, ""},
      {"a NUL in the payload", frame(9, std::string("a\0b", 3)), FrameKind::Frame, 8, 4, 9, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = frame_of(c.bytes);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.length, c.length);
    if (c.kind == FrameKind::Frame) {
      EXPECT_EQ(f.command, c.command);
      EXPECT_EQ(std::string(f.payload), c.payload);
    }
  }
}

// Frames arriving a byte at a time: each prefix of the stream holds whole
// frames, one after the other, then needs more; never a frame of bytes that
// have not arrived.
TEST(ServerFramer, AStreamCutAtEveryByte) {
  // The bare length word of 0 checks that the walk goes on after a bad request.
  const std::vector<std::string> frames = {frame(21), be32_bytes(0), frame(3, ".8483 demo sc1 mag survey"),
                                           frame(8, "Bx"), frame(1, std::string(256, 'h'))};
  std::string stream;
  for (const auto& f : frames) stream += f;
  // The last cut is the whole stream, where all frames must be found.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    size_t pos = 0, whole = 0;
    while (true) {
      const auto f = next_frame(reinterpret_cast<const uint8_t*>(stream.data()) + pos, cut - pos);
      if (f.kind == FrameKind::NeedMore) break;
      ASSERT_NE(f.kind, FrameKind::TooLarge);
      // Also keeps the loop moving: no entry of frames is empty, so a size of 0 ends the test here
      // instead of repeating forever.
      ASSERT_EQ(f.size, frames[whole].size());
      if (f.kind == FrameKind::Frame) {
        EXPECT_EQ(f.command, uint8_t(frames[whole][4]));
        EXPECT_EQ(std::string(f.payload), frames[whole].substr(5));
      }
      pos += f.size;
      ++whole;
    }
    // Counted from the frame sizes alone, independently of next_frame. The first two entries take
    // 5 and 4 bytes: a cut at 8 holds one whole frame ending at 5, a cut at 9 holds two ending at
    // 9.
    size_t expect_whole = 0, end = 0;
    while (expect_whole < frames.size() && end + frames[expect_whole].size() <= cut) end += frames[expect_whole++].size();
    EXPECT_EQ(whole, expect_whole);
    EXPECT_EQ(pos, end);
  }
}

}  // namespace
