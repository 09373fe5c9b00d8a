// The frame shared by the benchmarks that read one item through a binding
// and through the C call: each side alone, and the sides taking turns so
// that the ratio holds on a machine whose load changes.
//
// A reader has error() (null when ready), values_ok() and either
// read(double* seconds), which times itself, or read(), timed around the
// call here.
#ifndef BROVA_BENCH_ALTERNATE_H
#define BROVA_BENCH_ALTERNATE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace brova::bench {

// One read, its duration in *seconds.
template <typename Reader>
bool timed_read(Reader& reader, double* seconds) {
  if constexpr (requires { reader.read(seconds); }) {
    return reader.read(seconds);
  } else {
    auto start = std::chrono::steady_clock::now();
    bool ok = reader.read();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok;
  }
}

// The duration of a read (a callable giving false when it failed) in
// seconds, or nothing when it failed.
template <typename Read>
std::optional<double> timed(Read read) {
  const auto start = std::chrono::steady_clock::now();
  if (!read()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Registers a benchmark of `rounds` iterations, each timed by the benchmark
// itself (SetIterationTime), reported in milliseconds.
template <typename Run>
void register_rounds(const char* name, int rounds, Run run) {
  benchmark::RegisterBenchmark(name, run)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// One side alone, each read timed where it is made (the iteration time for
// benchmarks with manual time).
template <typename Reader>
void read_alone(benchmark::State& state, int64_t bytes_per_read) {
  Reader reader;
  if (reader.error() != nullptr) {
    state.SkipWithError(reader.error());
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    if (!timed_read(reader, &seconds)) {
      state.SkipWithError(reader.error());
      return;
    }
    state.SetIterationTime(seconds);
  }
  if (!reader.values_ok()) state.SkipWithError("wrong values");
  state.SetBytesProcessed(state.iterations() * bytes_per_read);
}

// False, with the benchmark skipped, when a reader could not be set up.
inline bool all_ready(benchmark::State& state, std::initializer_list<const char*> errors) {
  for (const char* error : errors) {
    if (error != nullptr) {
      state.SkipWithError(error);
      return false;
    }
  }
  return true;
}

// The smallest, the median and the largest of a set of figures (ratios of
// the rounds), as the summaries print them.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

inline double median_ms(std::vector<double>& seconds) {
  if (seconds.empty()) return 0;
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  return seconds[seconds.size() / 2] * 1e3;
}

// Makes every read (a callable bool(double* seconds)) once per iteration, in
// turn, and gives the median duration of each in milliseconds; false, with
// the benchmark skipped, when a read failed.
template <std::size_t N, typename... Reads>
bool alternate(benchmark::State& state, std::array<double, N>& medians_ms, Reads&&... reads) {
  static_assert(N == sizeof...(Reads));
  std::array<std::vector<double>, N> seconds;
  for (auto _ : state) {
    std::size_t i = 0;
    bool ok = true;
    auto one = [&](auto& read) {
      double s = 0;
      ok = ok && read(&s);
      seconds[i++].push_back(s);
    };
    (one(reads), ...);
    if (!ok) {
      state.SkipWithError("a read failed");
      return false;
    }
  }
  for (std::size_t i = 0; i < N; ++i) medians_ms[i] = median_ms(seconds[i]);
  return true;
}

}  // namespace brova::bench

#endif
