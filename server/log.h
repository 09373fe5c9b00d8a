// tmserver's connection log on standard error.
#pragma once

namespace brova::server {

// No log lines when set (--quiet).
void set_quiet_log(bool quiet);
// One line "tmserver: ...", written with one call so that lines of threads do not mix.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brova::server
