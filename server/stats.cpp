/*
 * Counts connections and requests and writes the totals to a text file, one name and value per
 * line. Connection counts change under mu_, while request counts are atomics that need no lock.
 * start() writes the file once and launches a thread that runs keep_up(), which writes again when
 * generation_ has moved; stop() ends the thread and writes a last time. With an empty path_
 * nothing is counted or written.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>

#include "protocol.h"

namespace brova::server {

namespace {

// The names of the kinds of request in the file, by command code.
const char* command_name(size_t code) {
  switch (code) {
    case kCmdHelp: return "help";
    case kCmdErrorStack: return "error_stack";
    case kCmdDomain: return "domain";
    case kCmdStream: return "stream";
    case kCmdFindEvent: return "find_event";
    case kCmdGetItemI4: return "get_item_i4";
    case kCmdGetItemR8: return "get_item_r8";
    case kCmdGetItemChar: return "get_item_char";
    case kCmdClose: return "close";
    case kCmdGetItemR4: return "get_item_r4";
    case kCmdGetPosition: return "get_position";
    case kCmdSetPosition: return "set_position";
    case kCmdNoop: return "noop";
    case kCmdTimeRange: return "time_range";
    case kCmdConnectThreaded: return "connect_threaded";
    case kCmdConnect: return "connect";
    // Null makes request() count the code as unknown and keeps write() from printing a line for
    // it.
    default: return nullptr;
  }
}

}  // namespace

bool write_atomically(const std::string& path, const std::string& text) {
  // The text goes to a neighbouring file that is then renamed, so on POSIX a reader sees the old
  // contents or the new, never half.
  const std::string tmp = path + ".partial";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so that it runs even after a short write; it can also
  // report errors of buffered data.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool Stats::start() {
  if (path_.empty()) return true;
  if (!write()) return false;
  writer_ = std::thread([this] { keep_up(); });
  return true;
}

void Stats::stop() {
  // Does nothing when no thread was started or it has already been joined.
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  write();
}

void Stats::snapshot() {
  if (path_.empty()) return;
  {
    // The lock ends before write(), which takes mu_ itself.
    std::lock_guard lock(mu_);
    ++snapshots_;
  }
  write();
}

// Every kStatsInterval, the file is written again when a count changed.
void Stats::keep_up() {
  uint64_t written = generation_.load(std::memory_order_acquire);
  std::unique_lock lock(wake_mu_);
  while (!wake_.wait_for(lock, kStatsInterval, [this] { return stopping_; })) {
    // Read before the write, so a change that arrives during it causes another one.
    const uint64_t now = generation_.load(std::memory_order_acquire);
    if (now == written) continue;
    // Released while writing, so stop() can set its flag meanwhile.
    lock.unlock();
    write();
    written = now;
    lock.lock();
  }
}

bool Stats::write() {
  // Held until the file is renamed, so two writers never share the partial file.
  std::lock_guard lock(mu_);
  // Failures first: each was counted after its request, so none is missing
  // from the requests read after it.
  const uint64_t failed = failed_.load();
  uint64_t total = 0;
  std::string per_kind;
  for (size_t code = 0; code <= kCodes; ++code) {
    const uint64_t n = requests_[code].load(std::memory_order_relaxed);
    total += n;
    const char* name = code < kCodes ? command_name(code) : "unknown";
    if (name) per_kind += "requests." + std::string(name) + " " + std::to_string(n) + "\n";
  }
  const std::pair<const char*, uint64_t> counts[] = {
      {"connections", connections_}, {"connections_peak", connections_peak_}, {"in_use", in_use_},
      {"in_use_peak", in_use_peak_}, {"accepted", accepted_},                 {"refused", refused_},
      {"requests", total},           {"failed", failed},              {"snapshots", snapshots_},
  };
  std::string text;
  for (const auto& [name, n] : counts) text += std::string(name) + " " + std::to_string(n) + "\n";
  return write_atomically(path_, text + per_kind);
}

void Stats::request(int command, bool failed) {
  if (path_.empty()) return;
  // Negative, too large and unnamed codes share the extra slot at kCodes.
  const size_t code = command >= 0 && size_t(command) < kCodes && command_name(size_t(command)) ? size_t(command)
                                                                                                : kCodes;
  requests_[code].fetch_add(1, std::memory_order_relaxed);
  if (failed) failed_.fetch_add(1, std::memory_order_relaxed);
  changed();
}

void Stats::admitted() {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  ++accepted_;
  connections_peak_ = std::max(connections_peak_, ++connections_);
  changed();
}

void Stats::refused() {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  ++refused_;
  changed();
}

void Stats::in_use() {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  in_use_peak_ = std::max(in_use_peak_, ++in_use_);
  changed();
}

// was_in_use must be true only if in_use() was called for this connection, or in_use_ drifts.
void Stats::closed(bool was_in_use) {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  --connections_;
  if (was_in_use) --in_use_;
  changed();
}

}  // namespace brova::server
