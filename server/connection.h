// One client connection's socket loop: receives request frames, has the
// session answer them, sends the responses, and keeps the connection's place
// in the registry up to date; ends with one log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "broker.h"
#include "catalog.h"
#include "fd.h"
#include "registry.h"
#include "session.h"
#include "stats.h"

namespace brova::server {

struct Timeouts {
  std::chrono::seconds setup;  // from the connect until the connection is in use
  std::chrono::seconds idle;   // zero: none
};

// What every connection shares.
struct ConnectionContext {
  Catalog& catalog;
  Broker& broker;
  Registry& registry;
  Stats& stats;
  const std::atomic<bool>& stopping;
  Timeouts timeouts;
};

// Serves connection `id` (admitted to the registry) until it ends, then
// removes it from the registry and closes the socket.
void serve_connection(Fd fd, uint64_t id, std::string peer, PortKind kind, const ConnectionContext& ctx);

}  // namespace brova::server
