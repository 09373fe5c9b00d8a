// Owned handles for libxml2 objects, the parse options every reader uses (no
// network, no noise on standard error: a malformed file is a return value,
// not terminal output) and the one way in which documents are read.
#ifndef BROVA_COMMON_XML_H
#define BROVA_COMMON_XML_H

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <optional>

namespace brova {

struct XmlDocFree {
  void operator()(xmlDoc *doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

struct XmlCharFree {
  void operator()(xmlChar *text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharFree>;

struct XmlNodeFree {
  void operator()(xmlNode *node) const noexcept { xmlFreeNode(node); }
};
using XmlNode = std::unique_ptr<xmlNode, XmlNodeFree>;

inline constexpr int kXmlReadOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Sets the XML library up, once for the process and safely from any thread.
// It is never torn down while the program runs: its clean-up is for the end
// of a process, and other threads may be inside the library.
void init_xml_library();

// Keeps the XML library quiet for the lifetime of the object: failures it
// reports outside the parser context (a document whose bytes do not match
// its declared encoding) would otherwise go to standard error. The caller's
// own handler is put back afterwards.
class XmlQuiet {
 public:
  XmlQuiet() {
    // The library is set up first: the thread's handler read below is made
    // on first use, and making it before the set-up races with other threads
    // making theirs.
    init_xml_library();
    handler_ = xmlGenericError;
    context_ = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, &XmlQuiet::discard);
  }
  ~XmlQuiet() { xmlSetGenericErrorFunc(context_, handler_); }
  XmlQuiet(const XmlQuiet &) = delete;
  XmlQuiet &operator=(const XmlQuiet &) = delete;

 private:
  static void discard(void *, const char *, ...) {}
  xmlGenericErrorFunc handler_ = nullptr;
  void *context_ = nullptr;
};

// Every document the library reads (the site file, the error database, a
// chooser listing) comes through these two, which give a document only when
// the whole of it was read:
// - any parser error refuses it, and so does a failed allocation anywhere
//   in the read, after which the XML library would hand back the part it
//   had read as if it were the whole;
// - a document type declaration refuses it before any of its declarations
//   is read: none of our documents has one, and entities defined there can
//   make a small document expand without bound.
// The XML library is set up once for the process here, the first time any
// thread reads; it is never torn down while the process runs, as other
// threads may be inside it.
XmlDoc xml_read_file(const char *path);
XmlDoc xml_read_memory(const char *data, int size);

inline const char *xml_name(const xmlNode *node) {
  return reinterpret_cast<const char *>(node->name);
}

// Whether the XML library has recorded an error (not a warning) for this
// thread since xmlResetLastError: a failed allocation while a node or a
// text is made, or while a document is written out, is reported in no other
// way, leaving a node without its text or an output cut short.
bool xml_error_recorded();

// The value of an attribute, or nothing when the element lacks it. A value
// that is there but cannot be read (out of memory) is no absence: it throws
// std::bad_alloc.
std::optional<std::string> xml_attribute(xmlNode *node, const char *name);

// The text content of a node, or null when it has no children; a content
// that cannot be read throws std::bad_alloc.
XmlText xml_content(xmlNode *node);

}  // namespace brova

#endif
