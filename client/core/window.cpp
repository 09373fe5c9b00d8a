#include "core/window.h"

#include <algorithm>
#include <utility>

#include "brovaclient.h"

namespace brova {

Window::Window(std::uint64_t fixed, std::uint64_t per_event, Learned from, Now now)
    : per_event_(std::max<std::uint64_t>(1, per_event)), adaptive_(fixed == 0), now_(std::move(now)),
      window_(adaptive_ ? std::max(per_event_, from.size) : fixed), cap_(per_event_),
      growing_(adaptive_ && (from.size == 0 || from.growing)), carried_(adaptive_ && from.size != 0) {
  // Until one event has shown how large its replies are, one event at a time.
  set_window(window_);
}

Window::Learned Window::learned() const {
  if (!adaptive_) return NOTHING_LEARNED;
  return {window_, growing_};
}

// Requests let in per reply: one while the read is young, so that a short
// stream is not asked far past its end; on a long link QUICK_STEP once it
// has shown it goes on, up to FREE_GROWTH; past that one, as the rounds
// judge each step.
std::uint64_t Window::step(std::uint64_t received) const {
  if (window_ >= FREE_GROWTH) return 1;
  if (carried_) return QUICK_STEP;
  return long_link_ && received >= QUICK_EVENTS * per_event_ ? QUICK_STEP : 1;
}

// The window grows per reply while it is what limits the read: the cap
// stays at one event until the first event is in, so the first event's
// replies only show how large an event is. While the read-ahead limits the
// read there is nothing to learn: no round is measured.
void Window::grow(std::uint64_t received, std::uint64_t sent) {
  if (window_ >= cap_) {
    round_end_ = 0;
    return;
  }
  if (!holding_) set_window(window_ + step(received));
  if (received >= round_end_) end_round(received, sent);
}

void Window::end_round(std::uint64_t received, std::uint64_t sent) {
  const Clock::time_point now = now_();
  if (round_end_ != 0 && window_ > FREE_GROWTH) {
    const Clock::duration elapsed = now - round_start_;
    if (elapsed < MIN_ROUND) {
      // Too short to tell: the round goes on until the requests in flight
      // now are answered too.
      round_end_ = std::max(sent, received + 1);
      return;
    }
    if (round_window_ + round_limit_ / 8 < round_limit_) {
      // Fewer were in flight than the window allowed (the read was near its
      // last request): the round says nothing of the window.
      start_round(received, sent, now);
      return;
    }
    const double rate = double(received - round_first_) / std::chrono::duration<double>(elapsed).count();
    if (rate > best_rate_ * RATE_GAIN) {
      best_rate_ = rate;
      flat_rounds_ = 0;
      holding_ = false;
    } else {
      // No rise: the window goes back to the size this round measured (it
      // grew during the round, unmeasured), to measure it again or to stay.
      set_window(std::max(round_window_, FREE_GROWTH));
      if (++flat_rounds_ >= FLAT_ROUNDS) {
        growing_ = false;
        return;
      }
      // Measured again at the same window before it grows on: one round
      // that disappoints may be noise.
      holding_ = true;
    }
  }
  start_round(received, sent, now);
}

void Window::start_round(std::uint64_t received, std::uint64_t sent, Clock::time_point now) {
  round_start_ = now;
  round_first_ = received;
  round_end_ = std::max(sent, received + 1);
  // In flight before reply `received` came, but no more than the window
  // allows now: after a window went back, the excess still in flight drains.
  round_window_ = std::min(sent - received + 1, limit_);
  round_limit_ = limit_;
}

// Whether the link is long, from the times at which events 1, 3 and 7 were
// in: the two round trips after the first event.
void Window::judge_link() {
  ++events_in_;
  if (events_in_ != 1 && events_in_ != 3 && events_in_ != 7) return;
  const Clock::time_point now = now_();
  if (events_in_ == 1) {
    round_trip_ = now;
    return;
  }
  const bool long_round = now - round_trip_ >= QUICK_ROUND_TRIP;
  long_link_ = events_in_ == 3 ? long_round : long_link_ && long_round;
  round_trip_ = now;
}

void Window::event_done(std::uint64_t bytes) {
  if (growing_) judge_link();
  const std::uint64_t events = std::max<std::uint64_t>(1, READ_AHEAD_BYTES / std::max<std::uint64_t>(1, bytes));
  cap_ = events * per_event_;
  if (adaptive_ && window_ > cap_) {
    // Replies have grown: the window shrinks to what they allow and finds
    // its size again from there.
    window_ = cap_;
    growing_ = true;
    best_rate_ = 0;
    flat_rounds_ = 0;
    holding_ = false;
    round_end_ = 0;
  }
  set_window(window_);
}

void Window::set_window(std::uint64_t requests) {
  window_ = std::min<std::uint64_t>(requests, TM_BULK_MAX_WINDOW);
  limit_ = std::max<std::uint64_t>(1, std::min(window_, cap_));
}

}  // namespace brova
