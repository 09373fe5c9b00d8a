// Times as people write them (ISO 8601 and the absolute form, read
// strictly) and ISO 8601 written back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "brovaclient.h"
#include "error/expect_error.h"
#include "time/oracle.h"

namespace {

// Reads texts with TM_UR8_from_Text_c and writes doubles with TM_UR8_to_String_ISO_c, checking
// both against UR8 values built by the oracle calendar or given as plain numbers. Accepted and
// refused inputs sit in tables, and the last test chains the two calls to show that what is
// written can be read back. Results start at the sentinel below, a value no row expects, so a
// refused call that still stored something would show.
constexpr double kSentinel = -12345.25;
// One microsecond in UR8 days.
constexpr double kMicro = 1.0 / 86400e6;

// The oracle stops at milliseconds, so the microseconds are added as a fraction of a day. Near
// 15400 neighbouring doubles are about 0.16 microseconds apart, fine enough to tell one
// microsecond from the next.
double ur8_with_micro(int y, unsigned m, unsigned d, int hour, int minute, int second, long micro) {
  return oracle::ur8_of(y, m, d, hour, minute, second) + static_cast<double>(micro) * kMicro;
}

// The rows fix how the parts are taken. A seventh decimal is dropped, not rounded (.1234567 gives
// 123456 microseconds). A zone offset is subtracted, so 13:30 at +01:30 is 12:00 UTC. Day 061 of
// 2024 is 31 + 29 + 1, so 1 March, and 24:00:00 on 29 February is midnight of 1 March, 15400.0.
TEST(TimeFromText, ReadsTheFormsPeopleWrite) {
  const struct {
    const char *text;
    double ur8;
  } cases[] = {
      {"2024-03-01", 15400.0},
      {"2024-03-01T12:00:00", 15400.5},
      {"2024-03-01t12:00:00z", 15400.5},
      {"2024-03-01 12:00:00", 15400.5},
      {"2024-03-01T12:00", 15400.5},
      {"2024-03-01T12:00:00Z", 15400.5},
      {"2024-03-01T12:00:00.250Z", oracle::ur8_of(2024, 3, 1, 12, 0, 0, 250)},
      {"2024-03-01T12:00:00,5", oracle::ur8_of(2024, 3, 1, 12, 0, 0, 500)},
      {"2024-03-01T12:00:00.000200Z", ur8_with_micro(2024, 3, 1, 12, 0, 0, 200)},
      {"2024-03-01T12:00:00.1234567", ur8_with_micro(2024, 3, 1, 12, 0, 0, 123456)},
      {"2024-061T12:00:00", 15400.5},
      {"2024-366", oracle::ur8_of(2024, 12, 31)},
      {"2024-02-29", oracle::ur8_of(2024, 2, 29)},
      {"2024-03-01T13:30:00+01:30", 15400.5},
      {"2024-03-01T10:00:00-0200", 15400.5},
      {"2024-02-29T24:00:00", 15400.0},
      {"01-Mar-2024:12:00:00.250", oracle::ur8_of(2024, 3, 1, 12, 0, 0, 250)},
      {"01-mar-2024", 15400.0},
      {"1800-01-01", oracle::ur8_of(1800, 1, 1)},
  };
  for (const auto &c : cases) {
    double ur8 = kSentinel;
    EXPECT_EQ(TM_UR8_from_Text_c(&ur8, c.text), 0) << c.text << ": " << (tme.message ? tme.message : "");
    // Half a microsecond absorbs the rounding of the double, yet a result one microsecond off
    // still fails.
    EXPECT_NEAR(ur8, c.ur8, kMicro / 2) << c.text;
  }
}

// The described forms give the same UR8 from both readers wherever the
// fields exist.
TEST(TimeFromText, AgreesWithTheDescribedParsersOnRealDates) {
  for (const char *text : {"2005-02-01 12:34:56.789", "1999-12-31 23:59:59.999", "2200-12-31 00:00:00"}) {
    double strict = kSentinel, described = kSentinel;
    ASSERT_EQ(TM_UR8_from_Text_c(&strict, text), 0) << text;
    ASSERT_EQ(TM_UR8_from_String_Comparison_c(&described, text), 0) << text;
    EXPECT_EQ(strict, described) << text;
  }
}

// The whole message is compared: the text in quotes, then the reason. A text with a known shape
// gets the reason for the field at fault; one without, such as 2024-3-1 or 12:00:00, gets the list
// of accepted forms.
TEST(TimeFromText, RefusesWhatDoesNotExistQuotingTheText) {
  const char *forms =
      "expected ISO 8601 such as 2024-03-01, 2024-03-01T12:00:00.250Z or 2024-061T12:00:00, "
      "or 01-Mar-2024:12:00:00";
  const struct {
    const char *text;
    std::string why;
  } cases[] = {
      {"2024-02-30 00:00:00", "February 2024 has days 01 to 29"},
      {"2023-02-29", "February 2023 has days 01 to 28"},
      {"30-Feb-2024:00:00:00", "February 2024 has days 01 to 29"},
      {"2024-04-31", "April 2024 has days 01 to 30"},
      {"2024-13-01", "the month is not 01 to 12"},
      {"2024-00-10", "the month is not 01 to 12"},
      {"2023-366", "2023 has days 001 to 365"},
      {"2024-000", "2024 has days 001 to 366"},
      {"2024-03-01T24:00:01", "after 24:00:00 comes 00:00:00 of the next day"},
      {"2024-03-01T25:00:00", "the hour is not 00 to 23"},
      {"2024-03-01T12:60:00", "the minute is not 00 to 59"},
      {"2024-03-01T23:59:60", "the second is not 00 to 59 (UR8 has no leap seconds)"},
      {"2024-03-01T12:00:00junk", "unexpected \"junk\" at the end"},
      {"2024-03-01 12:00:00 ", "unexpected \" \" at the end"},
      {"2024-03-01x", "unexpected \"x\" at the end"},
      {"2024-03-01T12:00:00.", "a decimal point needs digits after it"},
      {"2024-03-01T12:00:00+25:00", "the zone offset does not exist"},
      {"01-Foo-2024", "the month is not one of Jan to Dec"},
      {"15400.5", forms},
      {"", forms},
      {"2024/03/01", forms},
      {"2024-3-1", forms},
      {"12:00:00", forms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    double ur8 = kSentinel;
    expect_error(TM_UR8_from_Text_c(&ur8, c.text), TM_ERR_TIME_PARSE,
                 "Cannot read the time \"" + std::string(c.text) + "\": " + c.why);
    // A refused text must leave the caller's value as it was.
    EXPECT_EQ(ur8, kSentinel);
  }
}

TEST(TimeFromText, RefusesOverlongAndNullArgumentsAndYearsOutOfRange) {
  double ur8 = kSentinel;
  expect_error(TM_UR8_from_Text_c(&ur8, "1799-12-31"), TM_ERR_TIME_RANGE,
               "Cannot read the time \"1799-12-31\": the year 1799 is outside 1800 to 2200");
  // 23 characters plus 60 zeros make 83. The added zeros do not change the time, so it is the
  // length that is refused, and the message quotes just the first 64 characters.
  const std::string long_text = "2024-03-01T12:00:00.000" + std::string(60, '0');
  expect_error(TM_UR8_from_Text_c(&ur8, long_text.c_str()), TM_ERR_TIME_OVERFLOW,
               "Cannot read the time \"" + long_text.substr(0, 64) + "...\": longer than 64 characters");
  expect_error(TM_UR8_from_Text_c(&ur8, nullptr), TM_ERR_TIME_NULL_ARGUMENT, "Reading a time: no text given");
  expect_error(TM_UR8_from_Text_c(nullptr, "2024-03-01"), TM_ERR_TIME_NULL_ARGUMENT,
               "Reading a time: no place for the result");
  EXPECT_EQ(ur8, kSentinel);
  // The unsuffixed name is the same call.
  EXPECT_EQ(TM_UR8_from_Text(&ur8, "2024-03-01"), 0);
  EXPECT_EQ(ur8, 15400.0);
}

// Filling the buffer first means that a terminator found in it was written by the call and not
// left over on the stack. The checks are EXPECT because ASSERT needs a function returning void.
std::string iso(double ur8) {
  char text[TM_UR8_STRING_SIZE];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(TM_UR8_to_String_ISO_c(ur8, text), 0) << (tme.message ? tme.message : "");
  EXPECT_NE(std::memchr(text, '\0', sizeof text), nullptr);
  return text;
}

// Six decimals appear only when three would lose something. The last row is the hard one: at the
// end of 2200 neighbouring doubles are about 1.26 microseconds apart, so the stored value may miss
// .999 by a fraction of a microsecond and must still print three decimals.
TEST(TimeToIso, MillisecondsUnlessTheTimeNeedsMicroseconds) {
  const struct {
    double ur8;
    const char *text;
  } cases[] = {
      {0.0, "1982-01-01T00:00:00.000Z"},
      {15400.5, "2024-03-01T12:00:00.000Z"},
      {-0.25, "1981-12-31T18:00:00.000Z"},
      {oracle::ur8_of(2005, 2, 1, 12, 34, 56, 789), "2005-02-01T12:34:56.789Z"},
      {ur8_with_micro(2024, 3, 1, 0, 0, 0, 200), "2024-03-01T00:00:00.000200Z"},
      {ur8_with_micro(2024, 3, 1, 23, 59, 59, 999999), "2024-03-01T23:59:59.999999Z"},
      {ur8_with_micro(2200, 12, 31, 23, 59, 59, 999000), "2200-12-31T23:59:59.999Z"},
  };
  for (const auto &c : cases) EXPECT_EQ(iso(c.ur8), c.text);
  char text[TM_UR8_STRING_SIZE];
  expect_error(TM_UR8_to_String_ISO_c(15400.0, nullptr), TM_ERR_TIME_NULL_ARGUMENT, "Writing a time: no buffer given");
  EXPECT_EQ(TM_UR8_to_String_ISO_c(NAN, text), TM_ERR_TIME_RANGE);
}

// Events 0.2 ms apart keep distinct texts, and each text reads back as the
// microsecond it was written from.
TEST(TimeToIso, DistinctMicrosecondsStayDistinctAndReadBack) {
  std::string previous;
  // Steps of 200 up to 4800 give 25 times. Every fifth one is a whole millisecond, so the texts
  // switch between three and six decimals and both kinds are read back.
  for (long micro = 0; micro < 5000; micro += 200) {
    const double ur8 = ur8_with_micro(2024, 3, 1, 12, 0, 0, micro);
    const std::string text = iso(ur8);
    EXPECT_NE(text, previous);
    double back = kSentinel;
    ASSERT_EQ(TM_UR8_from_Text_c(&back, text.c_str()), 0) << text;
    EXPECT_NEAR(back, ur8, kMicro / 2) << text;
    previous = text;
  }
}

}  // namespace
