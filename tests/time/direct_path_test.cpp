// The public calendar and parse calls convert common cases by direct
// calendar arithmetic and leave the rest to the general path (date text,
// strptime, timegm, gmtime, strftime). Over many seeded random inputs,
// valid and invalid, both must give the same code, the same outputs to the
// bit and the same error message.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brovaclient.h"
#include "time/oracle.h"
#include "time/timeconv.h"

namespace {

// Draws an input, runs it through the general function and then through the public call, and
// compares the two Outcome records. The pick_ functions mix ordinary values with edge cases and
// unusable ones, so success and failure are both compared. Each run presets its outputs and clears
// tmerrno before the call, and outcome() must collect the results before another call changes the
// shared error state. A mismatch ends the test at once and prints the input that caused it.
constexpr int kRounds = 20000;
constexpr double kSentinel = -12345.25;
constexpr int kUntouched = -77;

// What a call left behind: its code, the error recorded and its outputs.
struct Outcome {
  int rc = 0;
  // Kept apart from rc, so a call that returns the right code but records another one is still
  // caught.
  int error = 0;
  std::string message;
  // Bit patterns rather than numbers, so 0.0 and -0.0 count as different and a NaN equals itself.
  std::vector<std::uint64_t> outputs;

  bool operator==(const Outcome &) const = default;
};

// GoogleTest prints both records with this when they differ. Switching back to decimal after each
// value keeps hex from leaking into what is printed next.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "rc " << o.rc << " tmerrno " << o.error << " \"" << o.message << "\" outputs";
  for (std::uint64_t v : o.outputs) os << " " << std::hex << v << std::dec;
  return os;
}

Outcome outcome(int rc, std::vector<std::uint64_t> outputs) {
  Outcome o;
  o.rc = rc;
  o.error = tmerrno;
  // The text counts only after a failure, because the callers reset tmerrno but not tme, which may
  // still hold an earlier error. It is copied into a string so that the general result survives
  // the second call.
  o.message = rc != 0 && tme.message ? tme.message : "";
  o.outputs = std::move(outputs);
  return o;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
// Going through 32 bits avoids sign extension: -77 becomes ffffffb3 with zeros above it.
std::uint64_t bits(int v) { return static_cast<std::uint32_t>(v); }

// A value from the boundaries that matter, or now and then any int.
int pick_of(std::mt19937_64 &rng, std::initializer_list<int> edges, int low, int high) {
  // One draw in four is an edge, one in four is any int, and half lie between low and high. The
  // edge list must not be empty, or size() - 1 would wrap around.
  std::uniform_int_distribution<int> choose(0, 3);
  const int way = choose(rng);
  if (way == 0) {
    std::uniform_int_distribution<std::size_t> at(0, edges.size() - 1);
    return edges.begin()[at(rng)];
  }
  if (way == 1) return std::uniform_int_distribution<int>(INT_MIN, INT_MAX)(rng);
  return std::uniform_int_distribution<int>(low, high)(rng);
}

class DirectPath : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts from this seed and
  // its inputs do not depend on which tests ran before it.
  std::mt19937_64 rng_{20260101};
};

using FromYmdCall = int (*)(double *, int, int, int, int, int, int, int);

// With null set, ur8 is never handed over and keeps the sentinel on both sides, so the comparison
// then rests on the code and the message.
Outcome from_ymd(FromYmdCall call, const int (&f)[7], bool null) {
  double ur8 = kSentinel;
  tmerrno = 0;
  const int rc = call(null ? nullptr : &ur8, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
  return outcome(rc, {bits(ur8)});
}

// About 18 % of the rounds, 0.75 to the sixth power, have no draw from the full int range among
// the six date and time fields. The others mostly exercise the error results.
TEST_F(DirectPath, FromYmd) {
  for (int i = 0; i < kRounds; ++i) {
    const int f[7] = {
        pick_of(rng_, {-1, 0, 1, 999, 1582, 1969, 1970, 2004, 9999, 10000, 99999}, 1700, 2300),
        pick_of(rng_, {-1, 0, 1, 2, 12, 13, 20, 100}, 1, 12),
        pick_of(rng_, {-1, 0, 1, 28, 29, 30, 31, 32, 45, 100, 310}, 1, 31),
        pick_of(rng_, {-1, 0, 23, 24, 30, 100}, 0, 23),
        pick_of(rng_, {-1, 0, 59, 60, 100}, 0, 59),
        pick_of(rng_, {-1, 0, 59, 60, 61, 62, 70, 99, 100, 599, 610}, 0, 59),
        pick_of(rng_, {INT_MIN, -86400000, -1, 0, 1, 999, 1000, 86400000, INT_MAX}, -100000, 100000),
    };
    // True for 207 of the 20000 rounds. The fields are drawn as usual, so a null result often
    // meets invalid fields too, and both functions must report the same one.
    const bool null = i % 97 == 0;
    const Outcome general = from_ymd(brova::general_from_YMD, f, null);
    ASSERT_EQ(from_ymd(TM_UR8_from_YMD_c, f, null), general)
        << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5] << "." << f[6];
  }
}

TEST_F(DirectPath, FromYdoy) {
  for (int i = 0; i < kRounds; ++i) {
    const int year = pick_of(rng_, {1981, 1982, 1983, 2000, 2004, 2100, 9999, 10000, 99999}, 1982, 2300);
    const int doy = pick_of(rng_, {-1, 0, 1, 59, 60, 365, 366, 367}, 1, 366);
    // The usual range reaches about 2.3 days either way, so many results cross midnight and some
    // cross a year end.
    const int msec = pick_of(rng_, {INT_MIN, -86400000, -1, 0, 999, 1000, 86399999, 86400000, INT_MAX},
                             -200000000, 200000000);
    const bool null = i % 97 == 0;
    // One lambda serves both functions, so they get identical arguments and the same starting
    // state.
    const auto run = [&](int (*call)(double *, int, int, int)) {
      double ur8 = kSentinel;
      tmerrno = 0;
      const int rc = call(null ? nullptr : &ur8, year, doy, msec);
      return outcome(rc, {bits(ur8)});
    };
    const Outcome general = run(brova::general_from_YDOY);
    ASSERT_EQ(run(TM_UR8_from_YDOY_c), general) << year << "/" << doy << "/" << msec;
  }
}

// UR8 values across the whole range that the direct path takes and beyond
// it, near midnights and year ends, and values that do not convert.
double pick_ur8(std::mt19937_64 &rng) {
  // Cases 0, 1 and 2 come up once in six draws each, and the default takes the remaining half.
  std::uniform_int_distribution<int> choose(0, 5);
  std::uniform_real_distribution<double> wide(-800000.0, 3000000.0);
  std::uniform_int_distribution<int> year(1, 9999);
  std::uniform_int_distribution<int> nudge(-3, 3);
  switch (choose(rng)) {
    case 0: {
      // A few ulps around the start of a year.
      double v = oracle::ur8_of(year(rng), 1, 1);
      // Each pass moves one representable double and brings k one step nearer to zero. With k = -2
      // the value ends two doubles below the midnight, and with 0 it stays exactly on it.
      for (int k = nudge(rng); k != 0; k += k > 0 ? -1 : 1)
        v = std::nextafter(v, k > 0 ? INFINITY : -INFINITY);
      return v;
    }
    case 1: {
      // 1e-9 of a day is 86.4 microseconds, so these values fall just before or just after a
      // midnight, well inside one millisecond.
      const double v = std::floor(wide(rng)) + std::uniform_real_distribution<double>(-1e-9, 1e-9)(rng);
      return v;
    }
    case 2: {
      const double specials[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 1e13, -1e13, -650000.0,
                                 2900000.0, std::nextafter(-650000.0, 0.0), std::nextafter(2900000.0, 0.0),
                                 -0.0, 0.0, -0.5 / 86400.0};
      return specials[std::uniform_int_distribution<std::size_t>(0, std::size(specials) - 1)(rng)];
    }
    default:
      return wide(rng);
  }
}

TEST_F(DirectPath, ToYmd) {
  for (int i = 0; i < kRounds; ++i) {
    const double ur8 = pick_ur8(rng_);
    // Each 53rd round nulls one output, and the position moves on each time: round 0 takes the
    // year, round 53 the month, and round 371 the year again.
    const int null_at = i % 53 == 0 ? static_cast<int>(i / 53 % 7) : -1;
    const auto run = [&](int (*call)(double, int *, int *, int *, int *, int *, int *, int *)) {
      int v[7] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
      int *p[7];
      for (int k = 0; k < 7; ++k) p[k] = k == null_at ? nullptr : &v[k];
      tmerrno = 0;
      const int rc = call(ur8, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
      std::vector<std::uint64_t> out;
      // The output whose pointer was null is recorded too. It keeps its marker on both sides.
      for (int k : v) out.push_back(bits(k));
      return outcome(rc, out);
    };
    const Outcome general = run(brova::general_to_YMD);
    ASSERT_EQ(run(TM_UR8_to_YMD_c), general) << "ur8 " << ur8;
  }
}

TEST_F(DirectPath, ToYdoy) {
  for (int i = 0; i < kRounds; ++i) {
    const double ur8 = pick_ur8(rng_);
    // The same scheme with three outputs, so the position repeats after 159 rounds.
    const int null_at = i % 53 == 0 ? static_cast<int>(i / 53 % 3) : -1;
    const auto run = [&](int (*call)(double, int *, int *, int *)) {
      int v[3] = {kUntouched, kUntouched, kUntouched};
      int *p[3];
      for (int k = 0; k < 3; ++k) p[k] = k == null_at ? nullptr : &v[k];
      tmerrno = 0;
      const int rc = call(ur8, p[0], p[1], p[2]);
      return outcome(rc, {bits(v[0]), bits(v[1]), bits(v[2])});
    };
    const Outcome general = run(brova::general_to_YDOY);
    ASSERT_EQ(run(TM_UR8_to_YDOY_c), general) << "ur8 " << ur8;
  }
}

// Texts of one readable form: well-formed ones, then the same with
// characters replaced, dropped or added.
std::string pick_text(std::mt19937_64 &rng, oracle::Form form) {
  // The digits appear four times, so about 63 % of the characters drawn are digits and many edited
  // texts still look like dates.
  static const std::string alphabet = "0123456789012345678901234567890123456789-:. xeEaAbBjJnNyYuUlL+\t";
  std::uniform_int_distribution<std::int64_t> instant(oracle::ms_of(1790, 1, 1), oracle::ms_of(2210, 1, 1));
  std::string text = oracle::text_of(instant(rng), form);
  std::uniform_int_distribution<int> choose(0, 9);
  // The fraction: none, the usual three digits, or another.
  const int tail = choose(rng);
  const std::string tails[] = {"", ".5", ".", ".5e3", ".5e4", ".1e-999", ".5x", ".0000001", "xyz", "xyz.25"};
  // Four texts in ten get a new ending. The draw runs from 0 to 9 and serves directly as the
  // index, so the list must keep ten entries.
  if (tail < 4) text = text.substr(0, text.find('.')) + tails[choose(rng)];
  const int edits = std::uniform_int_distribution<int>(0, 3)(rng);
  // Erasing can empty the text, and size() - 1 would then wrap around.
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
    const char c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    // Ten values modulo 3 favour replacing a character, at 40 %, over dropping or inserting one,
    // at 30 % each.
    switch (choose(rng) % 3) {
      case 0: text[at] = c; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, c); break;
    }
  }
  return text;
}

// Each public parse call is paired with the format that makes string_format_to_UR8() read the same
// form.
TEST_F(DirectPath, ParseForms) {
  const struct {
    oracle::Form form;
    int (*call)(double *, const char *);
    const char *format;
  } forms[] = {
      {oracle::Form::Absolute, TM_UR8_from_String_Absolute_c, "%d-%b-%Y:%H:%M:%S"},
      {oracle::Form::Comparison, TM_UR8_from_String_Comparison_c, "%Y-%m-%d %H:%M:%S"},
  };
  for (const auto &f : forms) {
    int parsed = 0;
    for (int i = 0; i < kRounds; ++i) {
      const std::string text = pick_text(rng_, f.form);
      if (text.size() > 31) continue;  // refused before any parse
      const auto run = [&](auto &&parse) {
        double ur8 = kSentinel;
        tmerrno = 0;
        const int rc = parse(&ur8);
        return outcome(rc, {bits(ur8)});
      };
      const Outcome general =
          run([&](double *ur8) { return string_format_to_UR8(text.c_str(), f.format, ur8); });
      ASSERT_EQ(run([&](double *ur8) { return f.call(ur8, text.c_str()); }), general) << "\"" << text << "\"";
      // Counting the general result is enough, since the assertion above has just shown that the
      // public call agrees.
      parsed += general.rc == 0;
    }
    // Both ways were really compared: many texts parse, many fail.
    EXPECT_GT(parsed, kRounds / 4);
    // The limits are 5000 and 15000 of the 20000 rounds. Texts skipped for their length count as
    // not parsed.
    EXPECT_LT(parsed, kRounds * 3 / 4);
  }
}

}  // namespace
