// Server help and the error stack: text answers from the server, or the
// local record of the last client-side failure.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "brovaclient.h"
#include "core/exchange.h"

namespace brova {
namespace {

int check_text_arguments(const char *request, const char *request_message, const char *buffer, int size,
                         const int *length) {
  if (!request) return gseerror(TM_ERR_NULL_ARGUMENT, "%s", request_message);
  if (!buffer) return gseerror(TM_ERR_NULL_ARGUMENT, "Buffer pointer is NULL");
  if (!length) return gseerror(TM_ERR_NULL_ARGUMENT, "Length pointer is NULL");
  if (size < 1) return gseerror(TM_ERR_BAD_SIZE, "Size of buffer must be a positive integer.");
  return 0;
}

// The field of the error record that a local selector names, or null.
const char *local_field(std::string_view selector) {
  if (selector == "name") return tme.name;
  if (selector == "message") return tme.message;
  if (selector == "code") return tme.code;
  if (selector == "description") return tme.description;
  return nullptr;
}

}  // namespace
}  // namespace brova

extern "C" int TM_Help_c(int stream, const char *request, char *buffer, int size, int *length) {
  using namespace brova;
  if (int rc = check_text_arguments(request, "Command string is NULL", buffer, size, length); rc != 0)
    return rc;
  *length = 0;
  return exchange_text(stream, TM_CMD_HELP, request, buffer, size, length);
}

extern "C" int TM_Error_Stack_c(int stream, const char *request, char *buffer, int size, int *length) {
  using namespace brova;
  if (int rc = check_text_arguments(request, "Request string is NULL", buffer, size, length); rc != 0)
    return rc;
  *length = 0;

  // After a server status tmerrno is 0 and the server holds the details.
  if (tmerrno == 0) return exchange_text(stream, TM_CMD_ERROR_STACK, request, buffer, size, length);

  const char *text = local_field(request);
  if (!text) return 0;
  // A text longer than the buffer is cut to size - 1 characters (the length
  // is then size); reporting that would overwrite the very record being read.
  std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  *length = static_cast<int>(n) + 1;
  return 0;
}
