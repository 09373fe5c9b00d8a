// Counts for tests: the connections tmserver holds at once (now and at the
// most) and the requests it answered by kind, kept in a text file that is
// replaced whole (written, then renamed) as they change. The format and its
// use are described in server/README.md.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace brova::server {

// Replaces `path` whole with `text`: written to path.partial, then renamed.
bool write_atomically(const std::string& path, const std::string& text);

// How long the file may lag behind the counts while they change.
inline constexpr auto kStatsInterval = std::chrono::milliseconds(10);

class Stats {
 public:
  // With an empty path nothing is counted or written.
  explicit Stats(std::string path) : path_(std::move(path)) {}
  ~Stats() { stop(); }
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Writes the file with every count 0 and starts keeping it up to date;
  // false when it cannot be written.
  bool start();
  // Writes the final counts and stops.
  void stop();
  // Writes the counts at once, with one more in "snapshots" (SIGUSR1).
  void snapshot();

  // A request answered (before its response goes out): its command code, or
  // -1 for a frame without a known command; and whether it failed.
  void request(int command, bool failed);
  void admitted();
  void refused();
  void in_use();
  void closed(bool was_in_use);

 private:
  static constexpr size_t kCodes = 23;  // command codes 0..22
  void changed() { generation_.fetch_add(1, std::memory_order_release); }
  bool write();
  void keep_up();

  const std::string path_;
  std::array<std::atomic<uint64_t>, kCodes + 1> requests_{};  // the last: unknown
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;  // the connection counts and the writes
  uint64_t connections_ = 0, connections_peak_ = 0, in_use_ = 0, in_use_peak_ = 0;
  uint64_t accepted_ = 0, refused_ = 0, snapshots_ = 0;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace brova::server
