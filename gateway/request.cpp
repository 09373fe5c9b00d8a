/*
 * Checks the query of a data request and turns it into a DataRequest, throwing a Failure with the
 * matching HAPI status at the first thing wrong. parse_data_request sets the path: names, dataset,
 * times, parameters, format and include, then the dataset's dates and the longest span. That order
 * decides which status a request with several errors gets. query_value returns the first match
 * under either name, and relies on check_names having refused a second one.
 */
#include "request.h"

#include <algorithm>

namespace brova::hapi {

namespace {

// "new|old" split into its two names; a plain name has no alias.
std::pair<std::string_view, std::string_view> names_of(std::string_view allowed) {
  const auto bar = allowed.find('|');
  if (bar == std::string_view::npos) return {allowed, {}};
  return {allowed.substr(0, bar), allowed.substr(bar + 1)};
}

Nanos time_value(const Query &query, std::string_view name, std::string_view alias, Status bad) {
  // A missing value gives BadRequest, while an empty or malformed one gives bad, the status for
  // that end of the range.
  const auto text = query_value(query, name, alias);
  if (!text) throw Failure(Status::BadRequest, std::string(name) + " is required");
  const auto t = parse_isotime(*text);
  if (!t) throw Failure(bad, "\"" + *text + "\" is not a time of the form yyyy-mm-ddThh:mm:ss.sssZ or yyyy-dddThh:mm:ss.sssZ");
  return *t;
}

Format format_value(const Query &query) {
  const auto text = query_value(query, "format");
  if (!text || text->empty() || *text == "csv") return Format::Csv;
  if (*text == "binary") return Format::Binary;
  if (*text == "json") return Format::Json;
  throw Failure(Status::UnsupportedFormat, "\"" + *text + "\" (csv, binary or json)");
}

}  // namespace

void check_names(const Query &query, std::initializer_list<std::string_view> allowed) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const std::string &name = query[i].first;
    const auto known = std::find_if(allowed.begin(), allowed.end(), [&](std::string_view a) {
      const auto [current, old] = names_of(a);
      // A name without an alias has an empty old, so without the test an empty query name would
      // match it.
      return name == current || (!old.empty() && name == old);
    });
    if (known == allowed.end()) throw Failure(Status::UnknownRequestParameter, "\"" + name + "\"");
    const auto [current, old] = names_of(*known);
    // Looks back under both spellings, so start followed by time.min is refused; otherwise
    // query_value would silently drop the later one.
    for (std::size_t j = 0; j < i; ++j)
      if (query[j].first == current || (!old.empty() && query[j].first == old))
        throw Failure(Status::BadRequest, "\"" + name + "\" given twice, or with its older name");
  }
}

std::optional<std::string> query_value(const Query &query, std::string_view name, std::string_view alias) {
  for (const auto &[n, v] : query)
    if (n == name || (!alias.empty() && n == alias)) return v;
  return std::nullopt;
}

// Returns a reference to the catalog's own Dataset, not a copy, so the caller has to keep the
// snapshot for as long as it uses the result.
const Dataset &requested_dataset(const Query &query, const Catalog::Snapshot &catalog) {
  const auto id = query_value(query, "dataset", "id");
  if (!id || id->empty()) throw Failure(Status::BadRequest, "dataset is required");
  const Dataset *dataset = Catalog::find(catalog, *id);
  if (!dataset) throw Failure(Status::UnknownDataset, "\"" + *id + "\"");
  return *dataset;
}

std::vector<std::size_t> choose_parameters(const Dataset &dataset, std::string_view list) {
  std::vector<std::size_t> chosen;
  if (list.empty()) {
    for (std::size_t i = 0; i < dataset.parameters.size(); ++i) chosen.push_back(i);
    return chosen;
  }
  // Position in the dataset's order: the time parameter is 0, item i is i + 1.
  std::size_t last = 0;
  // Time has position 0 and last starts at 0, so without this flag a leading Time would count as a
  // repeat.
  bool any = false;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    std::size_t at = 0;
    if (name != "Time") {
      const auto p = std::find_if(dataset.parameters.begin(), dataset.parameters.end(),
                                  [&](const Parameter &q) { return q.name == name; });
      if (p == dataset.parameters.end()) throw Failure(Status::UnknownParameter, "\"" + std::string(name) + "\"");
      at = static_cast<std::size_t>(p - dataset.parameters.begin()) + 1;
    }
    // With items A, B and C, the list Time,C gives positions 0 and 3, hence index 2 in chosen; C,A
    // gives 3 and then 1 and fails. chosen is thus strictly ascending, and Time alone leaves it
    // empty.
    if (any && at <= last)
      throw Failure(Status::ParametersOutOfOrder, "\"" + std::string(name) + "\" out of the dataset's order or twice");
    if (at > 0) chosen.push_back(at - 1);
    last = at;
    any = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return chosen;
}

DataRequest parse_data_request(const Query &query, const Catalog::Snapshot &catalog, int max_days) {
  check_names(query, {"dataset|id", "start|time.min", "stop|time.max", "parameters", "include", "format"});
  DataRequest r;
  r.dataset = &requested_dataset(query, catalog);
  const Nanos start = time_value(query, "start", "time.min", Status::BadStart);
  const Nanos stop = time_value(query, "stop", "time.max", Status::BadStop);
  if (start >= stop) throw Failure(Status::StartNotBeforeStop, "");
  // The order was tested before rounding, so the range can still come out empty: a start at 0.0001
  // s and a stop at 0.0002 s both round up to 1 ms. Such a request is not refused for that.
  r.range = HalfOpenRange::of(start, stop);
  // The list is a view of a temporary string that lasts until the end of this statement, which is
  // enough because choose_parameters returns indices only.
  r.chosen = choose_parameters(*r.dataset, query_value(query, "parameters").value_or(""));
  r.format = format_value(query);
  if (const auto include = query_value(query, "include")) {
    if (*include != "header") throw Failure(Status::UnsupportedInclude, "\"" + *include + "\" (only header)");
    r.header = true;
  }
  // A range wholly outside the dataset's events; one that overlaps them is
  // served for the part they cover.
  if (r.range.stop <= r.dataset->start_date || r.range.start > r.dataset->stop_date)
    throw Failure(Status::OutsideDates, "the dataset runs from " + format_isotime(r.dataset->start_date) + " to " +
                                            format_isotime(r.dataset->stop_date));
  // The span is measured on the times as given, not the rounded ones, and one of exactly max_days
  // passes. Zero or less means no limit.
  if (max_days > 0 && stop - start > std::chrono::days(max_days))
    throw Failure(Status::TooMuchTime, "at most " + std::to_string(max_days) + " days a request");
  return r;
}

}  // namespace brova::hapi
