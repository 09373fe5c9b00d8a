// _brova: the compiled part of the Python package brova, over the C++ API.
// The pure-Python part (brova/__init__.py and its modules) gives the public
// names; this module holds the calls that reach the library.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

#include "brova/error.hpp"
#include "brova/reader.hpp"
#include "brovaclient.h"
#include "call.h"

namespace brova::python {

std::shared_mutex &environment_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

void fail(int code, const std::string &message) {
  call_library([&] { brova::fail(code, message); });
  // brova::fail never returns; the compiler cannot see through the lambda.
  std::terminate();
}

std::string c_text(std::string text, const char *what, int code) {
  if (text.find('\0') != std::string::npos) brova::fail(code, std::string(what) + " holds a NUL character");
  return text;
}

std::string type_name(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

py::str decode(const char *data, std::size_t size) {
  PyObject *text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogateescape");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

namespace {

// Raises brova.Error or brova.ServerError (defined in brova/_errors.py) with
// the fields of the C++ exception.
void raise_as(const char *type_name, const brova::Error &error) {
  py::object type = py::module_::import("brova._errors").attr(type_name);
  py::object value = type(error.code(), error.name(), error.message(), error.description(), error.detail());
  PyErr_SetObject(type.ptr(), value.ptr());
}

// The error codes of the library's table, by the names of its constants
// without the TM_ prefix (ERR_BAD_PARAMETER), and the limits of its calls:
// the pure-Python part names them from here, never as literals.
void bind_constants(py::module_ &m) {
  static constexpr std::pair<const char *, int> CODES[] = {
      {"ERR_NULL_ARGUMENT", TM_ERR_NULL_ARGUMENT},     {"ERR_BAD_PARAMETER", TM_ERR_BAD_PARAMETER},
      {"ERR_HOST_NOT_FOUND", TM_ERR_HOST_NOT_FOUND},   {"ERR_NO_MEMORY", TM_ERR_NO_MEMORY},
      {"ERR_SOCKET", TM_ERR_SOCKET},                   {"ERR_CONNECT", TM_ERR_CONNECT},
      {"ERR_SEND", TM_ERR_SEND},                       {"ERR_RECEIVE", TM_ERR_RECEIVE},
      {"ERR_INCOMPLETE", TM_ERR_INCOMPLETE},           {"ERR_REPLY_TOO_LARGE", TM_ERR_REPLY_TOO_LARGE},
      {"ERR_NO_DATA", TM_ERR_NO_DATA},                 {"ERR_BAD_SIZE", TM_ERR_BAD_SIZE},
      {"ERR_TIMEOUT", TM_ERR_TIMEOUT},                 {"ERR_CONNECTION_DOWN", TM_ERR_CONNECTION_DOWN},
      {"ERR_TIME_PARSE", TM_ERR_TIME_PARSE},           {"ERR_TIME_RANGE", TM_ERR_TIME_RANGE},
      {"ERR_TIME_INTERNAL", TM_ERR_TIME_INTERNAL},     {"ERR_TIME_NULL_ARGUMENT", TM_ERR_TIME_NULL_ARGUMENT},
      {"ERR_TIME_OVERFLOW", TM_ERR_TIME_OVERFLOW},
  };
  for (const auto &[name, code] : CODES) m.attr(name) = code;
  m.attr("STATUS_NO_MORE_EVENTS") = static_cast<int>(brova::ServerStatus::NoMoreEvents);
  m.attr("ITEM_I4") = TM_ITEM_I4;
  m.attr("ITEM_R4") = TM_ITEM_R4;
  m.attr("ITEM_R8") = TM_ITEM_R8;
  m.attr("ITEM_CHAR") = TM_ITEM_CHAR;
  m.attr("BULK_ALL_EVENTS") = TM_BULK_ALL_EVENTS;
  m.attr("BULK_DEFAULT_WINDOW") = TM_BULK_DEFAULT_WINDOW;
  m.attr("BULK_MAX_WINDOW") = TM_BULK_MAX_WINDOW;
  m.attr("BULK_MAX_ITEMS") = TM_BULK_MAX_ITEMS;
  m.attr("MAX_CLAIMED_CAPACITY") = TM_MAX_CLAIMED_CAPACITY;
  m.attr("FIRST_CHUNK") = brova::FIRST_CHUNK;
}

}  // namespace

}  // namespace brova::python

PYBIND11_MODULE(_brova, m) {
  using namespace brova::python;
  m.doc() = "The compiled part of the brova package; use the names that brova exports.";
  m.attr("version") = py::make_tuple(BROVA_VERSION_MAJOR, BROVA_VERSION_MINOR, BROVA_VERSION_PATCH);
  bind_constants(m);
  note_main_thread();

  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const brova::ServerError &e) {
      raise_as("ServerError", e);
    } catch (const brova::Error &e) {
      raise_as("Error", e);
    }
  });

  m.def(
      "fail", [](int code, const std::string &message) { fail(code, message); }, py::arg("code"),
      py::arg("message"),
      "Records a failure in the library's error record and raises it as brova.Error.");

  bind_connection(m);
  bind_time(m);
  bind_sites(m);
}
