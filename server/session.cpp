/*
 * Answers the requests of one client connection, keeping between them the domain, the stream and
 * the event reached. handle() clears the response, counts the request and passes it to
 * handle_setup() until ready_ is set; after that it picks a handler by command. A domain must be
 * selected before a stream or time range, and either of these goes through select(), which lays
 * the segments end to end under one global event index. find_event() then makes an event current,
 * and get_item() reads from it after locate() has turned the index back into a segment and a file
 * position. Failures leave a code and message behind for error_stack().
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "timetext.h"

namespace brova::server {

namespace {

// Searched by status_info(). The name and description are fixed for each code, while the message
// that goes with them in error_stack() is written by the request that failed.
constexpr StatusInfo kStatusTable[] = {
    {kOk, "TMS_OK", "No error has occurred on this connection."},
    {kBadRequest, "TMS_BAD_REQUEST",
     "The request's payload does not fit its command (wrong size, or empty where a name is needed)."},
    {kRequestTooLarge, "TMS_REQUEST_TOO_LARGE",
     "The request's length word exceeds 257 bytes; the server closes the connection."},
    {kUnknownCommand, "TMS_UNKNOWN_COMMAND", "The command code is not one the server knows."},
    {kNotSetUp, "TMS_NOT_SET_UP", "A request arrived before the connection set-up (command 21 or 22)."},
    {kBadSetup, "TMS_BAD_SETUP", "A set-up command arrived out of place or with a wrong payload."},
    {kBadConnectionId, "TMS_BAD_CONNECTION_ID",
     "The data connection named an unknown or expired connection identifier; the server closes it."},
    {kReplyTooLarge, "TMS_REPLY_TOO_LARGE", "The reply would exceed the 4 GB a response can carry."},
    {kBadDomain, "TMS_BAD_DOMAIN",
     "The domain string is not \".8483\" followed by four names, each after one blank."},
    {kUnknownDomain, "TMS_UNKNOWN_DOMAIN", "The data folder holds no folder for this domain."},
    {kNoDomain, "TMS_NO_DOMAIN", "A stream was requested before a domain was selected."},
    {kUnknownStream, "TMS_UNKNOWN_STREAM", "The domain holds no stream of this name."},
    {kBadStreamName, "TMS_BAD_STREAM_NAME", "The stream name has an empty, hidden or parent-folder part."},
    {kNotAStream, "TMS_NOT_A_STREAM", "The name is a folder, not a stream."},
    {kCorruptStream, "TMS_CORRUPT_STREAM",
     "The stream file (or a member of the DAQ list) is not readable as a stream, or changed under the server."},
    {kNoStream, "TMS_NO_STREAM", "An event or position request arrived before a stream was selected."},
    {kBadTimeRange, "TMS_BAD_TIME_RANGE", "The time range is not two numbers with start <= end."},
    {kNoDataInRange, "TMS_NO_DATA_IN_RANGE", "No stream of the domain has events in the time range."},
    {kNoMoreEvents, "TMS_NO_MORE_EVENTS", "The stream has no further event."},
    {kNoEvent, "TMS_NO_EVENT", "An item was requested before an event was found."},
    {kBadTime, "TMS_BAD_TIME", "The position is not a finite number."},
    {kUnknownItem, "TMS_UNKNOWN_ITEM", "The current event has no item of this name."},
    {kWrongType, "TMS_WRONG_TYPE", "A text item was read as numbers, or a numeric item as text."},
    {kUnknownTopic, "TMS_UNKNOWN_TOPIC", "The help request names no topic the server knows."},
    {kUnknownSelector, "TMS_UNKNOWN_SELECTOR",
     "The error-stack selector is not code, name, message, description or all."},
    {kUnknownDirectory, "TMS_UNKNOWN_DIRECTORY", "The chooser URL names no folder of the domain."},
};

constexpr const char* kUsage =
    "tmserver - reference telemetry server\n"
    "\n"
    "Set-up:   21 (single connection) or 22 (set-up connection, then data connection\n"
    "          with the connection identifier)\n"
    "Domain:   3  \".8483 mission spacecraft instrument event\"\n"
    "Stream:   4  name (file below the domain, relative path, chooser URL or DAQ list)\n"
    "          16 start, end (UR8): every event of the domain in [start, end]\n"
    "Events:   5  next event; 13 get position; 14 set position (UR8)\n"
    "Items:    6 I4, 12 R4, 8 R8, 9 text of the current event (numbers convert)\n"
    "Other:    1 help topic; 2 error stack (code, name, message, description, all);\n"
    "          15 no-op; 11 close\n"
    "\n"
    "Help topics: help (this text), domains, streams, items, brova://chooser/...\n";

// Folds only A to Z, so the result does not depend on the locale: "HELP" equals "help". Sizes are
// compared first, which keeps the index valid in both strings.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void set_text(Response& out, std::string_view text) {
  out.owned.assign(text.begin(), text.end());
}

// A double holds each 32-bit integer and each float exactly, so widening loses nothing. Text does
// not reach the default branch, since get_item() converts only between numeric types.
double read_value(ItemType t, const uint8_t* p) {
  switch (t) {
    case ItemType::I4: return double(int32_t(load_be32(p)));
    case ItemType::R4: return double(load_be_float(p));
    default: return load_be_double(p);
  }
}

// Casting a double outside the float range is undefined in C++, so such values become infinities
// first: 1e39 gives +infinity. NaN fails both comparisons and stays NaN through the cast.
float to_r4(double d) {
  if (d > double(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (d < -double(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return float(d);
}

// Saturates instead of casting out of range, which would be undefined: 3e9 gives 2147483647 and
// NaN gives 0. Values inside the range lose their fraction towards zero, so -2.7 gives -2.
int32_t to_i4(double d) {
  if (std::isnan(d)) return 0;
  if (d <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (d >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(d);
}

// Why a time range was refused, in times. Two ends that read the same to
// the millisecond also show their UR8 values, which tell them apart.
std::string reversed_range(double start, double end) {
  // With 17 significant digits, two different doubles never print alike. When an end is NaN, start
  // > end is false and the raw values are left out.
  const std::string from = iso_time(start), to = iso_time(end);
  char raw[96] = "";
  if (from == to && start > end) std::snprintf(raw, sizeof raw, " (UR8 %.17g > %.17g)", start, end);
  return "Time range " + from + " to " + to + " is not start <= end" + raw;
}

}  // namespace

// The returned reference is to static storage and stays valid. A code outside the table yields an
// entry whose own code is -1, so error_stack() prints last_code_ and not the entry's code.
const StatusInfo& status_info(int32_t code) {
  for (const auto& s : kStatusTable)
    if (s.code == code) return s;
  static const StatusInfo unknown{-1, "TMS_UNKNOWN", "Unknown status."};
  return unknown;
}

// The catalog and the broker are held by reference and must outlive the session.
Session::Session(Catalog& catalog, SetupBroker& broker, PortKind kind)
    : catalog_(catalog), broker_(broker), kind_(kind) {}

// Only the latest failure is kept. A later success does not reset it, so a client can still ask
// for the error after other requests have gone well.
void Session::record_error(int32_t status, std::string message) {
  last_code_ = status;
  last_message_ = std::move(message);
  ++failures_;
}

// Clearing the response drops any reply data already put in it, and also close_after. A caller
// that wants the connection closed must therefore set close_after after calling fail(), as
// handle_setup() does.
void Session::fail(Response& out, int32_t status, std::string message) {
  out.clear();
  out.status = status;
  record_error(status, std::move(message));
}

// On the data port any failure closes the connection. On the main port a wrong command or payload
// leaves it open with ready_ still false, so the client can try the set-up again; only a failed
// issue() closes it there.
void Session::handle_setup(uint8_t command, std::string_view payload, Response& out) {
  if (kind_ == PortKind::Data) {
    // The only request a data connection may start with: 22 and the identifier.
    if (command != kCmdConnect || payload.size() != 4) {
      fail(out, kBadSetup, "A data connection must begin with command 22 and the 4-byte connection identifier");
      out.close_after = true;
      return;
    }
    // The size check above guarantees the four bytes. They are read big-endian, so 01 02 03 04 is
    // identifier 01020304, as the failure message would print it.
    const uint32_t id = load_be32(reinterpret_cast<const uint8_t*>(payload.data()));
    if (!broker_.claim(id)) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "Unknown or expired connection identifier %08X", unsigned(id));
      fail(out, kBadConnectionId, msg);
      out.close_after = true;
      return;
    }
    ready_ = true;
    setup_kind_ = "two-step data connection";
    return;
  }
  if (command == kCmdConnectThreaded) {
    if (!payload.empty()) return fail(out, kBadSetup, "Command 21 carries no payload");
    ready_ = true;
    setup_kind_ = "single connection";
    return;
  }
  if (command == kCmdConnect) {
    if (!payload.empty())
      return fail(out, kBadSetup, "Command 22 on the set-up port carries no payload");
    uint32_t port = 0, id = 0;
    if (!broker_.issue(port, id)) {
      fail(out, kBadSetup, "No connection identifier: the system's random source failed");
      out.close_after = true;
      return;
    }
    // The reply is two big-endian words, the data port and then the identifier. Port 5010 goes out
    // as 00 00 13 92.
    out.owned.resize(8);
    store_be32(&out.owned[0], port);
    store_be32(&out.owned[4], id);
    out.close_after = true;  // the set-up connection ends with its reply
    // ready_ stays false on this connection; setup_done() turns true through handed_off_ instead.
    handed_off_ = true;
    setup_kind_ = "two-step set-up connection";
    return;
  }
  fail(out, kNotSetUp, "Request before the connection set-up (command 21 or 22)");
}

// Replaces the whole selection and rewinds it. Each segment covers the events from begin up to but
// not including end, and starts_ holds the running total before it: segments [10, 13) and [0, 4)
// give starts_ {0, 3} and total_ 7. No event is current afterwards, so start_pos is the position
// reported until one is found.
void Session::select(std::vector<Segment> segs, double start_pos) {
  segs_ = std::move(segs);
  starts_.clear();
  total_ = 0;
  for (const auto& s : segs_) {
    starts_.push_back(total_);
    total_ += s.end - s.begin;
  }
  has_stream_ = true;
  next_ = 0;
  current_.reset();
  pos_time_ = start_pos;
}

// Needs global < total_. The segment is the last one whose start is not above global: with starts_
// {0, 3} and segments [10, 13) and [0, 4), index 2 is event 12 of the first and index 3 is event 0
// of the second. An empty segment shares its start with the next one, and taking the last match
// skips it.
std::pair<size_t, size_t> Session::locate(size_t global) const {
  const size_t seg = size_t(std::upper_bound(starts_.begin(), starts_.end(), global) - starts_.begin()) - 1;
  return {seg, segs_[seg].begin + (global - starts_[seg])};
}

// A handler that returns without touching the response answers with status 0 and no data. Requests
// are counted before they are checked, so requests_ includes the failed ones.
void Session::handle(uint8_t command, std::string_view payload, Response& out) {
  out.clear();
  ++requests_;
  if (!ready_) return handle_setup(command, payload, out);

  // The commands of protocol.h, whose codes mirror the client's table.
  switch (command) {
    // A repeated set-up is refused, but the connection stays open and its selections are kept.
    case kCmdConnectThreaded:
    case kCmdConnect:
      return fail(out, kBadSetup, "The connection is already set up");
    case kCmdNoop:
      if (!payload.empty()) return fail(out, kBadRequest, "Command 15 carries no payload");
      return;
    case kCmdClose:
      if (!payload.empty()) return fail(out, kBadRequest, "Command 11 carries no payload");
      out.close_after = true;
      return;
    case kCmdDomain:
      return select_domain(payload, out);
    case kCmdStream:
      return select_stream(payload, out);
    case kCmdTimeRange:
      return select_time_range(payload, out);
    case kCmdFindEvent:
      return find_event(payload, out);
    case kCmdGetPosition:
      return get_position(payload, out);
    case kCmdSetPosition:
      return set_position(payload, out);
    case kCmdGetItemI4:
    case kCmdGetItemR4:
    case kCmdGetItemR8:
    case kCmdGetItemChar:
      return get_item(command, payload, out);
    case kCmdHelp:
      return help(payload, out);
    case kCmdErrorStack:
      return error_stack(payload, out);
    default: {
      char msg[64];
      std::snprintf(msg, sizeof msg, "Unknown command %u", unsigned(command));
      return fail(out, kUnknownCommand, msg);
    }
  }
}

void Session::select_domain(std::string_view payload, Response& out) {
  std::filesystem::path dir;
  // The session changes only after the domain has been resolved, so a refused domain leaves the
  // earlier domain and stream in use.
  Outcome r = catalog_.resolve_domain(payload, dir);
  if (!r.ok()) return fail(out, r.status, std::move(r.message));
  has_domain_ = true;
  domain_dir_ = std::move(dir);
  // Drops the first six characters, ".8483 " with its blank: ".8483 a b c d" is kept as "a b c d".
  // The min keeps substr from throwing on a shorter payload.
  domain_name_ = std::string(payload.substr(std::min<size_t>(payload.size(), 6)));
  // A stream belongs to its domain, so it goes with the old one. total_ and next_ keep their old
  // values, and has_stream_ keeps the handlers from using them before select() sets them again.
  has_stream_ = false;
  segs_.clear();
  current_.reset();
}

void Session::select_stream(std::string_view name, Response& out) {
  if (!has_domain_) return fail(out, kNoDomain, "Select a domain before a stream");
  if (name.empty()) return fail(out, kBadRequest, "Empty stream name");
  // Filled locally, so a failed lookup leaves the stream selected before it untouched.
  std::vector<Segment> segs;
  Outcome r = catalog_.select_stream(domain_dir_, name, segs);
  if (!r.ok()) return fail(out, r.status, std::move(r.message));
  // The position starts at the time of the first event, passing over empty segments; it stays 0
  // when all of them are empty.
  double start = 0;
  for (const auto& s : segs)
    if (s.begin < s.end) {
      start = s.file->event_time(s.begin);
      break;
    }
  select(std::move(segs), start);
}

void Session::select_time_range(std::string_view payload, Response& out) {
  if (!has_domain_) return fail(out, kNoDomain, "Select a domain before a time range");
  if (payload.size() != 16) return fail(out, kBadRequest, "Command 16 carries two UR8 values (16 bytes)");
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  const double t0 = load_be_double(p), t1 = load_be_double(p + 8);
  // NaN needs its own test because t0 > t1 is false for it. Equal ends are accepted.
  if (std::isnan(t0) || std::isnan(t1) || t0 > t1) return fail(out, kBadTimeRange, reversed_range(t0, t1));
  std::vector<Segment> segs;
  Outcome r = catalog_.select_range(domain_dir_, t0, t1, segs);
  if (!r.ok()) return fail(out, r.status, std::move(r.message));
  select(std::move(segs), t0);
}

void Session::find_event(std::string_view payload, Response& out) {
  if (!payload.empty()) return fail(out, kBadRequest, "Command 5 carries no payload");
  if (!has_stream_) return fail(out, kNoStream, "Select a stream before finding events");
  // At the end next_ stays at total_ and current_ is not touched, so the last event can still be
  // read after this failure.
  if (next_ >= total_) return fail(out, kNoMoreEvents, "No more events in the stream");
  current_ = next_++;
  // Makes read_item() look at the file again for the new event.
  current_checked_ = false;
}

// Reports the time of the current event or, when none is current, the time given to set_position()
// or select(). It does not move the stream.
void Session::get_position(std::string_view payload, Response& out) {
  if (!payload.empty()) return fail(out, kBadRequest, "Command 13 carries no payload");
  if (!has_stream_) return fail(out, kNoStream, "Select a stream before asking for the position");
  double t = pos_time_;
  if (current_) {
    auto [seg, idx] = locate(*current_);
    t = segs_[seg].file->event_time(idx);
  }
  out.owned.resize(8);
  store_be_double(out.owned.data(), t);
}

// Moves only next_; an event must be found again before items can be read. With segment times {10,
// 20, 30} and {40, 50}, t = 25 gives index 2 and t = 35 gives index 3. For t = 60 the index stays
// at total_, so the request succeeds and the next find_event() reports no more events.
void Session::set_position(std::string_view payload, Response& out) {
  if (payload.size() != 8) return fail(out, kBadRequest, "Command 14 carries one UR8 value (8 bytes)");
  if (!has_stream_) return fail(out, kNoStream, "Select a stream before setting the position");
  const double t = load_be_double(reinterpret_cast<const uint8_t*>(payload.data()));
  if (!std::isfinite(t)) return fail(out, kBadTime, "The position is not a finite number");
  // The next event found is the first, in stream order, at or after t.
  size_t g = total_;
  for (size_t s = 0; s < segs_.size(); ++s) {
    const auto& seg = segs_[s];
    // The empty test must come first, because an empty segment has no last event to look at. A
    // segment whose last event is before t is passed over without a search.
    if (seg.begin == seg.end || seg.file->event_time(seg.end - 1) < t) continue;
    const auto& times = seg.file->times();
    // The binary search relies on the times within a segment being in ascending order.
    const auto it = std::lower_bound(times.begin() + long(seg.begin), times.begin() + long(seg.end), t);
    g = starts_[s] + size_t(it - (times.begin() + long(seg.begin)));
    break;
  }
  next_ = g;
  current_.reset();
  pos_time_ = t;
}

void Session::get_item(uint8_t command, std::string_view name, Response& out) {
  if (name.empty()) return fail(out, kBadRequest, "Empty item name");
  if (!has_stream_) return fail(out, kNoStream, "Select a stream before reading items");
  if (!current_) return fail(out, kNoEvent, "Find an event before reading items");
  auto [seg, idx] = locate(*current_);
  const auto& file = segs_[seg].file;
  const int k = file->find_item(name);
  if (k < 0) return fail(out, kUnknownItem, "Unknown item \"" + std::string(name) + "\"");
  const ItemType type = file->items()[size_t(k)].type;
  // handle() sends only the four item commands here, so the last branch stands for
  // kCmdGetItemChar.
  const ItemType want = command == kCmdGetItemI4   ? ItemType::I4
                        : command == kCmdGetItemR4 ? ItemType::R4
                        : command == kCmdGetItemR8 ? ItemType::R8
                                                   : ItemType::Text;
  // Numeric types convert into each other, but text and numbers do not.
  if ((want == ItemType::Text) != (type == ItemType::Text))
    return fail(out, kWrongType,
                "Item \"" + std::string(name) + "\" is " + type_name(type) + ", not " + type_name(want));
  uint32_t count = 0;
  // The result of read_item() can be ignored in this branch: on failure, fail() has already
  // replaced the response, including any bytes read into it.
  if (want == type) {
    // Stored big-endian: the values go out as they lie in the file.
    read_item(*file, idx, k, count, &out.owned, out);
    return;
  }
  std::vector<uint8_t> raw;
  if (!read_item(*file, idx, k, count, &raw, out)) return;
  const size_t in_size = element_size(type), out_size = element_size(want);
  // Element sizes can differ between file and reply: three I4 values take 12 bytes in raw and 24
  // as R8. A count of 0 gives an empty reply with status 0.
  out.owned.resize(size_t(count) * out_size);
  for (size_t i = 0; i < count; ++i) {
    const double d = read_value(type, raw.data() + i * in_size);
    uint8_t* o = &out.owned[i * out_size];
    if (want == ItemType::R8)
      store_be_double(o, d);
    else if (want == ItemType::R4)
      store_be_float(o, to_r4(d));
    else
      store_be32(o, uint32_t(to_i4(d)));
  }
}

// Returns false only after fail() has filled the response, so callers just return. With values
// null it is asked only for the count, as help() does.
bool Session::read_item(const StreamFile& file, size_t event, int index, uint32_t& count,
                        std::vector<uint8_t>* values, Response& out) {
  std::string why;
  // A file rewritten under the server is noticed at the first item read of
  // each event, and at every one after it once it was.
  StreamFile::Read read = StreamFile::Read::Changed;
  if (current_checked_ || file.unchanged(why)) {
    current_checked_ = true;
    read = file.read_item(event, index, count, values, kMaxReplyData, why);
  }
  // Changed covers both a file found altered before the read and a read that noticed it itself;
  // both reach the shared failure below, with the reason in why.
  switch (read) {
    case StreamFile::Read::Ok:
      return true;
    case StreamFile::Read::TooLarge:
      fail(out, kReplyTooLarge, "Reply of more than 4 GB refused");
      return false;
    case StreamFile::Read::Changed:
      break;
  }
  fail(out, kCorruptStream, "The stream file changed since it was selected: " + why);
  return false;
}

void Session::help(std::string_view topic, Response& out) {
  // Chooser topics are matched with their case, unlike the fixed topics below. Before a domain is
  // selected, the listing starts from the catalog root.
  if (topic.starts_with(kChooserRoot)) {
    std::string xml;
    Outcome r = catalog_.listing(has_domain_ ? domain_dir_ : catalog_.root(), topic, xml);
    if (!r.ok()) return fail(out, r.status, std::move(r.message));
    return set_text(out, xml);
  }
  if (topic.empty() || iequals(topic, "help") || iequals(topic, "usage")) return set_text(out, kUsage);
  if (iequals(topic, "domains")) return set_text(out, catalog_.domains_text());
  if (iequals(topic, "streams")) {
    if (!has_domain_) return fail(out, kNoDomain, "Select a domain before listing its streams");
    return set_text(out, catalog_.streams_text(domain_dir_));
  }
  if (iequals(topic, "items")) {
    if (!has_stream_) return fail(out, kNoStream, "Select a stream before listing its items");
    std::string text;
    std::shared_ptr<const StreamFile> file;
    size_t idx = 0;
    // With a current event, the items come from its file and each line ends with the element count
    // in that event. Without one, the first segment's file supplies names and types only.
    if (current_) {
      auto [s, i] = locate(*current_);
      file = segs_[s].file;
      idx = i;
    } else if (!segs_.empty()) {
      file = segs_.front().file;
    }
    if (file) {
      for (size_t k = 0; k < file->items().size(); ++k) {
        const auto& def = file->items()[k];
        text.append(def.name).append(1, ' ').append(type_name(def.type));
        uint32_t count = 0;
        if (current_ && !read_item(*file, idx, int(k), count, nullptr, out)) return;
        if (current_) text.append(1, ' ').append(std::to_string(count));
        text.append(1, '\n');
      }
    }
    return set_text(out, text);
  }
  fail(out, kUnknownTopic, "Unknown help topic \"" + std::string(topic) + "\"");
}

// Selectors must match exactly, including case, and an empty one means "all". After an unknown
// command 99, "message" gives "Unknown command 99" and "all" puts the code and TMS_UNKNOWN_COMMAND
// in front of it.
void Session::error_stack(std::string_view selector, Response& out) {
  const StatusInfo& info = status_info(last_code_);
  std::string text;
  if (selector == "code")
    text = std::to_string(last_code_);
  else if (selector == "name")
    text = info.name;
  else if (selector == "message")
    text = last_message_;
  else if (selector == "description")
    text = info.description;
  else if (selector.empty() || selector == "all")
    text = std::to_string(last_code_) + " " + info.name + ": " + last_message_;
  else {
    // Not recorded: asking with a wrong selector must not lose the last error.
    out.clear();
    out.status = kUnknownSelector;
    // Counted here because record_error(), which counts the other failures, is bypassed.
    ++failures_;
    return;
  }
  set_text(out, text);
}

}  // namespace brova::server
