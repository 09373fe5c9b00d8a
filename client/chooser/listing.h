// The server listing of one chooser directory: fetched with a help request
// whose topic is the chooser URL, answered with an XML document.
#ifndef BROVA_CHOOSER_LISTING_H
#define BROVA_CHOOSER_LISTING_H

#include <cstddef>

#include "chooser/stack.h"

namespace brova {

// The listing reply: at most CHOOSER_REPLY_SIZE - 1 bytes of text and a NUL.
inline constexpr int CHOOSER_REPLY_SIZE = 262144;
// The chooser URL of the top level; deeper levels append "/" and a name.
inline constexpr char CHOOSER_ROOT_URL[] = "brova://chooser/";
// Written on standard error when a listing reply is not XML.
inline constexpr char CHOOSER_NOT_XML_MESSAGE[] = "XML for chooser not parsed successfully. \n";

// Appends the entries of a listing document (length bytes of text) to the
// node's lists and sorts the files. 0, or -1 when the text is not XML
// (nothing is printed then). Entries whose name has CHOOSER_NAME_SIZE bytes
// or more, entries without a name or type, and entries past
// CHOOSER_MAX_ENTRIES of one kind are skipped.
int chooser_load_listing(const char *text, std::size_t length, stack_node *node);

// The UR8 date of a file whose element has no date: year at characters
// 12-15 of the name, day of year at 17-19, hour at 21-22, minute at 23-24
// (counted from 1; missing characters read as absent). A day that
// TM_UR8_from_YDOY_c refuses leaves its error record and counts as UR8 0.0.
double chooser_date_from_name(const char *name);

}  // namespace brova

extern "C" {

// Fetches the listing of the directory named by the chooser URL over the
// stream handle into node: atRoot, the three counts and lists (".." first
// among the directories below the root, files sorted) and needsQuery 0.
// Returns 0; TM_Help_c's non-zero result (needsQuery 0, lists empty but for
// ".."); -1 with CHOOSER_NOT_XML_MESSAGE on standard error when the reply is
// not XML (needsQuery stays 1); TM_ERR_NO_MEMORY without a reply buffer.
int query_Brova_server(int handle, const char *url, stack_node *node);

}  // extern "C"

#endif
