// The process-wide error record (tmerrno and tme) as the library itself
// reads and clears it: under the one lock that gseerror holds while it
// replaces the record, so that no reader meets texts being freed.
#ifndef BROVA_ERROR_RECORD_H
#define BROVA_ERROR_RECORD_H

#include <string_view>

namespace brova {

// Sets tmerrno to 0: the failure was the server's status word `status`,
// whose details the server keeps; the calling thread records the status.
void clear_error_code(int status);

// Copies the field of the record that `selector` names ("name", "message",
// "code", "description") into `buffer`, cut to size - 1 characters, and sets
// *length to the stored length + 1 (0 for an unknown selector or a field
// without text). False, with nothing copied, when tmerrno is 0 and the record
// does not describe the last failure. size must be at least 1.
bool copy_error_field(std::string_view selector, char *buffer, int size, int *length);

// Adds to the calling thread's last failure (reported just before) what the
// system said about it, formatted as printf does: the host, the port and
// the reason of a connection that could not be made or set up. The next
// report of the thread clears it.
void set_error_detail(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The message of the calling thread's last failure ("" when it has none).
const char *thread_error_message();

}  // namespace brova

#endif
