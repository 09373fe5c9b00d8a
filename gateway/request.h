// The request parameters of the info and data endpoints, checked as the
// HAPI standard asks: every fault is a Failure with its status.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog.h"
#include "hapi.h"

namespace brova::hapi {

// The query in the order given, names and values decoded.
using Query = std::vector<std::pair<std::string, std::string>>;

// Refuses a name not among `allowed` (1401), a name given twice, or a name
// given together with its older alias (1400). An alias is written
// "new|old".
void check_names(const Query &query, std::initializer_list<std::string_view> allowed);

// The value of `name` (or of its older alias), if given.
std::optional<std::string> query_value(const Query &query, std::string_view name, std::string_view alias = {});

// The dataset the query names (dataset=, or the older id=): 1400 when none
// is named, 1406 when the catalog has no such dataset.
const Dataset &requested_dataset(const Query &query, const Catalog::Snapshot &catalog);

// The parameters of a comma-separated list as indices into
// dataset.parameters: all of them for an empty list; the time parameter may
// be named and is always there. 1407 for an unknown name, 1411 for one out
// of order or given twice.
std::vector<std::size_t> choose_parameters(const Dataset &dataset, std::string_view list);

struct DataRequest {
  const Dataset *dataset = nullptr;
  std::vector<std::size_t> chosen;
  HalfOpenRange range;
  Format format = Format::Csv;
  bool header = false;
};

// The checked data request; max_days bounds stop - start (1408).
DataRequest parse_data_request(const Query &query, const Catalog::Snapshot &catalog, int max_days);

}  // namespace brova::hapi
