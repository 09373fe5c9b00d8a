#include "format.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

StreamFile::~StreamFile() {
  if (base_) ::munmap(const_cast<uint8_t*>(base_), size_);
}

std::shared_ptr<const StreamFile> StreamFile::open(const std::string& path, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = "cannot open";
    return nullptr;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return nullptr;
  }
  if (size_t(st.st_size) < kStreamHeaderSize) {
    error = "too short for a stream file";
    return nullptr;
  }
  void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
  fd.reset();  // the mapping outlives the descriptor
  if (m == MAP_FAILED) {
    error = "cannot map";
    return nullptr;
  }
  std::shared_ptr<StreamFile> f(new StreamFile());
  f->base_ = static_cast<const uint8_t*>(m);
  f->size_ = size_t(st.st_size);

  const uint8_t* p = f->base_;
  const size_t size = f->size_;
  if (std::memcmp(p, kStreamMagic, 4) != 0) {
    error = "not a stream file (bad magic)";
    return nullptr;
  }
  if (load_be16(p + 4) != kStreamVersion) {
    error = "unsupported stream file version";
    return nullptr;
  }
  const size_t nitems = load_be16(p + 6);
  const uint64_t nevents = load_be32(p + 8);
  if (nitems == 0 || nitems > kMaxItems) {
    error = "bad item count";
    return nullptr;
  }
  size_t off = kStreamHeaderSize;
  for (size_t i = 0; i < nitems; ++i) {
    if (size - off < 2) {
      error = "item table truncated";
      return nullptr;
    }
    const uint8_t type = p[off];
    const size_t len = p[off + 1];
    off += 2;
    if (type < 1 || type > 4 || len == 0 || len > kMaxItemName || size - off < len) {
      error = "bad item table entry";
      return nullptr;
    }
    f->items_.push_back({std::string(reinterpret_cast<const char*>(p + off), len), ItemType(type)});
    off += len;
  }
  // Every event holds at least its time and one count word per item.
  const uint64_t min_event = 8 + 4 * nitems;
  if (nevents > (size - off) / min_event) {
    error = "event count exceeds the file";
    return nullptr;
  }
  f->times_.reserve(nevents);
  f->offsets_.reserve(nevents);
  double prev = -INFINITY;
  for (uint64_t e = 0; e < nevents; ++e) {
    if (size - off < 8) {
      error = "event truncated";
      return nullptr;
    }
    const double t = load_be_double(p + off);
    if (std::isnan(t) || t < prev) {
      error = "event times out of order";
      return nullptr;
    }
    prev = t;
    off += 8;
    f->times_.push_back(t);
    f->offsets_.push_back(off);
    for (const auto& item : f->items_) {
      if (size - off < 4) {
        error = "event truncated";
        return nullptr;
      }
      const uint64_t bytes = uint64_t(load_be32(p + off)) * element_size(item.type);
      off += 4;
      if (bytes > size - off) {
        error = "item values run past the end of the file";
        return nullptr;
      }
      off += bytes;
    }
  }
  if (off != size) {
    error = "trailing bytes after the last event";
    return nullptr;
  }
  return f;
}

int StreamFile::find_item(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].name == name) return int(i);
  return -1;
}

StreamFile::ItemView StreamFile::item(size_t event, int index) const {
  const uint8_t* p = base_ + offsets_[event];
  for (int i = 0;; ++i) {
    const uint32_t count = load_be32(p);
    const ItemType type = items_[size_t(i)].type;
    if (i == index) return {type, count, p + 4};
    p += 4 + size_t(count) * element_size(type);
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
