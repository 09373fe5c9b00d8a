// The four text forms: formatting, parsing and their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "brovaclient.h"
#include "time/expect_error.h"
#include "time/oracle.h"

namespace {

// Runs the four writers and the two described readers through function pointers, so that one table
// can drive several calls. Calls that should succeed go through format or parse_ok, which check
// the return code and hand back the result; refused calls are matched by code and exact message.
// Expected values come from the oracle or are spelled out as text. Buffers and results are filled
// beforehand, so the tests can see whether a call wrote to them.
constexpr double kSentinel = -12345.25;

using FormatCall = int (*)(double, char *);
using ParseCall = int (*)(double *, const char *);

// The fill makes a missing terminator visible, and strnlen keeps the copy inside the buffer even
// then, so the test reports a failure instead of reading on. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string format(FormatCall call, double ur8) {
  char text[TM_UR8_STRING_SIZE];
  std::memset(text, 'Z', sizeof text);
  EXPECT_EQ(call(ur8, text), 0) << (tme.message ? tme.message : "");
  EXPECT_NE(std::memchr(text, '\0', sizeof text), nullptr);
  return std::string(text, strnlen(text, sizeof text));
}

// A failed call is reported here but does not stop the caller, which then compares whatever the
// variable holds, the sentinel if nothing was stored.
double parse_ok(ParseCall call, const char *text) {
  double ur8 = kSentinel;
  EXPECT_EQ(call(&ur8, text), 0) << text << ": " << (tme.message ? tme.message : "");
  return ur8;
}

// Milliseconds between two UR8 values.
double ms_between(double later, double earlier) { return (later - earlier) * 86400000.0; }

// The two library tables differ in case: the English names are lower case, so they are compared
// with a list of their own and not with oracle::kEnglish, while the French ones are capitalised
// like oracle::kFrench.
TEST(MonthTables, HoldTheAbbreviations) {
  const char *english[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_STREQ(Month_ThreeChar[i], english[i]);
    EXPECT_STREQ(Month_ThreeCharFr[i], oracle::kFrench[i]);
  }
}

// One row holds the same instant in four layouts, so a slip in the shared breakdown shows in all
// four columns and a slip in one layout in a single column. The value -0.25 lies six hours before
// the epoch and must read as 18:00 of the day before, not as a negative time.
TEST(FormatUr8, FourFormsOfOneInstant) {
  const struct {
    double ur8;
    const char *absolute, *comparison, *plain, *french;
  } cases[] = {
      {0.0, "01-Jan-1982:00:00:00.000", "1982-01-01 00:00:00.000", "01-Jan-1982, 00:00:00.000",
       "01.Jan.1982, 00:00:00.000"},
      {oracle::ur8_of(2005, 2, 1, 12, 34, 56, 789), "01-Feb-2005:12:34:56.789", "2005-02-01 12:34:56.789",
       "01-Feb-2005, 12:34:56.789", "01.Fev.2005, 12:34:56.789"},
      {oracle::ur8_of(1999, 8, 31, 23, 0, 1, 5), "31-Aug-1999:23:00:01.005", "1999-08-31 23:00:01.005",
       "31-Aug-1999, 23:00:01.005", "31.Aou.1999, 23:00:01.005"},
      {-0.25, "31-Dec-1981:18:00:00.000", "1981-12-31 18:00:00.000", "31-Dec-1981, 18:00:00.000",
       "31.Dec.1981, 18:00:00.000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.comparison);
    EXPECT_EQ(format(TM_UR8_to_String_Absolute_c, c.ur8), c.absolute);
    EXPECT_EQ(format(TM_UR8_to_String_Comparison_c, c.ur8), c.comparison);
    EXPECT_EQ(format(TM_UR8_to_String_c, c.ur8), c.plain);
    EXPECT_EQ(format(TM_UR8_to_String_Fr_c, c.ur8), c.french);
  }
}

TEST(FormatUr8, FrenchMonthEveryMonth) {
  for (unsigned m = 1; m <= 12; ++m) {
    // 06:00 is a quarter of a day, which a double holds exactly, so rounding plays no part and
    // only the month name and number are tested.
    const std::string text = format(TM_UR8_to_String_Fr_c, oracle::ur8_of(2010, m, 15, 6));
    EXPECT_EQ(text, std::string("15.") + oracle::kFrench[m - 1] + ".2010, 06:00:00.000");
  }
}

TEST(FormatUr8, NearestMillisecondWithCarry) {
  const struct {
    double ur8;
    const char *comparison;
  } cases[] = {
      {(oracle::ms_of(2005, 6, 1, 10) + 0.4) / 86400000.0, "2005-06-01 10:00:00.000"},
      {(oracle::ms_of(2005, 6, 1, 10) + 0.6) / 86400000.0, "2005-06-01 10:00:00.001"},
      {(oracle::ms_of(2005, 6, 1, 10, 0, 0, 122) + 0.7) / 86400000.0, "2005-06-01 10:00:00.123"},
      // 999.6 ms rounds to the next second, carrying into the next year.
      {(oracle::ms_of(2004, 12, 31, 23, 59, 59, 999) + 0.6) / 86400000.0, "2005-01-01 00:00:00.000"},
      {(oracle::ms_of(1981, 12, 31, 23, 59, 59, 999) + 0.6) / 86400000.0, "1982-01-01 00:00:00.000"},
      {(oracle::ms_of(2004, 2, 28, 23, 59, 59, 999) + 0.6) / 86400000.0, "2004-02-29 00:00:00.000"},
  };
  for (const auto &c : cases) EXPECT_EQ(format(TM_UR8_to_String_Comparison_c, c.ur8), c.comparison);
}

// The value 0.0 is a valid time, so the null buffer is what gets refused. The wording is compared
// exactly, and the comparison form differs from the other three: it says argument, with no full
// stop.
TEST(FormatUr8, NullBuffers) {
  const struct {
    FormatCall call;
    const char *message;
  } cases[] = {
      {TM_UR8_to_String_Absolute_c, "TM_UR8_to_String_Absolute: Null string pointer."},
      {TM_UR8_to_String_Comparison_c, "TM_UR8_to_String_Comparison: Null string argument"},
      {TM_UR8_to_String_c, "TM_UR8_to_String: Null string pointer."},
      {TM_UR8_to_String_Fr_c, "TM_UR8_to_String_Fr: Null string pointer."},
  };
  for (const auto &c : cases) expect_error(c.call(0.0, nullptr), TM_ERR_TIME_NULL_ARGUMENT, c.message);
}

TEST(FormatUr8, UnrepresentableValuesFailWithoutWriting) {
  for (FormatCall call : {TM_UR8_to_String_Absolute_c, TM_UR8_to_String_Comparison_c, TM_UR8_to_String_c,
                          TM_UR8_to_String_Fr_c}) {
    // NAN and INFINITY are float macros; the braces turn them into double so that the list has a
    // single element type.
    for (double ur8 : {double{NAN}, double{INFINITY}, 1e300}) {
      char text[TM_UR8_STRING_SIZE] = "untouched";
      EXPECT_EQ(call(ur8, text), TM_ERR_TIME_RANGE);
      EXPECT_STREQ(text, "untouched");
    }
    char text[TM_UR8_STRING_SIZE] = "untouched";
    // 1e13 days are 8.64e17 seconds, which still fit in 64 bits, but that is about 27 billion
    // years, more than an int year can hold. The failure therefore comes from the breakdown into
    // fields and has a different code from the values above.
    expect_internal_error(call(1e13, text), "timeval_to_tm");
    EXPECT_STREQ(text, "untouched");
  }
}

TEST(FormatUr8, LongYearsStayInsideTheBuffer) {
  // Years of ten digits: the longest texts the breakdown can produce.
  const double ur8 = (2147483000.0 - 1982.0) * 365.2425;
  // The year is just below the largest int, 2147483647. Two-digit day, month name, ten-digit year
  // and time make 31 characters, plus the terminator.
  const std::string plain = format(TM_UR8_to_String_c, ur8);
  EXPECT_LE(plain.size(), static_cast<std::size_t>(TM_UR8_STRING_SIZE - 1));
  // Only the leading digits of the year are compared, because the day count was made with the
  // average year of 365.2425 days and may fall near a year boundary.
  EXPECT_NE(plain.find("-21474"), std::string::npos) << plain;
  EXPECT_EQ(format(TM_UR8_to_String_Fr_c, ur8).substr(2, 1), ".");
}

// These readers are lenient where TM_UR8_from_Text_c is strict: 29 February 2005 rolls over to 1
// March, letters straight after the seconds are ignored, and a full month name is accepted. The
// fraction is read as a number with an optional exponent, so .5e3 adds 500 seconds and 12:00:00
// becomes 12:08:20.
TEST(ParseUr8, ComparisonAndAbsoluteForms) {
  const struct {
    ParseCall call;
    const char *text;
    std::int64_t ms;
  } cases[] = {
      {TM_UR8_from_String_Comparison_c, "2005-02-01 12:34:56.789", oracle::ms_of(2005, 2, 1, 12, 34, 56, 789)},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5", oracle::ms_of(2005, 1, 1, 12, 0, 0, 500)},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.500", oracle::ms_of(2005, 1, 1, 12, 0, 0, 500)},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00", oracle::ms_of(2005, 1, 1, 12)},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00xyz", oracle::ms_of(2005, 1, 1, 12)},
      {TM_UR8_from_String_Comparison_c, "2005-02-29 00:00:00", oracle::ms_of(2005, 3, 1)},
      {TM_UR8_from_String_Comparison_c, "1800-01-01 00:00:00", oracle::ms_of(1800, 1, 1)},
      {TM_UR8_from_String_Comparison_c, "2200-12-31 23:59:59.999", oracle::ms_of(2200, 12, 31, 23, 59, 59, 999)},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5e3", oracle::ms_of(2005, 1, 1, 12, 8, 20)},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.0000000000", oracle::ms_of(2005, 1, 1, 12)},
      {TM_UR8_from_String_Absolute_c, "01-Feb-2005:12:34:56.789", oracle::ms_of(2005, 2, 1, 12, 34, 56, 789)},
      {TM_UR8_from_String_Absolute_c, "01-jan-2005:00:00:00", oracle::ms_of(2005, 1, 1)},
      {TM_UR8_from_String_Absolute_c, "01-AUGUST-2005:00:00:00", oracle::ms_of(2005, 8, 1)},
      {TM_UR8_from_String_Absolute_c, "31-dec-1981:18:00:00", oracle::ms_of(1981, 12, 31, 18)},
      {TM_UR8_from_String_Absolute_c, "01-Jan-2005:00:00:00.0000000001", oracle::ms_of(2005, 1, 1)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The tolerance is 0.01 ms, or 10 microseconds. Around 1800 and 2200 neighbouring doubles are
    // about 1.26 microseconds apart, so exact equality would be too strict.
    EXPECT_NEAR(ms_between(parse_ok(c.call, c.text), oracle::ur8_of_ms(c.ms)), 0.0, 0.01);
  }
}

// The message shows which step failed: a bad date quotes the whole text, a bad fraction only the
// part from the decimal point on. The limit for exponents lies between .5e3 and .5e4: 500 seconds
// are 5e8 microseconds and fit in an int, 5000 seconds are 5e9 and do not. A fraction too small
// for a double, .1e-999, is refused with the same code as one too large.
TEST(ParseUr8, FailuresKeepTheValue) {
  const struct {
    ParseCall call;
    const char *text;
    int code;
    const char *message;
  } cases[] = {
      {TM_UR8_from_String_Comparison_c, "", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Time string \"\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, ".5", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Time string \".5\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "2005-13-01 00:00:00.5", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Time string \"2005-13-01 00:00:00.5\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "01-Jan-2005:00:00:00", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Time string \"01-Jan-2005:00:00:00\" could not be parsed"},
      {TM_UR8_from_String_Absolute_c, "01-Foo-2005:00:00:00", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Time string \"01-Foo-2005:00:00:00\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Decimal string \".\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5x", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Decimal string \".5x\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5.5", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Decimal string \".5.5\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.inf", TM_ERR_TIME_PARSE,
       "string_format_to_UR8: Decimal string \".inf\" could not be parsed"},
      {TM_UR8_from_String_Comparison_c, "1799-12-31 23:59:59", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Year 1799 out of range"},
      {TM_UR8_from_String_Absolute_c, "01-Jan-2201:00:00:00", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Year 2201 out of range"},
      // The year is checked before the fraction is read.
      {TM_UR8_from_String_Comparison_c, "1799-12-31 23:59:59.5x", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Year 1799 out of range"},
      // Exponent fractions: microseconds beyond an int, or beyond a double.
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5e4", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Subseconds out of range."},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5e999", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Subseconds out of range."},
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.1e-999", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Subseconds out of range."},
      // A conversion out of range is reported before the characters after it.
      {TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5e999x", TM_ERR_TIME_RANGE,
       "string_format_to_UR8: Subseconds out of range."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Set anew for every row, so a value stored by one failing call cannot hide behind another.
    double ur8 = kSentinel;
    expect_error(c.call(&ur8, c.text), c.code, c.message);
    EXPECT_EQ(ur8, kSentinel);
  }
}

// Both forms accept 31 characters and refuse 32; what differs is the code, TM_ERR_TIME_OVERFLOW
// for the comparison form and TM_ERR_TIME_RANGE for the absolute one. The padding is zeros after
// the decimal point, so the time stays at noon and length is the only thing that changes.
TEST(ParseUr8, LengthLimitDiffersBetweenForms) {
  const std::string ok31 = "2005-01-01 12:00:00.00000000000";
  // Guards the hand-counted literal: if it were edited to another length, the limit would no
  // longer be tested at its edge.
  ASSERT_EQ(ok31.size(), 31u);
  EXPECT_NEAR(ms_between(parse_ok(TM_UR8_from_String_Comparison_c, ok31.c_str()), oracle::ur8_of(2005, 1, 1, 12)),
              0.0, 0.01);
  const std::string long32 = ok31 + "0";
  double ur8 = kSentinel;
  expect_error(TM_UR8_from_String_Comparison_c(&ur8, long32.c_str()), TM_ERR_TIME_OVERFLOW,
               "TM_UR8_from_String_Comparison: String overflow: " + long32);
  const std::string abs31 = "01-Jan-2005:12:00:00.0000000000";
  ASSERT_EQ(abs31.size(), 31u);
  EXPECT_NEAR(ms_between(parse_ok(TM_UR8_from_String_Absolute_c, abs31.c_str()), oracle::ur8_of(2005, 1, 1, 12)),
              0.0, 0.01);
  const std::string abs32 = abs31 + "0";
  expect_error(TM_UR8_from_String_Absolute_c(&ur8, abs32.c_str()), TM_ERR_TIME_RANGE,
               "TM_UR8_from_String_Absolute: String overflow: " + abs32);
  // Covers both refused calls above, which were given the same variable.
  EXPECT_EQ(ur8, kSentinel);
}

TEST(ParseUr8, NullArgumentsInParameterOrder) {
  const struct {
    ParseCall call;
    const char *name;
  } cases[] = {
      {TM_UR8_from_String_Absolute_c, "TM_UR8_from_String_Absolute"},
      {TM_UR8_from_String_Comparison_c, "TM_UR8_from_String_Comparison"},
  };
  for (const auto &c : cases) {
    // With both arguments null, the result pointer is the one reported, which fixes the order of
    // the checks. The next call passes a valid result, so the text is reported instead.
    expect_error(c.call(nullptr, nullptr), TM_ERR_TIME_NULL_ARGUMENT, std::string(c.name) + ": Null UR8 argument");
    double ur8 = kSentinel;
    expect_error(c.call(&ur8, nullptr), TM_ERR_TIME_NULL_ARGUMENT, std::string(c.name) + ": Null string argument");
    EXPECT_EQ(ur8, kSentinel);
  }
}

TEST(ParseUr8, HalfSecondFormatsBack) {
  const double ur8 = parse_ok(TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.5");
  EXPECT_EQ(format(TM_UR8_to_String_Comparison_c, ur8), "2005-01-01 12:00:00.500");
  // The digits are a decimal fraction and not a count of milliseconds: .5 is 500 ms, not 5. Both
  // spellings must give the very same double, hence no tolerance.
  EXPECT_EQ(ur8, parse_ok(TM_UR8_from_String_Comparison_c, "2005-01-01 12:00:00.500"));
}

}  // namespace
