/*
 * Issues random connection identifiers and lets each be claimed once before it expires. Both
 * methods work on pending_ under mu_, so they may be called from several threads.
 */
#include "broker.h"

#include <sys/random.h>

#include <cerrno>
#include <iterator>

namespace brova::server {

namespace {

// Fills `out` from the system's cryptographic source; false when it fails.
bool random_bytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    // A signal may interrupt the call, and a short read is carried on from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace

bool Broker::issue(uint32_t& data_port, uint32_t& id) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();)
    it = it->second <= now ? pending_.erase(it) : std::next(it);
  if (pending_.size() >= kMaxPendingIds) {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    pending_.erase(oldest);
  }
  // Draws again for 0, which is never issued, and for an identifier still pending.
  do {
    if (!random_bytes(&id, sizeof id)) return false;
  } while (id == 0 || pending_.count(id));
  pending_[id] = now + kConnectionIdLifetime;
  data_port = data_port_;
  return true;
}

bool Broker::claim(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  const bool live = it->second > std::chrono::steady_clock::now();
  // Erased even when it has expired, so a second claim fails either way.
  pending_.erase(it);
  return live;
}

}  // namespace brova::server
