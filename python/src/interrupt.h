// Ctrl-C while a call waits for the server.
#pragma once

#include <pybind11/pybind11.h>

#include "brova/connection.hpp"

namespace brova::python {

// Python's SIGINT handler only notes the signal, and the library goes on
// waiting when a wait is interrupted. So while a call of the main thread
// runs, SIGINT also shuts down the sockets of that call (the connection's,
// and those the call opens), which ends its wait at once. The connection is
// then closed: the call raises KeyboardInterrupt (or, when it had already
// finished, Python raises it right after), and the connection is closed.
//
// Made with the GIL held, around a call on `connection` (an empty one for a
// call that opens a connection). Off the main thread, and while SIGINT is
// ignored or has its default action, it does nothing.
class InterruptibleCall {
 public:
  explicit InterruptibleCall(brova::Connection &connection);
  // Closes the connection when the call was interrupted.
  ~InterruptibleCall();
  InterruptibleCall(const InterruptibleCall &) = delete;
  InterruptibleCall &operator=(const InterruptibleCall &) = delete;

  // After a failed call: when it was interrupted, closes the connection and
  // raises KeyboardInterrupt (as Python's handler says) in its place.
  void raise_if_interrupted();

 private:
  void finish();

  brova::Connection &connection_;
  bool active_ = false;
};

// Notes the main thread of the interpreter (at import).
void note_main_thread();

}  // namespace brova::python
