#include "format.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace brova::server {

const char* type_name(ItemType t) {
  switch (t) {
    case ItemType::I4: return "I4";
    case ItemType::R4: return "R4";
    case ItemType::R8: return "R8";
    case ItemType::Text: return "TEXT";
  }
  return "?";
}

namespace {

// pread of exactly `len` bytes, EINTR and short reads retried: false when the
// file ends before them or cannot be read.
bool pread_all(int fd, uint8_t* out, size_t len, uint64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// The file read front to back through a buffer, for the check at open; it
// never reads past `size`, the size the check is made for.
class Scanner {
 public:
  Scanner(int fd, uint64_t size) : fd_(fd), size_(size), buf_(kBuffer) {}

  // The next `n` bytes (at most kBuffer), or null when the file ends first.
  const uint8_t* take(size_t n) {
    if (have_ - at_ < n) {
      std::memmove(buf_.data(), buf_.data() + at_, have_ - at_);
      have_ -= at_;
      at_ = 0;
      const size_t want = size_t(std::min<uint64_t>(kBuffer - have_, size_ - (pos_ + have_)));
      if (want < n - have_ || !pread_all(fd_, buf_.data() + have_, want, pos_ + have_)) return nullptr;
      have_ += want;
    }
    const uint8_t* p = buf_.data() + at_;
    at_ += n;
    pos_ += n;
    return p;
  }
  // Passes over `n` bytes; false when they run past the end.
  bool skip(uint64_t n) {
    if (n > size_ - pos_) return false;
    if (n <= have_ - at_) {
      at_ += size_t(n);
    } else {
      at_ = have_ = 0;
    }
    pos_ += n;
    return true;
  }
  uint64_t offset() const { return pos_; }
  uint64_t left() const { return size_ - pos_; }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;  // file offset of buf_[at_]
  std::vector<uint8_t> buf_;
  size_t at_ = 0, have_ = 0;
};

// The header and the item table; false with a reason when they are not a
// stream file's.
bool read_item_table(Scanner& in, std::vector<ItemDef>& items, uint64_t& nevents, std::string& error) {
  const uint8_t* p = in.take(kStreamHeaderSize);
  if (!p) {
    error = "cut short while being read";
    return false;
  }
  if (std::memcmp(p, kStreamMagic, 4) != 0) {
    error = "not a stream file (bad magic)";
    return false;
  }
  if (load_be16(p + 4) != kStreamVersion) {
    error = "unsupported stream file version";
    return false;
  }
  const size_t nitems = load_be16(p + 6);
  nevents = load_be32(p + 8);
  if (nitems == 0 || nitems > kMaxItems) {
    error = "bad item count";
    return false;
  }
  for (size_t i = 0; i < nitems; ++i) {
    const uint8_t* e = in.take(2);
    if (!e) {
      error = "item table truncated";
      return false;
    }
    const uint8_t type = e[0];
    const size_t len = e[1];
    const uint8_t* name = type >= 1 && type <= 4 && len > 0 && len <= kMaxItemName ? in.take(len) : nullptr;
    if (!name) {
      error = "bad item table entry";
      return false;
    }
    items.push_back({std::string(reinterpret_cast<const char*>(name), len), ItemType(type)});
  }
  return true;
}

// Every event checked and indexed (its time, and the offset of its first
// item), up to the end of the file; false with a reason when one does not fit.
bool index_events(Scanner& in, const std::vector<ItemDef>& items, uint64_t nevents, std::vector<double>& times,
                  std::vector<uint64_t>& offsets, std::string& error) {
  // Every event holds at least its time and one count word per item.
  const uint64_t min_event = 8 + 4 * items.size();
  if (nevents > in.left() / min_event) {
    error = "event count exceeds the file";
    return false;
  }
  times.reserve(nevents);
  offsets.reserve(nevents);
  double prev = -INFINITY;
  for (uint64_t ev = 0; ev < nevents; ++ev) {
    const uint8_t* t = in.take(8);
    if (!t) {
      error = "event truncated";
      return false;
    }
    const double time = load_be_double(t);
    if (std::isnan(time) || time < prev) {
      error = "event times out of order";
      return false;
    }
    prev = time;
    times.push_back(time);
    offsets.push_back(in.offset());
    for (const auto& item : items) {
      const uint8_t* c = in.take(4);
      if (!c) {
        error = "event truncated";
        return false;
      }
      if (!in.skip(uint64_t(load_be32(c)) * element_size(item.type))) {
        error = "item values run past the end of the file";
        return false;
      }
    }
  }
  if (in.left() != 0) {
    error = "trailing bytes after the last event";
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const StreamFile> StreamFile::open(const std::string& path, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return nullptr;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (size < kStreamHeaderSize) {
    error = "too short for a stream file";
    return nullptr;
  }
  Scanner in(fd.get(), size);
  std::shared_ptr<StreamFile> f(new StreamFile());
  uint64_t nevents = 0;
  if (!read_item_table(in, f->items_, nevents, error)) return nullptr;
  const uint64_t table_end = in.offset();
  if (!index_events(in, f->items_, nevents, f->times_, f->offsets_, error)) return nullptr;
  f->head_.resize(size_t(table_end));
  if (!pread_all(fd.get(), f->head_.data(), f->head_.size(), 0)) {
    error = "cut short while being read";
    return nullptr;
  }
  f->fd_ = std::move(fd);
  f->size_ = size;
  return f;
}

int StreamFile::find_item(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].name == name) return int(i);
  return -1;
}

bool StreamFile::read_at(uint8_t* out, size_t len, uint64_t offset) const {
  return pread_all(fd_.get(), out, len, offset);
}

// A write stamps the file with the time of the clock's last tick, so one
// that follows a check within a tick may leave the time as it was; a time
// this far before the check cannot be the time of a later write.
constexpr int64_t kSettledNs = 100'000'000;

bool StreamFile::unchanged(std::string& error) const {
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0 || uint64_t(st.st_size) < size_) {
    error = "the file shrank";
    return false;
  }
  const int64_t ctime = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  {
    std::lock_guard lock(stamp_mu_);
    if (ctime == checked_ctime_ && uint64_t(st.st_size) == checked_size_) return true;
  }
  if (!header_unchanged(error)) return false;
  if (int64_t(before.tv_sec) * 1'000'000'000 + before.tv_nsec - ctime >= kSettledNs) {
    std::lock_guard lock(stamp_mu_);
    checked_size_ = uint64_t(st.st_size);
    checked_ctime_ = ctime;
  }
  return true;
}

bool StreamFile::header_unchanged(std::string& error) const {
  // Appending events changes the event count (bytes 8-11) and the time of
  // the last event (20-27), and the first event's time (12-19) of a file
  // that had none; nothing else of the header and the item table.
  uint8_t buf[2048];
  std::vector<uint8_t> big;
  uint8_t* now = buf;
  if (head_.size() > sizeof buf) {
    big.resize(head_.size());
    now = big.data();
  }
  if (!read_at(now, head_.size(), 0)) {
    error = "the file shrank";
    return false;
  }
  const size_t first_time_end = times_.empty() ? 12 : 20;
  if (std::memcmp(now, head_.data(), 8) != 0 || std::memcmp(now + 12, head_.data() + 12, first_time_end - 12) != 0 ||
      std::memcmp(now + 28, head_.data() + 28, head_.size() - 28) != 0) {
    error = "its header or item table changed";
    return false;
  }
  return true;
}

StreamFile::Read StreamFile::read_item(size_t event, int index, uint32_t& count, std::vector<uint8_t>* values,
                                       size_t max_bytes, std::string& error) const {
  // The event's extent as indexed; nothing outside it is read.
  const uint64_t begin = offsets_[event];
  const uint64_t end = event + 1 < offsets_.size() ? offsets_[event + 1] - 8 : size_;
  // The start of the event in one read: all count words of a small event.
  uint8_t head[1024];
  const size_t head_len = size_t(std::min<uint64_t>(end - begin, sizeof head));
  if (!read_at(head, head_len, begin)) {
    error = "the file was cut short";
    return Read::Changed;
  }
  uint64_t pos = begin;
  for (int i = 0;; ++i) {
    uint8_t word[4];
    if (end - pos < 4) {
      error = "a count runs past its event";
      return Read::Changed;
    }
    const uint64_t in_head = begin + head_len - std::min(pos, begin + head_len);
    if (in_head >= 4) {
      std::memcpy(word, head + (pos - begin), 4);
    } else if (!read_at(word, 4, pos)) {
      error = "the file was cut short";
      return Read::Changed;
    }
    const uint32_t n = load_be32(word);
    const uint64_t bytes = uint64_t(n) * element_size(items_[size_t(i)].type);
    pos += 4;
    if (bytes > end - pos) {
      error = "a count runs past its event";
      return Read::Changed;
    }
    if (i != index) {
      pos += bytes;
      continue;
    }
    count = n;
    if (!values) return Read::Ok;
    if (bytes > max_bytes) return Read::TooLarge;
    values->resize(size_t(bytes));
    // What the head holds of the values, then the rest from the file.
    const size_t from_head = size_t(std::min<uint64_t>(bytes, begin + head_len - std::min(pos, begin + head_len)));
    if (from_head > 0) std::memcpy(values->data(), head + (pos - begin), from_head);
    if (!read_at(values->data() + from_head, size_t(bytes) - from_head, pos + from_head)) {
      error = "the file was cut short";
      return Read::Changed;
    }
    return Read::Ok;
  }
}

StreamWriter::StreamWriter(std::vector<ItemDef> items) : items_(std::move(items)) {
  if (items_.empty() || items_.size() > kMaxItems) throw std::invalid_argument("item count");
  for (const auto& i : items_)
    if (i.name.empty() || i.name.size() > kMaxItemName) throw std::invalid_argument("item name");
}

void StreamWriter::begin_event(double ur8) {
  if (next_item_ != 0 && next_item_ != items_.size())
    throw std::logic_error("previous event incomplete");
  if (events_ > 0 && ur8 < last_) throw std::logic_error("event times must not decrease");
  if (events_ == 0) first_ = ur8;
  last_ = ur8;
  ++events_;
  next_item_ = 0;
  uint8_t b[8];
  store_be_double(b, ur8);
  body_.insert(body_.end(), b, b + 8);
}

void StreamWriter::put_header(ItemType type, size_t count) {
  if (events_ == 0 || next_item_ >= items_.size() || items_[next_item_].type != type)
    throw std::logic_error("item out of order or of the wrong type");
  ++next_item_;
  uint8_t b[4];
  store_be32(b, uint32_t(count));
  body_.insert(body_.end(), b, b + 4);
}

void StreamWriter::put_i4(std::span<const int32_t> v) {
  put_header(ItemType::I4, v.size());
  size_t at = body_.size();
  body_.resize(at + 4 * v.size());
  for (int32_t x : v) store_be32(&body_[at], uint32_t(x)), at += 4;
}

void StreamWriter::put_r4(std::span<const float> v) {
  put_header(ItemType::R4, v.size());
  size_t at = body_.size();
  body_.resize(at + 4 * v.size());
  for (float x : v) store_be_float(&body_[at], x), at += 4;
}

void StreamWriter::put_r8(std::span<const double> v) {
  put_header(ItemType::R8, v.size());
  size_t at = body_.size();
  body_.resize(at + 8 * v.size());
  for (double x : v) store_be_double(&body_[at], x), at += 8;
}

void StreamWriter::put_text(std::string_view text) {
  put_header(ItemType::Text, text.size());
  body_.insert(body_.end(), text.begin(), text.end());
}

bool StreamWriter::finish(const std::string& path, std::string& error) {
  if (next_item_ != 0 && next_item_ != items_.size()) {
    error = "last event incomplete";
    return false;
  }
  std::vector<uint8_t> head(kStreamHeaderSize);
  std::memcpy(head.data(), kStreamMagic, 4);
  store_be16(&head[4], kStreamVersion);
  store_be16(&head[6], uint16_t(items_.size()));
  store_be32(&head[8], events_);
  store_be_double(&head[12], first_);
  store_be_double(&head[20], last_);
  for (const auto& i : items_) {
    head.push_back(uint8_t(i.type));
    head.push_back(uint8_t(i.name.size()));
    head.insert(head.end(), i.name.begin(), i.name.end());
  }
  const std::string tmp = path + ".partial";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    error = "cannot create " + tmp;
    return false;
  }
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
            std::fwrite(body_.data(), 1, body_.size(), f) == body_.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace brova::server
