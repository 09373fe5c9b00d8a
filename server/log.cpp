/*
 * Formats a line into a fixed stack buffer and writes it to descriptor 2, unless the atomic quiet
 * flag is set.
 */
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace brova::server {

namespace {
std::atomic<bool> quiet_log{false};
}

void set_quiet_log(bool quiet) { quiet_log.store(quiet); }

void log_line(const char* fmt, ...) {
  if (quiet_log.load()) return;
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, "tmserver: ");
  va_list ap;
  va_start(ap, fmt);
  int m = std::vsnprintf(buf + n, sizeof buf - size_t(n) - 1, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so it is capped to keep room for the newline.
  size_t len = size_t(n) + (m < 0 ? 0 : std::min<size_t>(size_t(m), sizeof buf - size_t(n) - 2));
  buf[len++] = '\n';
  ssize_t w = ::write(2, buf, len);
  (void)w;
}

}  // namespace brova::server
