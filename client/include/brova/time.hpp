// brova/time.hpp - UR8 times as std::chrono time points, and their text forms.
//
// A UR8 counts days of 86,400 s since 1982-01-01T00:00:00 UTC, without leap
// seconds, as std::chrono's system clock does. brova::Time is a time point of
// that clock in milliseconds, the precision of every text form.
//
//   double ur8 = brova::to_ur8(std::chrono::sys_days{std::chrono::March / 1 / 2024});  // 15400.0
//   brova::Time t = brova::from_ur8(15400.5);                  // 2024-03-01 12:00:00.000
//   std::string s = brova::format_comparison(t);                // "2024-03-01 12:00:00.000"
//   brova::Time u = brova::parse_absolute("01-Mar-2024:12:00:00.250");
#ifndef BROVA_TIME_HPP
#define BROVA_TIME_HPP

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "brova/error.hpp"
#include "brovaclient.h"

namespace brova {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// The UR8 of a time point. A time point in whole milliseconds gives exactly
// the UR8 of TM_UR8_from_YMD_c for its calendar fields; finer ones keep
// their microseconds (the library's clock resolution; below that they are
// cut toward the past).
template <class Duration>
double to_ur8(std::chrono::sys_time<Duration> time) noexcept {
  using namespace std::chrono;
  const auto micro = floor<microseconds>(time);
  const auto whole = floor<seconds>(micro);
  // The library's own steps: seconds, plus microseconds, less the epoch
  // offset, over the length of a day.
  return (static_cast<double>(whole.time_since_epoch().count()) +
          static_cast<double>((micro - whole).count()) / 1000000.0 - DeltaEpoch1970_1982sec) /
         secInDay;
}

// How from_ur8 treats the part of a millisecond that a UR8 carries.
enum class Rounding {
  // The nearest millisecond, as the text forms write it: every whole
  // millisecond read back from its UR8 is the same millisecond again.
  Nearest,
  // Cut toward the past, as TM_UR8_to_YMD_c gives its millisecond field; a
  // whole second may then come back as the millisecond before it.
  Truncate,
};

// The time point of a UR8. A UR8 that is not finite or lies more than 2^53
// seconds (about 285 million years) from 1982 throws brova::Error with
// TM_ERR_TIME_RANGE.
inline Time from_ur8(double ur8, Rounding rounding = Rounding::Nearest) {
  using namespace std::chrono;
  // Seconds a time point of milliseconds holds, with room for the epoch
  // offset and the carry of a rounded millisecond.
  constexpr double max_seconds = 9007199254740992.0;  // 2^53
  const double x = ur8 * secInDay;
  if (!std::isfinite(x) || std::fabs(x) > max_seconds) {
    char text[160];
    if (!std::isfinite(ur8))
      std::snprintf(text, sizeof text, "UR8 %g is not a time", ur8);
    else
      std::snprintf(text, sizeof text,
                    "UR8 %g is a time about %.2g years %s 1982, beyond the 285 million years either side that a "
                    "brova::Time holds",
                    ur8, std::fabs(ur8) / 365.2425, ur8 < 0 ? "before" : "after");
    fail(TM_ERR_TIME_RANGE, text);
  }
  // The seconds and microseconds of the library's clock pair, then its
  // millisecond.
  const double whole = std::floor(x);
  const auto micro = static_cast<std::int64_t>((x - whole) * 1000000.0);
  const double milli = static_cast<double>(micro) / 1000.0;
  const auto ms = rounding == Rounding::Nearest ? std::llround(milli) : static_cast<long long>(milli);
  return Time{seconds{static_cast<std::int64_t>(whole) + DeltaEpoch1970_1982sec} + milliseconds{ms}};
}

namespace detail {

// One text form written by the C call `write` into a buffer of
// TM_UR8_STRING_SIZE bytes.
inline std::string format_with(int (*write)(double, char *), double ur8) {
  char text[TM_UR8_STRING_SIZE];
  check(write(ur8, text));
  return text;
}

inline Time parse_with(int (*read)(double *, const char *), std::string_view text) {
  double ur8 = 0;
  check(read(&ur8, c_text(text, "Time text", TM_ERR_TIME_PARSE).c_str()));
  return from_ur8(ur8);
}

}  // namespace detail

// A UR8 given as itself or as a time point, wherever the API takes one.
struct Ur8 {
  Ur8(double ur8) : value(ur8) {}
  template <class Duration>
  Ur8(std::chrono::sys_time<Duration> time) : value(to_ur8(time)) {}
  double value;
};

// The text forms, with the nearest millisecond:
//   absolute    01-Mar-2024:12:34:56.789
//   comparison  2024-03-01 12:34:56.789
//   plain       01-Mar-2024, 12:34:56.789
//   French      01.Mar.2024, 12:34:56.789  (Fev, Avr, Mai, Aou)
inline std::string format_absolute(Ur8 t) { return detail::format_with(TM_UR8_to_String_Absolute_c, t.value); }
inline std::string format_comparison(Ur8 t) { return detail::format_with(TM_UR8_to_String_Comparison_c, t.value); }
inline std::string format_plain(Ur8 t) { return detail::format_with(TM_UR8_to_String_c, t.value); }
inline std::string format_french(Ur8 t) { return detail::format_with(TM_UR8_to_String_Fr_c, t.value); }

// The time of the absolute or the comparison form, to the nearest
// millisecond (the library's parsers: at most 31 characters, years 1800 to
// 2200, fields out of range roll over). Failures throw brova::Error with the
// parser's code (TM_ERR_TIME_PARSE, TM_ERR_TIME_RANGE, TM_ERR_TIME_OVERFLOW).
inline Time parse_absolute(std::string_view text) {
  return detail::parse_with(TM_UR8_from_String_Absolute_c, text);
}
inline Time parse_comparison(std::string_view text) {
  return detail::parse_with(TM_UR8_from_String_Comparison_c, text);
}

// A time as a person writes it: ISO 8601 ("2024-03-01", "2024-03-01T12:00:00Z",
// "2024-061T12:00:00.5", an offset such as "+01:00") or the absolute form,
// as UR8 to the microsecond. Fields that do not exist (30 February, 24:00:01)
// throw brova::Error with TM_ERR_TIME_PARSE and a message quoting the text.
inline double parse_time(std::string_view text) {
  double ur8 = 0;
  check(TM_UR8_from_Text_c(&ur8, detail::c_text(text, "Time text", TM_ERR_TIME_PARSE).c_str()));
  return ur8;
}
// ISO 8601 in UTC with "Z": milliseconds, or microseconds where the time has them.
inline std::string format_iso(Ur8 t) { return detail::format_with(TM_UR8_to_String_ISO_c, t.value); }

}  // namespace brova

#endif
