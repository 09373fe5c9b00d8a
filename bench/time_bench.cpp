// Conversions per second of each public time call, each beside a baseline
// that does the same conversion with <chrono> calendar arithmetic (the
// tests' calendar, and for text snprintf and from_chars) in the same run.
// Compare items_per_second of <call>/library with <call>/chrono.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "brovaclient.h"
#include "time/oracle.h"

namespace {

using namespace std::chrono;
using oracle::Fields;

// UR8 counts days as a double, so multiplying by this gives milliseconds and dividing gives days:
// 0.5 becomes 43,200,000 ms. It is a double so that neither step falls into integer division.
constexpr double kMsPerDay = 86400000.0;
constexpr std::size_t kCount = 1024;

// ur8 to calendar fields at the nearest millisecond.
Fields chrono_breakdown(double ur8) { return oracle::fields_of(std::llround(ur8 * kMsPerDay)); }

double chrono_ur8(int y, int m, int d, int hour, int minute, int second, int millisecond) {
  return oracle::ur8_of(y, static_cast<unsigned>(m), static_cast<unsigned>(d), hour, minute, second, millisecond);
}

// Parallel arrays: index i stands for the same instant in all four. The fields come from the
// chrono calendar and the texts from the library's own formatters, so both sides of a parsing pair
// read identical strings. A new array must be filled in the same loop to keep the indexes aligned.
struct Inputs {
  std::vector<double> ur8;
  std::vector<Fields> fields;
  std::vector<std::string> absolute, comparison;
  Inputs() {
    // The fixed seed gives the same inputs on every run with one standard library, which keeps
    // runs comparable.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> pick(-66000.0, 80000.0);  // 1801 to 2200
    char text[TM_UR8_STRING_SIZE];
    for (std::size_t i = 0; i < kCount; ++i) {
      const double v = pick(rng);
      ur8.push_back(v);
      fields.push_back(chrono_breakdown(v));
      TM_UR8_to_String_Absolute_c(v, text);
      absolute.emplace_back(text);
      TM_UR8_to_String_Comparison_c(v, text);
      comparison.emplace_back(text);
      // Every input must take the successful path of the parsers.
      double back;
      // A plain test rather than an assert, so it also holds in builds with NDEBUG. A rejected
      // text would otherwise have the benchmark time an error return instead of a conversion.
      if (TM_UR8_from_String_Absolute_c(&back, absolute.back().c_str()) != 0 ||
          TM_UR8_from_String_Comparison_c(&back, comparison.back().c_str()) != 0)
        std::abort();
    }
  }
};

// Built on the first call and shared read-only by the benchmarks after that; later calls only pass
// the check of the static's guard, a cost both sides of a pair bear alike.
const Inputs &inputs() {
  static const Inputs in;
  return in;
}

// The loop shared by both sides. The callable's type is a template parameter, so it can be
// inlined, and the index step costs the same for library and chrono. Anything added here is timed
// in every benchmark.
template <typename F>
void run(benchmark::State &state, F &&convert) {
  std::size_t i = 0;
  for (auto _ : state) {
    convert(i);
    // Wraps within the input pool: after 1023 comes 0.
    i = (i + 1) % kCount;
  }
  // One conversion per iteration, so the iteration count is the item count from which
  // items_per_second is worked out.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- local clock
void local_time_library(benchmark::State &state) {
  run(state, [](std::size_t) {
    double ur8;
    // Both the status and the value written are kept alive; otherwise the optimizer could drop
    // work whose result nobody reads.
    benchmark::DoNotOptimize(TM_UR8_from_Local_Time_c(&ur8));
    benchmark::DoNotOptimize(ur8);
  });
}
void local_time_chrono(benchmark::State &state) {
  run(state, [](std::size_t) {
    const auto now = system_clock::now();
    const time_t seconds = system_clock::to_time_t(now);
    struct tm local;
    // POSIX does not require localtime_r to look at TZ itself, so tzset is called on each pass to
    // pick up the current zone.
    tzset();
    localtime_r(&seconds, &local);
    // The whole seconds serve only to look up the zone offset; now keeps its fraction. The offset
    // is in seconds east of UTC: at 3600 it adds 1/24 of a day.
    const double ur8 = duration<double, days::period>(now - oracle::kEpoch + std::chrono::seconds{local.tm_gmtoff}).count();
    benchmark::DoNotOptimize(ur8);
  });
}

// ---- calendar fields
void from_ymd_library(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const Fields &f = inputs().fields[i];
    double ur8;
    benchmark::DoNotOptimize(
        TM_UR8_from_YMD_c(&ur8, f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond));
    benchmark::DoNotOptimize(ur8);
  });
}
void from_ymd_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const Fields &f = inputs().fields[i];
    benchmark::DoNotOptimize(chrono_ur8(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond));
  });
}
void to_ymd_library(benchmark::State &state) {
  run(state, [](std::size_t i) {
    int y, mo, d, h, mi, s, ms;
    benchmark::DoNotOptimize(TM_UR8_to_YMD_c(inputs().ur8[i], &y, &mo, &d, &h, &mi, &s, &ms));
    benchmark::DoNotOptimize(ms);
  });
}
void to_ymd_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) { benchmark::DoNotOptimize(chrono_breakdown(inputs().ur8[i])); });
}
void to_ydoy_library(benchmark::State &state) {
  run(state, [](std::size_t i) {
    int y, doy, ms;
    benchmark::DoNotOptimize(TM_UR8_to_YDOY_c(inputs().ur8[i], &y, &doy, &ms));
    benchmark::DoNotOptimize(ms);
  });
}
void to_ydoy_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const Fields f = chrono_breakdown(inputs().ur8[i]);
    // The sum has no meaning of its own; it makes the three values of the day-of-year form needed
    // at once.
    benchmark::DoNotOptimize(f.doy + f.ms_of_day + f.year);
  });
}
void from_ydoy_library(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const Fields &f = inputs().fields[i];
    double ur8;
    // The day-of-year form starts in 1982.
    benchmark::DoNotOptimize(TM_UR8_from_YDOY_c(&ur8, f.year < 1982 ? f.year + 400 : f.year, f.doy, f.ms_of_day));
    benchmark::DoNotOptimize(ur8);
  });
}
void from_ydoy_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const Fields &f = inputs().fields[i];
    // The Gregorian calendar repeats every 400 years, so the shift keeps leap years and day 366
    // valid: 1804 becomes 2204, both leap. It must match the shift on the library side.
    const int y = f.year < 1982 ? f.year + 400 : f.year;
    // The day of year counts from 1, hence the minus one: day 60 of 2024 is January 1 plus 59
    // days, February 29.
    const sys_days day = sys_days{year{y} / January / 1} + days{f.doy - 1};
    benchmark::DoNotOptimize(
        static_cast<double>(duration_cast<milliseconds>(day - oracle::kEpoch).count() + f.ms_of_day) / kMsPerDay);
  });
}

// ---- text forms
template <int (*Call)(double, char *)>
void format_library(benchmark::State &state) {
  // Call is a template argument, so the function is fixed at compile time and no pointer is
  // carried through the loop.
  run(state, [](std::size_t i) {
    char text[TM_UR8_STRING_SIZE];
    benchmark::DoNotOptimize(Call(inputs().ur8[i], text));
    benchmark::DoNotOptimize(text[0]);
  });
}
template <oracle::Form F>
void format_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) {
    char text[64];
    oracle::write_text(text, sizeof text, std::llround(inputs().ur8[i] * kMsPerDay), F);
    benchmark::DoNotOptimize(text[0]);
  });
}

// Reads digits at text[at..at+n) into value; false when they are not digits.
bool digits(const std::string &text, std::size_t at, std::size_t n, int &value) {
  // Checked first, so that from_chars never gets a range past the end of the string.
  if (at + n > text.size()) return false;
  const auto r = std::from_chars(text.data() + at, text.data() + at + n, value);
  // The whole field must be consumed: "1:" with n = 2 stops after one digit and gives false,
  // though value is then already 1.
  return r.ec == std::errc() && r.ptr == text.data() + at + n;
}

// point is the index of the decimal point, so ".250" reads as 0.25; a text that ends before it has
// fraction 0.
double fraction_of(const std::string &text, std::size_t point) {
  return point < text.size() ? std::strtod(text.c_str() + point, nullptr) : 0.0;
}

void parse_absolute_library(benchmark::State &state) {
  run(state, [](std::size_t i) {
    double ur8;
    benchmark::DoNotOptimize(TM_UR8_from_String_Absolute_c(&ur8, inputs().absolute[i].c_str()));
    benchmark::DoNotOptimize(ur8);
  });
}
void parse_absolute_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const std::string &t = inputs().absolute[i];  // dd-Mon-yyyy:hh:mm:ss.mmm
    int d, y, h, mi, s, m = 0;
    digits(t, 0, 2, d);
    // k counts from 0, so a match at k = 2 gives month 3. There is no early exit, so each month
    // costs twelve comparisons.
    for (int k = 0; k < 12; ++k)
      if (strncasecmp(t.c_str() + 3, oracle::kEnglish[k], 3) == 0) m = k + 1;
    digits(t, 7, 4, y);
    digits(t, 12, 2, h);
    digits(t, 15, 2, mi);
    digits(t, 18, 2, s);
    // The fraction is in seconds, hence 86400 and not kMsPerDay: .250 adds 0.25 / 86400 of a day
    // to the whole seconds.
    benchmark::DoNotOptimize(chrono_ur8(y, m, d, h, mi, s, 0) + fraction_of(t, 20) / 86400.0);
  });
}
void parse_comparison_library(benchmark::State &state) {
  run(state, [](std::size_t i) {
    double ur8;
    benchmark::DoNotOptimize(TM_UR8_from_String_Comparison_c(&ur8, inputs().comparison[i].c_str()));
    benchmark::DoNotOptimize(ur8);
  });
}
void parse_comparison_chrono(benchmark::State &state) {
  run(state, [](std::size_t i) {
    const std::string &t = inputs().comparison[i];  // yyyy-mm-dd hh:mm:ss.mmm
    int y, m, d, h, mi, s;
    digits(t, 0, 4, y);
    digits(t, 5, 2, m);
    digits(t, 8, 2, d);
    digits(t, 11, 2, h);
    digits(t, 14, 2, mi);
    digits(t, 17, 2, s);
    // The numeric month makes this text one character shorter than the absolute form, so the point
    // is at 19 instead of 20.
    benchmark::DoNotOptimize(chrono_ur8(y, m, d, h, mi, s, 0) + fraction_of(t, 19) / 86400.0);
  });
}

}  // namespace

// The part before the slash is the same within a pair, so one --benchmark_filter pattern selects
// both sides.
BENCHMARK(local_time_library)->Name("TM_UR8_from_Local_Time/library");
BENCHMARK(local_time_chrono)->Name("TM_UR8_from_Local_Time/chrono");
BENCHMARK(from_ymd_library)->Name("TM_UR8_from_YMD/library");
BENCHMARK(from_ymd_chrono)->Name("TM_UR8_from_YMD/chrono");
BENCHMARK(to_ymd_library)->Name("TM_UR8_to_YMD/library");
BENCHMARK(to_ymd_chrono)->Name("TM_UR8_to_YMD/chrono");
BENCHMARK(from_ydoy_library)->Name("TM_UR8_from_YDOY/library");
BENCHMARK(from_ydoy_chrono)->Name("TM_UR8_from_YDOY/chrono");
BENCHMARK(to_ydoy_library)->Name("TM_UR8_to_YDOY/library");
BENCHMARK(to_ydoy_chrono)->Name("TM_UR8_to_YDOY/chrono");
BENCHMARK(parse_absolute_library)->Name("TM_UR8_from_String_Absolute/library");
BENCHMARK(parse_absolute_chrono)->Name("TM_UR8_from_String_Absolute/chrono");
BENCHMARK(parse_comparison_library)->Name("TM_UR8_from_String_Comparison/library");
BENCHMARK(parse_comparison_chrono)->Name("TM_UR8_from_String_Comparison/chrono");
// The function and the oracle form must be paired by hand; a mismatch would still compile and
// compare two different texts.
BENCHMARK(format_library<TM_UR8_to_String_Absolute_c>)->Name("TM_UR8_to_String_Absolute/library");
BENCHMARK(format_chrono<oracle::Form::Absolute>)->Name("TM_UR8_to_String_Absolute/chrono");
BENCHMARK(format_library<TM_UR8_to_String_Comparison_c>)->Name("TM_UR8_to_String_Comparison/library");
BENCHMARK(format_chrono<oracle::Form::Comparison>)->Name("TM_UR8_to_String_Comparison/chrono");
BENCHMARK(format_library<TM_UR8_to_String_c>)->Name("TM_UR8_to_String/library");
BENCHMARK(format_chrono<oracle::Form::Plain>)->Name("TM_UR8_to_String/chrono");
BENCHMARK(format_library<TM_UR8_to_String_Fr_c>)->Name("TM_UR8_to_String_Fr/library");
BENCHMARK(format_chrono<oracle::Form::French>)->Name("TM_UR8_to_String_Fr/chrono");
