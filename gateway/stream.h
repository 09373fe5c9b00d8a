// The data endpoint's stream: events of a half-open time range read from
// the telemetry server a chunk at a time and written as records.
#pragma once

#include <optional>
#include <string>

#include "catalog.h"
#include "records.h"
#include "request.h"
#include "upstream.h"

namespace brova::hapi {

class DataStream {
 public:
  // Bytes of records gathered before they are handed on.
  static constexpr std::size_t FLUSH_BYTES = 256 * 1024;

  DataStream(Upstream &upstream, Catalog::Snapshot catalog, DataRequest request);

  // Connects, selects the range and reads up to its first event: Ok, or
  // NoData when the range has no event. Throws Failure.
  Status open();
  // Appends the next records to out (about FLUSH_BYTES); false when the
  // range is done. Throws Failure when the read fails.
  bool next(std::string &out);

  const DataRequest &request() const { return request_; }

 private:
  // Moves to the next event; a failed read becomes a Failure.
  void advance();
  bool at_end() const { return it_ == std::default_sentinel; }

  Upstream &upstream_;
  Catalog::Snapshot catalog_;  // keeps request_.dataset alive
  DataRequest request_;
  RecordWriter writer_;
  std::optional<Lease> lease_;
  std::optional<Reader> reader_;
  Reader::Iterator it_;
  bool done_ = false;
};

}  // namespace brova::hapi
