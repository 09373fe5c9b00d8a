// The chooser loop: fetch a level's listing, let the user choose in the
// selector, go down or up a level, until a stream (or the exit) is chosen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "brovaclient.h"
#include "common/ctext.h"
#include "chooser/listing.h"
#include "chooser/selector.h"
#include "chooser/stack.h"

namespace brova {
namespace {

// The whole stack is released however the loop ends.
class Stack {
 public:
  ~Stack() { stack_clear(top_); }
  stack_node *&top() { return top_; }

 private:
  stack_node *top_ = nullptr;
};

int run_chooser(int handle, char *url) {
  Stack stack;
  if (int rc = stack_create(&stack.top()); rc != 0) return rc;
  std::snprintf(url, CHOOSER_URL_SIZE, "%s", CHOOSER_ROOT_URL);

  // A stored name that would not fit the name buffer is not offered.
  CText last_file(tm_get_parameter(TM_PARAM_LASTFILE));
  if (last_file && std::strlen(last_file.get()) < static_cast<std::size_t>(CHOOSER_URL_SIZE))
    stack.top()->hasLastFile = 1;

  for (;;) {
    if (stack.top()->needsQuery == 1) {
      if (int rc = query_Brova_server(handle, url, stack.top()); rc != 0) return rc;
    }
    if (int rc = curses_gui_selector(url, &stack.top()); rc != 0) return rc;
    switch (stack.top()->streamType) {
      case STREAM_TYPE_DIRECTORY:
        continue;
      case STREAM_TYPE_LAST_FILE:
        std::snprintf(url, CHOOSER_URL_SIZE, "%s", last_file.get());
        return 0;
      case STREAM_TYPE_FILE:
        // A last file that cannot be recorded does not stop the selection.
        tm_set_parameter(TM_PARAM_LASTFILE, url);
        return 0;
      default:
        return 0;
    }
  }
}

}  // namespace
}  // namespace brova

extern "C" int curses_chooserA(int handle, char *name) {
  if (!name) return gseerror(TM_ERR_NULL_ARGUMENT, "curses_chooserA name buffer is NULL");
  return brova::run_chooser(handle, name);
}
