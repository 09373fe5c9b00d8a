// The datasets the gateway serves: found on the telemetry server, or named
// in a datasets file, and their time spans kept fresh.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hapi.h"
#include "upstream.h"

namespace brova::hapi {

// Bytes of a text value when neither the datasets file nor the first event
// says more.
inline constexpr int DEFAULT_TEXT_LENGTH = 32;
// Largest array size and text length a parameter may have: a row of the
// bulk reader must stay well inside its chunk.
inline constexpr int MAX_VALUES = 1 << 20;

// Reads a datasets file (XML, see docs/hapi.md). Parameters that name no
// type, size or length, and datasets without parameters, are completed from
// the telemetry server. Throws std::runtime_error naming the file and the
// fault.
std::vector<Dataset> read_datasets_file(const std::string &path);

// The item list of the "items" help topic ("name TYPE count" per line) as
// parameters; a text's length is its count, at least DEFAULT_TEXT_LENGTH.
std::vector<Parameter> parameters_from_help(const std::string &text);

// The first and last event of the domain on a connection, and its items.
void discover(Connection &connection, Dataset &dataset, bool with_parameters);

class Catalog {
 public:
  using Snapshot = std::shared_ptr<const std::vector<Dataset>>;

  // `configured`: the datasets of a datasets file, or nothing to take every
  // domain the server lists. Their dates are found again after `refresh`.
  Catalog(Upstream &upstream, std::optional<std::vector<Dataset>> configured, std::chrono::seconds refresh);

  // The datasets, found again first when the last look is older than the
  // refresh time; a failed look keeps the last good list, if any (else it
  // throws Failure).
  Snapshot datasets();
  // The dataset of this id, or nullptr.
  static const Dataset *find(const Snapshot &snapshot, std::string_view id);

 private:
  std::vector<Dataset> look();

  Upstream &upstream_;
  std::optional<std::vector<Dataset>> configured_;
  std::chrono::seconds refresh_;
  std::mutex look_mutex_;  // one look at a time
  std::mutex mutex_;       // guards the two below
  Snapshot current_;
  std::chrono::steady_clock::time_point looked_{};
};

}  // namespace brova::hapi
