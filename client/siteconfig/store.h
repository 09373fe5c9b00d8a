// The per-user site file ($HOME/.brovarc): locating, parsing, saving and
// walking it. The public operations are declared in brovaclient.h; these are
// the pieces they share. Each change holds a lock from reading the file to
// saving it (flock on .brovarc.lock beside it, which the holder removes
// again), so that changes made at once by several processes all take effect.
#ifndef BROVA_SITECONFIG_STORE_H
#define BROVA_SITECONFIG_STORE_H

#include <libxml/tree.h>

#include <cstddef>

#include "common/xml.h"

namespace brova {

// Name of the site file inside the home directory.
inline constexpr char SITECFG_FILE_NAME[] = ".brovarc";

// Same save for bytes that are already serialised.
int write_config_bytes(const char *data, std::size_t size);

}  // namespace brova

// The pieces of the store keep the plain names of a C interface.
extern "C" {

// The newly allocated path of the site file (free it), or null without HOME.
char *find_config_file(void);

// Parses the site file into *doc (freed with xmlFreeDoc) and finds its
// `tmconfig` root. 0, or -1 with no document left open (no HOME, no file,
// not well-formed, wrong root).
int open_config_file(xmlDoc **doc, xmlNode **root);

// Saves a document over the site file: the document is serialised, checked to
// read back, written to a new file beside the old one, flushed to disk and
// renamed over it with the old file's permissions. 0, or -1 with the previous
// file untouched and nothing else left behind.
int write_config_file(xmlDoc *doc);

// The first element child of `parent` whose name equals `name` ignoring
// ASCII case, or null.
xmlNode *get_node_named(xmlNode *parent, const char *name);

// The first site that has a `default` child, or null.
xmlNode *find_site_default(xmlNode *root);

// The first site whose `name` text equals `name` exactly, or null (also when
// a name cannot be read for want of memory).
xmlNode *find_site_named(xmlNode *root, const char *name);

}  // extern "C"

#endif
