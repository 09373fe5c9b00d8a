// UR8 times to and from Unix milliseconds and microseconds (from which
// brova/_time.py makes datetime and numpy.datetime64 values), and the text
// forms. Every conversion is the C++ API's, so a time means the same here as
// in every other binding.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "brova/time.hpp"
#include "brovaclient.h"
#include "call.h"
#include "table.h"

namespace brova::python {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::sys_time;

// The smallest int64 is the value NumPy's datetime64 uses for NaT.
constexpr std::int64_t NOT_A_TIME = std::numeric_limits<std::int64_t>::min();

// Throws brova::Error for a time it cannot convert, so callers either run it in call_library or
// catch the error, as the array form does.
std::int64_t unix_ms(double ur8) { return brova::from_ur8(ur8).time_since_epoch().count(); }

double ur8_of_unix_us(std::int64_t us) { return brova::to_ur8(sys_time<microseconds>(microseconds(us))); }

std::string format_with(std::string (*format)(brova::Ur8), double ur8) {
  return call_library([&] { return format(ur8); });
}

// Shared by the parsers of the C interface, which write the time through a pointer and return a
// code; brova::check turns a failing code into an exception. A NUL in the text is reported as a
// parse error, not with c_text's default code.
double parse_with(int (*parse)(double *, const char *), const std::string &text) {
  return call_library([&] {
    double ur8 = 0;
    brova::check(parse(&ur8, c_text(text, "Time text", TM_ERR_TIME_PARSE).c_str()));
    return ur8;
  });
}

}  // namespace

void ur8_to_unix_ms(const double *ur8, std::int64_t *ms, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Tested before the conversion, so a NaN or an infinity becomes NaT without an exception and
    // without a failure being recorded.
    if (!std::isfinite(ur8[i])) {
      ms[i] = NOT_A_TIME;
      continue;
    }
    // One bad time does not end the loop: of three values with the second out of range, the first
    // and third are still converted.
    try {
      ms[i] = unix_ms(ur8[i]);
    } catch (const brova::Error &) {
      ms[i] = NOT_A_TIME;
    }
  }
}

void bind_time(py::module_ &m) {
  // The form for a single value raises on a bad time, where the array form below gives NaT
  // instead.
  m.def(
      "ur8_to_unix_ms", [](double ur8) { return call_library([&] { return unix_ms(ur8); }); }, py::arg("ur8"),
      "Milliseconds since 1970 of a UR8, to the nearest millisecond; brova.Error -1401 when it is not finite or "
      "out of range.");
  m.def(
      "unix_us_to_ur8", [](std::int64_t us) { return ur8_of_unix_us(us); }, py::arg("us"),
      "The UR8 of a time given in microseconds since 1970.");
  m.def(
      "ur8_to_datetime64",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast> &ur8) {
        // Sized by the total count: an input of shape (2, 3) fills 6 values, and the result gets
        // the shape (2, 3) again.
        std::vector<std::int64_t> ms(static_cast<std::size_t>(ur8.size()));
        const double *in = ur8.data();
        call_library([&] { ur8_to_unix_ms(in, ms.data(), ms.size()); });
        return datetime64_array(std::move(ms), std::vector<py::ssize_t>(ur8.shape(), ur8.shape() + ur8.ndim()));
      },
      py::arg("ur8"),
      "datetime64[ms] of an array of UR8 times, of the same shape; NaT where a UR8 is not finite or out of "
      "range.");
  m.def(
      "unix_us_to_ur8_array",
      [](const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> &us) {
        // The result has the shape of the input, and both are contiguous in C order, so one flat
        // index serves them.
        py::array_t<double> ur8(std::vector<py::ssize_t>(us.shape(), us.shape() + us.ndim()));
        const std::int64_t *in = us.data();
        double *out = ur8.mutable_data();
        // NaT is tested before converting, as it would otherwise be taken as a real count of
        // microseconds far in the past.
        for (py::ssize_t i = 0; i < us.size(); ++i)
          out[i] = in[i] == NOT_A_TIME ? std::numeric_limits<double>::quiet_NaN() : ur8_of_unix_us(in[i]);
        return ur8;
      },
      py::arg("us"), "UR8 times of microseconds since 1970 (NaT, the smallest int64, gives NaN).");

  m.def(
      "format_absolute", [](double ur8) { return format_with(brova::format_absolute, ur8); }, py::arg("ur8"));
  m.def(
      "format_comparison", [](double ur8) { return format_with(brova::format_comparison, ur8); },
      py::arg("ur8"));
  m.def(
      "format_plain", [](double ur8) { return format_with(brova::format_plain, ur8); }, py::arg("ur8"));
  m.def(
      "format_french", [](double ur8) { return format_with(brova::format_french, ur8); }, py::arg("ur8"));
  // The parsers come from the C interface, while the formatters are C++ functions that return a
  // string; hence the two helpers.
  m.def(
      "parse_absolute", [](const std::string &text) { return parse_with(TM_UR8_from_String_Absolute_c, text); },
      py::arg("text"));
  m.def(
      "parse_comparison",
      [](const std::string &text) { return parse_with(TM_UR8_from_String_Comparison_c, text); }, py::arg("text"));
  m.def(
      "parse_text", [](const std::string &text) { return parse_with(TM_UR8_from_Text_c, text); }, py::arg("text"));
  m.def(
      "format_iso", [](double ur8) { return format_with(brova::format_iso, ur8); }, py::arg("ur8"));
}

}  // namespace brova::python
