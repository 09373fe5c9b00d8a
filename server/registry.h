// The client connections being served: their sockets, so that a stop can
// wake their threads, and which of them are not yet in use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fd.h"
#include "stats.h"

namespace brova::server {

// A connection is in use once it has selected a domain; before that it serves
// no one, and connections that never get there must not keep honest clients
// out: they have a limit of their own, the set-up time-out bounds them, and a
// new connection takes the place of the oldest of them. Connections in use
// are never displaced. A connection is held (and counted in the stats) from
// its admission until it is closed, also once displaced or released.
class Registry {
 public:
  // Connections and their uses are counted in `stats`.
  explicit Registry(Stats& stats) : stats_(stats) {}

  // Admits connection `id`, displacing the oldest connection not yet in use
  // when `max_pending` of them are, or when `max_clients` are served; returns
  // why it is refused when every connection served is in use.
  std::optional<std::string> admit(uint64_t id, int fd, int max_clients, int max_pending);
  // The connection selected a domain: it is in use and is never displaced.
  void in_use(uint64_t id);
  // The connection no longer takes a place (the set-up connection of the
  // two-step set-up, once its reply is decided: released before the reply
  // goes out, so that the data connection the client makes on it finds room).
  void release(uint64_t id);
  // Why the server ended the connection to make room (empty when it did not).
  std::string displaced(uint64_t id);
  // Removes and closes under the lock, so a stop never shuts down a reused descriptor.
  void close(uint64_t id, Fd& fd);
  // Shuts every connection's socket down, which wakes its thread.
  void shutdown_all();

 private:
  struct Conn {
    int fd = -1;
    bool pending = true;    // no domain selected yet
    bool counted = true;    // takes a place: not displaced, not released
    std::string displaced;  // why it was displaced
  };

  void uncount(Conn& c);
  void displace_oldest(std::string why);

  Stats& stats_;
  std::mutex mu_;
  std::map<uint64_t, Conn> conns_;  // in connection order: the oldest first
  int live_ = 0;                    // connections that take a place
  int pending_ = 0;                 // of those, not yet in use
};

}  // namespace brova::server
