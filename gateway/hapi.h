// The HAPI side of the gateway: status codes, datasets and their JSON forms.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brova/connection.hpp"
#include "isotime.h"

namespace brova::hapi {

inline constexpr const char *HAPI_VERSION = "3.3";

// The HAPI status codes this gateway answers with.
enum class Status : int {
  Ok = 1200,
  NoData = 1201,
  BadRequest = 1400,
  UnknownRequestParameter = 1401,
  BadStart = 1402,
  BadStop = 1403,
  StartNotBeforeStop = 1404,
  OutsideDates = 1405,
  UnknownDataset = 1406,
  UnknownParameter = 1407,
  TooMuchTime = 1408,
  UnsupportedFormat = 1409,
  UnsupportedInclude = 1410,
  ParametersOutOfOrder = 1411,
  UnsupportedResolve = 1412,
  UnsupportedDepth = 1413,
  Internal = 1500,
  Upstream = 1501,
};

// The status's message as the HAPI standard words it.
const char *status_message(Status status);
// The HTTP status that goes with it.
int http_status(Status status);

// A request that ends with a HAPI status other than 1200; `detail` says
// what exactly, after the status's own message. `http` overrides the HTTP
// status that goes with the HAPI one (503 when every slot is busy).
class Failure : public std::runtime_error {
 public:
  Failure(Status status, const std::string &detail, int http = 0)
      : std::runtime_error(detail), status_(status), http_(http ? http : http_status(status)) {}
  Status status() const { return status_; }
  int http() const { return http_; }

 private:
  Status status_;
  int http_;
};

enum class Format { Csv, Binary, Json };
const char *format_name(Format format);

// One parameter of a dataset: an item of the telemetry stream.
struct Parameter {
  std::string name;
  Type type = Type::R8;
  // Values per event: 1 for a scalar (no HAPI size), more for an array.
  int size = 1;
  // Bytes of a text value, without the NUL.
  int length = 0;
  std::string units;
  std::string description;

  bool is_text() const { return type == Type::Text; }
  // The item as the bulk reader takes it.
  Item item() const { return {name, type, is_text() ? length + 1 : size}; }
};

// Fill values, written where an event lacks a value of an item.
inline constexpr double DOUBLE_FILL = -1e31;
inline constexpr const char *DOUBLE_FILL_TEXT = "-1e31";
inline constexpr std::int32_t INTEGER_FILL = INT32_MIN;
inline constexpr const char *INTEGER_FILL_TEXT = "-2147483648";

// One dataset: a domain of the telemetry server and the items of its
// events. The time parameter is not among `parameters`; it always comes
// first.
struct Dataset {
  std::string id;
  std::string title;
  std::string description;
  Domain domain;
  std::vector<Parameter> parameters;
  // The first and the last event of the domain.
  Time start_date;
  Time stop_date;
};

// The parts of an info answer: which parameters (indices into
// Dataset::parameters, in order), the status, and for a data answer its
// format.
struct InfoOptions {
  std::vector<std::size_t> chosen;
  Status status = Status::Ok;
  std::optional<Format> format;
  // Days of the longest data request.
  int max_request_days = 0;
};

// JSON of the status alone: {"HAPI": ..., "status": {...}}.
std::string status_json(Status status, std::string_view detail = {});
// The info object, ending with a newline; with `open`, the last brace is
// left out so that "data" can follow.
std::string info_json(const Dataset &dataset, const InfoOptions &options, bool open = false);
std::string catalog_json(const std::vector<Dataset> &datasets);
std::string capabilities_json();
std::string about_json(std::string_view server);

// Appends text as a JSON string with its quotes.
void append_json_string(std::string &out, std::string_view text);

}  // namespace brova::hapi
