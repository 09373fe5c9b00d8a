// _brova: the compiled part of the Python package brova, over the C++ API.
// The pure-Python part (brova/__init__.py and its modules) gives the public
// names; this module holds the calls that reach the library.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "brova/error.hpp"
#include "brovaclient.h"
#include "call.h"

namespace brova::python {

std::mutex &library_mutex() {
  static std::mutex mutex;
  return mutex;
}

void fail(int code, const std::string &message) {
  call_library([&] { brova::fail(code, message); });
  // brova::fail never returns; the compiler cannot see through the lambda.
  std::terminate();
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
  py::object value = type(error.code(), error.name(), error.message(), error.description());
  PyErr_SetObject(type.ptr(), value.ptr());
}

}  // namespace

}  // namespace brova::python

PYBIND11_MODULE(_brova, m) {
  using namespace brova::python;
  m.doc() = "The compiled part of the brova package; use the names that brova exports.";
  m.attr("version") = py::make_tuple(BROVA_VERSION_MAJOR, BROVA_VERSION_MINOR, BROVA_VERSION_PATCH);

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
