// The reply reader: responses put together from the bytes a server sends,
// however they are split, each landed where its caller asked and judged by
// the reply rules. Nothing here touches a socket: a single call and the
// bulk read both pump a socket into it, and tests and the fuzzer feed it
// plain buffers.
#ifndef BROVA_CORE_REPLY_READER_H
#define BROVA_CORE_REPLY_READER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"

namespace brova {

// What the caller makes of a reply's data.
enum class ReplyShape : std::uint8_t {
  bytes,     // the data as it came
  values4,   // 4-byte values, turned into host order
  values8,   // 8-byte values, turned into host order
  text,      // text, with a NUL put after it
  position,  // exactly one 8-byte value (a time), turned into host order
  record,    // exactly the capacity, as it came (the set-up's port and
             // connection identifier)
};

// Where a reply's data lands. A target without memory takes no data.
struct ReplyTarget {
  ReplyShape shape = ReplyShape::bytes;
  std::uint32_t capacity = 0;                 // data bytes it takes (text: not counting the NUL)
  std::uint8_t *data = nullptr;               // where data that fits lands
  std::vector<std::uint8_t> *grow = nullptr;  // or: memory grown to the data and a NUL
};

// The judgement on one reply.
enum class Verdict : std::uint8_t {
  ok,          // status 0 and the data landed as its shape asks
  status,      // a non-zero status word: a status reply carries no data
  malformed,   // a length word below 4: the connection is out of step
  too_large,   // more data than the target takes, read and dropped (-1207)
  incomplete,  // not a whole number of values, or not exactly one position
               // or record (-1205)
  no_data,     // an empty reply where a record was due (-1208)
};

struct Reply {
  Verdict verdict = Verdict::ok;
  std::uint32_t length_word = 0;  // as the header gave it
  std::int32_t status = 0;        // the status word
  std::uint32_t length = 0;       // data bytes that followed the header
  int count = 0;                  // ok: values landed (text: its length + 1; bytes: the length)
  std::uint8_t *data = nullptr;   // ok: where they landed
  // 0, the server's status word, or the code of a client-side verdict.
  int code() const;
};

// Every reply rule in one place. Before the data has `arrived`, the
// judgement the header alone allows (ok then means: `length` bytes follow
// and land at `data`); once it has landed at `data`, the final one, which
// also turns values into host order and puts a text's NUL in place.
Reply judge_reply(const ResponseHeader &header, const ReplyTarget &target, std::uint8_t *data, bool arrived);

// Reports a client-side verdict (a server status clears tmerrno instead)
// and returns the reply's code.
int report_reply(const Reply &reply);

// The owner of a reader: it says where each reply lands and takes each
// judged reply, in the order of its requests.
class ReplySink {
 public:
  // The header of the next reply is complete: where does its data land?
  virtual ReplyTarget target(const ResponseHeader &header) = 0;
  // The reply is complete and judged.
  virtual void complete(const Reply &reply) = 0;

 protected:
  ~ReplySink() = default;
};

class ReplyReader {
 public:
  explicit ReplyReader(ReplySink &sink) : sink_(sink) {}

  // `replies` more replies are on their way (one per request sent).
  void expect(std::uint64_t replies = 1) { expected_ += replies; }
  // Replies complete so far.
  std::uint64_t completed() const { return completed_; }
  // Replies still to read; none after a malformed reply, as nothing after
  // it can be told apart.
  std::uint64_t outstanding() const { return broken_ ? 0 : expected_ - completed_; }

  // Takes the bytes in order and returns how many it used: all of them,
  // unless the replies expected end first.
  std::size_t feed(const std::uint8_t *bytes, std::size_t size);

  // Where the next bytes of the reply being read can be received directly:
  // the rest of its header, or of data that lands; empty when its data is
  // dropped (feed those bytes instead) or no reply is outstanding.
  std::span<std::uint8_t> room();
  // `size` bytes were received into room().
  void landed(std::size_t size);
  // Bytes still missing from the piece being read (header or data).
  std::size_t wanted() const;

 private:
  void header_done();
  void finish();

  ReplySink &sink_;
  std::uint64_t expected_ = 0;
  std::uint64_t completed_ = 0;
  bool broken_ = false;
  bool in_data_ = false;
  std::uint8_t header_[TM_RESPONSE_HEADER_SIZE];
  std::size_t header_got_ = 0;
  ResponseHeader header_words_{};
  ReplyTarget target_{};
  Reply plan_{};                 // the header's judgement
  std::uint32_t remaining_ = 0;  // data bytes still to come
};

}  // namespace brova

#endif
