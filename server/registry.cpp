/*
 * Keeps the two place counts, live_ and pending_, in step with the table of connections under one
 * mutex. A connection enters through admit, may give up its place through release or displacement,
 * and leaves through close.
 */
#include "registry.h"

#include <sys/socket.h>

namespace brova::server {

std::optional<std::string> Registry::admit(uint64_t id, int fd, int max_clients, int max_pending) {
  std::lock_guard lock(mu_);
  // The pending limit comes first: making room there frees a live place too, so the client limit
  // needs no check of its own.
  if (pending_ >= max_pending) {
    displace_oldest("displaced by a newer connection (at most " + std::to_string(max_pending) +
                    " without a domain)");
  } else if (live_ >= max_clients) {
    if (pending_ == 0) {
      stats_.refused();
      return std::to_string(max_clients) + " clients already connected";
    }
    displace_oldest("displaced by a newer connection (" + std::to_string(max_clients) + " clients connected)");
  }
  conns_[id].fd = fd;
  ++live_;
  ++pending_;
  stats_.admitted();
  return std::nullopt;
}

void Registry::in_use(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  // A displaced or released connection has left the counts already, so lowering pending_ again
  // would skew them.
  if (it == conns_.end() || !it->second.pending || !it->second.counted) return;
  it->second.pending = false;
  --pending_;
  stats_.in_use();
}

void Registry::release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) uncount(it->second);
}

std::string Registry::displaced(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? std::string() : it->second.displaced;
}

void Registry::close(uint64_t id, Fd& fd) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    uncount(it->second);
    stats_.closed(!it->second.pending);
    conns_.erase(it);
  }
  fd.reset();
}

void Registry::shutdown_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, c] : conns_) ::shutdown(c.fd, SHUT_RDWR);
}

// May run twice for one connection, by displacement and then close; the flag makes the second call
// do nothing.
void Registry::uncount(Conn& c) {
  if (!c.counted) return;
  c.counted = false;
  --live_;
  if (c.pending) --pending_;
}

// The shut-down socket wakes the connection's thread, which ends it.
void Registry::displace_oldest(std::string why) {
  for (auto& [id, c] : conns_) {
    if (!c.pending || !c.counted) continue;
    c.displaced = std::move(why);
    ::shutdown(c.fd, SHUT_RDWR);
    uncount(c);
    return;
  }
}

}  // namespace brova::server
