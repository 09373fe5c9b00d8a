// Accepting connections within the descriptor limit: --max-clients held to
// what the limit holds, and no busy loop when accept finds no descriptor left.
#pragma once

#include <netinet/in.h>

#include <chrono>

#include "catalog.h"
#include "fd.h"

namespace brova::server {

// Descriptors: each connection has its socket and may open a file or folder
// for a request; the server keeps some for itself (standard streams,
// listeners, signals) and for the stream files it holds open.
inline constexpr int kDescriptorsPerConnection = 2;
inline constexpr int kServerDescriptors = 32;
// How long accepting rests when no descriptor is left for a new connection.
inline constexpr auto kAcceptRest = std::chrono::milliseconds(100);

// How many of `max_clients` connections the descriptor limit holds, after
// raising the soft limit toward the hard one as far as they (and the stream
// file cache) need; and the limit then in force (0: none).
struct DescriptorRoom {
  int connections;
  unsigned long long limit;
};
DescriptorRoom descriptor_room(int max_clients);

// When accept finds no descriptor left, the connection it could not take
// still waits and would wake poll at once, again and again: the listeners
// rest a while instead, until a departing client frees a descriptor. Short
// of descriptors, the stream files no connection reads give theirs back
// before a connection is refused one (they are opened again when selected).
class Acceptor {
 public:
  explicit Acceptor(Catalog& catalog) : catalog_(catalog) {}

  // Milliseconds the listeners still rest; 0 when they do not.
  int rest_ms() const;
  // The next connection waiting on `listener` (close-on-exec), and its peer;
  // an empty Fd when there is none or no descriptor is left (then the
  // listeners rest).
  Fd accept(int listener, sockaddr_in& peer);

 private:
  bool release_unused();

  Catalog& catalog_;
  std::chrono::steady_clock::time_point rest_until_ = std::chrono::steady_clock::now();
  bool out_of_descriptors_ = false;
};

}  // namespace brova::server
