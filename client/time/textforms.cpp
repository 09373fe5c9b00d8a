// The four text forms of a UR8: absolute and comparison (written and read),
// plain and French (written only).
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "brovaclient.h"
#include "time/timeconv.h"

extern "C" {
extern const char *const Month_ThreeChar[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
extern const char *const Month_ThreeCharFr[12] = {"Jan", "Fev", "Mar", "Avr", "Mai", "Jun",
                                                  "Jul", "Aou", "Sep", "Oct", "Nov", "Dec"};
}

namespace brova {
namespace {

constexpr char kAbsoluteFormat[] = "%d-%b-%Y:%H:%M:%S";
constexpr char kComparisonFormat[] = "%Y-%m-%d %H:%M:%S";
// The plain layouts of the two readable forms, read directly: Y, M, D, h,
// m, s are digits of year, month, day, hour, minute, second, b a letter of
// the month's English abbreviation; every other character stands for
// itself.
constexpr char kAbsoluteLayout[] = "DD-bbb-YYYY:hh:mm:ss";
constexpr char kComparisonLayout[] = "YYYY-MM-DD hh:mm:ss";
constexpr char kPlainFormat[] = "%d-%b-%Y, %H:%M:%S";
constexpr char kFrenchFormat[] = "%d.%b.%Y, %H:%M:%S";

// Where the month abbreviation stands in a French text: after "dd.".
constexpr std::size_t kFrenchMonthAt = 3;
constexpr std::size_t kMonthChars = 3;

// Parsed years outside this range are refused.
constexpr int kFirstYear = 1800;
constexpr int kLastYear = 2200;

// Adds the fraction of a second that starts at `point` (null: none) to tv
// and stores the UR8.
int add_fraction(const char *point, struct timeval *tv, double *ur8) {
  tv->tv_usec = 0;
  if (point) {
    char *end = nullptr;
    errno = 0;
    const double seconds = c_strtod(point, &end);
    if (errno == ERANGE) return gseerror(TM_ERR_TIME_RANGE, "string_format_to_UR8: Subseconds out of range.");
    if (end == point || *end != '\0')
      return gseerror(TM_ERR_TIME_PARSE, "string_format_to_UR8: Decimal string \"%s\" could not be parsed",
                      point);
    // A fraction with an exponent (.5e3) may stand for many seconds; one
    // whose microseconds do not fit an int is refused.
    const double micro = seconds * 1000000.0;
    if (!(micro < static_cast<double>(INT_MAX) + 1.0))
      return gseerror(TM_ERR_TIME_RANGE, "string_format_to_UR8: Subseconds out of range.");
    tv->tv_usec = static_cast<suseconds_t>(micro);
  }
  return timeval_to_UR8(tv, ur8);
}

// Reads a date part of exactly the plain layout whose fields lie where the
// format's parse takes them unchanged (two-digit fields in range, a
// three-letter month, a year of the accepted range); anything else is left
// to the format's parse, which then gives the same value or its error.
bool read_plain_date(const char *date, std::size_t length, const char *layout, struct timeval *tv) {
  if (length != std::strlen(layout)) return false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char name[kMonthChars + 1] = {};
  std::size_t letters = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = date[i];
    int *field = nullptr;
    switch (layout[i]) {
      case 'Y': field = &year; break;
      case 'M': field = &month; break;
      case 'D': field = &day; break;
      case 'h': field = &hour; break;
      case 'm': field = &minute; break;
      case 's': field = &second; break;
      case 'b':
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        name[letters++] = static_cast<char>(c | 0x20);  // ASCII lower case
        continue;
      default:
        if (c != layout[i]) return false;
        continue;
    }
    if (c < '0' || c > '9') return false;
    *field = *field * 10 + (c - '0');
  }
  if (letters == kMonthChars) {
    for (int m = 0; m < 12 && month == 0; ++m)
      if (std::memcmp(name, Month_ThreeChar[m], kMonthChars) == 0) month = m + 1;
  }
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > kLastParsedSecond)
    return false;
  tv->tv_sec = civil_seconds(year, month, day, hour, minute, second);
  return true;
}

// Checks of both parsers; `overflow_code` differs between the forms.
int parse_public(double *ur8, const char *text, const char *format, const char *layout, const char *caller,
                 int overflow_code) {
  if (!ur8) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "%s: Null UR8 argument", caller);
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "%s: Null string argument", caller);
  if (strnlen(text, TIMECONV_TEXT_SIZE) >= TIMECONV_TEXT_SIZE)
    return gseerror(overflow_code, "%s: String overflow: %s", caller, text);
  const char *point = std::strchr(text, '.');
  struct timeval tv {};
  if (read_plain_date(text, point ? static_cast<std::size_t>(point - text) : std::strlen(text), layout, &tv))
    return add_fraction(point, &tv, ur8);
  return string_format_to_UR8(text, format, ur8);
}

}  // namespace
}  // namespace brova

using namespace brova;

int string_format_to_UR8(const char *text, const char *format, double *ur8) {
  if (!text) return timeconv_internal_error("string_format_to_UR8", __LINE__);
  if (!format) return timeconv_internal_error("string_format_to_UR8", __LINE__);
  if (!ur8) return timeconv_internal_error("string_format_to_UR8", __LINE__);

  const char *point = std::strchr(text, '.');
  const std::size_t date_length = point ? static_cast<std::size_t>(point - text) : std::strlen(text);
  if (date_length == 0)
    return gseerror(TM_ERR_TIME_PARSE, "string_format_to_UR8: Time string \"%s\" could not be parsed", text);

  // The public calls pass at most 31 characters; a longer date is cut.
  char date[TIMECONV_TEXT_SIZE];
  std::snprintf(date, sizeof date, "%.*s", static_cast<int>(date_length < sizeof date ? date_length : sizeof date - 1),
                text);
  struct tm record {};
  // Text after the format's last field is ignored.
  if (!c_strptime(date, format, &record))
    return gseerror(TM_ERR_TIME_PARSE, "string_format_to_UR8: Time string \"%s\" could not be parsed", text);

  const long year = static_cast<long>(record.tm_year) + 1900;
  if (year < kFirstYear || year > kLastYear)
    return gseerror(TM_ERR_TIME_RANGE, "string_format_to_UR8: Year %ld out of range", year);

  struct timeval tv {};
  if (int rc = tm_to_timeval(&record, &tv)) return rc;
  return add_fraction(point, &tv, ur8);
}

int UR8_to_string_format(char *buffer, const char *format, double ur8) {
  if (!format) return timeconv_internal_error("UR8_to_string_format", __LINE__);
  if (!buffer) return timeconv_internal_error("UR8_to_string_format", __LINE__);

  struct timeval tv {};
  if (int rc = UR8_to_timeval(ur8, &tv)) return rc;
  long milliseconds = std::lround(static_cast<double>(tv.tv_usec) / 1000.0);
  if (milliseconds >= 1000) {
    // Rounded up to the next whole second: the breakdown of that second
    // carries into minutes, hours, days, months and years.
    tv.tv_sec += 1;
    milliseconds = 0;
  }
  struct tm record {};
  if (int rc = timeval_to_tm(&tv, &record)) return rc;

  char text[TIMECONV_TEXT_SIZE];
  if (c_strftime(text, sizeof text, format, &record) == 0)
    return timeconv_internal_error("UR8_to_string_format", __LINE__);
  // At most 31 + 4 characters and the NUL (the modulo only tells the
  // compiler the range that the rounding above already ensures).
  std::snprintf(buffer, TM_UR8_STRING_SIZE, "%s.%03u", text, static_cast<unsigned>(milliseconds) % 1000u);
  return 0;
}

extern "C" int TM_UR8_from_String_Absolute_c(double *ur8, const char *text) {
  return parse_public(ur8, text, kAbsoluteFormat, kAbsoluteLayout, "TM_UR8_from_String_Absolute",
                      TM_ERR_TIME_RANGE);
}

extern "C" int TM_UR8_from_String_Comparison_c(double *ur8, const char *text) {
  return parse_public(ur8, text, kComparisonFormat, kComparisonLayout, "TM_UR8_from_String_Comparison",
                      TM_ERR_TIME_OVERFLOW);
}

extern "C" int TM_UR8_to_String_Absolute_c(double ur8, char *text) {
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_to_String_Absolute: Null string pointer.");
  return UR8_to_string_format(text, kAbsoluteFormat, ur8);
}

extern "C" int TM_UR8_to_String_Comparison_c(double ur8, char *text) {
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_to_String_Comparison: Null string argument");
  return UR8_to_string_format(text, kComparisonFormat, ur8);
}

extern "C" int TM_UR8_to_String_c(double ur8, char *text) {
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_to_String: Null string pointer.");
  return UR8_to_string_format(text, kPlainFormat, ur8);
}

extern "C" int TM_UR8_to_String_Fr_c(double ur8, char *text) {
  if (!text) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_to_String_Fr: Null string pointer.");
  if (int rc = UR8_to_string_format(text, kFrenchFormat, ur8)) return rc;

  char english[kMonthChars + 1] = {};
  for (std::size_t i = 0; i < kMonthChars && text[kFrenchMonthAt + i] != '\0'; ++i)
    english[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[kFrenchMonthAt + i])));
  for (std::size_t month = 0; month < 12; ++month) {
    if (std::strncmp(english, Month_ThreeChar[month], kMonthChars) == 0) {
      std::memcpy(text + kFrenchMonthAt, Month_ThreeCharFr[month], kMonthChars);
      return 0;
    }
  }
  return gseerror(TM_ERR_TIME_RANGE, "TM_UR8_to_String_Fr: No month in French for English maonth called \"%s\"",
                  english);
}
