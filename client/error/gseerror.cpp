#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brovaclient.h"
#include "error/errordb.h"

extern "C" {
int tmerrno = 0;
TMError tme = {nullptr, nullptr, nullptr, nullptr};
}

namespace {

// Stored when the error database has no text for a code.
constexpr char kFallback[] = "Cannot not find XML error database!";

void release(char *&field) {
  std::free(field);
  field = nullptr;
}

}  // namespace

extern "C" int gseerror(int code, const char *format, ...) {
  tmerrno = code;
  release(tme.code);
  release(tme.message);
  release(tme.name);
  release(tme.description);

  char work[brova::ERRORDB_VALUE_SIZE];
  std::snprintf(work, sizeof work, "%d", code);
  tme.code = strdup(work);
  if (!tme.code) return code;

  work[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(work, sizeof work, format, args);
    va_end(args);
  }
  tme.message = strdup(work);
  if (!tme.message) return code;

  tme.description = strdup(get_xml_string(code, work, brova::ERRORDB_DESC) > 0 ? work : kFallback);
  tme.name = strdup(get_xml_string(code, work, brova::ERRORDB_NAME) > 0 ? work : kFallback);
  return code;
}
