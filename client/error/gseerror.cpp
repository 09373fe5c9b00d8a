// The error record: tmerrno and tme, shared by the whole process. Threads
// that each use their own connection may fail calls at the same time, so a
// report builds its texts first and then replaces the whole record under one
// lock; the library's own readers take the same lock and copy.
//
// Every failure is also kept for the thread that met it, so that a thread
// reads its own last failure (TM_Last_Error_c) whatever other threads do,
// with what the system said about it when a connection failed
// (TM_Last_Error_Detail_c).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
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

// The texts of a thread's last failure, made at the thread's first one.
struct ThreadTexts {
  char name[TM_ERROR_TEXT_SIZE];
  char message[TM_ERROR_TEXT_SIZE];
  char description[TM_ERROR_TEXT_SIZE];
  char detail[TM_ERROR_TEXT_SIZE];  // empty unless the reporter added one
};

// The calling thread's last failure: a client-side code with its texts, or
// a server's status word (texts empty: the server keeps them).
struct ThreadRecord {
  int code = 0;
  bool server = false;
  std::unique_ptr<ThreadTexts> texts;
};

thread_local ThreadRecord this_thread;

void copy_text(char (&to)[TM_ERROR_TEXT_SIZE], const char *from) {
  std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// Out of memory the thread keeps the code and gives empty texts.
void record_for_thread(int code, bool server, const Texts *texts) {
  ThreadRecord &record = this_thread;
  record.code = code;
  record.server = server;
  if (!record.texts) record.texts.reset(new (std::nothrow) ThreadTexts);
  if (!record.texts) return;
  copy_text(record.texts->name, texts ? texts->name : nullptr);
  copy_text(record.texts->message, texts ? texts->message : nullptr);
  copy_text(record.texts->description, texts ? texts->description : nullptr);
  record.texts->detail[0] = '\0';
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

  record_for_thread(code, false, &texts);
  {
    std::lock_guard<std::mutex> lock(record_mutex);
    tmerrno = code;
    texts.swap_with(tme);
  }
  // The previous texts are released by `texts`, outside the lock.
  return code;
}

void brova::clear_error_code(int status) {
  record_for_thread(status, true, nullptr);
  std::lock_guard<std::mutex> lock(record_mutex);
  tmerrno = 0;
}

extern "C" int TM_Last_Error_c(TMLastError *error) {
  if (!error) return gseerror(TM_ERR_NULL_ARGUMENT, "Error record pointer is NULL");
  const ThreadRecord &record = this_thread;
  error->code = record.code;
  error->server = record.server ? 1 : 0;
  const ThreadTexts *texts = record.texts.get();
  copy_text(error->name, texts ? texts->name : nullptr);
  copy_text(error->message, texts ? texts->message : nullptr);
  copy_text(error->description, texts ? texts->description : nullptr);
  return 0;
}

void brova::set_error_detail(const char *format, ...) {
  ThreadTexts *texts = this_thread.texts.get();
  if (!texts) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(texts->detail, sizeof texts->detail, format, args);
  va_end(args);
}

const char *brova::thread_error_message() {
  const ThreadTexts *texts = this_thread.texts.get();
  return texts ? texts->message : "";
}

extern "C" int TM_Last_Error_Detail_c(char *buffer, int size, int *length) {
  if (!buffer || !length) return gseerror(TM_ERR_NULL_ARGUMENT, "Detail buffer or length pointer is NULL");
  if (size < 1) return gseerror(TM_ERR_BAD_PARAMETER, "Detail buffer size %d is less than 1", size);
  const ThreadTexts *texts = this_thread.texts.get();
  const char *detail = texts ? texts->detail : "";
  const std::size_t n = std::min(std::strlen(detail), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, detail, n);
  buffer[n] = '\0';
  *length = static_cast<int>(n) + 1;
  return 0;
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
