// Private operations of the time unit, shared by the calendar conversions
// and the text forms. Each returns 0 or the negative code that its failure
// was recorded with through gseerror.
#ifndef BROVA_TIME_TIMECONV_H
#define BROVA_TIME_TIMECONV_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace brova {

// Source unit named by the internal-error messages of the time unit.
inline constexpr char TIMECONV_UNIT[] = "timeconv";

// Size of the buffers that hold a text to be parsed or a strftime result:
// at most TIMECONV_TEXT_SIZE - 1 characters.
inline constexpr std::size_t TIMECONV_TEXT_SIZE = 32;

// Highest second that the system library's "%S" parse accepts (leap
// seconds included).
inline constexpr int kLastParsedSecond = 61;

// Records an internal error (-1402) of `function` at source line `line`.
int timeconv_internal_error(const char *function, int line);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; the
// day may run past the month's end (day 31 of April is 1 May).
std::int64_t days_from_civil(std::int64_t year, int month, int day);
// Seconds from 1970-01-01T00:00:00 to a UTC instant, fields rolling over as
// with timegm (second 60 is the next minute's first).
time_t civil_seconds(int year, int month, int day, int hour, int minute, int second);
// The date of a day counted from 1970-01-01 (month 1-12).
void civil_from_days(std::int64_t days, int *year, int *month, int *day);

// The calendar calls along their general path: the fields written as text
// and parsed back with strptime, timegm, gmtime and strftime fields. The
// public calls convert the common cases by direct calendar arithmetic with
// the same results and hand everything else, errors included, to these.
int general_from_YMD(double *ur8, int year, int month, int day, int hour, int minute, int second, int millisecond);
int general_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                   int *millisecond);
int general_to_YDOY(double ur8, int *year, int *doy, int *msec);
int general_from_YDOY(double *ur8, int year, int doy, int msec);

// strptime and strftime in the "C" locale, whatever the process locale:
// month names are always the English ones.
const char *c_strptime(const char *text, const char *format, struct tm *record);
std::size_t c_strftime(char *buffer, std::size_t size, const char *format, const struct tm *record);
// strtod with "." as the decimal point, whatever the process locale.
double c_strtod(const char *text, char **end);

}  // namespace brova

// The conversions between the time representations keep the plain names
// of a C interface.
extern "C" {

// (seconds + microseconds / 1e6 - DeltaEpoch1970_1982sec) / secInDay.
int timeval_to_UR8(const struct timeval *tv, double *ur8);
// Whole seconds since 1970 (floor) and microseconds 0-999999 (truncated).
// A UR8 that is not finite or lies beyond the system's time value is
// refused with -1401.
int UR8_to_timeval(double ur8, struct timeval *tv);
// UTC breakdown of tv's whole seconds into the caller's record.
int timeval_to_tm(const struct timeval *tv, struct tm *out);
// The record read as UTC (fields out of range roll over) to whole seconds;
// tv_usec is set to 0.
int tm_to_timeval(struct tm *record, struct timeval *tv);
// One numeric field of the record through a single-field strftime format
// such as "%Y".
int get_item_from_tm(const char *format, const struct tm *record, int *value);
// 1 for a Gregorian leap year, else 0.
int is_leap(int year);

// Parses "<date>[.<fraction>]" with a strptime format (year 1800-2200).
int string_format_to_UR8(const char *text, const char *format, double *ur8);
// Formats a UR8 with a strftime format plus ".mmm" (nearest millisecond)
// into buffer, which holds TM_UR8_STRING_SIZE bytes.
int UR8_to_string_format(char *buffer, const char *format, double ur8);

}  // extern "C"

#endif
