// How the extension calls the client library: without the GIL, calls on
// different connections at once, and the C++ exceptions that come back as
// brova.Error.
#pragma once

#include <pybind11/pybind11.h>

#include "brova/connection.hpp"
#include "brovaclient.h"
#include "interrupt.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace brova::python {

namespace py = pybind11;

// Whether a call only reads the process environment and the site file (the
// library's calls read the client home, the time-out and the site settings
// there), or changes them (an open through a site, or one that sets the
// set-up and time-out variables for its duration, the site file's changes).
enum class Environment { Read, Change };

// Calls that read the environment run at once; one that changes it runs
// alone, as the library asks (a process may not change its environment
// while another thread reads it).
std::shared_mutex &environment_mutex();

// Runs `call` (which touches no Python object) with the GIL released, so
// that other Python threads run while it waits. Errors come from the calling
// thread's own record (the C++ API reads it), so calls of different threads
// need no lock of their own. The environment lock is always taken without
// the GIL and given up before the GIL is taken again, so the two cannot
// deadlock.
template <Environment access = Environment::Read, class Call>
decltype(auto) call_library(Call &&call) {
  py::gil_scoped_release release;
  if constexpr (access == Environment::Change) {
    std::unique_lock<std::shared_mutex> alone(environment_mutex());
    return std::forward<Call>(call)();
  } else {
    std::shared_lock<std::shared_mutex> shared(environment_mutex());
    return std::forward<Call>(call)();
  }
}

// Records a failure found here in the library's error record, as the C calls
// do, and throws it as brova::Error (which reaches Python as brova.Error).
[[noreturn]] void fail(int code, const std::string &message);

// A connection of the library as the Python objects hold it. A stream handle
// serves one call at a time: a call made while another thread's call runs
// on the same connection raises brova.Error (TM_ERR_BAD_PARAMETER) at once
// instead of waiting behind it or mixing the two exchanges.
struct SharedConnection {
  brova::Connection connection;
  std::mutex in_call;
};

// call_library for a call that waits for the server on `shared` (an empty
// one for a call that opens a connection). Ctrl-C ends the wait, closes the
// connection and raises KeyboardInterrupt (interrupt.h); that ending runs
// while the call still holds the connection.
template <Environment access = Environment::Read, class Call>
decltype(auto) call_library(SharedConnection &shared, Call &&call) {
  std::unique_lock<std::mutex> turn(shared.in_call, std::try_to_lock);
  if (!turn.owns_lock())
    fail(TM_ERR_BAD_PARAMETER,
         "The connection is in a call of another thread: a connection serves one thread at a time "
         "(open one per thread)");
  InterruptibleCall interruptible(shared.connection);
  try {
    return call_library<access>(std::forward<Call>(call));
  } catch (...) {
    interruptible.raise_if_interrupted();
    throw;
  }
}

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
