#include "siteconfig/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "brovaclient.h"
#include "common/ctext.h"
#include "common/unique_fd.h"

namespace brova {
namespace {

// The content of a new site file: no site at all.
constexpr char kNewFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tmconfig>\n"
    "</tmconfig>\n";

// The server that a newly added site points at.
constexpr char kNewSiteServer[] = "127.0.0.1";

// How many names a save tries for its new file before it gives up.
constexpr int kTempNameAttempts = 100;

// Beside the site file, the file whose lock a change holds.
constexpr char kLockSuffix[] = ".lock";

// How often a change locks again after finding that the lock file it waited
// for was removed by the change before it.
constexpr int kLockAttempts = 10000;

const xmlChar *xml_text(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

bool is_element_named(const xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, xml_text(name)) == 0;
}

// The text content of an element, or null when it has none: an element that
// holds nothing reads exactly as an absent one. A text that cannot be read
// throws std::bad_alloc; taken for an absence it would make a site vanish
// from a listing, or be added twice.
XmlText element_value(xmlNode *node) {
  XmlText value = xml_content(node);
  if (value && value.get()[0] == '\0') value.reset();
  return value;
}

// Replaces everything inside `node` with `value` as plain text; the text is
// escaped when the document is written, so any value reads back as given.
bool set_element_text(xmlDoc *doc, xmlNode *node, const char *value) {
  while (xmlNode *child = node->children) {
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  if (value[0] == '\0') return true;
  xmlNode *text = xmlNewDocText(doc, xml_text(value));
  if (!text) return false;
  xmlAddChild(node, text);
  return true;
}

// Appends a new last child element `name` holding `value` as text.
bool append_text_child(xmlDoc *doc, xmlNode *parent, const char *name, const char *value) {
  XmlNode child(xmlNewDocNode(doc, nullptr, xml_text(name), nullptr));
  if (!child || !set_element_text(doc, child.get(), value)) return false;
  xmlAddChild(parent, child.release());
  return true;
}

void remove_node(xmlNode *node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

// Writes all of `data` to `fd`, retrying after signals and short writes.
bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a new file beside `target` that no one else uses; `mode` before the
// umask. Returns the descriptor (or -1) and its name in `name`.
int open_new_beside(const std::string &target, mode_t mode, std::string &name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".new-%ld-%u", static_cast<long>(::getpid()), counter++);
    name = target + suffix;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The folder that holds `path`.
std::string folder_of(const std::string &path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the folder entry of a finished rename; a failure here cannot undo
// the rename, so it is not reported.
void sync_folder(const std::string &folder) noexcept {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFd owned(fd);
  ::fsync(fd);
}

// White space between the elements of the root and of each site is layout,
// never a value; without it the XML library indents the rewritten file.
void drop_layout_blanks(xmlNode *parent) {
  for (xmlNode *node = parent->children; node;) {
    xmlNode *next = node->next;
    if (xmlNodeIsText(node) && xmlIsBlankNode(node)) {
      remove_node(node);
    } else if (parent->parent && parent->parent->type == XML_DOCUMENT_NODE && is_element_named(node, "site")) {
      drop_layout_blanks(node);
    }
    node = next;
  }
}

// The file that a save replaces: the site file, or what it points to when
// it is a link, so that the link stays a link. Empty without HOME.
std::string site_file_target() {
  CText path(find_config_file());
  if (!path) return {};
  if (CText real{::realpath(path.get(), nullptr)}) return real.get();
  return path.get();
}

// Holds the site file for one change, from reading it to saving it, so that
// two changes made at once (in two processes or two threads) cannot each
// save the file without the other's. Readers need no lock, as a save is a
// rename. The lock file is made when it is needed and removed by its holder
// before it lets go; a change that then gets the lock of a removed file
// locks again.
class SiteFileLock {
 public:
  SiteFileLock() {
    std::string target = site_file_target();
    if (target.empty()) return;
    path_ = target + kLockSuffix;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      UniqueFd file(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) return;
      int rc;
      while ((rc = ::flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) return;
      struct stat held, named;
      if (::fstat(file.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        file_ = std::move(file);
        return;
      }
    }
  }
  ~SiteFileLock() {
    if (file_) ::unlink(path_.c_str());
  }
  SiteFileLock(const SiteFileLock &) = delete;
  SiteFileLock &operator=(const SiteFileLock &) = delete;

  bool held() const { return static_cast<bool>(file_); }

 private:
  std::string path_;
  UniqueFd file_;  // closed, and so unlocked, after the file is removed
};

// The parsed site file with its root in *root, or no document.
XmlDoc open_site_document(xmlNode **root) {
  xmlDoc *doc = nullptr;
  if (open_config_file(&doc, root) != 0) return XmlDoc();
  return XmlDoc(doc);
}

// Runs `change` on the parsed site file and saves the result when it
// succeeds. `change` returns false to leave the file as it was.
template <class Change>
int edit_config_file(Change &&change) {
  try {
    XmlQuiet quiet;
    // Failing to lock is failing: a change saved without the lock may undo
    // another one.
    SiteFileLock lock;
    if (!lock.held()) return -1;
    xmlNode *root = nullptr;
    XmlDoc doc = open_site_document(&root);
    if (!doc) return -1;
    xmlResetLastError();
    if (!change(doc.get(), root) || xml_error_recorded()) return -1;
    return write_config_file(doc.get());
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// The first site whose `name` text equals `name` exactly, or null; throws
// std::bad_alloc when a name cannot be read.
xmlNode *site_named(xmlNode *root, const char *name) {
  for (xmlNode *site = root->children; site; site = site->next) {
    if (!is_element_named(site, "site")) continue;
    xmlNode *name_node = get_node_named(site, "name");
    if (!name_node) continue;
    XmlText value = element_value(name_node);
    if (value && std::strcmp(reinterpret_cast<const char *>(value.get()), name) == 0) return site;
  }
  return nullptr;
}

// The site named `site`, or the default site when `site` is null.
xmlNode *find_site(xmlNode *root, const char *site) {
  return site ? site_named(root, site) : find_site_default(root);
}

}  // namespace
}  // namespace brova

using namespace brova;

char *find_config_file() {
  const char *home = std::getenv("HOME");
  if (!home) return nullptr;
  std::size_t size = std::strlen(home) + sizeof SITECFG_FILE_NAME + 1;
  char *path = static_cast<char *>(std::malloc(size));
  if (!path) return nullptr;
  std::snprintf(path, size, "%s%s%s", home, "/", SITECFG_FILE_NAME);
  return path;
}

int open_config_file(xmlDoc **doc, xmlNode **root) {
  *doc = nullptr;
  *root = nullptr;
  CText path(find_config_file());
  if (!path) return -1;
  // The store never creates the file on a read or a change.
  struct stat st;
  if (::stat(path.get(), &st) != 0) return -1;
  XmlDoc parsed = xml_read_file(path.get());
  if (!parsed) return -1;
  xmlNode *top = xmlDocGetRootElement(parsed.get());
  if (!top || !is_element_named(top, "tmconfig")) return -1;
  *doc = parsed.release();
  *root = top;
  return 0;
}

int brova::write_config_bytes(const char *data, std::size_t size) {
  try {
    const std::string target = site_file_target();
    if (target.empty()) return -1;

    struct stat old;
    bool have_old = ::stat(target.c_str(), &old) == 0;
    // Replacing the file needs only a writable folder; a file its owner has
    // made read-only stays as it is, just as it would for a write in place.
    if (have_old && ::access(target.c_str(), W_OK) != 0) return -1;

    // Everything that may fail comes before the rename: once the new file
    // is in place the save has succeeded.
    const std::string folder = folder_of(target);
    std::string temp;
    int fd = open_new_beside(target, have_old ? (old.st_mode & 07777) : 0666, temp);
    if (fd < 0) return -1;
    UniqueFd file(fd);
    bool ok = true;
    if (have_old) {
      // The umask may have narrowed the mode; the old file's permissions win.
      ok = ::fchmod(fd, old.st_mode & 07777) == 0;
      // Keep the owner too when we may (a root edit of a user's file); an
      // ordinary user cannot give a file away, and the file is still theirs.
      if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        (void)::fchown(fd, old.st_uid, old.st_gid);
      }
    }
    ok = ok && write_all(fd, data, size) && ::fsync(fd) == 0;
    ok = file.close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
      ::unlink(temp.c_str());
      return -1;
    }
    sync_folder(folder);
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int write_config_file(xmlDoc *doc) {
  if (xmlNode *root = xmlDocGetRootElement(doc)) drop_layout_blanks(root);
  xmlChar *raw = nullptr;
  int size = -1;
  {
    XmlQuiet quiet;
    xmlResetLastError();
    xmlDocDumpFormatMemoryEnc(doc, &raw, &size, "UTF-8", 1);
  }
  XmlText bytes(raw);
  if (!bytes || size < 0 || xml_error_recorded()) return -1;
  // A document that would not read back (a key that is no element name, a
  // value that is not UTF-8 text) is never written: it would lose every site.
  XmlDoc check(xml_read_memory(reinterpret_cast<const char *>(bytes.get()), size));
  if (!check) return -1;
  return write_config_bytes(reinterpret_cast<const char *>(bytes.get()), static_cast<std::size_t>(size));
}

xmlNode *get_node_named(xmlNode *parent, const char *name) {
  for (xmlNode *node = parent->children; node; node = node->next) {
    if (is_element_named(node, name)) return node;
  }
  return nullptr;
}

xmlNode *find_site_default(xmlNode *root) {
  for (xmlNode *site = root->children; site; site = site->next) {
    if (is_element_named(site, "site") && get_node_named(site, "default")) return site;
  }
  return nullptr;
}

xmlNode *find_site_named(xmlNode *root, const char *name) {
  try {
    return site_named(root, name);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" char **get_site_list(int *count) {
  if (!count) return nullptr;
  *count = 0;
  try {
    xmlNode *root = nullptr;
    XmlDoc doc = open_site_document(&root);
    if (!doc) return nullptr;
    std::vector<XmlText> names;
    for (xmlNode *site = root->children; site; site = site->next) {
      if (!is_element_named(site, "site")) continue;
      xmlNode *name_node = get_node_named(site, "name");
      if (!name_node) continue;
      if (XmlText value = element_value(name_node)) names.push_back(std::move(value));
    }
    if (names.empty()) return nullptr;

    char **list = static_cast<char **>(std::calloc(names.size(), sizeof(char *)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      list[i] = strdup(reinterpret_cast<const char *>(names[i].get()));
      if (!list[i]) {
        for (std::size_t j = 0; j < i; ++j) std::free(list[j]);
        std::free(list);
        return nullptr;
      }
    }
    *count = static_cast<int>(names.size());
    return list;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" int set_default_site(const char *name) {
  if (!name) return -1;
  return edit_config_file([&](xmlDoc *doc, xmlNode *root) {
    // Only the first marker of the current default site goes; a marker on a
    // later site stays.
    if (xmlNode *current = find_site_default(root)) remove_node(get_node_named(current, "default"));
    xmlNode *site = site_named(root, name);
    return site && append_text_child(doc, site, "default", "TRUE");
  });
}

extern "C" int add_site(const char *name) {
  if (!name) return -1;
  return edit_config_file([&](xmlDoc *doc, xmlNode *root) {
    if (site_named(root, name)) return false;
    XmlNode site(xmlNewDocNode(doc, nullptr, xml_text("site"), nullptr));
    if (!site || !append_text_child(doc, site.get(), "name", name) ||
        !append_text_child(doc, site.get(), "server", kNewSiteServer)) {
      return false;
    }
    xmlAddChild(root, site.release());
    return true;
  });
}

extern "C" int del_site(const char *name) {
  if (!name) return -1;
  return edit_config_file([&](xmlDoc *, xmlNode *root) {
    xmlNode *site = site_named(root, name);
    if (!site) return false;
    remove_node(site);
    return true;
  });
}

extern "C" int set_value_for_key(const char *key, const char *value, const char *site) {
  if (!key || !value) return -1;
  return edit_config_file([&](xmlDoc *doc, xmlNode *root) {
    xmlNode *target = find_site(root, site);
    if (!target) return false;
    if (xmlNode *element = get_node_named(target, key)) return set_element_text(doc, element, value);
    return append_text_child(doc, target, key, value);
  });
}

extern "C" char *get_value_for_key(const char *key, const char *site) {
  // errno tells a value that is not there (0) from a file that could not be
  // read, so that a listing never shows a site without what it has.
  if (!key) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    xmlNode *root = nullptr;
    XmlDoc doc = open_site_document(&root);
    if (!doc) {
      errno = EIO;
      return nullptr;
    }
    errno = 0;
    xmlNode *target = find_site(root, site);
    if (!target) return nullptr;
    xmlNode *element = get_node_named(target, key);
    if (!element) return nullptr;
    XmlText value = element_value(element);
    return value ? strdup(reinterpret_cast<const char *>(value.get())) : nullptr;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" int create_config_file(void) {
  try {
    SiteFileLock lock;
    if (!lock.held()) return -1;
    return write_config_bytes(kNewFile, sizeof kNewFile - 1);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
