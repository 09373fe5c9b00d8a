// Feeds arbitrary bytes as a server listing. Loading either refuses the
// text or fills the node within its capacity: every count in range, every
// name NUL-terminated inside its slot, the files in descending byte order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chooser/listing.h"
#include "chooser/stack.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_names(const char (*names)[brova::CHOOSER_NAME_SIZE], int count) {
  require(count >= 0 && count <= brova::CHOOSER_MAX_ENTRIES);
  for (int i = 0; i < count; ++i) require(memchr(names[i], '\0', brova::CHOOSER_NAME_SIZE) != nullptr);
}

stack_node *node() {
  static stack_node *shared = [] {
    stack_node *top = nullptr;
    if (stack_create(&top) != 0) std::abort();
    return top;
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  stack_node *n = node();
  n->dirCount = n->fileCount = n->daqCount = 0;
  int rc = brova::chooser_load_listing(reinterpret_cast<const char *>(data), size, n);
  require(rc == 0 || rc == -1);
  if (rc == -1) require(n->dirCount == 0 && n->fileCount == 0 && n->daqCount == 0);
  check_names(n->dirNam, n->dirCount);
  check_names(n->daqNam, n->daqCount);
  check_names(n->fileNam, n->fileCount);
  for (int i = 0; i + 1 < n->fileCount; ++i) require(std::strcmp(n->fileNam[i], n->fileNam[i + 1]) >= 0);
  return 0;
}
