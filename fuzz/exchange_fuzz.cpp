// Feeds arbitrary bytes to the reply reader as everything a server says,
// with no socket in between. The input's first bytes pick the replies
// expected (shape, capacity, memory of each) and how the rest is cut into
// pieces; the rest is the server's bytes. They are read twice: fed whole,
// and in pieces that alternate between feeding and receiving straight into
// the reader's room. Both readings must judge every reply alike and land
// the same bytes, and every judgement must keep to its rule. The memory of
// each target is exactly as large as it says, so the sanitizers catch any
// write past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/reply_reader.h"

namespace {

using brova::Reply;
using brova::ReplyShape;
using brova::ResponseHeader;
using brova::Verdict;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t MAX_REPLIES = 8;

struct Landing {
  ReplyShape shape;
  std::uint32_t capacity;
  int memory;  // 0: none, 1: a buffer of its own, 2: memory that grows
};

// Gives out each landing's target, with memory of exactly the size it names
// (text: one byte more, for the NUL), and keeps what completes.
class Sink final : public brova::ReplySink {
 public:
  explicit Sink(const std::vector<Landing> &landings) : landings_(landings), memory_(landings.size()) {}
  brova::ReplyTarget target(const ResponseHeader &) override {
    const std::size_t i = next_++;
    require(i < landings_.size());
    const Landing &landing = landings_[i];
    brova::ReplyTarget t{landing.shape, landing.capacity, nullptr, nullptr};
    const std::size_t size = landing.capacity + (landing.shape == ReplyShape::text ? 1 : 0);
    if (landing.memory == 1) {
      memory_[i].resize(size);
      t.data = memory_[i].data();
    } else if (landing.memory == 2) {
      t.grow = &memory_[i];
    }
    return t;
  }
  void complete(const Reply &reply) override {
    const std::size_t i = replies.size();
    check(landings_[i], reply);
    replies.push_back(reply);
    const bool shown = reply.verdict == Verdict::ok && reply.data;
    landed.emplace_back(shown ? reply.data : nullptr, shown ? reply.data + reply.length : nullptr);
  }

  std::vector<Reply> replies;
  std::vector<std::vector<std::uint8_t>> landed;

 private:
  static void check(const Landing &landing, const Reply &reply) {
    switch (reply.verdict) {
      case Verdict::malformed: require(reply.length_word < 4 && reply.length == 0); break;
      case Verdict::status: require(reply.status != 0 && reply.length == 0); break;
      case Verdict::too_large: require(reply.length > (landing.memory ? landing.capacity : 0)); break;
      case Verdict::incomplete:
        require(landing.shape == ReplyShape::values4 || landing.shape == ReplyShape::values8 ||
                landing.shape == ReplyShape::position || (landing.shape == ReplyShape::record && reply.length > 0));
        break;
      case Verdict::no_data: require(landing.shape == ReplyShape::record && reply.length == 0); break;
      case Verdict::ok:
        require(reply.status == 0 && reply.length <= landing.capacity && reply.length + 4 == reply.length_word);
        if (landing.shape == ReplyShape::text)
          require(reply.count == int(reply.length) + 1 && (!reply.data || reply.data[reply.length] == '\0'));
        if (landing.shape == ReplyShape::values4) require(std::size_t(reply.count) * 4 == reply.length);
        if (landing.shape == ReplyShape::values8) require(std::size_t(reply.count) * 8 == reply.length);
        if (landing.shape == ReplyShape::position) require(reply.count == 1 && reply.length == 8);
        if (landing.shape == ReplyShape::record) require(reply.length == landing.capacity);
        break;
    }
  }

  const std::vector<Landing> &landings_;
  std::vector<std::vector<std::uint8_t>> memory_;
  std::size_t next_ = 0;
};

// Cuts the bytes into pieces of 1 to 32 bytes drawn from `seed`, taking
// each either by feed or by receiving into the room the reader offers.
std::size_t read_in_pieces(brova::ReplyReader &reader, const std::uint8_t *data, std::size_t size, std::uint32_t seed) {
  std::size_t at = 0;
  while (at < size && reader.outstanding() > 0) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = std::min<std::size_t>(1 + (seed >> 16) % 32, size - at);
    const std::span<std::uint8_t> room = reader.room();
    if ((seed >> 8) & 1 && !room.empty()) {
      piece = std::min(piece, room.size());
      std::memcpy(room.data(), data + at, piece);
      reader.landed(piece);
      at += piece;
    } else {
      const std::size_t used = reader.feed(data + at, piece);
      require(used <= piece);
      at += used;
      if (used < piece) break;
    }
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t count = 1 + data[0] % MAX_REPLIES;
  if (size < 2 + 2 * count) return 0;
  std::vector<Landing> landings;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t kind = data[1 + 2 * i];
    landings.push_back({static_cast<ReplyShape>(kind % 6), data[2 + 2 * i], (kind >> 4) % 3});
  }
  const std::uint32_t seed = data[1 + 2 * count];
  const std::uint8_t *bytes = data + 2 + 2 * count;
  const std::size_t length = size - 2 - 2 * count;

  Sink whole(landings);
  brova::ReplyReader whole_reader(whole);
  whole_reader.expect(count);
  const std::size_t used = whole_reader.feed(bytes, length);
  require(used <= length && whole_reader.completed() <= count);
  // The bytes stop being taken only when no reply is left to read.
  if (used < length) require(whole_reader.outstanding() == 0);

  Sink pieces(landings);
  brova::ReplyReader pieces_reader(pieces);
  pieces_reader.expect(count);
  require(read_in_pieces(pieces_reader, bytes, length, seed) == used);
  require(pieces.replies.size() == whole.replies.size() && pieces.landed == whole.landed);
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    const Reply &a = whole.replies[i];
    const Reply &b = pieces.replies[i];
    require(a.verdict == b.verdict && a.status == b.status && a.length == b.length && a.count == b.count);
    // Nothing is read after a malformed reply.
    if (a.verdict == Verdict::malformed) require(i + 1 == whole.replies.size());
  }
  return 0;
}
