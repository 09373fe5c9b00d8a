/*
 * Turns statuses, datasets and parameters into the JSON bodies of the HAPI answers, and HAPI
 * statuses into HTTP ones. The text is built by appending to one string: head() opens the object
 * with the version and status, further members bring their own leading comma, and the public
 * function closes the brace. info_json() can leave the object open so that a data array may
 * follow. Names, titles and messages pass through append_json_string(), which does the escaping.
 */
#include "hapi.h"

#include <cstdio>

namespace brova::hapi {

// The switch has no default, so a compiler can warn when a Status lacks its text; the last return
// serves values outside the enum.
const char *status_message(Status status) {
  switch (status) {
    case Status::Ok: return "OK";
    case Status::NoData: return "OK - no data for time range";
    case Status::BadRequest: return "Bad request - user input error";
    case Status::UnknownRequestParameter: return "Bad request - unknown API parameter name";
    case Status::BadStart: return "Bad request - syntax error in start time";
    case Status::BadStop: return "Bad request - syntax error in stop time";
    case Status::StartNotBeforeStop: return "Bad request - start equal to or after stop";
    case Status::OutsideDates: return "Bad request - start < startDate and/or stop > stopDate";
    case Status::UnknownDataset: return "Bad request - unknown dataset id";
    case Status::UnknownParameter: return "Bad request - unknown dataset parameter";
    case Status::TooMuchTime: return "Bad request - too much time or data requested";
    case Status::UnsupportedFormat: return "Bad request - unsupported output format";
    case Status::UnsupportedInclude: return "Bad request - unsupported include value";
    case Status::ParametersOutOfOrder: return "Bad request - out-of-order or duplicate parameters";
    case Status::UnsupportedResolve: return "Bad request - unsupported resolve_references value";
    case Status::UnsupportedDepth: return "Bad request - unsupported depth value";
    case Status::Internal: return "Internal server error";
    case Status::Upstream: return "Internal server error - upstream request error";
  }
  return "Internal server error";
}

// The code's range decides: 1201 gives 200, 1402 gives 400 and 1501 gives 500. The two
// unknown-name statuses are picked out before that, as the range alone would not give 404.
int http_status(Status status) {
  const int code = static_cast<int>(status);
  if (code < 1400) return 200;
  if (status == Status::UnknownDataset || status == Status::UnknownParameter) return 404;
  return code < 1500 ? 400 : 500;
}

const char *format_name(Format format) {
  switch (format) {
    case Format::Csv: return "csv";
    case Format::Binary: return "binary";
    case Format::Json: return "json";
  }
  return "csv";
}

void append_json_string(std::string &out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

// "HAPI" and "status", the first members of every answer.
std::string head(Status status, std::string_view detail) {
  std::string out = "{\n  \"HAPI\": \"";
  out += HAPI_VERSION;
  out += "\",\n  \"status\": {\"code\": " + std::to_string(static_cast<int>(status)) + ", \"message\": ";
  std::string message = status_message(status);
  // The detail may quote what a client sent, as with an unsupported depth, so the joined message
  // is escaped as a whole afterwards.
  if (!detail.empty()) message.append(": ").append(detail);
  append_json_string(out, message);
  out += "}";
  return out;
}

// The leading comma relies on head() having written members before this one.
void member(std::string &out, std::string_view name, std::string_view value) {
  out += ",\n  ";
  append_json_string(out, name);
  out += ": ";
  append_json_string(out, value);
}

void append_parameter(std::string &out, const Parameter &p) {
  // The comma is right even for the first chosen parameter, because info_json() writes Time ahead
  // of it.
  out += ",\n    {\"name\": ";
  append_json_string(out, p.name);
  if (p.is_text()) {
    out += ", \"type\": \"string\", \"length\": " + std::to_string(p.length) + ", \"units\": null, \"fill\": null";
  } else {
    // R4 is announced as double like R8, since HAPI has no type for single precision.
    out += p.type == Type::I4 ? ", \"type\": \"integer\"" : ", \"type\": \"double\"";
    // The presence of "size" makes a parameter an array in HAPI, so a single value goes without
    // it; a size of 3 gives [3].
    if (p.size > 1) out += ", \"size\": [" + std::to_string(p.size) + "]";
    out += ", \"units\": ";
    if (p.units.empty())
      out += "null";
    else
      append_json_string(out, p.units);
    out += ", \"fill\": ";
    append_json_string(out, p.type == Type::I4 ? INTEGER_FILL_TEXT : DOUBLE_FILL_TEXT);
  }
  if (!p.description.empty()) {
    out += ", \"description\": ";
    append_json_string(out, p.description);
  }
  out += "}";
}

}  // namespace

std::string status_json(Status status, std::string_view detail) { return head(status, detail) + "\n}\n"; }

std::string info_json(const Dataset &dataset, const InfoOptions &options, bool open) {
  std::string out = head(options.status, {});
  if (options.format) member(out, "format", format_name(*options.format));
  member(out, "startDate", format_isotime(dataset.start_date));
  member(out, "stopDate", format_isotime(dataset.stop_date));
  // An hour from the start, or the whole span when it is shorter.
  const Time sample_stop = std::min(dataset.start_date + std::chrono::hours(1),
                                    dataset.stop_date + std::chrono::milliseconds(1));
  // The stop date is the last event itself, and a HAPI stop is exclusive, so the added millisecond
  // keeps that event in the sample. Data from 10:00 to 15:00 gives a sample stop of 11:00; data
  // from 10:00 to 10:20 gives 10:20:00.001.
  member(out, "sampleStartDate", format_isotime(dataset.start_date));
  member(out, "sampleStopDate", format_isotime(sample_stop));
  // 31 is written as "P31D"; 0 or less leaves the limit out.
  if (options.max_request_days > 0) member(out, "maxRequestDuration", "P" + std::to_string(options.max_request_days) + "D");
  member(out, "timeStampLocation", "begin");
  if (!dataset.description.empty()) member(out, "description", dataset.description);
  out += ",\n  \"parameters\": [\n    {\"name\": \"Time\", \"type\": \"isotime\", \"units\": \"UTC\", \"fill\": null, "
         "\"length\": " +
         std::to_string(ISOTIME_LENGTH) + "}";
  // The indexes must lie within dataset.parameters, and their order is the order of the output.
  for (const std::size_t i : options.chosen) append_parameter(out, dataset.parameters[i]);
  out += "\n  ]";
  // Left open, the text ends after the parameters array, where data_head() goes on with the data
  // array.
  out += open ? "" : "\n}\n";
  return out;
}

std::string catalog_json(const std::vector<Dataset> &datasets) {
  std::string out = head(Status::Ok, {});
  out += ",\n  \"catalog\": [";
  for (std::size_t i = 0; i < datasets.size(); ++i) {
    // The first entry has no comma before it, and an empty list still gives a valid empty array.
    out += i ? ",\n    {\"id\": " : "\n    {\"id\": ";
    append_json_string(out, datasets[i].id);
    if (!datasets[i].title.empty()) {
      out += ", \"title\": ";
      append_json_string(out, datasets[i].title);
    }
    out += "}";
  }
  out += "\n  ]\n}\n";
  return out;
}

std::string capabilities_json() {
  // These names must agree with format_name(), whose words appear as "format" in the info header.
  return head(Status::Ok, {}) + ",\n  \"outputFormats\": [\"csv\", \"binary\", \"json\"]\n}\n";
}

std::string about_json(std::string_view server) {
  std::string out = head(Status::Ok, {});
  // The server's name is what sets the id of one gateway apart from another's.
  member(out, "id", "brova-hapi/" + std::string(server));
  member(out, "title", "brova telemetry streams");
  member(out, "contact", "the operators of the telemetry server " + std::string(server));
  member(out, "description",
         "Time series of the streams of a brova telemetry server, one dataset per domain (mission, spacecraft, "
         "instrument, event).");
  out += "\n}\n";
  return out;
}

}  // namespace brova::hapi
