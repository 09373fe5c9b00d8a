// The window of a bulk read on its own, with a clock of the test's: a model
// link (a round trip, a server that answers so many requests a second) says
// when each reply comes, and the read sends what the window allows.
#include <algorithm>
#include <cstdint>
#include <deque>

#include <gtest/gtest.h>

#include "brovaclient.h"
#include "core/window.h"

namespace brova::test {
namespace {

using namespace std::chrono_literals;
using Clock = Window::Clock;

// A link: requests reach the server half a round trip after they are sent,
// are answered one after the other (per_second of them a second; 0: at
// once) and the replies take another half round trip back.
struct Link {
  Clock::duration round_trip;
  double per_second;
};

// What a read through a link saw.
struct Seen {
  std::uint64_t most_in_flight = 0;
  std::uint64_t most_limit = 0;
  // More in flight than answered, after the first event and before
  // QUICK_EVENTS events are in.
  bool ahead_of_answered = false;
  // More in flight than (1 + QUICK_STEP) times the answered, after that.
  bool far_ahead = false;
  bool growing_at_end = false;
  std::uint64_t limit_at_end = 0;
  // Time from the start until the limit first reached FREE_GROWTH (zero:
  // it never did).
  Clock::duration to_free_growth{};
};

class Read {
 public:
  Read(std::uint64_t fixed, std::uint64_t per_event, std::uint64_t event_bytes,
       Window::Learned from = Window::NOTHING_LEARNED)
      : per_event_(per_event), event_bytes_(event_bytes), window_(fixed, per_event, from, [this] { return now_; }) {}

  // Sends and receives `requests` requests through `link`.
  Seen run(const Link &link, std::uint64_t requests) {
    Seen seen;
    const std::uint64_t end = received_ + requests;
    while (received_ < end) {
      while (sent_ < end && sent_ - received_ < window_.limit()) send(link);
      seen.most_in_flight = std::max(seen.most_in_flight, sent_ - received_);
      seen.most_limit = std::max(seen.most_limit, window_.limit());
      const std::uint64_t in_flight = sent_ - received_;
      if (received_ < Window::QUICK_EVENTS * per_event_) {
        if (received_ >= per_event_ && in_flight > received_) seen.ahead_of_answered = true;
      } else if (in_flight > (1 + Window::QUICK_STEP) * received_) {
        seen.far_ahead = true;
      }
      if (window_.limit() >= Window::FREE_GROWTH && seen.to_free_growth == Clock::duration::zero())
        seen.to_free_growth = now_ - Clock::time_point{};
      now_ = std::max(now_, replies_.front());
      replies_.pop_front();
      ++received_;
      window_.replied(received_, sent_);
      if (received_ % per_event_ == 0) window_.event_done(event_bytes_);
    }
    seen.growing_at_end = window_.growing();
    seen.limit_at_end = window_.limit();
    return seen;
  }

  Window &window() { return window_; }
  void set_event_bytes(std::uint64_t bytes) { event_bytes_ = bytes; }

 private:
  void send(const Link &link) {
    const Clock::time_point arrives = now_ + link.round_trip / 2;
    Clock::time_point answered = arrives;
    if (link.per_second > 0)
      answered = std::max(arrives, server_free_) +
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / link.per_second));
    server_free_ = answered;
    replies_.push_back(answered + link.round_trip / 2);
    ++sent_;
  }

  const std::uint64_t per_event_;
  std::uint64_t event_bytes_;
  Clock::time_point now_{};
  Window window_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  Clock::time_point server_free_{};
  std::deque<Clock::time_point> replies_;
};

constexpr std::uint64_t kPerEvent = 7;
constexpr std::uint64_t kSmallEvent = 7 * 16;  // reply bytes of an event of small items

TEST(Window, AFixedWindowWaitsForTheFirstEventThenStaysWhateverTheLink) {
  Read read(300, kPerEvent, kSmallEvent);
  EXPECT_EQ(read.window().limit(), kPerEvent);
  EXPECT_FALSE(read.window().growing());
  for (const Link link : {Link{100ms, 0}, Link{10us, 1e6}}) {
    const Seen seen = read.run(link, 50000);
    EXPECT_EQ(seen.most_limit, 300u);
    EXPECT_EQ(seen.limit_at_end, 300u);
    EXPECT_EQ(seen.most_in_flight, 300u);
  }
}

TEST(Window, GrowsFromOneEventAndKeepsWhatIsInFlightToWhatHasBeenAnswered) {
  // A long link that answers everything at once: the rate rises with the
  // window until the largest window. Before QUICK_EVENTS events are in, no
  // more is in flight than has been answered; after, no more than (1 +
  // QUICK_STEP) times that.
  Read read(0, kPerEvent, kSmallEvent);
  EXPECT_EQ(read.window().limit(), kPerEvent);
  EXPECT_TRUE(read.window().growing());
  const Seen seen = read.run({100ms, 0}, 400000);
  EXPECT_FALSE(seen.ahead_of_answered);
  EXPECT_FALSE(seen.far_ahead);
  EXPECT_EQ(seen.most_limit, std::uint64_t(TM_BULK_MAX_WINDOW));
  EXPECT_EQ(seen.most_in_flight, std::uint64_t(TM_BULK_MAX_WINDOW));
  EXPECT_FALSE(seen.growing_at_end);
}

TEST(Window, ReachesFreeGrowthWithinAFewRoundTripsOnALongLink) {
  // One request more per reply doubles the window per round trip: from one
  // event of 7 requests to FREE_GROWTH that is 12 round trips. On a long
  // link, growing (1 + QUICK_STEP) times per round trip once QUICK_EVENTS
  // events are in, it takes the first event, three doublings and three
  // quick steps. A short link keeps doubling (12 round trips of 10 ms are
  // quick enough), so a stream read to its end is asked no further past it.
  struct Case {
    Clock::duration round_trip;
    int most_round_trips;
  };
  for (const Case c : {Case{10ms, 13}, Case{100ms, 8}, Case{600ms, 8}}) {
    SCOPED_TRACE(c.round_trip.count());
    Read read(0, kPerEvent, kSmallEvent);
    const Seen seen = read.run({c.round_trip, 0}, 100000);
    ASSERT_GT(seen.to_free_growth, Clock::duration::zero());
    EXPECT_LE(seen.to_free_growth, c.most_round_trips * c.round_trip);
    if (c.round_trip < Window::QUICK_ROUND_TRIP) {
      EXPECT_GT(seen.to_free_growth, 10 * c.round_trip);
    }
  }
}

TEST(Window, OneSlowFirstEventDoesNotMakeALinkLong) {
  // The first event may be slow for reasons of its own (the server opens
  // the stream's file); on a short link after it, the window still only
  // doubles per round trip, while a link that stays long grows eightfold.
  struct Case {
    Clock::duration after_first;
    bool quick;
  };
  for (const Case c : {Case{2ms, false}, Case{100ms, true}}) {
    SCOPED_TRACE(c.after_first.count());
    Read read(0, kPerEvent, kSmallEvent);
    read.run({300ms, 0}, kPerEvent);
    const std::uint64_t answered = 16 * kPerEvent;
    read.run({c.after_first, 0}, answered - kPerEvent);
    if (c.quick) {
      EXPECT_GT(read.window().limit(), 4 * answered);
    } else {
      EXPECT_LE(read.window().limit(), 2 * answered);
    }
  }
}

TEST(Window, StartsFromWhatAnEarlierReadLearned) {
  // A window carried over keeps its size once the first event has set the
  // read-ahead, and whether it was still growing.
  Read first(0, kPerEvent, kSmallEvent);
  first.run({100ms, 5e4}, 600000);
  const Window::Learned learned = first.window().learned();
  ASSERT_FALSE(learned.growing);
  ASSERT_GT(learned.size, Window::FREE_GROWTH);
  Read next(0, kPerEvent, kSmallEvent, learned);
  EXPECT_EQ(next.window().limit(), kPerEvent);
  const Seen seen = next.run({100ms, 5e4}, 200000);
  EXPECT_EQ(seen.most_limit, learned.size);
  EXPECT_EQ(seen.limit_at_end, learned.size);
  EXPECT_FALSE(seen.growing_at_end);
  EXPECT_EQ(next.window().learned().size, learned.size);

  // Still growing: it grows on from there at once, QUICK_STEP per reply.
  const std::uint64_t size = 1000;
  Read growing(0, kPerEvent, kSmallEvent, {size, true});
  growing.run({100ms, 0}, kPerEvent + 10);
  EXPECT_EQ(growing.window().limit(), size + 10 * Window::QUICK_STEP);
  EXPECT_TRUE(growing.window().learned().growing);

  // A fixed window learns nothing and ignores what it is given.
  Read fixed(300, kPerEvent, kSmallEvent, {size, false});
  fixed.run({100ms, 0}, 1000);
  EXPECT_EQ(fixed.window().limit(), 300u);
  EXPECT_EQ(fixed.window().learned().size, 0u);
}

TEST(Window, StopsGrowingOnceTheRateIsFlat) {
  // Table: links whose server answers at most so many requests a second; a
  // window of round trip x rate keeps it busy. The window must fill the
  // link (and grow to FREE_GROWTH in any case) and stop well short of the
  // largest window.
  struct Case {
    const char *what;
    Link link;
    std::uint64_t busy;  // the window that keeps the server busy
  };
  const Case cases[] = {
      {"10 ms, 100k/s", {10ms, 1e5}, 1000},
      {"100 ms, 50k/s", {100ms, 5e4}, 5000},
      {"loopback, 100k/s", {50us, 1e5}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Read read(0, kPerEvent, kSmallEvent);
    const Seen seen = read.run(c.link, 600000);
    EXPECT_FALSE(seen.growing_at_end);
    EXPECT_GE(seen.limit_at_end, std::max(c.busy, Window::FREE_GROWTH));
    EXPECT_LT(seen.limit_at_end, std::uint64_t(TM_BULK_MAX_WINDOW));
    EXPECT_FALSE(seen.ahead_of_answered);
    EXPECT_FALSE(seen.far_ahead);
  }
}

TEST(Window, ShrinksWhenRepliesGrowLargeAndGrowsAgainFromThere) {
  Read read(0, kPerEvent, kSmallEvent);
  // The last rounds of a run, with fewer and fewer in flight as its
  // requests run out, do not take the window back.
  read.run({100ms, 0}, 200000);
  ASSERT_EQ(read.window().limit(), std::uint64_t(TM_BULK_MAX_WINDOW));
  // 1 MiB an event: four events' replies fill the read-ahead.
  read.window().event_done(1024 * 1024);
  EXPECT_EQ(read.window().limit(), 4 * kPerEvent);
  EXPECT_TRUE(read.window().growing());
  read.set_event_bytes(1024 * 1024);
  const Seen large = read.run({100ms, 0}, 2000);
  EXPECT_EQ(large.most_limit, 4 * kPerEvent);
  EXPECT_LE(large.most_in_flight, 4 * kPerEvent);
  // Small again: the window grows from where it was.
  read.set_event_bytes(kSmallEvent);
  const Seen small = read.run({100ms, 0}, 200000);
  EXPECT_EQ(small.most_limit, std::uint64_t(TM_BULK_MAX_WINDOW));
}

TEST(Window, TheReadAheadCapsAFixedWindowToo) {
  Read read(TM_BULK_MAX_WINDOW, kPerEvent, 256 * 1024);
  const Seen seen = read.run({10ms, 0}, 5000);
  EXPECT_EQ(seen.most_limit, 16 * kPerEvent);
  // An event larger than the read-ahead still goes one at a time.
  read.window().event_done(64 * 1024 * 1024);
  EXPECT_EQ(read.window().limit(), kPerEvent);
  read.window().event_done(kSmallEvent);
  EXPECT_EQ(read.window().limit(), std::uint64_t(TM_BULK_MAX_WINDOW));
}

TEST(Window, RoundsShorterThanTheMinimumAreNotJudged) {
  // A clock that never moves gives no rate: the window keeps growing to the
  // largest instead of stopping on noise.
  Read read(0, kPerEvent, kSmallEvent);
  const Seen seen = read.run({Clock::duration::zero(), 0}, 200000);
  EXPECT_EQ(seen.most_limit, std::uint64_t(TM_BULK_MAX_WINDOW));
  EXPECT_FALSE(seen.ahead_of_answered);
  EXPECT_FALSE(seen.far_ahead);
}

}  // namespace
}  // namespace brova::test
