// The error record: tmerrno and tme, shared by the whole process. Threads
// that each use their own connection may fail calls at the same time, so a
// report builds its texts first and then replaces the whole record under one
// lock; the library's own readers take the same lock and copy.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "brovaclient.h"
#include "error/errordb.h"
#include "error/record.h"

extern "C" {
int tmerrno = 0;
TMError tme = {nullptr, nullptr, nullptr, nullptr};
}

namespace {

// Stored when the error database has no text for a code.
constexpr char kFallback[] = "Cannot not find XML error database!";

std::mutex record_mutex;

// The texts of one record, owned until they are swapped into tme.
struct Texts {
  char *code = nullptr;
  char *name = nullptr;
  char *description = nullptr;
  char *message = nullptr;

  Texts() = default;
  Texts(const Texts &) = delete;
  Texts &operator=(const Texts &) = delete;
  ~Texts() {
    std::free(code);
    std::free(name);
    std::free(description);
    std::free(message);
  }
  void swap_with(TMError &record) {
    std::swap(code, record.code);
    std::swap(name, record.name);
    std::swap(description, record.description);
    std::swap(message, record.message);
  }
};

// A database text of the code, or the fallback when it has none.
char *lookup(int code, int selector, char *work) {
  return strdup(get_xml_string(code, work, selector) > 0 ? work : kFallback);
}

}  // namespace

extern "C" int gseerror(int code, const char *format, ...) {
  char work[brova::ERRORDB_VALUE_SIZE];
  Texts texts;
  std::snprintf(work, sizeof work, "%d", code);
  texts.code = strdup(work);
  // Out of memory the record keeps the fields it has and the others stay
  // null, as documented for a field without text.
  if (texts.code) {
    work[0] = '\0';
    if (format) {
      va_list args;
      va_start(args, format);
      std::vsnprintf(work, sizeof work, format, args);
      va_end(args);
    }
    texts.message = strdup(work);
  }
  if (texts.message) {
    texts.description = lookup(code, brova::ERRORDB_DESC, work);
    texts.name = lookup(code, brova::ERRORDB_NAME, work);
  }

  {
    std::lock_guard<std::mutex> lock(record_mutex);
    tmerrno = code;
    texts.swap_with(tme);
  }
  // The previous texts are released by `texts`, outside the lock.
  return code;
}

void brova::clear_error_code() {
  std::lock_guard<std::mutex> lock(record_mutex);
  tmerrno = 0;
}

bool brova::copy_error_field(std::string_view selector, char *buffer, int size, int *length) {
  std::lock_guard<std::mutex> lock(record_mutex);
  if (tmerrno == 0) return false;
  const char *text = selector == "name"          ? tme.name
                     : selector == "message"     ? tme.message
                     : selector == "code"        ? tme.code
                     : selector == "description" ? tme.description
                                                 : nullptr;
  *length = 0;
  if (!text) return true;
  std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  *length = static_cast<int>(n) + 1;
  return true;
}
