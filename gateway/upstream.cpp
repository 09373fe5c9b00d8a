/*
 * Hands out telemetry connections up to a fixed number and turns what a telemetry call throws into
 * a Failure. open() counts a slot under the mutex and gives it to a Lease, whose destructor
 * returns it through release(), so the Upstream must outlive its leases. domains() holds a lease
 * of its own for one help call.
 */
#include "upstream.h"

#include <cstdio>
#include <sstream>

namespace brova::hapi {

// The moved-from lease keeps a null owner, so the slot is given back only once.
Lease::Lease(Lease &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), connection_(std::move(other.connection_)) {}

Lease::~Lease() {
  // The connection closes before its slot is given back.
  connection_ = Connection();
  if (owner_) owner_->release();
}

void Upstream::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  freed_.notify_one();
}

Lease Upstream::open(const Domain &domain) {
  {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so a free slot is taken at once.
    if (!freed_.wait_for(lock, options_.queue_wait, [&] { return in_use_ < options_.max_connections; }))
      throw Failure(Status::Internal,
                    "all " + std::to_string(options_.max_connections) + " telemetry connections are busy", 503);
    ++in_use_;
  }
  // From here the lease owns the counted slot: if connecting throws, its destructor gives the slot
  // back.
  Lease lease(*this);
  try {
    lease.connection_ = Connection::open_env(domain);
    if (options_.timeout.count() > 0) lease.connection_.set_timeout(options_.timeout);
  } catch (const std::exception &e) {
    throw failure(e);
  }
  return lease;
}

std::vector<Domain> Upstream::domains() {
  Lease lease = open({});
  std::string text;
  try {
    text = lease.connection().help("domains");
  } catch (const std::exception &e) {
    throw failure(e);
  }
  std::vector<Domain> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Domain d;
    // A blank line yields no first word and is skipped; a line with fewer than four names is still
    // kept.
    if (words >> d.mission) {
      words >> d.spacecraft >> d.instrument >> d.event;
      out.push_back(std::move(d));
    }
  }
  return out;
}

Failure Upstream::failure(const std::exception &error) const {
  if (const auto *f = dynamic_cast<const Failure *>(&error)) return *f;
  const auto *e = dynamic_cast<const Error *>(&error);
  if (!e) return Failure(Status::Internal, error.what());
  const std::string where = "the telemetry server " + options_.name;
  // The call's own message and code; the record's name may only say that the
  // error texts are not installed.
  const std::string why = (e->message().empty() ? std::string(e->what()) : e->message()) + " (" +
                          std::to_string(e->code()) + ")";
  if (e->code() == TM_ERR_TIMEOUT) {
    char limit[32];
    // With %g, 30000 ms reads "30 s" and 1500 ms "1.5 s".
    std::snprintf(limit, sizeof limit, "%g s", static_cast<double>(options_.timeout.count()) / 1000.0);
    return Failure(Status::Upstream, where + " timed out (" + limit + "): " + why);
  }
  // A status word: the server answered, and refused.
  if (dynamic_cast<const ServerError *>(e)) return Failure(Status::Internal, where + " failed: " + why);
  return Failure(Status::Upstream, where + " cannot be reached or hung up: " + why);
}

}  // namespace brova::hapi
