#include "common/xml.h"

#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <mutex>

namespace brova {
namespace {

struct ParserCtxtFree {
  void operator()(xmlParserCtxt *context) const noexcept { xmlFreeParserCtxt(context); }
};
using ParserCtxt = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

// The XML library's global set-up is not safe to run from two threads at
// once; every later parser context relies on it.
void init_xml_library() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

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
  init_xml_library();
  XmlQuiet quiet;
  ParserCtxt context(xmlNewParserCtxt());
  if (!context || !context->sax) return nullptr;
  context->sax->internalSubset = refuse_doctype;
  context->sax->entityDecl = refuse_entity;
  XmlDoc doc(read(context.get()));
  // A stopped parse keeps its part-read document, still marked well-formed.
  if (!context->wellFormed || context->errNo != XML_ERR_OK) doc.reset();
  return doc;
}

}  // namespace

XmlDoc xml_read_file(const char *path) {
  return read_whole([&](xmlParserCtxt *context) { return xmlCtxtReadFile(context, path, nullptr, kXmlReadOptions); });
}

XmlDoc xml_read_memory(const char *data, int size) {
  return read_whole([&](xmlParserCtxt *context) {
    return xmlCtxtReadMemory(context, data, size, nullptr, nullptr, kXmlReadOptions);
  });
}

}  // namespace brova
