// Times as people write them: ISO 8601 (calendar and ordinal dates, with or
// without a time of day, a fraction, "Z" or an offset) and the absolute
// form, read strictly: a field that does not exist is refused, never rolled
// over. And the ISO 8601 form written back, in UTC with "Z".
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "brovaclient.h"
#include "time/timeconv.h"

namespace brova {
namespace {

// Years a text may name, as for the other text forms.
constexpr int kFirstYear = 1800;
constexpr int kLastYear = 2200;
// Longest text read; longer ones are refused, quoted cut to this length.
constexpr std::size_t kMaxText = 64;
// Digits of a fraction of a second that count: the clock's microseconds.
constexpr int kFractionDigits = 6;

constexpr char kForms[] =
    "expected ISO 8601 such as 2024-03-01, 2024-03-01T12:00:00.250Z or 2024-061T12:00:00, "
    "or 01-Mar-2024:12:00:00";

// A cursor over the text being read; `error` names the first fault found.
struct Reader {
  std::string_view text;
  std::size_t at = 0;
  const char *error = nullptr;
  int code = TM_ERR_TIME_PARSE;
  char detail[96] = {};

  bool done() const { return at >= text.size(); }
  char peek() const { return done() ? '\0' : text[at]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
  // Exactly `n` digits as a number, or -1.
  int digits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return -1;
      value = value * 10 + (text[at++] - '0');
    }
    return value;
  }
  bool fail(const char *why) {
    if (!error) error = why;
    return false;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, doy = 0;
  bool ordinal = false;  // year and day of year
  int hour = 0, minute = 0, second = 0;
  long micro = 0;
  int offset_minutes = 0;  // east of UTC
};

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

constexpr const char *kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};

// "DD-Mon-YYYY", the date of the absolute form.
bool read_absolute_date(Reader &r, Fields &f) {
  f.day = r.digits(2);
  if (f.day < 0 || !r.take('-')) return r.fail(kForms);
  char name[4] = {};
  for (int i = 0; i < 3; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(r.peek())));
    if (c < 'a' || c > 'z') return r.fail(kForms);
    name[i] = c;
    ++r.at;
  }
  for (int m = 0; m < 12 && f.month == 0; ++m)
    if (std::strcmp(name, Month_ThreeChar[m]) == 0) f.month = m + 1;
  if (f.month == 0) return r.fail("the month is not one of Jan to Dec");
  if (!r.take('-') || (f.year = r.digits(4)) < 0) return r.fail(kForms);
  return true;
}

// "YYYY-MM-DD" or "YYYY-DDD".
bool read_iso_date(Reader &r, Fields &f) {
  if ((f.year = r.digits(4)) < 0 || !r.take('-')) return r.fail(kForms);
  const std::size_t start = r.at;
  while (std::isdigit(static_cast<unsigned char>(r.peek()))) ++r.at;
  const std::size_t count = r.at - start;
  r.at = start;
  if (count == 3) {
    f.ordinal = true;
    f.doy = r.digits(3);
    return true;
  }
  if (count != 2 || (f.month = r.digits(2)) < 0 || !r.take('-') || (f.day = r.digits(2)) < 0)
    return r.fail(kForms);
  return true;
}

// "hh:mm[:ss[.fff...]]"
bool read_time_of_day(Reader &r, Fields &f) {
  if ((f.hour = r.digits(2)) < 0 || !r.take(':') || (f.minute = r.digits(2)) < 0) return r.fail(kForms);
  if (!r.take(':')) return true;
  if ((f.second = r.digits(2)) < 0) return r.fail(kForms);
  if (!r.take('.') && !r.take(',')) return true;
  int count = 0;
  while (std::isdigit(static_cast<unsigned char>(r.peek()))) {
    if (count < kFractionDigits) f.micro = f.micro * 10 + (r.text[r.at] - '0');
    ++count;
    ++r.at;
  }
  if (count == 0) return r.fail("a decimal point needs digits after it");
  for (; count < kFractionDigits; ++count) f.micro *= 10;
  return true;
}

// "Z", "+hh:mm", "+hhmm", "+hh" (or "-"), or nothing: UTC.
bool read_zone(Reader &r, Fields &f) {
  if (r.take('Z') || r.take('z') || r.done()) return true;
  const char sign = r.peek();
  if (sign != '+' && sign != '-') return false;
  ++r.at;
  const int hours = r.digits(2);
  int minutes = 0;
  if (hours < 0) return r.fail("a zone offset is +hh:mm");
  if (!r.done()) {
    r.take(':');
    if ((minutes = r.digits(2)) < 0) return r.fail("a zone offset is +hh:mm");
  }
  if (hours > 23 || minutes > 59) return r.fail("the zone offset does not exist");
  f.offset_minutes = (sign == '+' ? 1 : -1) * (hours * 60 + minutes);
  return true;
}

// Every field within what exists: no 30 February, no hour 25.
bool check_fields(Reader &r, const Fields &f) {
  if (f.year < kFirstYear || f.year > kLastYear) {
    std::snprintf(r.detail, sizeof r.detail, "the year %d is outside %d to %d", f.year, kFirstYear, kLastYear);
    r.code = TM_ERR_TIME_RANGE;
    return r.fail(r.detail);
  }
  if (f.ordinal) {
    const int last = is_leap_year(f.year) ? 366 : 365;
    if (f.doy < 1 || f.doy > last) {
      std::snprintf(r.detail, sizeof r.detail, "%d has days 001 to %03d", f.year, last);
      return r.fail(r.detail);
    }
  } else if (f.month < 1 || f.month > 12) {
    return r.fail("the month is not 01 to 12");
  } else if (f.day < 1 || f.day > days_in_month(f.year, f.month)) {
    std::snprintf(r.detail, sizeof r.detail, "%s %d has days 01 to %02d", kMonthNames[f.month - 1], f.year,
                  days_in_month(f.year, f.month));
    return r.fail(r.detail);
  }
  // 24:00:00 is the end of a day, the next day's start; nothing past it.
  if (f.hour == 24 && (f.minute != 0 || f.second != 0 || f.micro != 0))
    return r.fail("after 24:00:00 comes 00:00:00 of the next day");
  if (f.hour > 24) return r.fail("the hour is not 00 to 23");
  if (f.minute > 59) return r.fail("the minute is not 00 to 59");
  if (f.second > 59) return r.fail("the second is not 00 to 59 (UR8 has no leap seconds)");
  return true;
}

bool read_text(Reader &r, Fields &f) {
  const bool absolute = r.text.size() > 2 && r.text[2] == '-';
  if (!(absolute ? read_absolute_date(r, f) : read_iso_date(r, f))) return false;
  const bool has_time = absolute ? r.take(':') : (r.take('T') || r.take('t') || r.take(' '));
  if (has_time && !read_time_of_day(r, f)) return false;
  const bool zoned = absolute || read_zone(r, f);
  if (r.error) return false;
  if (!zoned || !r.done()) {
    const std::size_t rest = r.text.size() - r.at;
    std::snprintf(r.detail, sizeof r.detail, "unexpected \"%.*s\" at the end", static_cast<int>(rest < 16 ? rest : 16),
                  r.text.data() + r.at);
    return r.fail(r.detail);
  }
  return check_fields(r, f);
}

}  // namespace
}  // namespace brova

using namespace brova;

extern "C" int TM_UR8_from_Text_c(double *ur8, const char *text) {
  if (!ur8) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "Reading a time: no place for the result");
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "Reading a time: no text given");
  const std::size_t length = strnlen(text, kMaxText + 1);
  if (length > kMaxText)
    return gseerror(TM_ERR_TIME_OVERFLOW, "Cannot read the time \"%.*s...\": longer than %zu characters",
                    static_cast<int>(kMaxText), text, kMaxText);
  Reader r{std::string_view(text, length)};
  Fields f;
  if (!read_text(r, f))
    return gseerror(r.code, "Cannot read the time \"%s\": %s", text, r.error ? r.error : kForms);
  const std::int64_t days = f.ordinal ? days_from_civil(f.year, 1, 1) + f.doy - 1 : days_from_civil(f.year, f.month, f.day);
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset_minutes * 60);
  tv.tv_usec = static_cast<suseconds_t>(f.micro);
  return timeval_to_UR8(&tv, ur8);
}

extern "C" int TM_UR8_to_String_ISO_c(double ur8, char *text) {
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "Writing a time: no buffer given");
  // The nearest microsecond, from the seconds of the UR8; a millisecond is
  // written with three digits, anything finer with six.
  const double seconds = std::floor(ur8 * secInDay);
  const double fraction = ur8 * secInDay - seconds;
  struct timeval tv {};
  if (int rc = UR8_to_timeval(ur8, &tv)) return rc;
  tv.tv_sec = static_cast<time_t>(seconds) + DeltaEpoch1970_1982sec;
  long micro = std::lround(fraction * 1000000.0);
  if (micro >= 1000000) {
    micro -= 1000000;
    ++tv.tv_sec;
  }
  // A UR8 cannot hold every microsecond of later years (its step is 1.3 us
  // in 2200): within one step of a whole millisecond, it is that millisecond.
  const double step = (std::nextafter(std::fabs(ur8), INFINITY) - std::fabs(ur8)) * secInDay * 1e6;
  const long nearest_ms = (micro + 500) / 1000 * 1000;
  const bool whole_ms = std::fabs(static_cast<double>(micro - nearest_ms)) <= std::max(step, 0.5);
  if (whole_ms) micro = nearest_ms;
  if (micro >= 1000000) {
    micro -= 1000000;
    ++tv.tv_sec;
  }
  const std::int64_t days = (tv.tv_sec >= 0 ? tv.tv_sec : tv.tv_sec - 86399) / 86400;
  const long of_day = static_cast<long>(tv.tv_sec - days * 86400);
  int year = 0, month = 0, day = 0;
  civil_from_days(days, &year, &month, &day);
  if (year < 0 || year > 9999)
    return gseerror(TM_ERR_TIME_RANGE, "Writing a time: the year %d has no ISO 8601 form of four digits", year);
  const int written =
      micro % 1000 == 0
          ? std::snprintf(text, TM_UR8_STRING_SIZE, "%04d-%02d-%02dT%02ld:%02ld:%02ld.%03ldZ", year, month, day,
                          of_day / 3600, of_day / 60 % 60, of_day % 60, micro / 1000)
          : std::snprintf(text, TM_UR8_STRING_SIZE, "%04d-%02d-%02dT%02ld:%02ld:%02ld.%06ldZ", year, month, day,
                          of_day / 3600, of_day / 60 % 60, of_day % 60, micro);
  return written > 0 && written < TM_UR8_STRING_SIZE ? 0 : timeconv_internal_error("TM_UR8_to_String_ISO_c", __LINE__);
}
