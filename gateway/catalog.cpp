/*
 * Builds the list of datasets the gateway offers and keeps it fresh. The datasets come from an XML
 * file or from the server's own list of domains; either way discover() asks the server for the
 * first and last event and, where types are open, for the item list. Catalog::datasets() hands out
 * a shared, read-only snapshot and runs look() again once the refresh time has passed. Two mutexes
 * split the work: one lets a single look run at a time, the other guards the snapshot for the
 * short moment it is read or swapped.
 */
#include "catalog.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace brova::hapi {

namespace {

// Far enough before and after any event (UR8 days: years 0 to 4700).
constexpr double FAR_PAST = -724000.0;
// Also the first upper bound of the search in discover(), so an event later than this would be
// missed.
constexpr double FAR_FUTURE = 1000000.0;
// The search for the last event ends when it is known to half a millisecond.
constexpr double HALF_MS_IN_DAYS = 0.5 / 86400000.0;

// Case matters here: "text" is known but "r4" is not. An unknown word is an error in a datasets
// file, while a help line with one is skipped.
std::optional<Type> type_of(std::string_view word) {
  if (word == "I4") return Type::I4;
  if (word == "R4") return Type::R4;
  if (word == "R8") return Type::R8;
  if (word == "TEXT" || word == "text" || word == "C") return Type::Text;
  return std::nullopt;
}

using XmlDoc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// An absent attribute and an empty one both give an empty string, so callers cannot tell them
// apart. libxml2 returns an allocated copy, which must go back through xmlFree.
std::string attribute(xmlNode *node, const char *name) {
  xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
  if (!value) return {};
  std::string out(reinterpret_cast<const char *>(value));
  xmlFree(value);
  return out;
}

// The node type is tested first because the children of an element also include the text and
// comments between its elements.
bool named(xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// A whole number from min to max, or the failure of the file.
int number(const std::string &text, int min, int max, const std::string &what) {
  char *end = nullptr;
  // strtol stops at the first character that is no digit, so "12x" leaves end at the x and is
  // refused. A number too big for long comes back as LONG_MAX, which is above the limit of 1048576
  // passed here, so overflow needs no test of its own.
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max)
    throw std::runtime_error(what + " \"" + text + "\" is not a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max));
  return static_cast<int>(v);
}

Parameter parameter_of(xmlNode *node, const std::string &where) {
  Parameter p;
  p.name = attribute(node, "name");
  if (p.name.empty()) throw std::runtime_error(where + ": a parameter without a name");
  p.units = attribute(node, "units");
  p.description = attribute(node, "description");
  const std::string type = attribute(node, "type");
  // No type: type, size and length come from the server (size 0 marks it).
  if (type.empty()) {
    // Size and length attributes are not read in this case; merge() fills in all three values
    // later.
    p.size = 0;
    return p;
  }
  const auto t = type_of(type);
  if (!t) throw std::runtime_error(where + ": parameter " + p.name + " has the unknown type \"" + type + "\"");
  p.type = *t;
  const std::string size = attribute(node, "size"), length = attribute(node, "length");
  p.size = size.empty() ? 1 : number(size, 1, MAX_VALUES, where + ": size of " + p.name);
  p.length = length.empty() ? DEFAULT_TEXT_LENGTH : number(length, 1, MAX_VALUES, where + ": length of " + p.name);
  return p;
}

Dataset dataset_of(xmlNode *node, const std::string &path) {
  Dataset d;
  d.id = attribute(node, "id");
  if (d.id.empty()) throw std::runtime_error(path + ": a dataset without an id");
  const std::string where = path + ": dataset " + d.id;
  d.title = attribute(node, "title");
  d.description = attribute(node, "description");
  d.domain = {attribute(node, "mission"), attribute(node, "spacecraft"), attribute(node, "instrument"),
              attribute(node, "event")};
  if (d.domain.mission.empty()) throw std::runtime_error(where + " names no mission");
  for (xmlNode *c = node->children; c; c = c->next)
    if (named(c, "parameter")) d.parameters.push_back(parameter_of(c, where));
  return d;
}

// all_of is true for an empty list, so a dataset without parameters is tested apart; it still
// needs the server's list.
bool complete(const Dataset &d) {
  return !d.parameters.empty() &&
         std::all_of(d.parameters.begin(), d.parameters.end(), [](const Parameter &p) { return p.size > 0; });
}

// Completes the parameters given without a type from the server's list;
// none given takes the whole list.
void merge(Dataset &dataset, const std::vector<Parameter> &found) {
  if (dataset.parameters.empty()) {
    dataset.parameters = found;
    return;
  }
  for (Parameter &p : dataset.parameters) {
    // A size above 0 means the file gave the type, and the file's word stands. Completed
    // parameters keep the units and description of the file too.
    if (p.size > 0) continue;
    const auto f = std::find_if(found.begin(), found.end(), [&](const Parameter &q) { return q.name == p.name; });
    if (f == found.end())
      throw Failure(Status::Internal, "dataset " + dataset.id + ": the stream has no item " + p.name);
    p.type = f->type;
    p.size = f->size;
    p.length = f->length;
  }
}

}  // namespace

std::vector<Dataset> read_datasets_file(const std::string &path) {
  // No network, no entities, no parser noise on the terminal.
  XmlDoc doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             xmlFreeDoc);
  if (!doc) throw std::runtime_error(path + ": cannot be read as XML");
  // Entities are declared in a document type declaration, so refusing it leaves just the
  // predefined ones.
  if (doc->intSubset) throw std::runtime_error(path + ": a document type declaration is not allowed");
  xmlNode *root = xmlDocGetRootElement(doc.get());
  if (!root || !named(root, "datasets")) throw std::runtime_error(path + ": the root element must be <datasets>");
  std::vector<Dataset> out;
  for (xmlNode *c = root->children; c; c = c->next) {
    if (!named(c, "dataset")) continue;
    // The strings are copied out of the tree, so the datasets outlive the document, which is freed
    // on return or throw.
    Dataset d = dataset_of(c, path);
    for (const Dataset &other : out)
      if (other.id == d.id) throw std::runtime_error(path + ": dataset id " + d.id + " given twice");
    out.push_back(std::move(d));
  }
  if (out.empty()) throw std::runtime_error(path + ": no <dataset> in it");
  return out;
}

std::vector<Parameter> parameters_from_help(const std::string &text) {
  std::vector<Parameter> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, type;
    long count = 1;
    if (!(words >> name >> type)) continue;
    // A failed read stores 0 in count, or the limit for a number too big, so it must be set back
    // to 1.
    if (!(words >> count)) count = 1;
    const auto t = type_of(type);
    if (!t) continue;
    Parameter p;
    p.name = name;
    p.type = *t;
    // Clamped while still a long, so the cast cannot overflow. "TEMP R4 3" gives size 3 and "TEMP
    // R4 0" size 1; "NOTE TEXT 8" gives length 32 and "NOTE TEXT 80" length 80.
    const int n = static_cast<int>(std::clamp(count, 0L, static_cast<long>(MAX_VALUES)));
    if (p.is_text())
      p.length = std::max(n, DEFAULT_TEXT_LENGTH);
    else
      p.size = std::max(n, 1);
    out.push_back(std::move(p));
  }
  return out;
}

void discover(Connection &connection, Dataset &dataset, bool with_parameters) {
  connection.select_time_range(FAR_PAST, FAR_FUTURE);
  if (!connection.find_event()) throw Failure(Status::Internal, "dataset " + dataset.id + " has no events");
  // Saved now, because the search below selects other ranges and moves the connection on.
  const double first = connection.position_ur8();
  if (with_parameters) merge(dataset, parameters_from_help(connection.help("items")));
  // The last event: halve the span after the last event known until it is
  // shorter than half a millisecond.
  double last = first, beyond = FAR_FUTURE;
  // The search keeps one rule: an event is known at last, and none from beyond on. A found event
  // lies at mid or later, so a round at least halves the span; from the widest start, 1724000
  // days, about 49 rounds reach 5.8e-9 days.
  while (beyond - last > HALF_MS_IN_DAYS) {
    const double mid = last + (beyond - last) / 2;
    bool found = false;
    try {
      connection.select_time_range(mid, FAR_FUTURE);
      found = connection.find_event();
    } catch (const ServerError &e) {
      // An empty range may be reported as this error or as a plain false; both mean no event from
      // mid on. Other errors end the search.
      if (e.status() != ServerStatus::NoDataInRange) throw;
    }
    if (found)
      last = connection.position_ur8();
    else
      beyond = mid;
  }
  dataset.start_date = from_ur8(first);
  dataset.stop_date = from_ur8(last);
}

Catalog::Catalog(Upstream &upstream, std::optional<std::vector<Dataset>> configured, std::chrono::seconds refresh)
    : upstream_(upstream), configured_(std::move(configured)), refresh_(refresh) {}

std::vector<Dataset> Catalog::look() {
  std::vector<Dataset> out;
  if (configured_) {
    // Works on a copy: configured_ keeps its open types, so the next look asks the server for them
    // again. One dataset that fails makes the whole look fail.
    for (Dataset d : *configured_) {
      Lease lease = upstream_.open(d.domain);
      try {
        discover(lease.connection(), d, !complete(d));
      } catch (const std::exception &e) {
        throw upstream_.failure(e);
      }
      out.push_back(std::move(d));
    }
    return out;
  }
  for (const Domain &domain : upstream_.domains()) {
    Dataset d;
    d.domain = domain;
    for (const std::string *name : {&domain.mission, &domain.spacecraft, &domain.instrument, &domain.event})
      if (!name->empty()) {
        // Empty parts are left out: mission "M1" and instrument "MAG" alone give the id "M1/MAG"
        // and the title "M1 MAG".
        d.id += (d.id.empty() ? "" : "/") + *name;
        d.title += (d.title.empty() ? "" : " ") + *name;
      }
    Lease lease = upstream_.open(domain);
    try {
      discover(lease.connection(), d, true);
    } catch (const ServerError &e) {
      // A domain without events is no dataset.
      if (e.status() == ServerStatus::NoDataInRange) continue;
      throw upstream_.failure(e);
    } catch (const std::exception &e) {
      throw upstream_.failure(e);
    }
    out.push_back(std::move(d));
  }
  return out;
}

Catalog::Snapshot Catalog::datasets() {
  // Call with mutex_ held, as it reads both guarded members. Testing current_ matters before the
  // first good look, when looked_ is still the clock's zero point.
  const auto fresh = [&] { return current_ && std::chrono::steady_clock::now() - looked_ < refresh_; };
  {
    std::lock_guard lock(mutex_);
    if (fresh()) return current_;
  }
  std::lock_guard looking(look_mutex_);
  {
    // Another caller may have finished a look while this one waited for look_mutex_; without this
    // second test the waiters would ask the server again one after the other.
    std::lock_guard lock(mutex_);
    if (fresh()) return current_;
  }
  try {
    auto found = std::make_shared<const std::vector<Dataset>>(look());
    // Taken after look() has returned, so the slow part runs without it. Requests that still hold
    // the old snapshot keep that list alive.
    std::lock_guard lock(mutex_);
    current_ = found;
    looked_ = std::chrono::steady_clock::now();
    return current_;
  } catch (const Failure &) {
    std::lock_guard lock(mutex_);
    // With no earlier list there is nothing to fall back on, and looked_ stays as it was, so the
    // next call tries again at once.
    if (!current_) throw;
    // The last good list serves until the next refresh time.
    looked_ = std::chrono::steady_clock::now();
    return current_;
  }
}

// The pointer leads into the snapshot's list, so the caller must keep the Snapshot as long as it
// uses the dataset.
const Dataset *Catalog::find(const Snapshot &snapshot, std::string_view id) {
  for (const Dataset &d : *snapshot)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace brova::hapi
