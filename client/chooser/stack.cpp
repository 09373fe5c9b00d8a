// The directory stack of the chooser and the accessors on a node's lists.
#include "chooser/stack.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "brovaclient.h"

namespace brova {
namespace {

// A node carries about 18 MB of fixed lists; calloc hands out zeroed pages
// that cost nothing until a listing writes into them.
stack_node *new_node() {
  auto *node = static_cast<stack_node *>(std::calloc(1, sizeof(stack_node)));
  if (!node) gseerror(TM_ERR_NO_MEMORY, "Cannot allocate a chooser directory level of %zu bytes", sizeof(stack_node));
  return node;
}

bool in_range(int index) { return index >= 0 && index < CHOOSER_MAX_ENTRIES; }

// Copies a name of at most 767 characters and its NUL; what lies after the
// NUL in a slot is never read, so nothing more is moved.
void copy_name(char *to, const char *from) {
  std::size_t n = strnlen(from, CHOOSER_NAME_SIZE - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

void put_name(char (*list)[CHOOSER_NAME_SIZE], int index, const char *name) {
  if (in_range(index) && name) copy_name(list[index], name);
}

void take_name(const char (*list)[CHOOSER_NAME_SIZE], int index, char *name) {
  if (!name) return;
  if (!in_range(index)) {
    name[0] = '\0';
    return;
  }
  copy_name(name, list[index]);
}

}  // namespace
}  // namespace brova

using namespace brova;

int stack_create(stack_node **top) {
  stack_node *node = new_node();
  if (!node) return TM_ERR_NO_MEMORY;
  node->needsQuery = 1;
  node->streamType = STREAM_TYPE_DIRECTORY;
  *top = node;
  return 0;
}

int stack_push(stack_node **top) {
  stack_node *node = new_node();
  if (!node) return TM_ERR_NO_MEMORY;
  node->needsQuery = 1;
  node->next = *top;
  *top = node;
  return 0;
}

int stack_pop(stack_node **top) {
  stack_node *node = *top;
  if (!node) return 0;
  *top = node->next;
  std::free(node);
  return 0;
}

int stack_clear(stack_node *top) {
  while (top) {
    stack_node *next = top->next;
    std::free(top);
    top = next;
  }
  return 0;
}

int setDirNam(int index, const char *name, stack_node *node) {
  put_name(node->dirNam, index, name);
  return 0;
}

int getDirNam(int index, char *name, const stack_node *node) {
  take_name(node->dirNam, index, name);
  return 0;
}

int setDaqNam(int index, const char *name, stack_node *node) {
  put_name(node->daqNam, index, name);
  return 0;
}

int getDaqNam(int index, char *name, const stack_node *node) {
  take_name(node->daqNam, index, name);
  return 0;
}

int setFileNam(int index, const char *name, stack_node *node) {
  put_name(node->fileNam, index, name);
  return 0;
}

int getFileNam(int index, char *name, const stack_node *node) {
  take_name(node->fileNam, index, name);
  return 0;
}

int setFileMemSz(int index, double size, stack_node *node) {
  if (in_range(index)) node->fileMemSz[index] = size;
  return 0;
}

int getFileMemSz(int index, double *size, const stack_node *node) {
  if (size) *size = in_range(index) ? node->fileMemSz[index] : 0.0;
  return 0;
}

int setFileDate(int index, double ur8, stack_node *node) {
  if (in_range(index)) node->fileDate[index] = ur8;
  return 0;
}

int getFileDate(int index, double *ur8, const stack_node *node) {
  if (ur8) *ur8 = in_range(index) ? node->fileDate[index] : 0.0;
  return 0;
}

int getFileDateAsString(int index, char *text, const stack_node *node) {
  double ur8 = 0.0;
  getFileDate(index, &ur8, node);
  return TM_UR8_to_String_Absolute_c(ur8, text);
}

// Sorting an index permutation and then applying it cycle by cycle moves
// each 768-byte name at most once (plus one spare copy per cycle), where an
// exchange sort over thousands of full slots would move gigabytes.
int sortFilenames(char (*fileNam)[CHOOSER_NAME_SIZE], double *fileMemSz, double *fileDate, int n) {
  if (n <= 1) return 0;
  n = std::min(n, CHOOSER_MAX_ENTRIES);

  // order[i] is the listing index of the entry that belongs at position i.
  std::array<int, CHOOSER_MAX_ENTRIES> order;
  for (int i = 0; i < n; ++i) order[i] = i;
  // Greatest name first; the index breaks ties so that equal names keep
  // their listing order.
  std::sort(order.begin(), order.begin() + n, [fileNam](int a, int b) {
    int c = std::strcmp(fileNam[a], fileNam[b]);
    return c != 0 ? c > 0 : a < b;
  });

  char spare[CHOOSER_NAME_SIZE];
  for (int start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    copy_name(spare, fileNam[start]);
    double spare_size = fileMemSz[start];
    double spare_date = fileDate[start];
    int at = start;
    while (order[at] != start) {
      int from = order[at];
      copy_name(fileNam[at], fileNam[from]);
      fileMemSz[at] = fileMemSz[from];
      fileDate[at] = fileDate[from];
      order[at] = at;
      at = from;
    }
    copy_name(fileNam[at], spare);
    fileMemSz[at] = spare_size;
    fileDate[at] = spare_date;
    order[at] = at;
  }
  return 0;
}
