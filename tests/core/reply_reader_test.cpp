// The reply reader on byte buffers: every reply rule, with each script of
// replies fed whole, in two parts split at every byte, one byte at a time,
// and received straight into the reader's room.
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brovaclient.h"
#include "core/reply_reader.h"
#include "error/record.h"
#include "peer.h"

namespace brova::test {
namespace {

// What a target of a case is: its shape, capacity and kind of memory.
enum class Memory { none, buffer, grow };
struct Landing {
  ReplyShape shape;
  // Counts data bytes and leaves out the NUL of a text: a text landing of capacity 3 takes "a\0c"
  // and ends up with 4 bytes in memory.
  std::uint32_t capacity;
  Memory memory;
};

// What the sink should see for one reply; `landed` is the memory's bytes
// up to the reply's data (and the NUL of a text) once it is complete.
struct Expected {
  Verdict verdict;
  std::int32_t status;
  // The data bytes the header announced, kept even when they were dropped (24 bytes against a
  // capacity of 16 still show 24). It stays 0 for a status or malformed reply, whatever its length
  // word says.
  std::uint32_t length;
  // Elements delivered, in units of the shape: 12 bytes of values4 count 3, a text of 5 bytes
  // counts 6 with its NUL, and bytes and records count bytes. A verdict other than ok delivers
  // nothing and counts 0.
  int count;
  Bytes landed;
};

// Host-order bytes of values, as they must land.
template <typename T>
Bytes host(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof b);
    out.insert(out.end(), b, b + sizeof b);
  }
  return out;
}
// Network-order bytes of values, as a server sends them.
template <typename T>
Bytes wire(std::initializer_list<T> values) {
  // Reversing the bytes within each value turns host order into network order on a little-endian
  // host: 0x01020304 lies in memory as 04 03 02 01 and goes out as 01 02 03 04. The values
  // themselves keep their order.
  Bytes out = host(values);
  for (std::size_t at = 0; at < out.size(); at += sizeof(T))
    std::reverse(out.begin() + long(at), out.begin() + long(at + sizeof(T)));
  return out;
}

// Hands out the targets of a case in order, each with fresh memory filled
// with 0xEE, and records what completes.
class TableSink final : public ReplySink {
 public:
  explicit TableSink(std::vector<Landing> landings)
      : landings_(std::move(landings)), buffers_(landings_.size()), grown_(landings_.size()) {
    // The extra byte is room for the NUL of a text that fills its capacity, and gives even a
    // capacity of 0 a real address. The outer vectors get their final size in the initialiser
    // list, so the pointers that target() hands out stay valid. The grown_ entries start empty,
    // since sizing them is up to the reader.
    for (std::size_t i = 0; i < landings_.size(); ++i) buffers_[i].assign(std::size_t(landings_[i].capacity) + 1, 0xEE);
  }
  ReplyTarget target(const ResponseHeader &) override {
    // Targets are numbered by request and completions by replies_.size(), so the two agree only
    // while the reader asks for one target per reply, a status reply included. In the last case,
    // skipping the request for the third reply would give the fourth, with 8 bytes of floats, the
    // text landing of capacity 7.
    const std::size_t i = next_target_++;
    const Landing &landing = landings_.at(i);
    ReplyTarget t{landing.shape, landing.capacity, nullptr, nullptr};
    if (landing.memory == Memory::buffer) t.data = buffers_[i].data();
    if (landing.memory == Memory::grow) t.grow = &grown_[i];
    return t;
  }
  void complete(const Reply &reply) override {
    const std::size_t i = replies_.size();
    // Looked up at completion and not remembered from target(), because growing a vector can move
    // its storage.
    const Bytes &memory = landings_.at(i).memory == Memory::grow ? grown_[i] : buffers_[i];
    // Only an ok reply has bytes worth comparing; for the other verdicts landed_ gets an empty
    // entry, so a case says nothing about what a dropped or partial reply leaves in memory.
    std::size_t shown = reply.verdict == Verdict::ok ? reply.length + (landings_[i].shape == ReplyShape::text) : 0;
    if (reply.verdict == Verdict::ok && landings_[i].memory != Memory::none) {
      EXPECT_EQ(reply.data, memory.data()) << "the data lands in the target's memory";
    }
    replies_.push_back(reply);
    // The min keeps the copy inside memory that was grown too little. The shorter result then
    // differs from the expected bytes and the case fails, where an unbounded copy would read past
    // the end.
    landed_.push_back(Bytes(memory.begin(), memory.begin() + long(std::min(shown, memory.size()))));
  }
  std::vector<Reply> replies_;
  std::vector<Bytes> landed_;

 private:
  std::vector<Landing> landings_;
  std::vector<Bytes> buffers_;
  std::vector<Bytes> grown_;
  std::size_t next_target_ = 0;
};

struct Case {
  const char *what;
  // One target per reply the reader is told to expect. There may be more targets than entries in
  // expected, because a malformed length word ends the whole row.
  std::vector<Landing> targets;
  Bytes input;
  std::size_t used;  // bytes the replies take; the rest is not theirs
  std::vector<Expected> expected;
};

// 2^30 + 0.5 is exact in a double, so its bytes can be compared as they are; a float could not
// hold the half.
const double POSITION = 1073741824.5;

// Each reply uses 8 header bytes plus its data, dropped data included: the too-large case takes 8
// + 24 + 8 = 40, and the last one 8 + 16 + 8 + 16 = 48. Two rules break that sum. A nonzero status
// has no data even if its length word announces some, so be32(8) + be32(7) uses 8 bytes. A length
// word below 4 leaves no way to find the next frame, so the reader stops after those 8 bytes and
// gives up the replies still expected.
std::vector<Case> cases() {
  // Bytes after the last expected reply, which the reader must leave alone; taking one of them
  // would make the returned count exceed used.
  const Bytes tail = bytes("tail");
  return {
      {"no data", {{ReplyShape::bytes, 0, Memory::none}}, response(0) + tail, 8, {{Verdict::ok, 0, 0, 0, {}}}},
      {"bytes as they came",
       {{ReplyShape::bytes, 8, Memory::buffer}},
       response(0, bytes("abc")),
       11,
       {{Verdict::ok, 0, 3, 3, bytes("abc")}}},
      {"status reply ignores announced data",
       {{ReplyShape::values8, 16, Memory::buffer}},
       be32(8) + be32(7) + tail,
       8,
       {{Verdict::status, 7, 0, 0, {}}}},
      {"negative status", {{ReplyShape::text, 4, Memory::buffer}}, response(-5), 8, {{Verdict::status, -5, 0, 0, {}}}},
      {"length word 0 is malformed",
       {{ReplyShape::bytes, 0, Memory::none}, {ReplyShape::bytes, 0, Memory::none}},
       be32(0) + be32(0) + response(0),
       8,
       {{Verdict::malformed, 0, 0, 0, {}}}},
      {"length word 3 is malformed",
       {{ReplyShape::text, 8, Memory::buffer}},
       be32(3) + be32(0) + tail,
       8,
       {{Verdict::malformed, 0, 0, 0, {}}}},
      {"data larger than the capacity is dropped",
       {{ReplyShape::values8, 16, Memory::buffer}, {ReplyShape::bytes, 0, Memory::none}},
       response(0, Bytes(24, 0x11)) + response(0),
       40,
       {{Verdict::too_large, 0, 24, 0, {}}, {Verdict::ok, 0, 0, 0, {}}}},
      {"data for a target without memory is dropped",
       {{ReplyShape::bytes, 8, Memory::none}},
       response(0, bytes("ab")),
       10,
       {{Verdict::too_large, 0, 2, 0, {}}}},
      {"4-byte values in host order",
       {{ReplyShape::values4, 12, Memory::buffer}},
       response(0, wire<std::int32_t>({1, -2, 0x01020304})),
       20,
       {{Verdict::ok, 0, 12, 3, host<std::int32_t>({1, -2, 0x01020304})}}},
      {"8-byte values in host order",
       {{ReplyShape::values8, 16, Memory::buffer}},
       response(0, wire<double>({1.0, -2.5})),
       24,
       {{Verdict::ok, 0, 16, 2, host<double>({1.0, -2.5})}}},
      {"part of a value is incomplete",
       {{ReplyShape::values8, 16, Memory::buffer}},
       response(0, Bytes(12, 0)),
       20,
       {{Verdict::incomplete, 0, 12, 0, {}}}},
      {"part of a 4-byte value is incomplete",
       {{ReplyShape::values4, 16, Memory::buffer}},
       response(0, Bytes(6, 0)),
       14,
       {{Verdict::incomplete, 0, 6, 0, {}}}},
      {"no values", {{ReplyShape::values4, 16, Memory::buffer}}, response(0), 8, {{Verdict::ok, 0, 0, 0, {}}}},
      {"text gets its NUL",
       {{ReplyShape::text, 15, Memory::buffer}},
       response(0, bytes("hello")),
       13,
       {{Verdict::ok, 0, 5, 6, bytes("hello") + Bytes{0}}}},
      {"empty text is the NUL alone",
       {{ReplyShape::text, 0, Memory::buffer}},
       response(0),
       8,
       {{Verdict::ok, 0, 0, 1, Bytes{0}}}},
      {"text filling the capacity",
       {{ReplyShape::text, 3, Memory::buffer}},
       response(0, Bytes{'a', 0, 'c'}),
       11,
       {{Verdict::ok, 0, 3, 4, Bytes{'a', 0, 'c', 0}}}},
      {"text one byte over",
       {{ReplyShape::text, 3, Memory::buffer}},
       response(0, bytes("abcd")),
       12,
       {{Verdict::too_large, 0, 4, 0, {}}}},
      {"text into grown memory",
       {{ReplyShape::text, 1000, Memory::grow}},
       response(0, bytes("grown")),
       13,
       {{Verdict::ok, 0, 5, 6, bytes("grown") + Bytes{0}}}},
      {"values into grown memory",
       {{ReplyShape::values8, 800, Memory::grow}},
       response(0, wire<double>({3.0})),
       16,
       {{Verdict::ok, 0, 8, 1, host<double>({3.0})}}},
      {"a position",
       {{ReplyShape::position, 8, Memory::buffer}},
       response(0, wire<double>({POSITION})),
       16,
       {{Verdict::ok, 0, 8, 1, host<double>({POSITION})}}},
      {"an empty position is incomplete",
       {{ReplyShape::position, 8, Memory::buffer}},
       response(0),
       8,
       {{Verdict::incomplete, 0, 0, 0, {}}}},
      {"half a position is incomplete",
       {{ReplyShape::position, 8, Memory::buffer}},
       response(0, Bytes(4, 1)),
       12,
       {{Verdict::incomplete, 0, 4, 0, {}}}},
      {"two positions are too large",
       {{ReplyShape::position, 8, Memory::buffer}},
       response(0, Bytes(16, 1)),
       24,
       {{Verdict::too_large, 0, 16, 0, {}}}},
      {"a record of its whole capacity, as it came",
       {{ReplyShape::record, 8, Memory::buffer}},
       response(0, bytes("portid..")),
       16,
       {{Verdict::ok, 0, 8, 8, bytes("portid..")}}},
      {"an empty record is no data",
       {{ReplyShape::record, 8, Memory::buffer}},
       response(0) + tail,
       8,
       {{Verdict::no_data, 0, 0, 0, {}}}},
      {"a short record is incomplete",
       {{ReplyShape::record, 8, Memory::buffer}},
       response(0, Bytes(7, 1)),
       15,
       {{Verdict::incomplete, 0, 7, 0, {}}}},
      {"a long record is too large",
       {{ReplyShape::record, 8, Memory::buffer}},
       response(0, Bytes(9, 1)),
       17,
       {{Verdict::too_large, 0, 9, 0, {}}}},
      {"replies in a row keep their order",
       {{ReplyShape::bytes, 0, Memory::none},
        {ReplyShape::position, 8, Memory::buffer},
        {ReplyShape::text, 7, Memory::buffer},
        {ReplyShape::values4, 8, Memory::buffer}},
       response(0) + response(0, wire<double>({POSITION})) + response(3) + response(0, wire<float>({1.5f, -0.25f})) +
           tail,
       48,
       {{Verdict::ok, 0, 0, 0, {}},
        {Verdict::ok, 0, 8, 1, host<double>({POSITION})},
        {Verdict::status, 3, 0, 0, {}},
        {Verdict::ok, 0, 8, 2, host<float>({1.5f, -0.25f})}}},
  };
}

// One way of handing the input over: returns the bytes the reader used.
using Feeder = std::function<std::size_t(ReplyReader &, const Bytes &)>;

std::size_t feed_whole(ReplyReader &reader, const Bytes &in) { return reader.feed(in.data(), in.size()); }

// Feeding goes on after the last reply is complete, so each surplus byte must be answered with 0.
// With "no data" the first 8 calls add 1 each and the 4 bytes of the tail add nothing.
std::size_t feed_bytewise(ReplyReader &reader, const Bytes &in) {
  std::size_t used = 0;
  for (std::uint8_t b : in) used += reader.feed(&b, 1);
  return used;
}

// As a single call receives: each piece straight into the room the reader
// offers (at most `piece` bytes at a time), dropped data fed through.
std::size_t feed_direct(ReplyReader &reader, const Bytes &in, std::size_t piece) {
  std::size_t at = 0;
  // The test on outstanding() ends the loop before the tail is offered, which makes the returned
  // position comparable with used.
  while (reader.outstanding() > 0 && at < in.size()) {
    // Asked for anew in each round, since the room shrinks with the bytes landed and moves from
    // header to data.
    const std::span<std::uint8_t> room = reader.room();
    // Without room the piece is capped by wanted(), so it cannot run into the next reply's header
    // and feed() has to take all of it. For the too-large case with the largest piece the rounds
    // are 8 bytes into room, 24 fed and dropped, then 8 into room.
    const std::size_t n = std::min({room.empty() ? reader.wanted() : room.size(), piece, in.size() - at});
    if (room.empty()) {
      EXPECT_EQ(reader.feed(in.data() + at, n), n);
    } else {
      std::memcpy(room.data(), in.data() + at, n);
      // The reader cannot see the copy; this call makes it count the bytes and finish the header
      // or the reply when they complete it.
      reader.landed(n);
    }
    at += n;
  }
  return at;
}

void check(const Case &c, const Feeder &feeder, const std::string &how) {
  SCOPED_TRACE(std::string(c.what) + ", " + how);
  // Sink and reader both carry positions and partial state, so each way of feeding gets a new
  // pair. The sink comes first because the reader refers to it.
  TableSink sink(c.targets);
  ReplyReader reader(sink);
  reader.expect(c.targets.size());
  EXPECT_EQ(feeder(reader, c.input), c.used);
  // Holds after a malformed reply too, although more replies had been expected.
  EXPECT_EQ(reader.outstanding(), 0u);
  // Must stop here on a mismatch, as the loop below indexes replies_ and landed_ by the expected
  // count.
  ASSERT_EQ(sink.replies_.size(), c.expected.size());
  EXPECT_EQ(reader.completed(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const Reply &got = sink.replies_[i];
    const Expected &want = c.expected[i];
    EXPECT_EQ(got.verdict, want.verdict) << i;
    EXPECT_EQ(got.status, want.status) << i;
    EXPECT_EQ(got.length, want.length) << i;
    EXPECT_EQ(got.count, want.count) << i;
    EXPECT_EQ(sink.landed_[i], want.landed) << i;
  }
}

TEST(ReplyReader, EveryRuleWhateverTheSplit) {
  for (const Case &c : cases()) {
    check(c, feed_whole, "whole");
    check(c, feed_bytewise, "byte by byte");
    // Pieces of 3 do not divide the 8 header bytes, so the header lands as 3, 3 and 2. The largest
    // piece exceeds the input of each case, which leaves the room itself as the limit.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(1) << 20})
      check(
          c, [piece](ReplyReader &r, const Bytes &in) { return feed_direct(r, in, piece); },
          "direct in pieces of " + std::to_string(piece));
    // Both ends are included, so one of the two feeds gets 0 bytes, before the first reply or
    // after the last.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      check(
          c,
          [split](ReplyReader &r, const Bytes &in) {
            std::size_t used = r.feed(in.data(), split);
            // The second part starts at split and not at used. The two differ only when the
            // replies ended inside the first part, and then this feed must use nothing: "no data"
            // split at 10 gives 8 + 0.
            return used + r.feed(in.data() + split, in.size() - split);
          },
          "split at " + std::to_string(split));
    }
  }
}

// The room offered is the rest of the piece being read: the header's bytes
// first, then the data where it lands; none for data that is dropped.
TEST(ReplyReader, RoomIsTheRestOfThePieceBeingRead) {
  TableSink sink({{ReplyShape::values4, 8, Memory::buffer}, {ReplyShape::values4, 4, Memory::buffer}});
  ReplyReader reader(sink);
  EXPECT_TRUE(reader.room().empty()) << "no reply is expected yet";
  reader.expect(2);
  const Bytes first = response(0, wire<std::int32_t>({5, 6}));
  EXPECT_EQ(reader.feed(first.data(), 3), 3u);
  // 3 of the 8 header bytes are in, so 5 remain; the data that follows is not part of the room
  // yet.
  EXPECT_EQ(reader.room().size(), 5u);
  EXPECT_EQ(reader.wanted(), 5u);
  EXPECT_EQ(reader.feed(first.data() + 3, 5), 5u);
  ASSERT_EQ(reader.room().size(), 8u);
  std::memcpy(reader.room().data(), first.data() + 8, 8);
  // Completes the reply and brings the values into host order in the memory where they landed.
  reader.landed(8);
  ASSERT_EQ(sink.replies_.size(), 1u);
  EXPECT_EQ(sink.landed_[0], host<std::int32_t>({5, 6}));
  const Bytes second = response(0, Bytes(8, 0));
  EXPECT_EQ(reader.feed(second.data(), 8), 8u);
  EXPECT_TRUE(reader.room().empty()) << "8 bytes for room of 4 are dropped";
  EXPECT_EQ(reader.wanted(), 8u);
  // Dropped data still has to pass through the reader: the too_large verdict is delivered once its
  // last byte has been consumed, which keeps the stream at a frame boundary.
  EXPECT_EQ(reader.feed(second.data() + 8, 8), 8u);
  EXPECT_EQ(sink.replies_.at(1).verdict, Verdict::too_large);
  EXPECT_TRUE(reader.room().empty());
}

// Each verdict's code and report: a client-side verdict is reported with
// its message, a server status clears tmerrno.
TEST(ReplyReader, VerdictsReportTheirCodes) {
  struct Row {
    // In these initialisers the second member is the number that the malformed message quotes, and
    // the third is the server status that becomes the code.
    Reply reply;
    int code;
    int tmerrno_after;
    const char *message;  // null: the earlier record is not looked at
  } rows[] = {
      {{Verdict::ok}, 0, TM_ERR_SEND, nullptr},
      {{Verdict::status, 4, 9}, 9, 0, nullptr},
      {{Verdict::status, 4, -1300}, -1300, 0, nullptr},
      {{Verdict::malformed, 2},
       TM_ERR_RECEIVE,
       TM_ERR_RECEIVE,
       "Server sent a response length of 2, below the minimum of 4."},
      {{Verdict::too_large, 40},
       TM_ERR_REPLY_TOO_LARGE,
       TM_ERR_REPLY_TOO_LARGE,
       "Response data too large for supplied buffer"},
      {{Verdict::incomplete, 10}, TM_ERR_INCOMPLETE, TM_ERR_INCOMPLETE, "Server returned incomplete set of bytes."},
  };
  for (const Row &row : rows) {
    // Seeds a known error before each row, so the three outcomes can be told apart: ok leaves
    // TM_ERR_SEND standing, a server status sets tmerrno to 0, and a client-side verdict puts its
    // own code there.
    gseerror(TM_ERR_SEND, "earlier");
    EXPECT_EQ(row.reply.code(), row.code);
    EXPECT_EQ(report_reply(row.reply), row.code);
    EXPECT_EQ(tmerrno, row.tmerrno_after);
    if (row.message) {
      EXPECT_EQ(text_or_empty(tme.message), row.message);
    }
  }
}

}  // namespace
}  // namespace brova::test
