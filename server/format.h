// The stream file format of tmserver's data folder (described in
// server/README.md). All numbers are big-endian, so item values go to the
// wire exactly as they lie in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace brova::server {

enum class ItemType : uint8_t { I4 = 1, R4 = 2, R8 = 3, Text = 4 };

inline size_t element_size(ItemType t) {
  switch (t) {
    case ItemType::I4: return 4;
    case ItemType::R4: return 4;
    case ItemType::R8: return 8;
    case ItemType::Text: return 1;
  }
  return 1;
}

const char* type_name(ItemType t);

inline constexpr char kStreamMagic[4] = {'B', 'R', 'T', 'M'};
inline constexpr uint16_t kStreamVersion = 1;
inline constexpr size_t kStreamHeaderSize = 28;  // before the item table
inline constexpr size_t kMaxItems = 256;
inline constexpr size_t kMaxItemName = 64;

inline uint16_t load_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
inline double load_be_double(const uint8_t* p) {
  uint64_t u = load_be64(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline float load_be_float(const uint8_t* p) {
  uint32_t u = load_be32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}
inline void store_be_double(uint8_t* p, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  store_be64(p, u);
}
inline void store_be_float(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  store_be32(p, u);
}

struct ItemDef {
  std::string name;
  ItemType type;
};

// A stream file checked whole and indexed once, and kept open; shared by
// every connection that reads it. The file may change after the check (cut
// short, rewritten in place), so item values are read from it as it is at
// the time, each count checked against the extent of its event as indexed:
// a changed file gives a failed read, never bytes from outside the file.
// Before the items of an event are read, the file is compared with what was
// checked (unchanged(), once per event a connection reads): one that
// shrank, or whose header or item table differ, was rewritten, and its
// offsets are not trusted at all; one that only grew (a recorder appending
// events and updating the header's event count and last time) still holds
// every indexed event where it was.
class StreamFile {
 public:
  enum class Read { Ok, TooLarge, Changed };

  // Opens, checks and indexes the file; on failure returns null and a reason in `error`.
  static std::shared_ptr<const StreamFile> open(const std::string& path, std::string& error);
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  const std::vector<ItemDef>& items() const { return items_; }
  size_t event_count() const { return times_.size(); }
  double event_time(size_t i) const { return times_[i]; }
  const std::vector<double>& times() const { return times_; }
  int find_item(std::string_view name) const;

  // False, with a reason, when the file shrank or its header and item table
  // no longer match those checked at open: its offsets are not to be used.
  bool unchanged(std::string& error) const;

  // Item `index` of event `event` (of a file found unchanged() for this
  // event): its count (values; bytes for text) and, with `values`, its
  // values as they lie in the file (big-endian). TooLarge when they exceed
  // `max_bytes`; Changed, with a reason in `error`, when the file no longer
  // holds the item within its event.
  Read read_item(size_t event, int index, uint32_t& count, std::vector<uint8_t>* values, size_t max_bytes,
                 std::string& error) const;

 private:
  StreamFile() = default;
  bool read_at(uint8_t* out, size_t len, uint64_t offset) const;
  bool header_unchanged(std::string& error) const;

  Fd fd_;
  uint64_t size_ = 0;  // when indexed
  std::vector<uint8_t> head_;  // header and item table as checked
  // The size and status-change time (ns) the file had when its header was
  // last found unchanged, once that time lay well before the check: while
  // both stay, nothing has written to the file since, and the header need
  // not be read again.
  mutable std::mutex stamp_mu_;
  mutable uint64_t checked_size_ = 0;
  mutable int64_t checked_ctime_ = -1;
  std::vector<ItemDef> items_;
  std::vector<double> times_;
  std::vector<uint64_t> offsets_;  // of each event's first item
};

// Writes a stream file event by event; the file appears under its name only
// when finish() succeeds (written to a temporary name, then renamed).
class StreamWriter {
 public:
  explicit StreamWriter(std::vector<ItemDef> items);
  void begin_event(double ur8);
  void put_i4(std::span<const int32_t> v);
  void put_r4(std::span<const float> v);
  void put_r8(std::span<const double> v);
  void put_text(std::string_view text);
  // Returns false and a reason in `error` when the file cannot be written.
  bool finish(const std::string& path, std::string& error);

 private:
  void put_header(ItemType type, size_t count);
  std::vector<ItemDef> items_;
  std::vector<uint8_t> body_;
  size_t next_item_ = 0;
  uint32_t events_ = 0;
  double first_ = 0, last_ = 0;
};

}  // namespace brova::server
