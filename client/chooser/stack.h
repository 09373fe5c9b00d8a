// The chooser's directory stack: one node per directory level entered, each
// holding that directory's whole listing, and the accessors on its lists.
#ifndef BROVA_CHOOSER_STACK_H
#define BROVA_CHOOSER_STACK_H

#include <cstdint>

namespace brova {

// Capacity of each of the three lists of a node.
inline constexpr int CHOOSER_MAX_ENTRIES = 8096;
// Bytes of one name field: a name holds at most 767 characters and its NUL.
inline constexpr int CHOOSER_NAME_SIZE = 768;

// Outcome of a selector run, kept in the top node's streamType.
enum : std::int32_t {
  STREAM_TYPE_DAQ = 1,        // Enter on a DAQ entry
  STREAM_TYPE_DIRECTORY = 2,  // Enter on a directory or "..", or the parent key
  STREAM_TYPE_FILE = 3,       // Enter in the files window
  STREAM_TYPE_LAST_FILE = 4,  // the last-file key
  STREAM_TYPE_EXIT = 5,       // the exit key
};

}  // namespace brova

// The stack and its accessors keep the plain names of a C interface.
extern "C" {

// One directory level. A new node is zero-filled: every count, flag and
// position reads 0 and every name slot reads as the empty string.
struct stack_node {
  std::int32_t savedCursor;  // directory-window row when the user went deeper
  std::int32_t savedTop;     // first visible directory-window entry then
  std::int32_t atRoot;       // 1 when this level is the root URL
  std::int32_t dirCount;
  char dirNam[brova::CHOOSER_MAX_ENTRIES][brova::CHOOSER_NAME_SIZE];  // ".." first below the root
  std::int32_t fileCount;
  char fileNam[brova::CHOOSER_MAX_ENTRIES][brova::CHOOSER_NAME_SIZE];
  double fileMemSz[brova::CHOOSER_MAX_ENTRIES];  // bytes, parallel to fileNam
  double fileDate[brova::CHOOSER_MAX_ENTRIES];   // UR8, parallel to fileNam
  std::int32_t daqCount;
  char daqNam[brova::CHOOSER_MAX_ENTRIES][brova::CHOOSER_NAME_SIZE];
  std::int32_t streamType;   // STREAM_TYPE_... of the last selector run here
  std::int32_t hasLastFile;  // 1 when a last file is offered (first node only)
  std::int32_t needsQuery;   // 1 until the listing has been fetched
  stack_node *next;          // the level below; null for the bottom node
};

// Stack operations on the caller's top pointer. Each returns 0; a node that
// cannot be allocated is reported as TM_ERR_NO_MEMORY through gseerror and
// that code is returned with the stack unchanged.
int stack_create(stack_node **top);  // a lone node: needsQuery 1, streamType 2
int stack_push(stack_node **top);    // a new top: needsQuery 1, streamType 0
int stack_pop(stack_node **top);     // releases the top; its next becomes the top
int stack_clear(stack_node *top);    // releases every node from top down

// Accessors: entry index, value or destination, node. The index names a slot
// whatever the counts say. Indexes outside 0..CHOOSER_MAX_ENTRIES-1 write
// nothing and read as an empty slot (empty name, 0.0); a name of
// CHOOSER_NAME_SIZE bytes or more is stored cut to 767 characters.
// Destinations of names hold CHOOSER_NAME_SIZE bytes.
int setDirNam(int index, const char *name, stack_node *node);
int getDirNam(int index, char *name, const stack_node *node);
int setDaqNam(int index, const char *name, stack_node *node);
int getDaqNam(int index, char *name, const stack_node *node);
int setFileNam(int index, const char *name, stack_node *node);
int getFileNam(int index, char *name, const stack_node *node);
int setFileMemSz(int index, double size, stack_node *node);
int getFileMemSz(int index, double *size, const stack_node *node);
int setFileDate(int index, double ur8, stack_node *node);
int getFileDate(int index, double *ur8, const stack_node *node);
// The absolute time text of the file's date (text holds 36 bytes); the
// result of TM_UR8_to_String_Absolute_c.
int getFileDateAsString(int index, char *text, const stack_node *node);

// Orders the first n file entries by descending byte order of their names;
// equal names keep their order, sizes and dates move with their names.
int sortFilenames(char (*fileNam)[brova::CHOOSER_NAME_SIZE], double *fileMemSz, double *fileDate, int n);

}  // extern "C"

#endif
