// Server help and the error stack: text answers from the server, or the
// local record of the last client-side failure.
#include "brovaclient.h"
#include "core/exchange.h"
#include "error/record.h"

namespace brova {
namespace {

int check_text_arguments(const char *request, const char *request_message, const char *buffer, int size,
                         const int *length) {
  if (!request) return gseerror(TM_ERR_NULL_ARGUMENT, "%s", request_message);
  if (!buffer) return gseerror(TM_ERR_NULL_ARGUMENT, "Buffer pointer is NULL");
  if (!length) return gseerror(TM_ERR_NULL_ARGUMENT, "Length pointer is NULL");
  if (size < 1) return report_bad_size();
  return 0;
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

  // A client-side failure is described by the local record, copied under its
  // lock as another thread may be replacing it. A text longer than the buffer
  // is cut (the length is then size): reporting that would overwrite the very
  // record being read.
  if (copy_error_field(request, buffer, size, length)) return 0;
  // After a server status tmerrno is 0 and the server holds the details.
  return exchange_text(stream, TM_CMD_ERROR_STACK, request, buffer, size, length);
}

extern "C" int TM_Error_Stack_Server_c(int stream, const char *request, char *buffer, int size, int *length) {
  using namespace brova;
  if (int rc = check_text_arguments(request, "Request string is NULL", buffer, size, length); rc != 0)
    return rc;
  *length = 0;
  return exchange_text(stream, TM_CMD_ERROR_STACK, request, buffer, size, length);
}
