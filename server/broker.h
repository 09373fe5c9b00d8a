// The connection identifiers of the two-step set-up: issued on the main port,
// claimed once on the data port within their lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "session.h"

namespace brova::server {

inline constexpr auto kConnectionIdLifetime = std::chrono::seconds(60);
inline constexpr size_t kMaxPendingIds = 1024;

// Identifiers come from the system's cryptographic source: one drawn from a
// generator whose past outputs reveal its state could be claimed by a client
// that only watched others set up. At most kMaxPendingIds wait to be claimed;
// beyond that the oldest is forgotten.
class Broker : public SetupBroker {
 public:
  explicit Broker(uint32_t data_port) : data_port_(data_port) {}

  bool issue(uint32_t& data_port, uint32_t& id) override;
  bool claim(uint32_t id) override;

 private:
  uint32_t data_port_;
  std::mutex mu_;
  std::map<uint32_t, std::chrono::steady_clock::time_point> pending_;  // identifier, expiry
};

}  // namespace brova::server
