// The window of a bulk read: how many requests may be in flight ahead of
// their replies. It knows nothing of sockets: the read tells it of every
// whole reply and of every whole event, and asks limit() before it sends.
//
// A window the caller chose stays as it is. The adaptive window (0) starts
// at one event's requests and lets one more request in per reply (slow
// start: it doubles per round trip while it is what limits the read, and
// until QUICK_EVENTS events are in it never has more in flight than have
// been answered, so a short stream is not asked a window past its end);
// from then on, on a link whose round trips took QUICK_ROUND_TRIP or more,
// up to FREE_GROWTH, QUICK_STEP requests per reply, so that a long link is
// filled in a few round trips (on a short one doubling is quick enough, and
// a stream read to its end is asked no further past it). It measures the rate of
// replies over each round, the time in which the requests in flight at its
// start are answered (one round trip, but never shorter than MIN_ROUND).
// Past FREE_GROWTH requests, a round that does not beat the best rate by
// RATE_GAIN takes the window back to the size that round measured (it grew
// during the round, unmeasured) and measures it again; once FLAT_ROUNDS
// rounds in a row have not, the window stays there. A round with fewer in
// flight than the window allowed (the read running out of requests) is no
// measure of the window and is not judged.
//
// A read in pieces starts each piece from what the last one learned
// (Learned: the size and whether it was still growing) instead of from one
// event; it still sends the first event alone, as its replies set the cap.
//
// Either window is held below what READ_AHEAD_BYTES of replies of the last
// event's size take: large replies fill the pipe by their size, and a window
// that replies have outgrown shrinks to it (an adaptive one then grows and
// measures again).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brova {

class Window {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Reply bytes the read asks for ahead of what it has received.
  static constexpr std::uint64_t READ_AHEAD_BYTES = 4 * 1024 * 1024;
  // The adaptive window's measures: up to FREE_GROWTH requests it grows
  // without judging (a window that size costs little, and on a fast link
  // the rounds below it are too short to tell a rise from noise); a round
  // counts only when it lasts at least MIN_ROUND; it is a rise when its rate
  // beats the best so far by RATE_GAIN; after FLAT_ROUNDS rounds in a row
  // without a rise the window stops growing.
  static constexpr std::uint64_t FREE_GROWTH = 16384;
  // On a long link, once QUICK_EVENTS events have been answered (or from
  // the start, when the window starts from what an earlier read learned),
  // each reply below FREE_GROWTH lets QUICK_STEP requests in: the window
  // grows (1 + QUICK_STEP) times per round trip. A link is long when both
  // round trips after the first event took QUICK_ROUND_TRIP or more: the
  // window doubling from one event, events 2 and 3 come one round trip
  // after the first, events 4 to 7 one after those. The first event alone
  // does not decide it, as it may be slow for reasons of its own (the
  // server opening the stream's file). A stream shorter than that is asked
  // at most one window of its own size past its end.
  static constexpr Clock::duration QUICK_ROUND_TRIP = std::chrono::milliseconds(20);
  static constexpr std::uint64_t QUICK_EVENTS = 8;
  static constexpr std::uint64_t QUICK_STEP = 7;
  static constexpr Clock::duration MIN_ROUND = std::chrono::milliseconds(50);
  static constexpr double RATE_GAIN = 1.15;
  static constexpr int FLAT_ROUNDS = 2;

  // What an adaptive window has learned, for the next read to start from:
  // its size (0: nothing yet) and whether it was still growing.
  struct Learned {
    std::uint64_t size;
    bool growing;
  };
  static constexpr Learned NOTHING_LEARNED{0, true};

  // `fixed`: the caller's window (1 to TM_BULK_MAX_WINDOW), or 0 for the
  // adaptive one; `per_event`: the requests of one event (at least 1);
  // `from`: what an earlier adaptive window learned (ignored by a fixed one).
  Window(std::uint64_t fixed, std::uint64_t per_event, Learned from = NOTHING_LEARNED, Now now = Clock::now);

  // Requests that may be in flight now (at least 1).
  std::uint64_t limit() const { return limit_; }

  // Reply number `received` (counted from 1) is whole, with `sent` requests
  // sent so far.
  void replied(std::uint64_t received, std::uint64_t sent) {
    if (growing_) grow(received, sent);
  }

  // The replies of one event came to `bytes` (headers included).
  void event_done(std::uint64_t bytes);

  // Whether the adaptive window is still looking for its size (it may stand
  // at TM_BULK_MAX_WINDOW meanwhile, measuring whether that was worth it).
  bool growing() const { return growing_; }

  // What this window has learned so far (a fixed window: nothing).
  Learned learned() const;

 private:
  void grow(std::uint64_t received, std::uint64_t sent);
  void end_round(std::uint64_t received, std::uint64_t sent);
  void start_round(std::uint64_t received, std::uint64_t sent, Clock::time_point now);
  void set_window(std::uint64_t requests);
  std::uint64_t step(std::uint64_t received) const;
  void judge_link();

  const std::uint64_t per_event_;
  const bool adaptive_;
  Now now_;
  std::uint64_t window_;  // the window itself, before the read-ahead cap
  std::uint64_t cap_;     // requests that READ_AHEAD_BYTES of replies allow
  std::uint64_t limit_;   // the smaller of the two
  bool growing_;
  bool carried_;            // it started from a learned window: QUICK_STEP at once
  bool long_link_ = false;       // both round trips after the first event were long
  std::uint64_t events_in_ = 0;   // whole events so far
  Clock::time_point round_trip_{}; // when the first event, then the third, was in

  // The round being measured.
  Clock::time_point round_start_{};
  std::uint64_t round_first_ = 0;  // replies received when it started
  std::uint64_t round_end_ = 0;    // replies at which it is over; 0: none yet
  std::uint64_t round_window_ = 0; // requests in flight when it started
  std::uint64_t round_limit_ = 0;  // and the limit then
  double best_rate_ = 0;           // replies per second
  bool holding_ = false;           // the last round disappointed: measure again
  int flat_rounds_ = 0;
};

}  // namespace brova
