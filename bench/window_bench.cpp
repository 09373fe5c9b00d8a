// The adaptive window against fixed ones: a day of the magnetometer survey
// (86,400 events of Bx, By, Bz R8, FRAME I4, MODE text, the half-open range
// of 2024-03-01) read by TM_Bulk_Read_c with the default window (adaptive)
// and with the fixed windows 4,096, 16,384 and 65,536, through delay_relay
// at round trips of 0, 10 and 100 ms. The four sides take turns, and the
// order turns by one each round, so that no side always comes first; each
// read opens a connection of its own (opened with explicit settings), timed
// from the selection of the range to the last event.
//
// Per round trip it prints the seconds of each side (min / median / max)
// and, over the rounds, the fastest fixed window of each round against the
// adaptive one, and the fixed window with the best median time against the
// adaptive one (min / median / max; target >= 0.9: the adaptive window
// within 10 % of the best fixed one).
// At 100 ms it also gives the default window's time of a day against the
// team's aim of 5 s.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternate.h"
#include "brovaclient.h"
#include "delay_relay.h"
#include "mag_columns.h"
#include "tmserver_fixture.h"

namespace {

using brova::bench::MagColumns;
using brova::bench::Spread;
using brova::bench::spread;

constexpr long kEvents = 86400;
constexpr double kDay = 15400.0;  // 2024-03-01 00:00:00
constexpr std::array<int, 4> kWindows = {TM_BULK_DEFAULT_WINDOW, 4096, 16384, 65536};

std::string side_name(int window) {
  return window == TM_BULK_DEFAULT_WINDOW ? "adaptive" : "window " + std::to_string(window);
}

// Reads the day on a connection of its own; its seconds, or nothing.
std::optional<double> read_day(int port, int window, MagColumns& day) {
  TMConnectSettings at{"127.0.0.1", port, 1, 300000, "demo", "sc1", "mag", "survey"};
  int h = -1;
  if (TM_Connect_c(&h, &at) != 0) return std::nullopt;
  auto items = day.items();
  long events = 0;
  int end_status = 0;
  auto seconds = brova::bench::timed([&] {
    return TM_Select_Stream_TimeRange_HalfOpen_c(h, kDay, kDay + 1) == 0 &&
           TM_Bulk_Read_c(h, items.data(), int(items.size()), kEvents, window, day.times.data(), nullptr, nullptr, &events,
                          &end_status) == 0 &&
           events == kEvents;
  });
  TM_Close_c(h);
  return seconds;
}

struct Config {
  const char* label;
  int round_trip_ms;
  int rounds;
};

struct Result {
  Config config;
  std::array<Spread, kWindows.size()> seconds;
  Spread best_fixed_over_adaptive;  // per round, the fastest fixed window of that round
  int best_window = 0;              // the fixed window with the lowest median time
  Spread best_window_over_adaptive;  // per round, that window against the adaptive one
};

std::vector<Result> results;

void run_config(benchmark::State& state, const brova::test::TmServer& server, const Config& config) {
  std::optional<brova::test::DelayRelay> relay;
  if (config.round_trip_ms > 0) relay.emplace(server.port(), config.round_trip_ms / 2);
  const int port = relay ? relay->port() : server.port();
  std::vector<MagColumns> days(kWindows.size(), MagColumns(kEvents));
  std::array<std::vector<double>, kWindows.size()> seconds;
  std::vector<double> ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    std::array<double, kWindows.size()> t{};
    double total = 0;
    for (std::size_t k = 0; k < kWindows.size(); ++k) {
      const std::size_t i = (k + round) % kWindows.size();
      auto s = read_day(port, kWindows[i], days[i]);
      if (!s) {
        state.SkipWithError(("a read failed: " + side_name(kWindows[i])).c_str());
        return;
      }
      t[i] = *s;
      total += *s;
      seconds[i].push_back(*s);
    }
    ++round;
    ratios.push_back(*std::min_element(t.begin() + 1, t.end()) / t[0]);
    state.SetIterationTime(total);
  }
  const double sum = days[0].checksum(kEvents);
  for (const MagColumns& d : days)
    if (d.checksum(kEvents) != sum) {
      state.SkipWithError("the windows read different values");
      return;
    }
  Result r{config, {}, spread(ratios), 0, {}};
  for (std::size_t i = 0; i < kWindows.size(); ++i) r.seconds[i] = spread(seconds[i]);
  std::size_t best = 1;
  for (std::size_t i = 2; i < kWindows.size(); ++i)
    if (r.seconds[i].median < r.seconds[best].median) best = i;
  std::vector<double> against_best;
  for (std::size_t k = 0; k < seconds[0].size(); ++k) against_best.push_back(seconds[best][k] / seconds[0][k]);
  r.best_window = kWindows[best];
  r.best_window_over_adaptive = spread(against_best);
  state.counters["adaptive_s"] = r.seconds[0].median;
  state.counters["best_fixed/adaptive"] = r.best_fixed_over_adaptive.median;
  state.counters["best_window/adaptive"] = r.best_window_over_adaptive.median;
  results.push_back(r);
}

void print_summary() {
  std::printf("\nA day (86,400 events x 5 items, half-open range) by TM_Bulk_Read_c through delay_relay,\n"
              "the windows in turn; seconds min / median / max, and per round best fixed / adaptive.\n");
  for (const Result& r : results) {
    std::printf("\n%s (%d rounds)\n", r.config.label, r.config.rounds);
    for (std::size_t i = 0; i < kWindows.size(); ++i)
      std::printf("  %-14s %8.2f / %8.2f / %8.2f s\n", side_name(kWindows[i]).c_str(), r.seconds[i].min,
                  r.seconds[i].median, r.seconds[i].max);
    // The fastest of three noisy times each round is faster than any one
    // window by chance alone; the window with the best median is the one a
    // program would have fixed.
    const Spread& s = r.best_fixed_over_adaptive;
    std::printf("  fastest fixed of each round / adaptive   %5.2f / %5.2f / %5.2f\n", s.min, s.median, s.max);
    const Spread& w = r.best_window_over_adaptive;
    std::printf("  window %-5d (best median) / adaptive     %5.2f / %5.2f / %5.2f   (target >= 0.9)%s\n",
                r.best_window, w.min, w.median, w.max, w.median >= 0.9 ? "" : "  BELOW TARGET");
    if (r.config.round_trip_ms == 100)
      std::printf("  a day with the default window: %.2f s median (aim: under 5 s)%s\n", r.seconds[0].median,
                  r.seconds[0].median < 5 ? "" : "  ABOVE AIM");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  static const Config configs[] = {
      {"0 ms round trip (straight to the server)", 0, 5},
      {"10 ms round trip", 10, 3},
      {"100 ms round trip", 100, 3},
  };
  for (const Config& c : configs)
    brova::bench::register_rounds(c.label, c.rounds,
                                  [&server, &c](benchmark::State& state) { run_config(state, server, c); });
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
