// Preloaded into GDL for the sanitizer build, next to the sanitizer runtime:
// its constructor runs before every other one (linked with -z initfirst) and
// makes the runtime set itself up then. Otherwise the runtime would do so
// inside the first library constructor that allocates, which for GDL is one
// that holds glibc's message-catalogue lock, and the runtime's own start-up
// would leave that lock broken and hang GDL.
#include <cstdlib>

namespace {

__attribute__((constructor)) void start_sanitizer_runtime() {
  void *probe = std::malloc(1);
  std::free(probe);
}

}  // namespace
