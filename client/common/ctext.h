// Ownership of texts that the library hands out with malloc: the parameter
// service and the site store return them, and their callers free them.
#ifndef BROVA_COMMON_CTEXT_H
#define BROVA_COMMON_CTEXT_H

#include <cstdlib>
#include <memory>

namespace brova {

struct CFree {
  void operator()(void *p) const noexcept { std::free(p); }
};
using CText = std::unique_ptr<char, CFree>;

}  // namespace brova

#endif
