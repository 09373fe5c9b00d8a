// Private operations of the time unit, shared by the calendar conversions
// and the text forms. Each returns 0 or the negative code that its failure
// was recorded with through gseerror.
#ifndef BROVA_TIME_TIMECONV_H
#define BROVA_TIME_TIMECONV_H

#include <sys/time.h>

#include <cstddef>
#include <ctime>

namespace brova {

// Source unit named by the internal-error messages of the time unit.
inline constexpr char TIMECONV_UNIT[] = "timeconv";

// Size of the buffers that hold a text to be parsed or a strftime result:
// at most TIMECONV_TEXT_SIZE - 1 characters.
inline constexpr std::size_t TIMECONV_TEXT_SIZE = 32;

// Records an internal error (-1402) of `function` at source line `line`.
int timeconv_internal_error(const char *function, int line);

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

// strptime and strftime in the "C" locale, whatever the process locale:
// month names are always the English ones.
const char *c_strptime(const char *text, const char *format, struct tm *record);
std::size_t c_strftime(char *buffer, std::size_t size, const char *format, const struct tm *record);
// strtod with "." as the decimal point, whatever the process locale.
double c_strtod(const char *text, char **end);

}  // namespace brova

#endif
