/*
 * Rebuilds server replies from bytes that arrive in pieces of whatever size, and judges each one
 * twice. Bytes enter through feed(), or are received straight into room() and then announced with
 * landed(); both paths advance the same counters. A full header makes header_done() ask the sink
 * for a target and plan the reply from the header alone. Once the data is in, finish() judges
 * again, converting values in place, and hands the result to the sink. expect() has to be called
 * for a reply before its bytes are taken, as nothing is read while none is outstanding.
 */
#include "core/reply_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "brovaclient.h"
#include "error/record.h"

namespace brova {
namespace {

// Values of N bytes each, turned into host order in place; a length that is
// not a whole number of them is incomplete.
template <std::size_t N>
Reply values(Reply reply) {
  // Checked before any byte is reversed: 10 bytes of 4-byte values leave a remainder of 2, so the
  // data stays in wire order and count stays 0.
  if (reply.length % N != 0) {
    reply.verdict = Verdict::incomplete;
    return reply;
  }
  const std::size_t count = reply.length / N;
  if constexpr (std::endian::native == std::endian::little) reverse_each<N>(reply.data, count);
  reply.count = static_cast<int>(count);
  return reply;
}

}  // namespace

int Reply::code() const {
  switch (verdict) {
    case Verdict::ok: return 0;
    case Verdict::status: return status;
    case Verdict::malformed: return TM_ERR_RECEIVE;
    case Verdict::too_large: return TM_ERR_REPLY_TOO_LARGE;
    case Verdict::incomplete: return TM_ERR_INCOMPLETE;
    case Verdict::no_data: return TM_ERR_NO_DATA;
  }
  // Reached only if verdict holds a value outside the enum.
  return TM_ERR_RECEIVE;
}

Reply judge_reply(const ResponseHeader &header, const ReplyTarget &target, std::uint8_t *data, bool arrived) {
  Reply reply;
  reply.length_word = header.length;
  reply.status = header.status;
  // The length word counts the status word; anything shorter cannot be a
  // response.
  if (header.length < 4) {
    reply.verdict = Verdict::malformed;
    return reply;
  }
  // A status reply carries no data, whatever its length word claims.
  if (header.status != 0) {
    // length is still 0 here, so the reader expects no data and takes the next byte as the start
    // of another header.
    reply.verdict = Verdict::status;
    return reply;
  }
  reply.length = header.length - 4;
  // A target with neither kind of memory counts as capacity 0 whatever it states, so only an empty
  // reply fits it.
  const std::uint32_t capacity = (target.data || target.grow) ? target.capacity : 0;
  if (reply.length > capacity) {
    // length keeps the full size so that the reader can count off the dropped bytes: a length word
    // of 104 against a capacity of 50 means 100 bytes to discard before the next header.
    reply.verdict = Verdict::too_large;
    return reply;
  }
  reply.data = data;
  // The header-only pass must stop here, because the steps below write to data that has not been
  // received yet, and the byte reversal may run only once.
  if (!arrived) return reply;
  switch (target.shape) {
    case ReplyShape::bytes:
      // A length can be as high as 2^32 - 5, which an int count cannot hold.
      reply.count = static_cast<int>(std::min<std::uint32_t>(reply.length, INT_MAX));
      return reply;
    case ReplyShape::text:
      // The capacity leaves room for the NUL.
      if (data) data[reply.length] = '\0';
      reply.count = static_cast<int>(reply.length) + 1;
      return reply;
    case ReplyShape::values4: return values<4>(reply);
    case ReplyShape::values8: return values<8>(reply);
    case ReplyShape::position:
      // An empty reply carries no position at all.
      if (reply.length != 8) {
        reply.verdict = Verdict::incomplete;
        return reply;
      }
      // The length is exactly 8 here, so count becomes 1; values<8> alone would also accept 0 or
      // 16 bytes.
      return values<8>(reply);
    case ReplyShape::record:
      // Every byte of it is needed: a short one leaves bytes that never came.
      if (reply.length != target.capacity) reply.verdict = reply.length == 0 ? Verdict::no_data : Verdict::incomplete;
      else reply.count = static_cast<int>(reply.length);
      return reply;
  }
  return reply;
}

int report_reply(const Reply &reply) {
  switch (reply.verdict) {
    case Verdict::ok: return 0;
    case Verdict::status: clear_error_code(reply.status); return reply.status;
    case Verdict::malformed:
      return gseerror(TM_ERR_RECEIVE, MSG_SHORT_LENGTH, static_cast<unsigned>(reply.length_word));
    case Verdict::too_large: return gseerror(TM_ERR_REPLY_TOO_LARGE, "%s", MSG_TOO_LARGE);
    case Verdict::incomplete: return gseerror(TM_ERR_INCOMPLETE, "%s", MSG_INCOMPLETE);
    case Verdict::no_data: return gseerror(TM_ERR_NO_DATA, "Server returned no data?");
  }
  return reply.code();
}

std::size_t ReplyReader::wanted() const { return in_data_ ? remaining_ : TM_RESPONSE_HEADER_SIZE - header_got_; }

std::span<std::uint8_t> ReplyReader::room() {
  if (outstanding() == 0) return {};
  if (!in_data_) return {header_ + header_got_, TM_RESPONSE_HEADER_SIZE - header_got_};
  // Data being dropped has no place to land, so an empty span does not mean the reply is over;
  // outstanding() tells the two cases apart.
  if (!plan_.data) return {};
  return {plan_.data + (plan_.length - remaining_), remaining_};
}

void ReplyReader::landed(std::size_t size) {
  if (!in_data_) {
    header_got_ += size;
    if (header_got_ == TM_RESPONSE_HEADER_SIZE) header_done();
    return;
  }
  remaining_ -= static_cast<std::uint32_t>(size);
  if (remaining_ == 0) finish();
}

std::size_t ReplyReader::feed(const std::uint8_t *bytes, std::size_t size) {
  std::size_t used = 0;
  while (used < size && outstanding() > 0) {
    // A piece never crosses from header to data, since landed() may switch between them and change
    // where the next bytes go.
    const std::size_t take = std::min(size - used, wanted());
    if (!in_data_) {
      std::memcpy(header_ + header_got_, bytes + used, take);
    } else if (plan_.data) {
      std::memcpy(plan_.data + (plan_.length - remaining_), bytes + used, take);
    }
    used += take;
    landed(take);
  }
  return used;
}

void ReplyReader::header_done() {
  // Reset now for the next reply; the 8 bytes in header_ are still intact for decoding.
  header_got_ = 0;
  header_words_ = decode_response_header(header_);
  target_ = sink_.target(header_words_);
  plan_ = judge_reply(header_words_, target_, target_.data, false);
  if (plan_.verdict == Verdict::ok && target_.grow) {
    if (target_.grow->size() < std::size_t(plan_.length) + 1) target_.grow->resize(std::size_t(plan_.length) + 1);
    // Taken after the resize, which may move the vector's memory. The extra byte holds a text's
    // NUL, and a vector that is already large enough is left at its size.
    plan_.data = target_.grow->data();
  }
  in_data_ = true;
  remaining_ = plan_.length;
  // A reply without data gets no further landed() call, so it has to be finished here.
  if (remaining_ == 0) finish();
}

void ReplyReader::finish() {
  // The reader's state is settled before the sink is called, so a sink that looks at completed()
  // or outstanding() sees this reply as done.
  in_data_ = false;
  ++completed_;
  if (plan_.verdict == Verdict::malformed) broken_ = true;
  if (plan_.verdict != Verdict::ok) {
    sink_.complete(plan_);
    return;
  }
  // This second judgement can still turn an ok plan into incomplete, for example for a values8
  // reply of 12 bytes.
  sink_.complete(judge_reply(header_words_, target_, plan_.data, true));
}

}  // namespace brova
