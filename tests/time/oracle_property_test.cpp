// Seeded random instants between 1800 and 2200 against the <chrono>
// calendar of oracle.h.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "brovaclient.h"
#include "time/oracle.h"

namespace {

constexpr int kSamples = 4000;
const std::int64_t kFirstMs = oracle::ms_of(1800, 1, 1);
const std::int64_t kLastMs = oracle::ms_of(2200, 12, 31, 23, 59, 59, 999);

struct FormCase {
  oracle::Form form;
  int (*call)(double, char *);
};

const FormCase kForms[] = {
    {oracle::Form::Absolute, TM_UR8_to_String_Absolute_c},
    {oracle::Form::Comparison, TM_UR8_to_String_Comparison_c},
    {oracle::Form::Plain, TM_UR8_to_String_c},
    {oracle::Form::French, TM_UR8_to_String_Fr_c},
};

// Every form of ur8 reads as the instant `ms`, and the two readable forms
// parse back to it to the millisecond.
void check_text_forms(double ur8, std::int64_t ms) {
  for (const FormCase &f : kForms) {
    char text[TM_UR8_STRING_SIZE];
    ASSERT_EQ(f.call(ur8, text), 0) << tme.message;
    ASSERT_EQ(std::string(text), oracle::text_of(ms, f.form)) << "ur8 " << ur8;
  }
  const struct {
    oracle::Form form;
    int (*parse)(double *, const char *);
  } parsers[] = {{oracle::Form::Absolute, TM_UR8_from_String_Absolute_c},
                 {oracle::Form::Comparison, TM_UR8_from_String_Comparison_c}};
  for (const auto &p : parsers) {
    const std::string text = oracle::text_of(ms, p.form);
    double back = 0;
    ASSERT_EQ(p.parse(&back, text.c_str()), 0) << text << ": " << tme.message;
    ASSERT_EQ(std::llround(back * 86400000.0), ms) << text;
  }
}

TEST(OracleProperty, TextFormsOfWholeMilliseconds) {
  std::mt19937_64 rng(19820101);
  std::uniform_int_distribution<std::int64_t> pick(kFirstMs, kLastMs);
  for (int i = 0; i < kSamples; ++i) {
    const std::int64_t ms = pick(rng);
    ASSERT_NO_FATAL_FAILURE(check_text_forms(oracle::ur8_of_ms(ms), ms));
  }
  ASSERT_NO_FATAL_FAILURE(check_text_forms(oracle::ur8_of_ms(kFirstMs), kFirstMs));
  ASSERT_NO_FATAL_FAILURE(check_text_forms(oracle::ur8_of_ms(kLastMs), kLastMs));
}

TEST(OracleProperty, TextFormsOfArbitraryValuesTakeTheNearestMillisecond) {
  std::mt19937_64 rng(20050201);
  std::uniform_real_distribution<double> pick(oracle::ur8_of_ms(kFirstMs), oracle::ur8_of_ms(kLastMs - 1000));
  int checked = 0;
  for (int i = 0; i < kSamples; ++i) {
    const double ur8 = pick(rng);
    // The exact instant of the double, in wider arithmetic than the library.
    const long double exact = static_cast<long double>(ur8) * 86400000.0L;
    const long double below = std::floor(exact);
    const long double fraction = exact - below;
    // Within a few microseconds of a half millisecond, the library's double
    // steps may round either way; such values say nothing.
    if (std::fabs(static_cast<double>(fraction) - 0.5) < 0.01) continue;
    const auto ms = static_cast<std::int64_t>(below) + (fraction > 0.5L ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(check_text_forms(ur8, ms));
    ++checked;
  }
  EXPECT_GT(checked, kSamples * 9 / 10);
}

// TM_UR8_to_YMD_c and TM_UR8_to_YDOY_c truncate to the millisecond, and most
// whole seconds have no exact UR8: the way back may give the millisecond
// before the second, never anything else.
void expect_truncated(std::int64_t got_ms, std::int64_t second_ms) {
  EXPECT_TRUE(got_ms == second_ms || got_ms == second_ms - 1) << got_ms << " for " << second_ms;
}

TEST(OracleProperty, YmdRoundTripAtWholeSeconds) {
  std::mt19937_64 rng(18000101);
  std::uniform_int_distribution<std::int64_t> pick(kFirstMs / 1000, kLastMs / 1000);
  for (int i = 0; i < kSamples; ++i) {
    const std::int64_t ms = pick(rng) * 1000;
    const oracle::Fields f = oracle::fields_of(ms);
    double ur8 = 0;
    ASSERT_EQ(TM_UR8_from_YMD_c(&ur8, f.year, f.month, f.day, f.hour, f.minute, f.second, 0), 0) << tme.message;
    ASSERT_EQ(std::llround(ur8 * 86400000.0), ms);

    int y, mo, d, h, mi, s, msec;
    ASSERT_EQ(TM_UR8_to_YMD_c(ur8, &y, &mo, &d, &h, &mi, &s, &msec), 0) << tme.message;
    const std::int64_t got = oracle::ms_of(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s, msec);
    expect_truncated(got, ms);

    // The fields read back name the same UR8 again.
    double again = 0;
    ASSERT_EQ(TM_UR8_from_YMD_c(&again, y, mo, d, h, mi, s, msec), 0);
    EXPECT_LE(std::fabs(again - ur8) * 86400000.0, 1.01);
    if (HasFailure()) break;
  }
}

TEST(OracleProperty, YdoyRoundTripAtWholeSeconds) {
  std::mt19937_64 rng(22001231);
  // The day-of-year form starts in 1982.
  std::uniform_int_distribution<std::int64_t> pick(0, kLastMs / 1000);
  for (int i = 0; i < kSamples; ++i) {
    const std::int64_t ms = pick(rng) * 1000;
    const oracle::Fields f = oracle::fields_of(ms);
    double ur8 = 0;
    ASSERT_EQ(TM_UR8_from_YDOY_c(&ur8, f.year, f.doy, f.ms_of_day), 0) << tme.message;
    ASSERT_EQ(std::llround(ur8 * 86400000.0), ms);

    int year, doy, msec;
    ASSERT_EQ(TM_UR8_to_YDOY_c(ur8, &year, &doy, &msec), 0) << tme.message;
    EXPECT_EQ(year, f.year);
    EXPECT_EQ(doy, f.doy);
    expect_truncated(msec, f.ms_of_day);

    double again = 0;
    ASSERT_EQ(TM_UR8_from_YDOY_c(&again, year, doy, msec), 0);
    EXPECT_LE(std::fabs(again - ur8) * 86400000.0, 1.01);
    if (HasFailure()) break;
  }
}

}  // namespace
