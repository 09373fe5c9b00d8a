// sitecfg: creates the per-user site file and lists, adds, removes, selects
// and edits its sites, one command per run, through the site store.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "brovaclient.h"
#include "common/ctext.h"

namespace {

// The program name used when the system hands over no argument at all.
constexpr char kDefaultProgramName[] = "sitecfg";

using brova::CText;

// A site list from the store, released whole.
class SiteList {
 public:
  SiteList() : names_(get_site_list(&count_)) {
    if (!names_) count_ = 0;
  }
  SiteList(const SiteList &) = delete;
  SiteList &operator=(const SiteList &) = delete;
  ~SiteList() {
    for (int i = 0; i < count_; ++i) std::free(names_[i]);
    std::free(names_);
  }
  explicit operator bool() const { return names_ != nullptr; }
  int size() const { return count_; }
  const char *operator[](int i) const { return names_[i]; }

 private:
  int count_ = 0;
  char **names_;
};

void usage(const char *program) {
  std::fprintf(stderr, "usage: %s [-d|-l|-c|-a|-r|-m {key=value}] [-s {sitename}]\n", program);
  std::fputs("\n", stderr);
  std::fputs("Only one command at a time may be issued. Enclose parameters containing \nspaces in quotes.\n\n",
             stderr);
  std::fputs("Commands:\n", stderr);
  static const char *const kRows[][2] = {
      {"-d", "Set a site to be the default site. Requires -s"},
      {"-l", "List all available sites."},
      {"-c", "Create a new configuration file. OVERWRITES EXISTING FILE!!!"},
      {"-a", "Add a site. Requires -s"},
      {"-r", "Remove a site. Requires -s"},
      {"-m key=value", "Modify specfied key=value pair. Without -s, operates on DEFAULT"},
      {"", "site. Valid keys are: NAME, SERVER, LASTFILE, and PORT"},
  };
  for (const auto &row : kRows) std::fprintf(stderr, "%-15s %s\n", row[0], row[1]);
  std::fputs("\n", stderr);
  std::fputs("Options:\n", stderr);
  std::fprintf(stderr, "%-15s %s\n", "-s sitename", "Specify site name.");
}

// Writes one error message filled with the program name and gives the
// status of every failed run.
int fail(const char *program, const char *message) {
  std::fprintf(stderr, "%s: %s\n", program, message);
  return 1;
}


bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    std::size_t i = 0;
    while (i < needle.size() &&
           std::tolower(static_cast<unsigned char>(haystack[start + i])) ==
               std::tolower(static_cast<unsigned char>(needle[i]))) {
      ++i;
    }
    if (i == needle.size()) return true;
  }
  return false;
}

struct Commands {
  bool remove = false, create = false, set_default = false, list = false, add = false, modify = false;
  int count = 0;
  const char *key_value = nullptr;
  const char *site = nullptr;
};

// The text followed by blanks up to `width` bytes, as printf's %-*s pads it.
std::string padded(const char *text, std::size_t width) {
  std::string result(text);
  if (result.size() < width) result.append(width - result.size(), ' ');
  return result;
}

// A key of a site into `value` (null when the site has none); false when the
// file could not be read, which no listing may pass off as a missing value.
bool read_key(const char *key, const char *site, CText &value) {
  value.reset(get_value_for_key(key, site));
  return value || errno == 0;
}

int list_sites(const char *program) {
  SiteList sites;
  if (!sites) return fail(program, "Error getting site list!");
  // The whole listing is read before any of it is written, so that a failed
  // read shows no part of a list.
  std::string listing;
  for (int i = 0; i < sites.size(); ++i) {
    CText marker, server;
    if (!read_key("default", sites[i], marker) || !read_key("server", sites[i], server)) {
      return fail(program, "Error getting site list!");
    }
    listing += padded(sites[i], 30) + " " + padded(server ? server.get() : "UNKNOWN", 15) + " " +
               (marker ? "(DEFAULT)" : "") + "\n";
  }
  // A listing that did not reach its reader is no success.
  if (std::fwrite(listing.data(), 1, listing.size(), stdout) != listing.size() || std::fflush(stdout) != 0 ||
      std::ferror(stdout)) {
    return fail(program, "Error writing site list!");
  }
  return 0;
}

// Cuts "key=value" at every '=', skipping empty pieces: the first piece is the
// key, the second the value, the rest is ignored.
bool split_key_value(std::string_view text, std::string &key, std::string &value) {
  int found = 0;
  std::size_t pos = 0;
  while (pos <= text.size() && found < 2) {
    std::size_t end = text.find('=', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) (found++ == 0 ? key : value).assign(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return found == 2;
}

int modify(const char *program, const Commands &cmd) {
  std::string key, value;
  if (!split_key_value(cmd.key_value, key, value)) return fail(program, "Error parsing key/value pair!");
  if (set_value_for_key(key.c_str(), value.c_str(), cmd.site) != 0) {
    return fail(program, "Error setting key/value pair!");
  }
  return 0;
}

int run(int argc, char **argv) {
  const char *program = argc > 0 && argv[0] ? argv[0] : kDefaultProgramName;
  if (argc <= 1) {
    usage(program);
    return 0;
  }

  Commands cmd;
  for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
    for (const char *letter = argv[i] + 1; *letter; ++letter) {
      bool takes_argument = false;
      switch (*letter) {
        case 'a': cmd.add = true; ++cmd.count; break;
        case 'c': cmd.create = true; ++cmd.count; break;
        case 'd': cmd.set_default = true; ++cmd.count; break;
        case 'l': cmd.list = true; ++cmd.count; break;
        case 'r': cmd.remove = true; ++cmd.count; break;
        case 'm':
        case 's': takes_argument = true; break;
        case 'h': usage(program); return 0;
        default:
          std::fprintf(stderr, "%s: Unrecognized option: -%c\n", program, *letter);
          return 1;
      }
      if (!takes_argument) continue;
      // The next argument is taken whole; the rest of this one is ignored.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: -%c requires argument\n", program, *letter);
        return 1;
      }
      if (*letter == 'm') {
        cmd.modify = true;
        ++cmd.count;
        cmd.key_value = argv[++i];
      } else {
        cmd.site = argv[++i];
      }
      break;
    }
  }

  // Any unambiguous part of a site name, in any letter case, names the site,
  // except where a site is added or removed: there the name is taken as typed.
  std::string expanded;
  if (cmd.site && !cmd.remove && !cmd.add) {
    SiteList sites;
    if (!sites) return fail(program, "Error getting site list to expand!");
    int matches = 0;
    for (int i = 0; i < sites.size(); ++i) {
      if (contains_ignoring_case(sites[i], cmd.site)) {
        ++matches;
        expanded = sites[i];
      }
    }
    if (matches > 1) return fail(program, "Ambiguous site name!");
    if (matches == 0) return fail(program, "No match for site name found!");
    cmd.site = expanded.c_str();
  }

  if (cmd.count > 1) return fail(program, "Only one command may be given at a time!");
  if (cmd.count == 0) return fail(program, "A command must be specified!");

  if (cmd.remove) {
    if (!cmd.site) return fail(program, "No site specified!");
    return del_site(cmd.site) == 0 ? 0 : fail(program, "Error removing site!");
  }
  if (cmd.create) return create_config_file() == 0 ? 0 : fail(program, "Create file failed!");
  if (cmd.set_default) {
    if (!cmd.site) return fail(program, "No site specified!");
    return set_default_site(cmd.site) == 0 ? 0 : fail(program, "Failed setting default site!");
  }
  if (cmd.list) return list_sites(program);
  if (cmd.add) {
    if (!cmd.site) return fail(program, "No site specified!");
    return add_site(cmd.site) == 0 ? 0 : fail(program, "Error adding site!");
  }
  return modify(program, cmd);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", argc > 0 && argv[0] ? argv[0] : kDefaultProgramName);
    return 1;
  }
}
