// Calendar fields, day of year and their errors.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "brovaclient.h"
#include "time/expect_error.h"
#include "time/timeconv.h"

namespace {

// Checks the calendar calls from both directions: fields to UR8 days and UR8 days back to fields,
// first through the public `_c` calls and then through the timeval and tm helpers beneath them. A
// UR8 counts days from 1982-01-01 00:00, so 1.5 is noon on 2 January 1982. The tables mostly use
// from_ymd() as the yardstick for other results, and its own exact values are pinned first.
// Outputs start at a marker value, so a failing call that writes anything is noticed. The day
// boundary test ties the calls together by converting the same instants along different routes and
// comparing the answers.
constexpr double kSentinel = -12345.25;
// No expected field in these tables is -77, so finding it after a call means that the output was
// not written.
constexpr int kUntouched = -77;

struct Ymd {
  int year, month, day, hour, minute, second, millisecond;
};

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function.
// After a failure the caller still gets a number, the sentinel if nothing was written, and its own
// comparison goes on from there.
double from_ymd(const Ymd &f) {
  double ur8 = kSentinel;
  EXPECT_EQ(TM_UR8_from_YMD_c(&ur8, f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond), 0);
  return ur8;
}

Ymd ymd_of(double ur8) {
  Ymd f{};
  EXPECT_EQ(TM_UR8_to_YMD_c(ur8, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, &f.millisecond), 0);
  return f;
}

// Seconds between two UR8 values.
double seconds_between(double later, double earlier) { return (later - earlier) * secInDay; }

// 1970 to 1981 is 12 years with three leap days, so 12 * 365 + 3 = 4383 days, and 4383 * 86400 =
// 378691200 s. The distance from year 0 is 719528 days, whose 62167219200 s no longer fit in 32
// bits.
TEST(TimeConstants, HaveTheirValues) {
  EXPECT_EQ(DeltaEpoch1970_1982sec, 378691200);
  EXPECT_EQ(DeltaEpoch1970_0000sec, 62167219200.0);
  EXPECT_EQ(secInDay, 86400.0);
}

// The result is compared with exactly 0 or 1, not just tested for being non-zero. The negative
// years check that the remainders work below zero: -100 divides by 100 but not by 400, so it is a
// common year like 2100.
TEST(IsLeap, FollowsTheGregorianRule) {
  const struct {
    int year;
    int leap;
  } cases[] = {{1900, 0}, {2000, 1}, {2004, 1}, {2005, 0}, {2100, 0}, {2400, 1}, {1600, 1}, {-4, 1}, {-100, 0}};
  for (const auto &c : cases) EXPECT_EQ(is_leap(c.year), c.leap) << c.year;
}

// Compared without a tolerance, since each expected value is a whole number of days or a simple
// binary fraction. 43200000 ms is 12 hours, hence 0.5, and -21600000 ms is 6 hours back into 1981,
// hence -0.25. The 1970 row works out to exactly -4383.
TEST(FromYmd, ExactInstants) {
  const struct {
    Ymd fields;
    double ur8;
  } cases[] = {
      {{1982, 1, 1, 0, 0, 0, 0}, 0.0},
      {{1982, 1, 2, 12, 0, 0, 0}, 1.5},
      {{1981, 12, 31, 18, 0, 0, 0}, -0.25},
      {{1983, 1, 1, 0, 0, 0, 0}, 365.0},
      {{1970, 1, 1, 0, 0, 0, 0}, -378691200.0 / 86400.0},
      {{1982, 1, 1, 0, 0, 0, 43200000}, 0.5},  // the millisecond has no upper limit
      {{1982, 1, 1, 0, 0, 0, -21600000}, -0.25},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ur8);
    EXPECT_EQ(from_ymd(c.fields), c.ur8);
  }
}

// A day up to 31 is accepted whatever the month, and the surplus moves into the next month, so 31
// April becomes 1 May. Second 60 moves on in the same way, here across a year end. The last row is
// a real date: it shows that 29 February 2004 lies one full day, 86400000 ms, after the 28th.
TEST(FromYmd, ImpossibleDatesRollOver) {
  const struct {
    Ymd given, same_as;
  } cases[] = {
      {{2005, 2, 29, 0, 0, 0, 0}, {2005, 3, 1, 0, 0, 0, 0}},
      {{2005, 4, 31, 0, 0, 0, 0}, {2005, 5, 1, 0, 0, 0, 0}},
      {{2004, 12, 31, 23, 59, 60, 0}, {2005, 1, 1, 0, 0, 0, 0}},
      {{2004, 2, 29, 0, 0, 0, 0}, {2004, 2, 28, 0, 0, 0, 86400000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given.day);
    EXPECT_EQ(from_ymd(c.given), from_ymd(c.same_as));
  }
}

// The tolerance covers double rounding: this date is about 8566 days after 1982, where
// neighbouring doubles are some 1.6e-7 s apart. INT_MAX ms is about 24.9 days, and the same span
// in microseconds is a thousand times too large for an int.
TEST(FromYmd, MillisecondsMoveTheTime) {
  const double base = from_ymd({2005, 6, 15, 12, 0, 0, 0});
  EXPECT_NEAR(seconds_between(from_ymd({2005, 6, 15, 12, 0, 0, 1500}), base), 1.5, 1e-5);
  EXPECT_NEAR(seconds_between(from_ymd({2005, 6, 15, 12, 0, 0, -1}), base), -0.001, 1e-5);
  // Far beyond what fits in int microseconds, still without overflow.
  EXPECT_NEAR(seconds_between(from_ymd({2005, 6, 15, 12, 0, 0, INT_MAX}), base), INT_MAX / 1000.0, 1e-3);
}

// These are the limits that do not roll over: month 1 to 12, day at most 31, hour at most 23,
// minute at most 59. Second 62 is refused although 60 is accepted above. Overlong numbers must
// fail as a whole, so second 100 may not be taken as 10 with a digit left over.
TEST(FromYmd, FieldsThatDoNotParseAreInternalErrors) {
  const Ymd cases[] = {
      {2005, 13, 1, 0, 0, 0, 0},  {2005, 0, 1, 0, 0, 0, 0},     {2005, 1, 32, 0, 0, 0, 0},
      {2005, 1, 1, 24, 0, 0, 0},  {2005, 1, 1, 0, 60, 0, 0},    {2005, 1, 1, 0, 0, 62, 0},
      {2005, 1, 1, 0, 0, 100, 0}, {2005, 1, 1, 0, 100, 0, 0},   {2005, 1, 1, 0, 0, 599, 0},
      {-1, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},    {2005, -1, 1, 0, 0, 0, 0},
      {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0},  // text cut at 31 characters
  };
  for (const auto &f : cases) {
    SCOPED_TRACE(testing::Message() << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":"
                                    << f.minute << ":" << f.second);
    double ur8 = kSentinel;
    expect_internal_error(TM_UR8_from_YMD_c(&ur8, f.year, f.month, f.day, f.hour, f.minute, f.second, 0),
                          "TM_UR8_from_YMD_c");
    // A failed conversion leaves the caller's variable as it was.
    EXPECT_EQ(ur8, kSentinel);
  }
}

// The message names the call without its `_c` suffix, while the internal errors above carry the
// suffix. Both spellings are part of what is checked.
TEST(FromYmd, NullResult) {
  expect_error(TM_UR8_from_YMD_c(nullptr, 2005, 1, 1, 0, 0, 0, 0), TM_ERR_TIME_NULL_ARGUMENT,
               "TM_UR8_from_YMD: Null UR8 argument");
}

// Holds the seven outputs as an array in parameter order, so that a test can check them in a loop
// or compare them as one Ymd through fields(). Use a fresh object for each call, because the
// markers are set only on construction.
struct YmdOut {
  int v[7] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
  int call(double ur8) { return TM_UR8_to_YMD_c(ur8, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]); }
  Ymd fields() const { return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]}; }
};

// EXPECT_EQ on two Ymd values needs this comparison.
bool operator==(const Ymd &a, const Ymd &b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.millisecond == b.millisecond;
}

// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as a date
// instead of raw bytes, so it has to stay in the namespace of Ymd.
void PrintTo(const Ymd &f, std::ostream *os) {
  *os << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second << "."
      << f.millisecond;
}

// Negative values split downwards, not towards zero: half a second before 1982 is 23:59:59.500 on
// the last day of 1981. In the 2005 row, day 8424 is 8401 for 1 January plus 23, and 3723.25 s is
// 1 h, 2 min, 3 s and 250 ms.
TEST(ToYmd, SplitsIntoUtcFields) {
  const struct {
    double ur8;
    Ymd expected;
  } cases[] = {
      {0.0, {1982, 1, 1, 0, 0, 0, 0}},
      {1.5, {1982, 1, 2, 12, 0, 0, 0}},
      {-0.25, {1981, 12, 31, 18, 0, 0, 0}},
      {-0.5 / 86400.0, {1981, 12, 31, 23, 59, 59, 500}},
      // 0.9996 s: truncated to 999 ms, where rounding would carry to 1 s.
      {0.9996 / 86400.0, {1982, 1, 1, 0, 0, 0, 999}},
      {(8424.0 * 86400.0 + 3723.25) / 86400.0, {2005, 1, 24, 1, 2, 3, 250}},
      {8094.0, {2004, 2, 29, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ur8);
    YmdOut out;
    // Fatal, because after a failed call the fields would still be markers and the comparison
    // would add nothing.
    ASSERT_EQ(out.call(c.ur8), 0);
    EXPECT_EQ(out.fields(), c.expected);
  }
}

TEST(ToYmd, NullOutputsInParameterOrderWriteNothing) {
  const char *names[] = {"year", "month", "day", "hour", "minute", "second", "millisecond"};
  for (int null_at = 0; null_at < 7; ++null_at) {
    // Every later pointer is null too: the first one in order is named.
    YmdOut out;
    int *p[7];
    // With null_at 3, year, month and day get real pointers and the rest are null, so the error
    // must name the hour. The three valid outputs must still hold their markers, which requires
    // the null checks to come before the first write.
    for (int i = 0; i < 7; ++i) p[i] = i >= null_at ? nullptr : &out.v[i];
    expect_error(TM_UR8_to_YMD_c(1.5, p[0], p[1], p[2], p[3], p[4], p[5], p[6]), TM_ERR_TIME_NULL_ARGUMENT,
                 std::string("TM_UR8_to_YMD: Null ") + names[null_at] + " argument");
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out.v[i], kUntouched) << names[i];
  }
  YmdOut out;
  // With valid pointers between two null ones, the earlier one is still the one named.
  expect_error(TM_UR8_to_YMD_c(1.5, nullptr, &out.v[1], &out.v[2], &out.v[3], &out.v[4], &out.v[5], nullptr),
               TM_ERR_TIME_NULL_ARGUMENT, "TM_UR8_to_YMD: Null year argument");
}

// A UR8 whose year lies past INT_MAX: the system breaks it down (the record
// holds year - 1900) but the year itself cannot be an int.
const double kYearBeyondInt = (static_cast<double>(INT_MAX) + 900.0 - 1982.0) * 365.2425;

// Two kinds of failure are told apart. NaN, the infinities and 1e300 days cannot become a time in
// seconds and give TM_ERR_TIME_RANGE. 1e13 days is 8.64e17 s, which fits in 64 bits, but lies some
// 27 billion years away, so the later breakdown into fields fails. kYearBeyondInt has a year near
// INT_MAX + 900, stored as about INT_MAX - 1000 once 1900 is taken off.
TEST(ToYmd, UnrepresentableValuesWriteNothing) {
  for (double ur8 : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    SCOPED_TRACE(ur8);
    YmdOut out;
    EXPECT_EQ(out.call(ur8), TM_ERR_TIME_RANGE);
    EXPECT_EQ(tmerrno, TM_ERR_TIME_RANGE);
    for (int v : out.v) EXPECT_EQ(v, kUntouched);
  }
  // Inside the time value but beyond every year the breakdown handles, and
  // a year that the breakdown holds but an int does not.
  for (double ur8 : {1e13, -1e13, kYearBeyondInt}) {
    SCOPED_TRACE(ur8);
    YmdOut out;
    expect_internal_error(out.call(ur8), "timeval_to_tm");
    for (int v : out.v) EXPECT_EQ(v, kUntouched);
  }
}

struct YdoyOut {
  int year = kUntouched, doy = kUntouched, msec = kUntouched;
  int call(double ur8) { return TM_UR8_to_YDOY_c(ur8, &year, &doy, &msec); }
};

// The day of year counts from 1, so 0.0 is day 1, and the last day of leap year 2004, UR8 8400, is
// day 366. The milliseconds run from midnight: three quarters of a day is 64800000.
TEST(ToYdoy, SplitsIntoYearDayAndMillisecond) {
  const struct {
    double ur8;
    int year, doy, msec;
  } cases[] = {
      {0.5, 1982, 1, 43200000},
      {0.0, 1982, 1, 0},
      {-0.25, 1981, 365, 64800000},
      {8400.0, 2004, 366, 0},
      {8401.75, 2005, 1, 64800000},
      {8094.0 + 0.9996 / 86400.0, 2004, 60, 999},  // truncated
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ur8);
    YdoyOut out;
    ASSERT_EQ(out.call(c.ur8), 0);
    EXPECT_EQ(out.year, c.year);
    EXPECT_EQ(out.doy, c.doy);
    EXPECT_EQ(out.msec, c.msec);
  }
}

// The later calls pass valid pointers ahead of the null one, so the final checks also show that
// nothing was stored before the null was found.
TEST(ToYdoy, NullOutputsInParameterOrder) {
  int a = kUntouched, b = kUntouched, c = kUntouched;
  expect_error(TM_UR8_to_YDOY_c(1.0, nullptr, nullptr, nullptr), TM_ERR_TIME_NULL_ARGUMENT,
               "TM_UR8_to_YDOY: Null year argument");
  expect_error(TM_UR8_to_YDOY_c(1.0, &a, nullptr, &c), TM_ERR_TIME_NULL_ARGUMENT,
               "TM_UR8_to_YDOY: Null day-of-year argument");
  expect_error(TM_UR8_to_YDOY_c(1.0, &a, &b, nullptr), TM_ERR_TIME_NULL_ARGUMENT,
               "TM_UR8_to_YDOY: Null msec argument");
  EXPECT_EQ(a, kUntouched);
  EXPECT_EQ(b, kUntouched);
  EXPECT_EQ(c, kUntouched);
}

TEST(ToYdoy, UnrepresentableValuesWriteNothing) {
  YdoyOut nan;
  EXPECT_EQ(nan.call(std::numeric_limits<double>::quiet_NaN()), TM_ERR_TIME_RANGE);
  YdoyOut beyond;
  expect_internal_error(beyond.call(kYearBeyondInt), "timeval_to_tm");
  // The list copies both objects after their calls, so the loop sees what those calls left behind.
  for (const YdoyOut &out : {nan, beyond}) {
    EXPECT_EQ(out.year, kUntouched);
    EXPECT_EQ(out.doy, kUntouched);
    EXPECT_EQ(out.msec, kUntouched);
  }
}

// Values just below a whole day: the fraction of the day rounds to 1.0 in
// double arithmetic, and the millisecond that would be 1000 (or 86,400,000)
// is carried into the next field instead.
TEST(DayBoundary, FieldsStayInRangeAndNameTheInstant) {
  // Rounding down puts -1e-300 in the last day of 1981, but its distance from that midnight rounds
  // to a full day. The expected answer is therefore midnight on 1 January 1982, not 31 December
  // with an out-of-range time.
  EXPECT_EQ(ymd_of(-1e-300).millisecond, 0);
  EXPECT_EQ(ymd_of(-1e-300).day, 1);
  YdoyOut tiny;
  ASSERT_EQ(tiny.call(-1e-300), 0);
  EXPECT_EQ(tiny.year, 1982);
  EXPECT_EQ(tiny.doy, 1);
  EXPECT_EQ(tiny.msec, 0);

  // 1.0 - 1e-16 rounds to the largest double below 1, while the negative values are so small that
  // adding 1 to them gives exactly 1.
  std::vector<double> values = {-1e-300, -std::numeric_limits<double>::denorm_min(), -1e-17, 1.0 - 1e-16};
  // Whole days across the directly converted range and beyond it on both
  // sides, each approached from below and from above.
  for (double day : {-700000.0, -650000.0, -36524.0, -1.0, 1.0, 365.0, 8400.0, 9999.0, 10000.0, 16000.0,
                     2900000.0})
    for (double v : {std::nextafter(day, -HUGE_VAL), std::nextafter(std::nextafter(day, -HUGE_VAL), -HUGE_VAL),
                     std::nextafter(day, HUGE_VAL)})
      values.push_back(v);

  // The dates run from about year 65 to about year 9921, within the years that from_ymd() can read
  // back. Year 10000 would be refused.
  for (double ur8 : values) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << ur8);
    const Ymd f = ymd_of(ur8);
    EXPECT_TRUE(f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 && f.hour >= 0 && f.hour <= 23 &&
                f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 59 && f.millisecond >= 0 &&
                f.millisecond <= 999);
    YdoyOut d;
    ASSERT_EQ(d.call(ur8), 0);
    EXPECT_TRUE(d.doy >= 1 && d.doy <= 366 && d.msec >= 0 && d.msec < 86400000) << d.doy << " " << d.msec;
    // Both sets of fields name the instant to within the millisecond they
    // truncate, and the same calendar day.
    EXPECT_LE(std::fabs(seconds_between(from_ymd(f), ur8)), 0.0011);
    EXPECT_EQ(d.year, f.year);
    // The expected day of year is the number of midnights since 1 January plus one, so 29 February
    // 2004 gives 59 + 1 = 60.
    EXPECT_EQ(d.doy, std::lround(from_ymd({f.year, f.month, f.day, 0, 0, 0, 0}) -
                                 from_ymd({f.year, 1, 1, 0, 0, 0, 0})) + 1);
    // Days of year convert back from 1982 on.
    if (d.year >= 1982) {
      double back = kSentinel;
      ASSERT_EQ(TM_UR8_from_YDOY_c(&back, d.year, d.doy, d.msec), 0);
      // Truncation may lose just under 1 ms. The extra 0.1 ms leaves room for double rounding,
      // which near day 2900000 comes in steps of about 0.04 ms.
      EXPECT_LE(std::fabs(seconds_between(back, ur8)), 0.0011);
    }
    // Exact, with no tolerance: both calls must truncate to the same millisecond. 18:00:00.000 has
    // to match 64800000.
    EXPECT_EQ(d.msec, ((f.hour * 60 + f.minute) * 60 + f.second) * 1000 + f.millisecond);
  }
}

// The millisecond may leave its day in either direction. 90000000 is 25 hours, so it ends at 01:00
// on the next day, and day 32 less 86400000 ms is 31 January. Day 60 is 29 February in 2004 but 1
// March in 2005.
TEST(FromYdoy, DatesAndMilliseconds) {
  const struct {
    int year, doy, msec;
    Ymd same_as;
  } cases[] = {
      {1982, 1, 0, {1982, 1, 1, 0, 0, 0, 0}},
      {2004, 60, 0, {2004, 2, 29, 0, 0, 0, 0}},
      {2005, 60, 0, {2005, 3, 1, 0, 0, 0, 0}},
      {2004, 366, 0, {2004, 12, 31, 0, 0, 0, 0}},
      {2005, 365, 86399999, {2005, 12, 31, 23, 59, 59, 999}},
      {2005, 1, 90000000, {2005, 1, 2, 1, 0, 0, 0}},
      {2005, 1, -1, {2004, 12, 31, 23, 59, 59, 999}},
      {2005, 32, -86400000, {2005, 1, 31, 0, 0, 0, 0}},
      {2200, 1, 1500, {2200, 1, 1, 0, 0, 1, 500}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "/" << c.doy << "/" << c.msec);
    double ur8 = kSentinel;
    ASSERT_EQ(TM_UR8_from_YDOY_c(&ur8, c.year, c.doy, c.msec), 0);
    EXPECT_NEAR(seconds_between(ur8, from_ymd(c.same_as)), 0.0, 1e-5);
  }
}

// The messages fix the order of the checks: the year's lower limit, then day 1 to 366, then day
// 366 against the length of that year, and last the parsing of the date text, where years from
// 10000 fail. The newline at the end of the DOY_to_MM_DD messages is part of the expected text.
TEST(FromYdoy, Errors) {
  const struct {
    int year, doy;
    int code;
    const char *message;
  } cases[] = {
      {1981, 1, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 1981 is out of range"},
      {INT_MIN, 1, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value -2147483648 is out of range"},
      {2005, 0, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 0 is out of range"},
      {2005, 367, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 367 is out of range"},
      {1981, 367, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 1981 is out of range"},  // year first
      {2005, 366, TM_ERR_TIME_RANGE, "DOY_to_MM_DD: doy 366 is out of range for year 2005\n"},
      {2100, 366, TM_ERR_TIME_RANGE, "DOY_to_MM_DD: doy 366 is out of range for year 2100\n"},
      {10000, 1, TM_ERR_TIME_PARSE, "TM_UR8_from_YDOY: could not parse string 10000-01-01 00:00:00"},
      {INT_MAX, 1, TM_ERR_TIME_PARSE, "TM_UR8_from_YDOY: could not parse string 2147483647-01-01 00:00:00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    double ur8 = kSentinel;
    expect_error(TM_UR8_from_YDOY_c(&ur8, c.year, c.doy, 0), c.code, c.message);
    EXPECT_EQ(ur8, kSentinel);
  }
  // Year 1900 and day 0 are both out of range as well, so this shows that the null check comes
  // first.
  expect_error(TM_UR8_from_YDOY_c(nullptr, 1900, 0, 0), TM_ERR_TIME_NULL_ARGUMENT,
               "TM_UR8_from_YDOY: Null UR8 argument");
}

// Each call has exactly one null pointer and otherwise usable arguments, so the null is what
// causes the error. The error must name the helper itself, not a public call above it.
TEST(PrivateOperations, NullPointersAreInternalErrors) {
  struct timeval tv {};
  struct tm record {};
  double ur8 = 0;
  int value = 0;
  expect_internal_error(timeval_to_UR8(nullptr, &ur8), "timeval_to_UR8");
  expect_internal_error(timeval_to_UR8(&tv, nullptr), "timeval_to_UR8");
  expect_internal_error(UR8_to_timeval(0.0, nullptr), "UR8_to_timeval");
  expect_internal_error(timeval_to_tm(nullptr, &record), "timeval_to_tm");
  expect_internal_error(timeval_to_tm(&tv, nullptr), "timeval_to_tm");
  expect_internal_error(tm_to_timeval(nullptr, &tv), "tm_to_timeval");
  expect_internal_error(tm_to_timeval(&record, nullptr), "tm_to_timeval");
  expect_internal_error(get_item_from_tm(nullptr, &record, &value), "get_item_from_tm");
  expect_internal_error(get_item_from_tm("%Y", nullptr, &value), "get_item_from_tm");
  expect_internal_error(get_item_from_tm("%Y", &record, nullptr), "get_item_from_tm");
  expect_internal_error(string_format_to_UR8(nullptr, "%Y", &ur8), "string_format_to_UR8");
  expect_internal_error(string_format_to_UR8("2005", nullptr, &ur8), "string_format_to_UR8");
  expect_internal_error(string_format_to_UR8("2005", "%Y", nullptr), "string_format_to_UR8");
  char buffer[TM_UR8_STRING_SIZE];
  expect_internal_error(UR8_to_string_format(buffer, nullptr, 0.0), "UR8_to_string_format");
  expect_internal_error(UR8_to_string_format(nullptr, "%Y", 0.0), "UR8_to_string_format");
}

TEST(PrivateOperations, FieldConversionFailures) {
  struct tm record {};
  int value = kUntouched;
  // A format that yields no text.
  expect_internal_error(get_item_from_tm("", &record, &value), "get_item_from_tm");
  // A field text beyond an int.
  expect_internal_error(get_item_from_tm("12345678901", &record, &value), "get_item_from_tm");
  // A format without a percent sign is copied as it stands, so it serves as the field text. This
  // one lies below INT_MIN, as the one before lies above INT_MAX.
  expect_internal_error(get_item_from_tm("-12345678901", &record, &value), "get_item_from_tm");
  EXPECT_EQ(value, kUntouched);

  // timegm cannot place a year beyond what time_t and int hold.
  struct tm huge {};
  // Bringing INT_MAX months into range adds about 178956970 years to a year that is already
  // INT_MAX, so the sum cannot be held.
  huge.tm_year = INT_MAX;
  huge.tm_mon = INT_MAX;
  huge.tm_mday = 1;
  struct timeval tv {};
  expect_internal_error(tm_to_timeval(&huge, &tv), "tm_to_timeval");

  // The last second of 1969 is a valid time even though timegm returns -1.
  struct tm last {};
  // The record counts years from 1900 and months from 0, so 69 and 11 mean December 1969.
  last.tm_year = 69;
  last.tm_mon = 11;
  last.tm_mday = 31;
  last.tm_hour = 23;
  last.tm_min = 59;
  last.tm_sec = 59;
  ASSERT_EQ(tm_to_timeval(&last, &tv), 0);
  EXPECT_EQ(tv.tv_sec, -1);
}

// The microseconds stay non-negative and the seconds round down: half a second before 1982 is
// 378691199 s plus 500000 us, not a negative fraction. The way back must give the same double
// exactly, even for -0.5 / 86400, which has no exact binary form.
TEST(PrivateOperations, TimevalPairAndUr8) {
  const struct {
    double ur8;
    time_t sec;
    suseconds_t usec;
  } cases[] = {
      {0.0, 378691200, 0},
      {1.5, 378691200 + 129600, 0},
      {-0.25, 378691200 - 21600, 0},
      {-0.5 / 86400.0, 378691199, 500000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ur8);
    struct timeval tv {};
    ASSERT_EQ(UR8_to_timeval(c.ur8, &tv), 0);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
    double back = kSentinel;
    ASSERT_EQ(timeval_to_UR8(&tv, &back), 0);
    EXPECT_EQ(back, c.ur8);
  }
}

}  // namespace
