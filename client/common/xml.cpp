#include "common/xml.h"

#include <mutex>

namespace brova {
namespace {

// The XML library's global set-up is not safe to run from two threads at
// once; every later parse relies on it.
void init_xml_library() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

XmlDoc xml_read_file(const char *path) {
  init_xml_library();
  XmlQuiet quiet;
  return XmlDoc(xmlReadFile(path, nullptr, kXmlReadOptions));
}

XmlDoc xml_read_memory(const char *data, int size) {
  init_xml_library();
  XmlQuiet quiet;
  return XmlDoc(xmlReadMemory(data, size, nullptr, nullptr, kXmlReadOptions));
}

}  // namespace brova
