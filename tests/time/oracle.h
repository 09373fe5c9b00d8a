// An independent calendar for the time tests, built on <chrono> arithmetic
// alone: instants are whole milliseconds since 1982-01-01T00:00:00 UTC.
#ifndef BROVA_TESTS_TIME_ORACLE_H
#define BROVA_TESTS_TIME_ORACLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace oracle {

using namespace std::chrono;

// Converts between calendar fields, milliseconds since the epoch and UR8 days, and writes the
// texts the tests expect. In one direction ms_of counts in integers and ur8_of_ms divides once, so
// a UR8 is rounded a single time. In the other, fields_of splits a millisecond count and
// write_text formats the parts. Nothing here calls the library under test, so a mistake there is
// not copied into the expected values.
inline constexpr sys_days kEpoch = sys_days{year{1982} / January / 1};
inline constexpr std::int64_t kMsPerDay = 86400000;

inline constexpr const char *kEnglish[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by month minus one, like the English table. The names are plain ASCII, so Fev and Aou
// carry no accents.
inline constexpr const char *kFrench[12] = {"Jan", "Fev", "Mar", "Avr", "Mai", "Jun",
                                            "Jul", "Aou", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year, month, day, hour, minute, second, millisecond;
  int doy;  // 1-366
  int ms_of_day;
};

// The time of day counts forward from midnight before the epoch too: 1981-12-31 23:59:59.999 is -1
// * 86400000 + 86399999 = -1. The fields are not range-checked.
inline std::int64_t ms_of(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, int second = 0,
                          int millisecond = 0) {
  const sys_days date{year{y} / month{m} / std::chrono::day{d}};
  return (date - kEpoch).count() * kMsPerDay + ((hour * 60 + minute) * 60 + second) * 1000LL + millisecond;
}

// The UR8 nearest to an instant.
inline double ur8_of_ms(std::int64_t ms) { return static_cast<double>(ms) / static_cast<double>(kMsPerDay); }

inline double ur8_of(int y, unsigned m, unsigned d, int hour = 0, int minute = 0, int second = 0,
                     int millisecond = 0) {
  return ur8_of_ms(ms_of(y, m, d, hour, minute, second, millisecond));
}

inline Fields fields_of(std::int64_t ms) {
  const sys_time<milliseconds> t = kEpoch + milliseconds{ms};
  // Rounds down, not toward zero, which keeps the time of day from going negative. For -21600000
  // (UR8 -0.25) this gives 1981-12-31 with 18 hours left; truncation would give 1982-01-01 and
  // minus 6 hours.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  Fields f{};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  f.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  f.hour = static_cast<int>(hms.hours().count());
  f.minute = static_cast<int>(hms.minutes().count());
  f.second = static_cast<int>(hms.seconds().count());
  f.millisecond = static_cast<int>(hms.subseconds().count());
  f.doy = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count()) + 1;
  f.ms_of_day = static_cast<int>((t - day).count());
  return f;
}

enum class Form { Absolute, Comparison, Plain, French };

// Writes the text of an instant in one form, as snprintf does.
inline int write_text(char *out, std::size_t size, std::int64_t ms, Form form) {
  const Fields f = fields_of(ms);
  switch (form) {
    case Form::Absolute:
      return std::snprintf(out, size, "%02d-%s-%04d:%02d:%02d:%02d.%03d", f.day, kEnglish[f.month - 1], f.year,
                           f.hour, f.minute, f.second, f.millisecond);
    case Form::Comparison:
      return std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour,
                           f.minute, f.second, f.millisecond);
    case Form::Plain:
      return std::snprintf(out, size, "%02d-%s-%04d, %02d:%02d:%02d.%03d", f.day, kEnglish[f.month - 1], f.year,
                           f.hour, f.minute, f.second, f.millisecond);
    case Form::French:
      return std::snprintf(out, size, "%02d.%s.%04d, %02d:%02d:%02d.%03d", f.day, kFrench[f.month - 1], f.year,
                           f.hour, f.minute, f.second, f.millisecond);
  }
  // Reached only by a value outside the four enumerators.
  return -1;
}

inline std::string text_of(std::int64_t ms, Form form) {
  // With a four-digit year the longest form takes 25 characters and the terminator.
  char out[64];
  write_text(out, sizeof out, ms, form);
  return out;
}

}  // namespace oracle

#endif
