// The C++ time calls against the C calls beneath them: a time point's UR8 is
// the one TM_UR8_from_YMD_c computes for its fields, a UR8 comes back with
// the fields of TM_UR8_to_YMD_c (truncated) or of the text forms (nearest
// millisecond), and the text forms are the C calls' own.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brova/time.hpp"
#include "support.h"

namespace brova::test {
namespace {

using namespace std::chrono;

struct Fields {
  int year, month, day, hour, minute, second, millisecond;
  bool operator==(const Fields &) const = default;
};

std::string text_of(const Fields &f) {
  char text[64];
  // The year as strftime writes it: without leading zeros.
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute,
                f.second, f.millisecond);
  return text;
}

void PrintTo(const Fields &f, std::ostream *out) { *out << text_of(f); }

// The calendar fields of a time point, by std::chrono.
Fields fields_of(Time t) {
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{t - day};
  return {int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), int(clock.hours().count()),
          int(clock.minutes().count()), int(clock.seconds().count()), int(clock.subseconds().count())};
}

// The comparison form of a time point, by std::chrono.
std::string comparison_of(Time t) { return text_of(fields_of(t)); }

Fields c_fields(double ur8) {
  Fields f{};
  EXPECT_EQ(TM_UR8_to_YMD_c(ur8, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, &f.millisecond), 0);
  return f;
}

double c_ur8(const Fields &f) {
  double ur8 = 0;
  EXPECT_EQ(TM_UR8_from_YMD_c(&ur8, f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond), 0);
  return ur8;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Whole milliseconds from 1800 to 2200, the parsers' years, drawn the same
// way in every run; and the edges of days, seconds and the epochs.
std::vector<Time> sample_times() {
  std::vector<Time> times = {at(1982, 1, 1),          at(1970, 1, 1),          at(2024, 3, 1),
                             at(1981, 12, 31, 18),    at(2000, 2, 29, 23, 59, 59, 999), at(1800, 1, 1),
                             at(2200, 12, 31, 23, 59, 59, 999), at(2024, 3, 1, 0, 0, 1), at(2005, 2, 1, 12, 34, 56, 789),
                             at(1, 1, 1),             at(9999, 12, 31, 23, 59, 59, 999)};
  std::mt19937_64 random(1982);
  std::uniform_int_distribution<std::int64_t> ms(at(1800, 1, 1).time_since_epoch().count(),
                                                 at(2200, 12, 31).time_since_epoch().count());
  for (int i = 0; i < 20000; ++i) times.push_back(Time{milliseconds{ms(random)}});
  // Whole seconds are where a truncating read most often slips.
  for (int i = 0; i < 5000; ++i) times.push_back(floor<seconds>(Time{milliseconds{ms(random)}}));
  return times;
}

// UR8 values of every kind: of whole milliseconds, and anywhere in between.
std::vector<double> sample_ur8s() {
  std::vector<double> values = {0.0, 1.5, -0.25, 15400.0, 15400.5, 1.0 / 86400.0, 0.99999999999, -1e-9, 8400.123456789};
  for (Time t : sample_times()) values.push_back(to_ur8(t));
  std::mt19937_64 random(2024);
  std::uniform_real_distribution<double> day(-66000.0, 80000.0);
  for (int i = 0; i < 20000; ++i) values.push_back(day(random));
  return values;
}

TEST(CxxTime, Ur8OfATimePointIsTheCalendarCallsUr8) {
  for (Time t : sample_times()) {
    const double mine = to_ur8(t);
    ASSERT_EQ(bits(mine), bits(c_ur8(fields_of(t)))) << comparison_of(t) << " gives " << mine;
  }
}

TEST(CxxTime, TruncatedTimeOfAUr8HasTheCalendarCallsFields) {
  for (double ur8 : sample_ur8s())
    ASSERT_EQ(fields_of(from_ur8(ur8, Rounding::Truncate)), c_fields(ur8)) << "UR8 " << ur8;
}

TEST(CxxTime, NearestTimeOfAUr8IsTheOneTheTextFormsWrite) {
  for (double ur8 : sample_ur8s()) {
    char text[TM_UR8_STRING_SIZE];
    ASSERT_EQ(TM_UR8_to_String_Comparison_c(ur8, text), 0);
    ASSERT_EQ(comparison_of(from_ur8(ur8)), text) << "UR8 " << ur8;
  }
}

TEST(CxxTime, EveryMillisecondComesBackFromItsUr8) {
  std::size_t slipped = 0;
  for (Time t : sample_times()) {
    ASSERT_EQ(from_ur8(to_ur8(t)), t) << comparison_of(t);
    const Time truncated = from_ur8(to_ur8(t), Rounding::Truncate);
    ASSERT_TRUE(truncated == t || truncated == t - 1ms) << comparison_of(t);
    if (truncated != t) ++slipped;
  }
  // The reason the nearest millisecond is the default: the truncating read
  // of the calendar call gives some instants back one millisecond early.
  EXPECT_GT(slipped, 0u);
}

TEST(CxxTime, FinerTimePointsKeepTheirMicroseconds) {
  const sys_time<microseconds> t = at(2024, 3, 1, 12) + 250us;
  double parsed = 0;
  ASSERT_EQ(TM_UR8_from_String_Comparison_c(&parsed, "2024-03-01 12:00:00.000250"), 0);
  EXPECT_EQ(bits(to_ur8(t)), bits(parsed));
  // Below the microsecond the library's clock has nothing.
  EXPECT_EQ(bits(to_ur8(sys_time<nanoseconds>(t) + 999ns)), bits(parsed));
  EXPECT_NE(bits(to_ur8(t + 1us)), bits(parsed));
  EXPECT_EQ(from_ur8(to_ur8(t)), at(2024, 3, 1, 12));
  EXPECT_EQ(from_ur8(to_ur8(t + 400us)), at(2024, 3, 1, 12, 0, 0, 1));
  // Coarser ones are whole milliseconds.
  EXPECT_EQ(bits(to_ur8(sys_days{year{2024} / 3 / 1})), bits(15400.0));
}

TEST(CxxTime, TextFormsAreTheCCallsTexts) {
  struct Form {
    const char *name;
    std::function<std::string(double)> of_ur8;
    std::function<std::string(Time)> of_time;
    int (*c)(double, char *);
  };
  const Form forms[] = {
      {"absolute", [](double u) { return format_absolute(u); }, [](Time t) { return format_absolute(t); },
       TM_UR8_to_String_Absolute_c},
      {"comparison", [](double u) { return format_comparison(u); }, [](Time t) { return format_comparison(t); },
       TM_UR8_to_String_Comparison_c},
      {"plain", [](double u) { return format_plain(u); }, [](Time t) { return format_plain(t); }, TM_UR8_to_String_c},
      {"French", [](double u) { return format_french(u); }, [](Time t) { return format_french(t); },
       TM_UR8_to_String_Fr_c},
  };
  const std::vector<double> ur8s = {0.0, 1.5, -0.25, 8432.52426, 0.99999999999, 15400.0 + 1.0 / 86400.0};
  for (const Form &form : forms) {
    for (double ur8 : ur8s) {
      char text[TM_UR8_STRING_SIZE];
      ASSERT_EQ(form.c(ur8, text), 0);
      EXPECT_EQ(form.of_ur8(ur8), text) << form.name << " " << ur8;
      ASSERT_EQ(form.c(to_ur8(from_ur8(ur8)), text), 0);
      EXPECT_EQ(form.of_time(from_ur8(ur8)), text) << form.name << " " << ur8;
    }
  }
  EXPECT_EQ(format_french(at(2005, 8, 1, 12, 34, 56, 789)), "01.Aou.2005, 12:34:56.789");
  EXPECT_EQ(format_absolute(sys_days{year{2024} / 3 / 1}), "01-Mar-2024:00:00:00.000");
}

TEST(CxxTime, ParsedTextsGiveTheirTime) {
  struct Case {
    const char *text;
    bool absolute;
    Time time;
    const char *written;  // the same time written back in its form
  };
  const Case cases[] = {
      {"01-Feb-2005:12:34:56.789", true, at(2005, 2, 1, 12, 34, 56, 789), "01-Feb-2005:12:34:56.789"},
      {"2005-02-01 12:34:56.789", false, at(2005, 2, 1, 12, 34, 56, 789), "2005-02-01 12:34:56.789"},
      {"01-FEB-2005:00:00:00.5", true, at(2005, 2, 1, 0, 0, 0, 500), "01-Feb-2005:00:00:00.500"},
      {"2005-02-29 00:00:00", false, at(2005, 3, 1), "2005-03-01 00:00:00.000"},
      {"2024-03-01 00:00:01", false, at(2024, 3, 1, 0, 0, 1), "2024-03-01 00:00:01.000"},
      {"1800-01-01 00:00:00.001", false, at(1800, 1, 1, 0, 0, 0, 1), "1800-01-01 00:00:00.001"},
      {"31-Dec-2200:23:59:59.999", true, at(2200, 12, 31, 23, 59, 59, 999), "31-Dec-2200:23:59:59.999"},
  };
  for (const Case &c : cases) {
    const Time t = c.absolute ? parse_absolute(c.text) : parse_comparison(c.text);
    EXPECT_EQ(t, c.time) << c.text;
    EXPECT_EQ(c.absolute ? format_absolute(t) : format_comparison(t), c.written) << c.text;
  }
}

// People's texts (ISO 8601) read to the microsecond and written back.
TEST(CxxTime, IsoTextsReadAndWriteBack) {
  EXPECT_EQ(parse_time("2024-03-01"), 15400.0);
  EXPECT_EQ(from_ur8(parse_time("2024-061T12:00:00.250Z")), at(2024, 3, 1, 12, 0, 0, 250));
  EXPECT_EQ(format_iso(parse_time("2024-03-01T12:00:00.000200Z")), "2024-03-01T12:00:00.000200Z");
  EXPECT_EQ(format_iso(at(2024, 3, 1, 12)), "2024-03-01T12:00:00.000Z");
}

TEST(CxxTime, FailuresThrowTheLibrarysCodeAndRecord) {
  ErrorDatabase database;
  struct Case {
    const char *what;
    std::function<void()> call;
    int code;
    const char *name;
    const char *message = nullptr;  // null: the parser's, pinned by its own tests
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"unreadable text", [] { parse_comparison("yesterday"); }, TM_ERR_TIME_PARSE, "TM_ERR_TIME_PARSE"},
      {"comparison text too long", [] { parse_comparison("2005-02-01 12:34:56.789000000000"); },
       TM_ERR_TIME_OVERFLOW, "TM_ERR_TIME_OVERFLOW"},
      {"absolute text too long", [] { parse_absolute("01-Feb-2005:12:34:56.78900000000"); }, TM_ERR_TIME_RANGE,
       "TM_ERR_TIME_RANGE"},
      {"year before 1800", [] { parse_comparison("1799-12-31 23:59:59"); }, TM_ERR_TIME_RANGE, "TM_ERR_TIME_RANGE"},
      {"NUL inside the text", [] { parse_comparison(std::string("2005-02-01\0 12:00:00", 19)); }, TM_ERR_TIME_PARSE,
       "TM_ERR_TIME_PARSE"},
      {"UR8 not a number", [nan] { from_ur8(nan); }, TM_ERR_TIME_RANGE, "TM_ERR_TIME_RANGE",
       "UR8 nan is not a time"},
      {"UR8 infinite", [] { from_ur8(-std::numeric_limits<double>::infinity()); }, TM_ERR_TIME_RANGE,
       "TM_ERR_TIME_RANGE", "UR8 -inf is not a time"},
      {"UR8 beyond the time points", [] { from_ur8(1e300, Rounding::Truncate); }, TM_ERR_TIME_RANGE,
       "TM_ERR_TIME_RANGE",
       "UR8 1e+300 is a time about 2.7e+297 years after 1982, beyond the 285 million years either side that a "
       "brova::Time holds"},
      {"UR8 just beyond them, before 1982", [] { from_ur8(-1.05e11); }, TM_ERR_TIME_RANGE, "TM_ERR_TIME_RANGE",
       "UR8 -1.05e+11 is a time about 2.9e+08 years before 1982, beyond the 285 million years either side that a "
       "brova::Time holds"},
      {"formatting NaN", [nan] { format_absolute(nan); }, TM_ERR_TIME_RANGE, "TM_ERR_TIME_RANGE",
       "UR8 nan is not a time"},
      {"formatting beyond every year", [] { format_iso(1e17); }, TM_ERR_TIME_RANGE, "TM_ERR_TIME_RANGE",
       "UR8 1e+17 is a time about 2.7e+14 years after 1982, beyond every calendar year"},
      {"a day that does not exist", [] { parse_time("2024-02-30"); }, TM_ERR_TIME_PARSE, "TM_ERR_TIME_PARSE"},
      {"NUL inside an ISO text", [] { parse_time(std::string("2024-03-01\0", 11)); }, TM_ERR_TIME_PARSE,
       "TM_ERR_TIME_PARSE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Caught e = expect_client_error(c.call, c.code, c.name);
    // The texts are the library's record of this very failure.
    EXPECT_EQ(tmerrno, c.code);
    EXPECT_EQ(e.message, tme.message);
    EXPECT_EQ(e.description, tme.description);
    EXPECT_FALSE(e.description.empty());
    if (c.message) {
      EXPECT_EQ(e.message, c.message);
    }
  }
  // Far beyond the years the C calls break down, a UR8 still has its time
  // point.
  EXPECT_EQ(from_ur8(1e11), Time{seconds{8640000000000000LL + DeltaEpoch1970_1982sec}});
}

}  // namespace
}  // namespace brova::test
