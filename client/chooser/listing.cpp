// The listing query: a help request for a chooser URL, whose XML answer
// names the directory's files, directories and DAQ entries.
#include "chooser/listing.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "brovaclient.h"
#include "common/xml.h"

namespace brova {
namespace {

// Field positions in a file name (0-based offset, length) that carry its date.
struct NameField {
  std::size_t offset;
  std::size_t length;
};
constexpr NameField YEAR_FIELD{11, 4};
constexpr NameField DOY_FIELD{16, 3};
constexpr NameField HOUR_FIELD{20, 2};
constexpr NameField MINUTE_FIELD{22, 2};

// The field as atoi reads it; characters past the end of the name are absent.
int name_field(const char *name, std::size_t name_length, NameField field) {
  char text[8] = {};
  if (field.offset < name_length) {
    std::size_t n = std::min(field.length, name_length - field.offset);
    std::memcpy(text, name + field.offset, n);
  }
  return std::atoi(text);
}

// An attribute value as xmlGetProp gives it, without a copy in the usual
// case of a plain text value (the document owns it then).
class Attribute {
 public:
  Attribute(xmlNode *element, const char *name) {
    const auto *key = reinterpret_cast<const xmlChar *>(name);
    xmlAttr *attr = xmlHasProp(element, key);
    if (!attr) return;
    if (attr->type == XML_ATTRIBUTE_NODE && attr->children && attr->children->type == XML_TEXT_NODE &&
        !attr->children->next) {
      value_ = reinterpret_cast<const char *>(attr->children->content);
      if (!value_) value_ = "";
      return;
    }
    copy_.reset(xmlGetProp(element, key));
    value_ = reinterpret_cast<const char *>(copy_.get());
  }
  const char *get() const { return value_; }

 private:
  XmlText copy_;
  const char *value_ = nullptr;
};

bool fits_name(const char *name) { return strnlen(name, CHOOSER_NAME_SIZE) < CHOOSER_NAME_SIZE; }

void add_file(xmlNode *element, const char *name, stack_node *node) {
  int at = node->fileCount;
  setFileNam(at, name, node);
  Attribute size(element, "sz");
  setFileMemSz(at, size.get() ? std::strtod(size.get(), nullptr) : 0.0, node);
  Attribute date(element, "ur8");
  setFileDate(at, date.get() ? std::strtod(date.get(), nullptr) : chooser_date_from_name(name), node);
  node->fileCount = at + 1;
}

}  // namespace
}  // namespace brova

using namespace brova;

double brova::chooser_date_from_name(const char *name) {
  std::size_t length = std::strlen(name);
  int year = name_field(name, length, YEAR_FIELD);
  int doy = name_field(name, length, DOY_FIELD);
  int hour = name_field(name, length, HOUR_FIELD);
  int minute = name_field(name, length, MINUTE_FIELD);
  // A day that the calendar refuses is recorded in the error record by the
  // conversion itself and leaves u at 0.0; the listing goes on.
  double u = 0.0;
  TM_UR8_from_YDOY_c(&u, year, doy, 0);
  return hour / 24.0 + minute / 1440.0 + u;
}

int brova::chooser_load_listing(const char *text, std::size_t length, stack_node *node) {
  if (length > static_cast<std::size_t>(INT_MAX)) return -1;
  XmlDoc doc = xml_read_memory(text, static_cast<int>(length));
  if (!doc) return -1;
  xmlNode *root = xmlDocGetRootElement(doc.get());
  if (!root) return -1;

  for (xmlNode *child = root->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || std::strcmp(xml_name(child), "file") != 0) continue;
    Attribute name(child, "nm");
    Attribute type(child, "ty");
    if (!name.get() || !type.get() || !fits_name(name.get())) continue;
    if (std::strcmp(type.get(), "f") == 0) {
      if (node->fileCount < CHOOSER_MAX_ENTRIES) add_file(child, name.get(), node);
    } else if (std::strcmp(type.get(), "d") == 0) {
      if (node->dirCount < CHOOSER_MAX_ENTRIES) setDirNam(node->dirCount++, name.get(), node);
    } else if (node->daqCount < CHOOSER_MAX_ENTRIES) {
      setDaqNam(node->daqCount++, name.get(), node);
    }
  }
  if (node->fileCount > 0) sortFilenames(node->fileNam, node->fileMemSz, node->fileDate, node->fileCount);
  return 0;
}

int query_Brova_server(int handle, const char *url, stack_node *node) {
  node->dirCount = 0;
  node->daqCount = 0;
  node->fileCount = 0;
  // Below the root the parent directory is always the first directory entry.
  if (std::strcmp(url, CHOOSER_ROOT_URL) == 0) {
    node->atRoot = 1;
  } else {
    node->atRoot = 0;
    setDirNam(0, "..", node);
    node->dirCount = 1;
  }

  std::unique_ptr<char[]> reply(new (std::nothrow) char[CHOOSER_REPLY_SIZE]);
  if (!reply) return gseerror(TM_ERR_NO_MEMORY, "Cannot allocate the chooser's listing buffer of %d bytes", CHOOSER_REPLY_SIZE);
  int length = 0;
  if (int rc = TM_Help_c(handle, url, reply.get(), CHOOSER_REPLY_SIZE, &length); rc != 0) {
    node->needsQuery = 0;
    return rc;
  }

  if (chooser_load_listing(reply.get(), strnlen(reply.get(), CHOOSER_REPLY_SIZE), node) != 0) {
    std::fputs(CHOOSER_NOT_XML_MESSAGE, stderr);
    return -1;
  }
  node->needsQuery = 0;
  return 0;
}
