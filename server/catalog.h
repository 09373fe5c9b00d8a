// The data folder as the server sees it: domains are folders, streams are
// stream files (or DAQ lists of them) below a domain, listings for the
// chooser are built from the folders.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace brova::server {

inline constexpr std::string_view kChooserRoot = "brova://chooser/";
inline constexpr std::string_view kStreamSuffix = ".tmd";
inline constexpr std::string_view kDaqSuffix = ".daq";
// Limits on what a walk through the data folder looks at.
inline constexpr int kMaxWalkDepth = 8;
inline constexpr size_t kMaxWalkFiles = 10000;
inline constexpr size_t kMaxDaqFileSize = 1 << 20;
inline constexpr size_t kMaxCachedFiles = 256;

// A run of events [begin, end) of one stream file.
struct Segment {
  std::shared_ptr<const StreamFile> file;
  size_t begin = 0;
  size_t end = 0;
};

// Result of a lookup: a status word (0 on success) and, on failure, a message
// for the error stack.
struct Outcome {
  int32_t status = 0;
  std::string message;
  bool ok() const { return status == 0; }
};

// True for a name that may be one level of a path: not empty, no "/", no
// control character, not starting with "." (so neither "." nor ".." nor a
// hidden entry).
bool valid_component(std::string_view name);

// Splits a path text at "/" dropping empty parts.
std::vector<std::string_view> split_path(std::string_view text);

class Catalog {
 public:
  explicit Catalog(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  // Domain request payload ".8483 mission spacecraft instrument event": the
  // domain is the folder root/mission/spacecraft/instrument/event (empty names
  // are left out).
  Outcome resolve_domain(std::string_view payload, std::filesystem::path& dir) const;

  // Stream by name: a chooser URL, a path relative to the domain folder, or a
  // bare file name found anywhere below it.
  Outcome select_stream(const std::filesystem::path& domain, std::string_view name,
                        std::vector<Segment>& out);
  // Every event with start <= time <= end of all stream files of the domain.
  Outcome select_range(const std::filesystem::path& domain, double start, double end,
                       std::vector<Segment>& out);

  // The listing document for a chooser URL, relative to `base`.
  Outcome listing(const std::filesystem::path& base, std::string_view url, std::string& xml) const;
  std::string domains_text() const;
  std::string streams_text(const std::filesystem::path& domain) const;

  // Opens a stream file through the cache shared by all connections.
  std::shared_ptr<const StreamFile> open_file(const std::filesystem::path& path, std::string& error);
  // Drops the cached stream files that no connection holds, closing them;
  // returns how many.
  size_t release_unused();

 private:
  Outcome open_daq(const std::filesystem::path& path, std::vector<Segment>& out);
  size_t drop_unused();  // with mu_ held

  struct CacheEntry {
    std::shared_ptr<const StreamFile> file;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0;
  };
  std::filesystem::path root_;
  std::mutex mu_;
  std::condition_variable opened_;
  std::map<std::string, CacheEntry> cache_;
  std::set<std::string> opening_;  // files being checked and indexed
};

}  // namespace brova::server
