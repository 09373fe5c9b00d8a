#include "error/errordb.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brovaclient.h"
#include "common/ctext.h"
#include "common/xml.h"

namespace brova {
namespace {

const char *attribute_of(int selector) {
  switch (selector) {
    case ERRORDB_DESC: return "desc";
    case ERRORDB_NAME: return "name";
    case ERRORDB_REMEDY: return "remedy";
    case ERRORDB_CODE: return "code";
    case ERRORDB_FATAL: return "fatal";
    default: return nullptr;
  }
}

// Copies a value, cut to what the buffer holds; returns the stored length + 1.
int copy_value(const std::string &value, char *buffer) {
  std::size_t n = value.size();
  if (n > ERRORDB_VALUE_SIZE - 1) n = ERRORDB_VALUE_SIZE - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n) + 1;
}

// The file this code was loaded from: a shared object's path, or for a
// program that carries the library inside, the program itself.
std::string loaded_from() {
  Dl_info info{};
  struct stat st {};
  if (dladdr(reinterpret_cast<void *>(&loaded_from), &info) != 0 && info.dli_fname &&
      std::strchr(info.dli_fname, '/') && ::stat(info.dli_fname, &st) == 0)
    return info.dli_fname;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string installed_client_home() {
  std::string file = loaded_from();
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string folder = file.substr(0, slash + 1);
  for (const char *relative : {BROVA_CLIENT_HOME_FROM_LIBDIR, BROVA_CLIENT_HOME_FROM_BINDIR, "."}) {
    const std::string home = folder + relative;
    if (::access((home + ERRORDB_SUFFIX).c_str(), R_OK) == 0) return home;
  }
  return {};
}

namespace {

// The value of `attribute` in the first entry whose code is `code`, copied
// into `buffer`; -1 when there is no such entry or attribute. The client
// home is the parameter's; without one, the installation's that holds this
// code, so that installed tools and bindings find their texts.
int find_value(int code, const char *attribute, char *buffer) {
  CText home(tm_get_parameter(TM_PARAM_CLIENT_HOME));
  std::string path = home ? std::string(home.get()) : installed_client_home();
  if (path.empty()) return -1;
  // A home that does not fit the path buffer with the suffix counts as absent.
  if (path.size() + sizeof ERRORDB_SUFFIX > ERRORDB_VALUE_SIZE) return -1;
  path += ERRORDB_SUFFIX;

  XmlDoc doc = xml_read_file(path.c_str());
  if (!doc) return -1;
  xmlNode *root = xmlDocGetRootElement(doc.get());
  if (!root || !root->children) return -1;

  for (xmlNode *node = root->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || std::strcmp(xml_name(node), "errorCode") != 0) continue;
    auto text = xml_attribute(node, "code");
    if (!text || std::atoi(text->c_str()) != code) continue;
    // The first entry of the code decides, even when it lacks the attribute.
    auto value = xml_attribute(node, attribute);
    return value ? copy_value(*value, buffer) : -1;
  }
  return -1;
}

}  // namespace
}  // namespace brova

extern "C" int get_xml_string(int code, char *buffer, int selector) {
  if (!buffer) return -1;
  const char *attribute = brova::attribute_of(selector);
  if (!attribute) return -1;
  try {
    return brova::find_value(code, attribute, buffer);
  } catch (...) {
    // Out of memory while reading: the lookup finds nothing.
    return -1;
  }
}
