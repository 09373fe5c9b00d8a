// The request/response exchange with the telemetry server on a socket: the
// request record, the socket reads and writes, and the shutting down of a
// connection that a failure left out of step. The byte forms are in
// core/frame.h.
#ifndef BROVA_CORE_EXCHANGE_H
#define BROVA_CORE_EXCHANGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/frame.h"
#include "core/reply_reader.h"

// One request and what came back for it; built on the stack by each call.
struct TMRequest {
  int sock;                     // the stream handle to talk on
  int payload_length;           // payload bytes to send, 0 to TM_PAYLOAD_SIZE
  std::uint8_t command;         // TM_CMD_...
  std::uint8_t payload[TM_PAYLOAD_SIZE];
  std::uint32_t reply_length;   // reply data bytes; meaningful when the exchange returned 0
  std::int32_t status;          // status word of the response
  std::uint32_t reply_capacity; // bytes reply_buffer can take; 0 when no data is expected
  void *reply_buffer;           // caller-owned; may be null only with capacity 0
  brova::ReplyShape reply_shape;  // what the reply data is made into (bytes as they came by default)
  int reply_count;              // values landed (text: its length + 1); meaningful when the exchange returned 0
};

// The exchange routines keep the plain names of a C interface.
extern "C" {

// Sends the request and reads its whole response, judged by the reply rules
// (core/reply_reader.h). 0 on success; a negative code already reported
// through gseerror; or the server's non-zero status word unchanged, with
// tmerrno cleared.
int SendReceive(TMRequest *request);

// Reads exactly `size` bytes. Returns size, 0 for size 0, or a negative code
// already reported through gseerror.
int SocketRead(int sock, void *buffer, int size);

}  // extern "C"

namespace brova {

// Outcome of one socket operation, before anything is reported.
enum class Io { ok, closed, failed, timed_out };

// The moment by which a call (or the set-up) must be over. A wait that a
// signal interrupts goes on with the time left, never with the whole limit
// again, and a peer that trickles its bytes cannot stretch the call past it.
class Deadline {
 public:
  // No limit.
  Deadline() = default;
  // `ms` milliseconds from now; 0 or less: no limit.
  static Deadline after_ms(int ms);
  // The limit of the connection `sock` (its time-out) from now.
  static Deadline of_socket(int sock);

  bool unlimited() const { return limit_ms_ <= 0; }
  int limit_ms() const { return limit_ms_; }
  // Milliseconds left, rounded up; -1 without a limit, 0 once passed.
  int remaining_ms() const;

 private:
  int limit_ms_ = 0;
  std::chrono::steady_clock::time_point at_{};
};

// What a failed read (errno `error`) means: the time-out of a blocking
// socket, the peer's end (a reset is one), or a failure.
Io read_failure(int error);

// Waits until `sock` is ready for `events` (POLLIN, POLLOUT) or the
// deadline passes: ok (ready, or the peer's end or an error to be read),
// timed_out, or failed.
Io wait_ready(int sock, short events, const Deadline &deadline);

// Reads exactly `size` bytes by the deadline, retrying after a signal.
Io recv_exact(int sock, void *buffer, std::size_t size, const Deadline &deadline);
// Sends every byte by the deadline, retrying after a signal; a peer that
// went away yields failed, not SIGPIPE.
Io send_exact(int sock, const std::uint8_t *data, std::size_t size, const Deadline &deadline);

// SendReceive with the whole exchange bounded by `deadline`.
int send_receive(TMRequest &request, const Deadline &deadline);

// Puts a text into the request's payload. A text longer than the payload is
// refused with -1100 (reported); nothing is copied then.
int set_text_payload(TMRequest &request, std::string_view text);

// A fresh request on `sock` for `command`, without payload or reply data.
TMRequest make_request(int sock, std::uint8_t command);

// One request whose reply is text: sends `text` with `command`, receives at
// most size - 1 bytes into `buffer`, appends the NUL and sets *length to the
// text length + 1. The caller has checked its arguments and cleared *length.
int exchange_text(int sock, std::uint8_t command, std::string_view text, char *buffer, int size,
                  int *length);

// Reports the -1209 refusal of a buffer (or a capacity) below 1 and returns
// its code.
int report_bad_size();

// Reads exactly `size` bytes; see SocketRead.
int read_exact(int sock, void *buffer, std::size_t size);

// The time-out of each call on the socket in milliseconds (0: none), as the
// socket's receive time-out carries it.
int socket_timeout_ms(int sock);
// Sets both time-outs of the socket; false when the system refuses.
bool set_socket_timeout_ms(int sock, int milliseconds);

// Ends the conversation on `sock` after a failure that left it out of step
// (a time-out or a malformed or lost reply): the descriptor number stays
// the caller's, but from now on it names a socket that was never connected,
// so every later call fails at once instead of reading a stale reply, and
// TM_Close_c releases it.
void shut_down_connection(int sock);
// True when `sock` is a connection shut down that way.
bool connection_is_down(int sock);
// Reports TM_ERR_CONNECTION_DOWN for `sock` and returns it.
int report_connection_down(int sock);
// Reports TM_ERR_TIMEOUT for a wait on `sock` during `step`, shuts the
// connection down when `shut` is set, and returns the code.
int report_timeout(int sock, const char *step, bool shut);
// Reports a read of `sock` that ended with `io` (not ok) and returns the
// code; a time-out names `step` and shuts the connection down.
int report_read_failure(int sock, Io io, const char *step);
// Reports TM_ERR_TIMEOUT for a step of `ms` milliseconds and returns it.
int report_timeout_after(int ms, const char *step);

}  // namespace brova

#endif
