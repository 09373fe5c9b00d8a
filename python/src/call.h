// How the extension calls the client library: without the GIL, one call at a
// time, and the C++ exceptions that come back as brova.Error.
#pragma once

#include <pybind11/pybind11.h>

#include "brovaclient.h"
#include "interrupt.h"

#include <mutex>
#include <string>
#include <utility>

namespace brova::python {

namespace py = pybind11;

// The library keeps its error record (tmerrno, tme) and its settings (the
// server and port of the next connection) in process-wide variables, and an
// error is read after the call that set it. So the calls of all threads take
// turns: a call and the reading of its outcome happen under this lock.
std::mutex &library_mutex();

// Runs `call` (which touches no Python object) with the GIL released, so
// that other Python threads run while it waits for the server, and under the
// library lock. The lock is always taken without the GIL and given up before
// the GIL is taken again, so the two cannot deadlock.
template <class Call>
decltype(auto) call_library(Call &&call) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(library_mutex());
  return std::forward<Call>(call)();
}

// The same for a call that waits for the server on `connection` (an empty
// one for a call that opens a connection): Ctrl-C ends the wait, closes the
// connection and raises KeyboardInterrupt (interrupt.h).
template <class Call>
decltype(auto) call_library(brova::Connection &connection, Call &&call) {
  InterruptibleCall interruptible(connection);
  try {
    return call_library(std::forward<Call>(call));
  } catch (...) {
    interruptible.raise_if_interrupted();
    throw;
  }
}

// Records a failure found here in the library's error record, as the C calls
// do, and throws it as brova::Error (which reaches Python as brova.Error).
[[noreturn]] void fail(int code, const std::string &message);

// A text for the C interface, which reads up to the first NUL: one with a
// NUL inside would arrive cut short, so it is refused with `code`.
std::string c_text(std::string text, const char *what, int code = TM_ERR_BAD_PARAMETER);

// The name of a Python object's type, for messages.
std::string type_name(py::handle object);

// A text from the library (server texts, item values) as str. Bytes that
// are not UTF-8 are kept as lone surrogates, as Python does for file names,
// so that str.encode("utf-8", "surrogateescape") gives them back.
py::str decode(const char *data, std::size_t size);

void bind_connection(py::module_ &m);
void bind_time(py::module_ &m);
void bind_sites(py::module_ &m);

}  // namespace brova::python
