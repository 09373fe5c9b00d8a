#include "common/xml.h"

#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <mutex>
#include <new>

namespace brova {
namespace {

struct ParserCtxtFree {
  void operator()(xmlParserCtxt *context) const noexcept { xmlFreeParserCtxt(context); }
};
using ParserCtxt = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

// An error handler that drops what it is given.
void discard_message(void *, const char *, ...) {}

// Called as soon as a document type declaration is seen, before its
// internal subset: the parse ends there and the document is refused.
void refuse_doctype(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
  xmlStopParser(static_cast<xmlParserCtxt *>(context));
}

// No entity may be declared either (the declaration above already stops the
// parse; this holds should a declaration ever be reached another way).
void refuse_entity(void *context, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
  xmlStopParser(static_cast<xmlParserCtxt *>(context));
}

// Runs `read` on a fresh parser context and keeps its document only when
// nothing went wrong on the way.
template <class Read>
XmlDoc read_whole(Read &&read) {
  XmlQuiet quiet;
  ParserCtxt context(xmlNewParserCtxt());
  if (!context || !context->sax) return nullptr;
  context->sax->internalSubset = refuse_doctype;
  context->sax->entityDecl = refuse_entity;
  // Failed allocations inside the tree builder are recorded only as the
  // thread's last error, not in the context: start from a clean one.
  xmlResetLastError();
  XmlDoc doc(read(context.get()));
  if (!context->wellFormed || context->errNo != XML_ERR_OK || xml_error_recorded()) doc.reset();
  return doc;
}

// A text as the XML library gave it: null stands both for "nothing" and for
// a failed allocation, so the callers ask first whether there is anything.
XmlText checked_text(xmlChar *text) {
  if (!text) throw std::bad_alloc();
  return XmlText(text);
}

}  // namespace

// The XML library's global set-up is not safe to run from two threads at
// once; every later parser context relies on it. It reports a failed
// allocation through the thread's error handler, which is kept quiet here;
// setting that handler makes the thread's state, whose lock is made first.
void init_xml_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitGlobals();
    const xmlGenericErrorFunc handler = xmlGenericError;
    void *const context = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, discard_message);
    xmlInitParser();
    xmlSetGenericErrorFunc(context, handler);
  });
}

bool xml_error_recorded() {
  const xmlError *last = xmlGetLastError();
  return last && last->level >= XML_ERR_ERROR;
}

std::optional<std::string> xml_attribute(xmlNode *node, const char *name) {
  const auto *key = reinterpret_cast<const xmlChar *>(name);
  if (!xmlHasProp(node, key)) return std::nullopt;
  XmlQuiet quiet;
  XmlText value = checked_text(xmlGetProp(node, key));
  return std::string(reinterpret_cast<const char *>(value.get()));
}

XmlText xml_content(xmlNode *node) {
  if (!node->children) return nullptr;
  XmlQuiet quiet;
  return checked_text(xmlNodeGetContent(node));
}

XmlDoc xml_read_file(const char *path) {
  return read_whole([&](xmlParserCtxt *context) { return xmlCtxtReadFile(context, path, nullptr, kXmlReadOptions); });
}

XmlDoc xml_read_memory(const char *data, int size) {
  return read_whole([&](xmlParserCtxt *context) {
    return xmlCtxtReadMemory(context, data, size, nullptr, nullptr, kXmlReadOptions);
  });
}

}  // namespace brova
