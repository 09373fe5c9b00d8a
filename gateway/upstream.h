// The telemetry side of the gateway: connections to the telemetry server,
// bounded in number and in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "brova/connection.hpp"
#include "hapi.h"

namespace brova::hapi {

struct UpstreamOptions {
  // Bounds every wait on the telemetry server (0: none).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Telemetry connections open at once.
  int max_connections = 8;
  // How long a request waits for a free connection before it is refused.
  std::chrono::milliseconds queue_wait{std::chrono::seconds(10)};
  // How the server was named, for messages.
  std::string name;
};

class Upstream;

// A connection to the telemetry server with its domain selected, holding
// one of the Upstream's slots until it goes away.
class Lease {
 public:
  Lease(Lease &&other) noexcept;
  Lease &operator=(Lease &&) = delete;
  ~Lease();
  Connection &connection() { return connection_; }

 private:
  friend class Upstream;
  explicit Lease(Upstream &owner) : owner_(&owner) {}
  Upstream *owner_;
  Connection connection_;
};

class Upstream {
 public:
  // The server and port (or site) must already be set in the process, as
  // brova::Connection::open_env reads them.
  explicit Upstream(UpstreamOptions options) : options_(std::move(options)) {}

  // Opens a connection for the domain, waiting up to queue_wait for a free
  // slot. Throws Failure (1500 busy or refused, 1501 unreachable or timed out).
  Lease open(const Domain &domain);
  // The domains the server lists, each as its four names.
  std::vector<Domain> domains();

  // The Failure of a telemetry call that threw `error`.
  Failure failure(const std::exception &error) const;
  const UpstreamOptions &options() const { return options_; }

 private:
  friend class Lease;
  void release();

  UpstreamOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int in_use_ = 0;
};

}  // namespace brova::hapi
