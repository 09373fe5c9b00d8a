/*
 * Maps the names clients send to folders and stream files below root_. resolve_domain turns a
 * domain string into a folder, and the select methods turn a stream name or a time range in it
 * into segments, opening files through open_file and its shared cache. The listing and text
 * methods read folders afresh and leave the cache alone. Names from clients pass valid_component
 * before they join a path. The cache and the set of files being opened are guarded by mu_.
 */
#include "catalog.h"

#include "fd.h"
#include "protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace brova::server {

namespace {

// Stream files and DAQ lists: the files a stream request can name.
bool names_stream(std::string_view name) { return name.ends_with(kStreamSuffix) || name.ends_with(kDaqSuffix); }

// True for a text that an XML parser takes as characters: UTF-8 in its
// shortest form, no surrogate halves, nothing above U+10FFFF, U+FFFE or
// U+FFFF, and no control character but tab, newline and carriage return. One
// name that fails this would make the whole listing document unreadable.
bool xml_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // The lead byte gives the number of bytes that follow and the smallest code point that needs
    // that many. C3 A9 starts with 3 and becomes 3 << 6 | 0x29 = 0xE9, which is accepted; C0 AF
    // gives 0x2F, below 0x80, and is refused as too long a form.
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0, lowest = 0;
    size_t n = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1Fu, n = 1, lowest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0Fu, n = 2, lowest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07u, n = 3, lowest = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text; i is below the size here, so the subtraction
    // cannot wrap.
    if (n > s.size() - i - 1) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3Fu);
    }
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
    i += n + 1;
  }
  return true;
}

// Both flags stay false for sockets, devices and the like, and size is set for regular files only.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;
  uint64_t size = 0;
};

// The visible entries of a folder in byte order of their names.
std::vector<DirEntry> read_dir(const fs::path& dir) {
  std::vector<DirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error while moving on ends the loop, and the entries read so far are still returned; a
  // folder that cannot be opened gives an empty list.
  for (; !ec && it != end; it.increment(ec)) {
    DirEntry e;
    e.name = it->path().filename().string();
    // Hidden names and names with control characters are left out here, so neither walks nor
    // listings meet them.
    if (!valid_component(e.name)) continue;
    std::error_code sec;
    // status follows symbolic links, so a link to a folder counts as a folder. An entry that
    // cannot be examined is skipped.
    const auto st = it->status(sec);
    if (sec) continue;
    e.is_dir = fs::is_directory(st);
    e.is_file = fs::is_regular_file(st);
    if (e.is_file) e.size = it->file_size(sec);
    if (sec) continue;
    out.push_back(std::move(e));
    // The cap applies before sorting, so in a larger folder the order of the file system decides
    // which entries are kept.
    if (out.size() >= kMaxWalkFiles) break;
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Visits the regular files below `dir` (depth-first, names in byte order)
// until `visit` returns false or the walk limits are reached.
void walk_files(const fs::path& dir, const std::function<bool(const fs::path&, const DirEntry&)>& visit) {
  // Counted over the whole walk, folders included, not per folder.
  size_t seen = 0;
  // A false result goes up through every level, so a visitor that has found its file ends the
  // whole walk. Files in a folder at kMaxWalkDepth are still visited, but its subfolders are not
  // entered.
  std::function<bool(const fs::path&, int)> rec = [&](const fs::path& d, int depth) {
    for (const auto& e : read_dir(d)) {
      if (++seen > kMaxWalkFiles) return false;
      if (e.is_file) {
        if (!visit(d / e.name, e)) return false;
      } else if (e.is_dir && depth < kMaxWalkDepth) {
        if (!rec(d / e.name, depth + 1)) return false;
      }
    }
    return true;
  };
  rec(dir, 0);
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// First event time of a stream file from its header, without mapping it.
bool header_first_time(const fs::path& path, double& t) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  uint8_t h[kStreamHeaderSize];
  // A file shorter than the header, without the magic or with a zero count word at byte 8 has no
  // first time, and the listing then omits it.
  if (::pread(fd.get(), h, sizeof h, 0) != ssize_t(sizeof h) || std::memcmp(h, kStreamMagic, 4) != 0 ||
      load_be32(h + 8) == 0)
    return false;
  t = load_be_double(h + 12);
  return std::isfinite(t);
}

std::string join(const std::vector<std::string_view>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool valid_component(std::string_view name) {
  // Refusing a leading dot rules out ".." as well as hidden files, and refusing "/" below keeps a
  // name to one level, so a path built from such names does not climb out of its folder. Bytes
  // from 0x80 up pass, so UTF-8 names work.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Empty parts are dropped: "/a//b/" gives "a" and "b", and "" gives no parts. The parts are
  // views into `text`, which must outlive them.
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

Catalog::Catalog(fs::path root) : root_(std::move(root)) {}

Outcome Catalog::resolve_domain(std::string_view payload, fs::path& dir) const {
  constexpr std::string_view kPrefix = ".8483";
  if (!payload.starts_with(kPrefix))
    return {kBadDomain, "Domain string does not begin with \".8483\""};
  std::string_view rest = payload.substr(kPrefix.size());
  std::vector<std::string_view> names;
  // Each turn takes one blank and the name after it, so two blanks in a row give an empty name:
  // ".8483 A  C D" yields "A", "", "C" and "D", which are four names.
  while (!rest.empty()) {
    if (rest[0] != ' ') return {kBadDomain, "Domain names must be separated by one blank"};
    rest.remove_prefix(1);
    size_t j = rest.find(' ');
    if (j == std::string_view::npos) j = rest.size();
    names.push_back(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  if (names.size() != 4)
    return {kBadDomain, "Domain string must hold mission, spacecraft, instrument and event (" +
                                  std::to_string(names.size()) + " names given)"};
  fs::path d = root_;
  std::vector<std::string_view> used;
  for (auto n : names) {
    // An empty name still counts as one of the four but adds no folder, so the example above leads
    // to A/C/D.
    if (n.empty()) continue;
    if (!valid_component(n))
      return {kBadDomain, "Domain name \"" + std::string(n) + "\" is not usable as a folder name"};
    d /= std::string(n);
    used.push_back(n);
  }
  std::error_code ec;
  if (!fs::is_directory(d, ec))
    return {kUnknownDomain, "Unknown domain \"" + join(used, ' ') + "\""};
  // Set on success only; after a failure the caller's `dir` is unchanged.
  dir = d;
  return {};
}

std::shared_ptr<const StreamFile> Catalog::open_file(const fs::path& path, std::string& error) {
  // Device, inode, size and modification time identify the content: a file replaced or rewritten
  // under the same path no longer matches its cache entry and is opened again.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open";
    return nullptr;
  }
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string key = path.string();
  std::unique_lock lock(mu_);
  // After each wake-up the cache is looked at again. If the other thread failed to open the file,
  // there is no entry and the key is gone from opening_, so this thread tries for itself.
  while (true) {
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.dev == uint64_t(st.st_dev) && it->second.ino == uint64_t(st.st_ino) &&
        it->second.size == uint64_t(st.st_size) && it->second.mtime_ns == mtime)
      return it->second.file;
    // Connections selecting the same file at once wait for the one that
    // checks and indexes it, rather than each doing it again.
    if (!opening_.count(key)) break;
    opened_.wait(lock);
  }
  opening_.insert(key);
  // Opening runs without the lock, so that connections selecting other files need not wait for it;
  // the key in opening_ holds back those that want this one.
  lock.unlock();
  auto f = StreamFile::open(key, error);
  lock.lock();
  opening_.erase(key);
  // All waiters are woken because they share one condition variable, whichever file they wait for.
  opened_.notify_all();
  if (!f) return nullptr;
  if (cache_.size() >= kMaxCachedFiles) drop_unused();
  // If each cached file is in use the new one is returned uncached, and it closes with its last
  // user. Replacing an older entry does not disturb connections that still hold the old file.
  if (cache_.size() < kMaxCachedFiles)
    cache_[key] = {f, uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), mtime};
  return f;
}

// Call it with mu_ held. A use count of 1 means that the cache is the sole owner, and no one can
// take a new reference from the cache meanwhile.
size_t Catalog::drop_unused() {
  const size_t before = cache_.size();
  for (auto it = cache_.begin(); it != cache_.end();)
    it = it->second.file.use_count() == 1 ? cache_.erase(it) : std::next(it);
  return before - cache_.size();
}

size_t Catalog::release_unused() {
  std::lock_guard lock(mu_);
  return drop_unused();
}

Outcome Catalog::open_daq(const fs::path& path, std::vector<Segment>& out) {
  std::error_code ec;
  if (fs::file_size(path, ec) > kMaxDaqFileSize || ec)
    return {kCorruptStream, "DAQ list " + path.filename().string() + " is too large or unreadable"};
  std::ifstream in(path);
  std::string line;
  int lineno = 0;
  // Collected apart from `out`, so a list that fails halfway leaves the caller's segments as they
  // were.
  std::vector<Segment> segs;
  while (std::getline(in, line)) {
    // Blank lines and comments count too, so the number in a message matches what an editor shows.
    ++lineno;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t s = line.find_first_not_of(" \t");
    if (s == std::string::npos || line[s] == '#') continue;
    const auto parts = split_path(std::string_view(line).substr(s));
    // Members are relative to the list's own folder, even with a leading slash: the line "/sub/a"
    // in a list in folder D means D/sub/a.
    fs::path member = path.parent_path();
    for (auto p : parts) {
      if (!valid_component(p))
        return {kCorruptStream, "DAQ list " + path.filename().string() + " line " +
                                          std::to_string(lineno) + ": unusable path"};
      member /= std::string(p);
    }
    std::string why;
    auto f = open_file(member, why);
    if (!f)
      return {kCorruptStream, "DAQ list " + path.filename().string() + " line " +
                                        std::to_string(lineno) + ": " + why};
    if (segs.size() >= kMaxWalkFiles)
      return {kCorruptStream, "DAQ list " + path.filename().string() + " has too many members"};
    // The segment covers the whole file as the half-open range from 0 to event_count().
    segs.push_back({f, 0, f->event_count()});
  }
  out = std::move(segs);
  return {};
}

Outcome Catalog::select_stream(const fs::path& domain, std::string_view name, std::vector<Segment>& out) {
  std::string_view rel = name;
  const bool url = name.starts_with(kChooserRoot);
  // With the chooser prefix the rest is a path from the domain folder, and the search below is not
  // made for it.
  if (url) rel = name.substr(kChooserRoot.size());
  const auto parts = split_path(rel);
  fs::path path = domain;
  for (auto p : parts) {
    if (!valid_component(p))
      return {kBadStreamName, "Stream name \"" + std::string(name) + "\" has an unusable part \"" +
                                        std::string(p) + "\""};
    path /= std::string(p);
  }
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A file directly in the domain comes first. Otherwise the first match of the depth-first walk
  // is taken, so of a/x and b/x the one in a wins.
  if (!fs::exists(st) && !url && parts.size() == 1) {
    // A bare file name: look for it in the folders below the domain.
    fs::path found;
    walk_files(domain, [&](const fs::path& p, const DirEntry& e) {
      if (e.name != parts[0]) return true;
      found = p;
      return false;
    });
    if (!found.empty()) {
      path = found;
      st = fs::status(path, ec);
    }
  }
  // st may have been renewed by the search; with no match it still says that nothing exists, which
  // ends as an unknown stream.
  if (fs::is_directory(st))
    return {kNotAStream, "\"" + std::string(name) + "\" is a folder, not a stream"};
  if (!fs::is_regular_file(st))
    return {kUnknownStream, "Unknown stream \"" + std::string(name) + "\""};
  if (path.filename().string().ends_with(kDaqSuffix)) return open_daq(path, out);
  std::string why;
  auto f = open_file(path, why);
  if (!f)
    return {kCorruptStream, "Stream \"" + std::string(name) + "\" cannot be read: " + why};
  out = {{f, 0, f->event_count()}};
  return {};
}

Outcome Catalog::select_range(const fs::path& domain, double start, double end, std::vector<Segment>& out) {
  struct Found {
    Segment seg;
    double first;
    std::string path;
  };
  std::vector<Found> found;
  walk_files(domain, [&](const fs::path& p, const DirEntry& e) {
    // DAQ lists are passed over; the range is answered from stream files alone.
    if (!e.name.ends_with(kStreamSuffix)) return true;
    std::string why;
    auto f = open_file(p, why);
    // A file that cannot be read is left out rather than failing the whole request.
    if (!f) return true;
    const auto& t = f->times();
    // Both ends of the range are included, and the times must be in ascending order. Times 1, 2,
    // 2, 5 with start 2 and end 4 give b = 1 and en = 3, the two events at 2.
    const size_t b = size_t(std::lower_bound(t.begin(), t.end(), start) - t.begin());
    const size_t en = size_t(std::upper_bound(t.begin(), t.end(), end) - t.begin());
    // Holds only when events fall in the range; a start after the end gives none.
    if (b < en) found.push_back({{f, b, en}, t[b], p.string()});
    return true;
  });
  if (found.empty()) return {kNoDataInRange, "No events in the time range of this domain"};
  // Segments are ordered by their first selected event, not merged, so files that overlap in time
  // follow one another whole. The path settles equal times, which keeps the order the same from
  // one request to the next.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.first != b.first ? a.first < b.first : a.path < b.path;
  });
  out.clear();
  for (auto& f : found) out.push_back(std::move(f.seg));
  return {};
}

Outcome Catalog::listing(const fs::path& base, std::string_view url, std::string& xml) const {
  // The url must begin with kChooserRoot; its length is cut off here without a test.
  const auto parts = split_path(url.substr(kChooserRoot.size()));
  fs::path dir = base;
  for (auto p : parts) {
    // A folder the listings leave out cannot be listed either: its name would
    // stand in the document's url.
    if (!valid_component(p) || !xml_text(p))
      return {kUnknownDirectory, "Chooser URL \"" + std::string(url) + "\" has an unusable part"};
    dir /= std::string(p);
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return {kUnknownDirectory, "Chooser URL \"" + std::string(url) + "\" names no folder"};
  const auto entries = read_dir(dir);
  // Written only after the checks, so a refused url leaves `xml` unchanged.
  xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing url=\"" + xml_escape(url) + "\">\n";
  auto add = [&](const DirEntry& e, const char* ty, bool with_size) {
    xml += "  <file nm=\"" + xml_escape(e.name) + "\" ty=\"" + ty + "\"";
    if (with_size) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " sz=\"%" PRIu64 "\"", e.size);
      xml += buf;
      double t = 0;
      if (header_first_time(dir / e.name, t)) {
        // 17 significant digits are enough for a reader to get back the same double.
        std::snprintf(buf, sizeof buf, " ur8=\"%.17g\"", t);
        xml += buf;
      }
    }
    xml += "/>\n";
  };
  // Three passes put folders first, then DAQ lists, then stream files, each group in the byte
  // order that read_dir gives.
  for (const auto& e : entries)
    if (e.is_dir && xml_text(e.name)) add(e, "d", false);
  for (const auto& e : entries)
    if (e.is_file && xml_text(e.name) && e.name.ends_with(kDaqSuffix)) add(e, "daq", false);
  for (const auto& e : entries)
    if (e.is_file && xml_text(e.name) && e.name.ends_with(kStreamSuffix)) add(e, "f", true);
  xml += "</listing>\n";
  return {};
}

std::string Catalog::domains_text() const {
  std::string out;
  // Goes down at most four levels, the number of names resolve_domain takes, and stops earlier at
  // a folder that holds streams: root/A/B with a stream file in B gives the line "A B". A branch
  // that ends sooner without streams gives no line, nor does the root itself.
  std::function<void(const fs::path&, std::vector<std::string>&)> rec = [&](const fs::path& d,
                                                                           std::vector<std::string>& names) {
    const auto entries = read_dir(d);
    const bool has_streams =
        std::any_of(entries.begin(), entries.end(), [](const DirEntry& e) { return e.is_file && names_stream(e.name); });
    if (names.size() == 4 || has_streams) {
      if (!names.empty()) {
        std::vector<std::string_view> v(names.begin(), names.end());
        out += join(v, ' ') + "\n";
      }
      return;
    }
    for (const auto& e : entries) {
      if (!e.is_dir) continue;
      // `names` is shared by all levels, so each name is taken off again before the next sibling.
      names.push_back(e.name);
      rec(d / e.name, names);
      names.pop_back();
    }
  };
  std::vector<std::string> names;
  rec(root_, names);
  return out;
}

std::string Catalog::streams_text(const fs::path& domain) const {
  std::string out;
  walk_files(domain, [&](const fs::path& p, const DirEntry& e) {
    // Paths are written relative to the domain, such as "sub/x", a form that select_stream takes
    // back.
    if (names_stream(e.name)) out += p.lexically_relative(domain).string() + "\n";
    return true;
  });
  return out;
}

}  // namespace brova::server
