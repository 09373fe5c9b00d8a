// Records of the data endpoint in the three HAPI formats.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hapi.h"

namespace brova::hapi {

// Writes events of a bulk read whose items are the chosen parameters of a
// dataset, in their order, as records of one format.
class RecordWriter {
 public:
  RecordWriter(const Dataset &dataset, const std::vector<std::size_t> &chosen, Format format);

  // Appends the record of event e at time t.
  void record(const Event &e, Time t, std::string &out);

 private:
  void csv(const Event &e, std::string &out) const;
  void binary(const Event &e, std::string &out) const;
  void json(const Event &e, std::string &out) const;

  std::vector<const Parameter *> parameters_;
  Format format_;
  bool first_ = true;
};

// A double as CSV and JSON write it: the shortest text that reads back as
// the same double.
void append_double(std::string &out, double v);

}  // namespace brova::hapi
