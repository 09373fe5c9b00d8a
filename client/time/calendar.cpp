// The UR8 time scale: the private conversions between UR8, the clock's
// seconds/microseconds pair and the broken-down UTC record, and the public
// calendar, day-of-year and local-clock calls.
#include <locale.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>

#include "brovaclient.h"
#include "time/timeconv.h"

extern "C" {
extern const int32_t DeltaEpoch1970_1982sec = 378691200;
extern const double DeltaEpoch1970_0000sec = 62167219200.0;
extern const double secInDay = 86400.0;
}

namespace brova {
namespace {

constexpr std::int64_t kSecondsInDay = 86400;

// Lengths of January to December in a common year, then in a leap year.
constexpr int kMonthLength[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Seconds since the UR8 epoch beyond which a UR8 is refused: far past any
// calendar year the system library can break down, yet well inside time_t,
// so the conversion to whole seconds cannot overflow.
constexpr double kMaxEpochSeconds = 4611686018427387904.0;  // 2^62

// The "C" locale for one parse or format. glibc hands out a shared static
// object for "C", so this neither allocates nor fails there.
class CLocale {
 public:
  CLocale() : locale_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {}
  ~CLocale() {
    if (locale_) freelocale(locale_);
  }
  CLocale(const CLocale &) = delete;
  CLocale &operator=(const CLocale &) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

}  // namespace

int timeconv_internal_error(const char *function, int line) {
  return gseerror(TM_ERR_TIME_INTERNAL, "Internal error: file: %s function: %s line: %d", TIMECONV_UNIT,
                  function, line);
}

const char *c_strptime(const char *text, const char *format, struct tm *record) {
  CLocale c;
  if (!c.get()) return nullptr;
  return strptime_l(text, format, record, c.get());
}

std::size_t c_strftime(char *buffer, std::size_t size, const char *format, const struct tm *record) {
  CLocale c;
  if (!c.get()) return 0;
  return strftime_l(buffer, size, format, record, c.get());
}

double c_strtod(const char *text, char **end) {
  CLocale c;
  if (!c.get()) {
    if (end) *end = const_cast<char *>(text);
    return 0.0;
  }
  return strtod_l(text, end, c.get());
}

}  // namespace brova

using namespace brova;

int timeval_to_UR8(const struct timeval *tv, double *ur8) {
  if (!tv) return timeconv_internal_error("timeval_to_UR8", __LINE__);
  if (!ur8) return timeconv_internal_error("timeval_to_UR8", __LINE__);
  *ur8 = (static_cast<double>(tv->tv_sec) + static_cast<double>(tv->tv_usec) / 1000000.0 -
          DeltaEpoch1970_1982sec) /
         secInDay;
  return 0;
}

int UR8_to_timeval(double ur8, struct timeval *tv) {
  if (!tv) return timeconv_internal_error("UR8_to_timeval", __LINE__);
  const double x = ur8 * secInDay;
  if (!std::isfinite(ur8)) return gseerror(TM_ERR_TIME_RANGE, "UR8 %g is not a time", ur8);
  if (!std::isfinite(x) || std::fabs(x) > kMaxEpochSeconds)
    return gseerror(TM_ERR_TIME_RANGE, "UR8 %g is a time about %.2g years %s 1982, beyond every calendar year", ur8,
                    std::fabs(ur8) / 365.2425, ur8 < 0 ? "before" : "after");
  const double whole = std::floor(x);
  tv->tv_sec = static_cast<time_t>(whole) + DeltaEpoch1970_1982sec;
  tv->tv_usec = static_cast<suseconds_t>((x - whole) * 1000000.0);
  // Just below a whole second (-1e-300, say) x - whole rounds to 1.0: the
  // full second is carried, so that the microseconds stay below 1,000,000.
  if (tv->tv_usec >= 1000000) {
    tv->tv_sec += 1;
    tv->tv_usec -= 1000000;
  }
  return 0;
}

int timeval_to_tm(const struct timeval *tv, struct tm *out) {
  if (!tv) return timeconv_internal_error("timeval_to_tm", __LINE__);
  if (!out) return timeconv_internal_error("timeval_to_tm", __LINE__);
  const time_t seconds = tv->tv_sec;
  // Years that do not fit the record's int fail here.
  if (!gmtime_r(&seconds, out)) return timeconv_internal_error("timeval_to_tm", __LINE__);
  // A record whose year (tm_year + 1900) is beyond an int is refused too:
  // strftime's "%Y" would print it wrapped to a negative year.
  if (out->tm_year > INT_MAX - 1900) return timeconv_internal_error("timeval_to_tm", __LINE__);
  return 0;
}

int tm_to_timeval(struct tm *record, struct timeval *tv) {
  if (!record) return timeconv_internal_error("tm_to_timeval", __LINE__);
  if (!tv) return timeconv_internal_error("tm_to_timeval", __LINE__);
  record->tm_isdst = -1;
  const time_t seconds = timegm(record);
  // -1 is also the last second of 1969; timegm has then normalised the
  // record to that date, which a failed conversion does not do.
  if (seconds == static_cast<time_t>(-1) &&
      !(record->tm_year == 69 && record->tm_mon == 11 && record->tm_mday == 31 && record->tm_hour == 23 &&
        record->tm_min == 59 && record->tm_sec == 59))
    return timeconv_internal_error("tm_to_timeval", __LINE__);
  tv->tv_sec = seconds;
  tv->tv_usec = 0;
  return 0;
}

int get_item_from_tm(const char *format, const struct tm *record, int *value) {
  if (!format) return timeconv_internal_error("get_item_from_tm", __LINE__);
  if (!record) return timeconv_internal_error("get_item_from_tm", __LINE__);
  if (!value) return timeconv_internal_error("get_item_from_tm", __LINE__);
  char text[TIMECONV_TEXT_SIZE];
  if (c_strftime(text, sizeof text, format, record) == 0)
    return timeconv_internal_error("get_item_from_tm", __LINE__);
  errno = 0;
  const long number = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
    return timeconv_internal_error("get_item_from_tm", __LINE__);
  *value = static_cast<int>(number);
  return 0;
}

int is_leap(int year) {
  return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0;
}

namespace brova {
namespace {

// An int output of a public call, or a field format with its output.
struct OutputField {
  const char *name;
  int *field;
};

// Null outputs are reported in parameter order: the first one is named.
int check_outputs(const char *call, std::span<const OutputField> outputs) {
  for (const OutputField &output : outputs)
    if (!output.field) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "%s: Null %s argument", call, output.name);
  return 0;
}

// The clock pair and the UTC record of a UR8.
int breakdown(double ur8, struct timeval *tv, struct tm *record) {
  if (int rc = UR8_to_timeval(ur8, tv)) return rc;
  return timeval_to_tm(tv, record);
}

// Whole days since 1970 of a clock pair and the second of that day.
void split_seconds(const struct timeval &tv, std::int64_t *days, std::int64_t *second_of_day) {
  *days = tv.tv_sec / kSecondsInDay;
  *second_of_day = tv.tv_sec % kSecondsInDay;
  if (*second_of_day < 0) {
    *second_of_day += kSecondsInDay;
    *days -= 1;
  }
}

// The clock pair of a UR8, its whole days since 1970 and the second of that
// day.
int split_ur8(double ur8, struct timeval *tv, std::int64_t *days, std::int64_t *second_of_day) {
  if (int rc = UR8_to_timeval(ur8, tv)) return rc;
  split_seconds(*tv, days, second_of_day);
  return 0;
}

constexpr std::int64_t kMillisecondsInDay = kSecondsInDay * 1000;

// The millisecond of day of a UR8: (UR8 - floor(UR8)) x 86,400 x 1,000,
// truncated. Within a few units in the last place of a whole day that
// fraction rounds to a full day, or falls on the other side of midnight from
// the clock pair tv whose second decides the date; the millisecond is then
// the one of tv, so that the date and the millisecond name the same instant.
int millisecond_of_day(double ur8, const struct timeval &tv) {
  const std::int64_t msec = static_cast<std::int64_t>((ur8 - std::floor(ur8)) * secInDay * 1000.0);
  std::int64_t days = 0;
  std::int64_t second_of_day = 0;
  split_seconds(tv, &days, &second_of_day);
  if (msec >= kMillisecondsInDay || (second_of_day == 0 && msec >= kMillisecondsInDay - 1000))
    return static_cast<int>(second_of_day * 1000 + tv.tv_usec / 1000);
  return static_cast<int>(msec);
}

// Step of the day-of-year conversion: tv (midnight of the day) moved by a
// millisecond of day of any size, then stored as UR8.
int add_milliseconds_of_day(struct timeval *tv, int msec, double *ur8) {
  const double whole = std::floor(msec / 1000.0);
  tv->tv_sec += static_cast<time_t>(whole);
  tv->tv_usec = static_cast<suseconds_t>((msec - whole * 1000.0) * 1000.0);
  return timeval_to_UR8(tv, ur8);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years counted from March, so that the leap day ends the year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, int *year, int *month, int *day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  *year = static_cast<int>(year_of_era + era * 400 + (*month <= 2 ? 1 : 0));
}

time_t civil_seconds(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<time_t>((days_from_civil(year, month, 1) + day - 1) * kSecondsInDay + hour * 3600 +
                             minute * 60 + second);
}

}  // namespace brova


namespace {

// UR8 values whose calendar fields the public calls compute directly:
// years from about 200 to 9900, where the system's breakdown and strftime
// give plain four-digit-or-fewer positive years. Others (and NaN) take the
// general path with its errors.
constexpr double kDirectFirstUR8 = -650000.0;
constexpr double kDirectLastUR8 = 2900000.0;

bool direct_ur8(double ur8) { return ur8 > kDirectFirstUR8 && ur8 < kDirectLastUR8; }


}  // namespace

extern "C" int TM_UR8_from_Local_Time_c(double *ur8) {
  if (!ur8) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_from_Local_Time: Null UR8 argument");
  struct timeval now {};
  if (gettimeofday(&now, nullptr) != 0) return timeconv_internal_error("TM_UR8_from_Local_Time_c", __LINE__);
  // The zone record of gettimeofday is obsolete (always zero on Linux); the
  // offset of the local zone at this instant, daylight saving included,
  // comes from the zone database instead. tzset picks up a changed TZ.
  tzset();
  struct tm local {};
  if (!localtime_r(&now.tv_sec, &local)) return timeconv_internal_error("TM_UR8_from_Local_Time_c", __LINE__);
  now.tv_sec += local.tm_gmtoff;
  return timeval_to_UR8(&now, ur8);
}

int brova::general_from_YMD(double *ur8, int year, int month, int day, int hour, int minute, int second,
                            int millisecond) {
  if (!ur8) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_from_YMD: Null UR8 argument");
  // The fields are checked by parsing them back as a date; a text cut at the
  // buffer's end fails that parse.
  char text[TIMECONV_TEXT_SIZE];
  std::snprintf(text, sizeof text, "%02d-%02d-%d:%02d:%02d:%02d", day, month, year, hour, minute, second);
  struct tm record {};
  // The whole text must parse: "%S" reads two digits, so a second of 100
  // would otherwise be taken as 10.
  const char *end = c_strptime(text, "%d-%m-%Y:%H:%M:%S", &record);
  if (!end || *end != '\0') return timeconv_internal_error("TM_UR8_from_YMD_c", __LINE__);
  struct timeval tv {};
  if (int rc = tm_to_timeval(&record, &tv)) return rc;
  // In 64 bits: no millisecond count can overflow the microseconds.
  tv.tv_usec = static_cast<suseconds_t>(millisecond) * 1000;
  return timeval_to_UR8(&tv, ur8);
}

int brova::general_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                          int *millisecond) {
  const OutputField fields[] = {{"year", year},     {"month", month},   {"day", day},
                                {"hour", hour},     {"minute", minute}, {"second", second},
                                {"millisecond", millisecond}};
  if (int rc = check_outputs("TM_UR8_to_YMD", fields)) return rc;

  struct timeval tv {};
  struct tm record {};
  if (int rc = breakdown(ur8, &tv, &record)) return rc;
  const OutputField items[] = {{"%Y", year}, {"%m", month}, {"%d", day}, {"%H", hour}, {"%M", minute}, {"%S", second}};
  for (const OutputField &item : items)
    if (int rc = get_item_from_tm(item.name, &record, item.field)) return rc;
  *millisecond = static_cast<int>(static_cast<double>(tv.tv_usec) / 1000.0);
  return 0;
}

int brova::general_to_YDOY(double ur8, int *year, int *doy, int *msec) {
  const OutputField fields[] = {{"year", year}, {"day-of-year", doy}, {"msec", msec}};
  if (int rc = check_outputs("TM_UR8_to_YDOY", fields)) return rc;

  struct timeval tv {};
  if (int rc = UR8_to_timeval(ur8, &tv)) return rc;
  const int millisecond = millisecond_of_day(ur8, tv);
  struct tm record {};
  if (int rc = timeval_to_tm(&tv, &record)) return rc;
  if (int rc = get_item_from_tm("%j", &record, doy)) return rc;
  if (int rc = get_item_from_tm("%Y", &record, year)) return rc;
  *msec = millisecond;
  return 0;
}

int brova::general_from_YDOY(double *ur8, int year, int doy, int msec) {
  if (!ur8) return gseerror(TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_from_YDOY: Null UR8 argument");
  if (year < 1982) return gseerror(TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value %d is out of range", year);
  if (doy < 1 || doy > 366) return gseerror(TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value %d is out of range", doy);
  const int leap = is_leap(year);
  if (doy == 366 && !leap)
    return gseerror(TM_ERR_TIME_RANGE, "DOY_to_MM_DD: doy %d is out of range for year %d\n", doy, year);

  int month = 0;
  int day = doy;
  while (day > kMonthLength[leap][month]) day -= kMonthLength[leap][month++];

  // Room for any int year; the parse refuses years of more than four digits.
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", year, month + 1, day, 0, 0, 0);
  struct tm record {};
  if (!c_strptime(text, "%Y-%m-%d %H:%M:%S", &record))
    return gseerror(TM_ERR_TIME_PARSE, "TM_UR8_from_YDOY: could not parse string %s", text);
  struct timeval tv {};
  if (int rc = tm_to_timeval(&record, &tv)) return rc;
  return add_milliseconds_of_day(&tv, msec, ur8);
}

// The public calendar calls. Fields that the date parse accepts (and UR8
// values of ordinary years) are converted by direct calendar arithmetic,
// which gives the same seconds as timegm and the same fields as gmtime;
// everything else, errors included, takes the general path above.

extern "C" int TM_UR8_from_YMD_c(double *ur8, int year, int month, int day, int hour, int minute, int second,
                                 int millisecond) {
  // Exactly the fields whose "%d-%m-%Y:%H:%M:%S" text parses whole.
  if (!ur8 || year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > kLastParsedSecond)
    return general_from_YMD(ur8, year, month, day, hour, minute, second, millisecond);
  struct timeval tv {};
  tv.tv_sec = civil_seconds(year, month, day, hour, minute, second);
  tv.tv_usec = static_cast<suseconds_t>(millisecond) * 1000;
  return timeval_to_UR8(&tv, ur8);
}

extern "C" int TM_UR8_to_YMD_c(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                               int *millisecond) {
  if (!year || !month || !day || !hour || !minute || !second || !millisecond || !direct_ur8(ur8))
    return general_to_YMD(ur8, year, month, day, hour, minute, second, millisecond);
  struct timeval tv {};
  std::int64_t days = 0;
  std::int64_t second_of_day = 0;
  if (int rc = split_ur8(ur8, &tv, &days, &second_of_day)) return rc;
  civil_from_days(days, year, month, day);
  *hour = static_cast<int>(second_of_day / 3600);
  *minute = static_cast<int>(second_of_day / 60 % 60);
  *second = static_cast<int>(second_of_day % 60);
  *millisecond = static_cast<int>(static_cast<double>(tv.tv_usec) / 1000.0);
  return 0;
}

extern "C" int TM_UR8_to_YDOY_c(double ur8, int *year, int *doy, int *msec) {
  if (!year || !doy || !msec || !direct_ur8(ur8)) return general_to_YDOY(ur8, year, doy, msec);
  struct timeval tv {};
  if (int rc = UR8_to_timeval(ur8, &tv)) return rc;
  *msec = millisecond_of_day(ur8, tv);
  std::int64_t days = 0;
  std::int64_t second_of_day = 0;
  split_seconds(tv, &days, &second_of_day);
  int month = 0;
  int day = 0;
  civil_from_days(days, year, &month, &day);
  *doy = static_cast<int>(days - days_from_civil(*year, 1, 1) + 1);
  return 0;
}

extern "C" int TM_UR8_from_YDOY_c(double *ur8, int year, int doy, int msec) {
  // The general path parses the date text, which holds years of up to four
  // digits.
  if (!ur8 || year < 1982 || year > 9999 || doy < 1 || doy > 365 + is_leap(year))
    return general_from_YDOY(ur8, year, doy, msec);
  struct timeval tv {};
  tv.tv_sec = civil_seconds(year, 1, doy, 0, 0, 0);
  return add_milliseconds_of_day(&tv, msec, ur8);
}
