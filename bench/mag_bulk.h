// The frame of the benchmarks that read the magnetometer survey through a
// binding's bulk read: events of MAG_SURVEY_2024_061_0000.tmd with 5 items
// an event (Bx, By, Bz as R8, FRAME as I4, MODE as text), read
//   bulk    by the binding's bulk read,
//   loop    by the binding's per-call loop: find event, position and one
//           item call per item, as a program without the bulk read does,
//   C bulk  by TM_Bulk_Read_c called here, with the same window,
// taking turns (bulk, loop, C bulk, bulk, ...) on their own connections,
// through delay_relay (5 ms each way: a 10 ms round trip) and straight to
// the server. The set-up is the threaded one, so each client has one
// connection and the relay carries all of it. Each read starts at the
// stream's first event.
//
// Through the relay the loop pays 7 round trips an event, so it reads fewer
// events a round there; rates are per event either way. Per configuration
// the summary gives events per second of each side and the min/median/max
// over the rounds of bulk / loop (events per second) and bulk / C bulk
// (time of a read), beside their targets.
//
// The binding's sides are a class made once the environment points at the
// server (or the relay), with error() (null when ready), bulk(events) and
// loop(events) (true when that many events were read; either may take a
// double* seconds and time itself), and bulk_checksum(n) and
// loop_checksum(n), the sums of CBulk::checksum over what each read last.
#ifndef BROVA_BENCH_MAG_BULK_H
#define BROVA_BENCH_MAG_BULK_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "alternate.h"
#include "brovaclient.h"
#include "delay_relay.h"
#include "mag_columns.h"
#include "tmserver_fixture.h"

namespace brova::bench::mag {

constexpr const char* kDomain[] = {"demo", "sc1", "mag", "survey"};
constexpr char kStream[] = "MAG_SURVEY_2024_061_0000.tmd";
constexpr double kFirstEvent = 15400.0;  // 2024-03-01 00:00:00, the stream's first event
// The library's default window (TM_BULK_DEFAULT_WINDOW: adaptive), which
// every side passes as 0.
constexpr int kWindow = 0;
constexpr int kModeSize = MagColumns::kModeSize;

// TM_Bulk_Read_c into columns of its own.
class CBulk {
 public:
  explicit CBulk(int events) : columns_(events) {
    if (TM_Select_Domain_c(&sd_, kDomain[0], kDomain[1], kDomain[2], kDomain[3]) != 0 ||
        TM_Select_Stream_c(sd_, kStream) != 0)
      error_ = "C: selecting the domain or the stream failed";
  }
  ~CBulk() {
    if (sd_ >= 0) TM_Close_c(sd_);
  }
  CBulk(const CBulk&) = delete;
  CBulk& operator=(const CBulk&) = delete;
  const char* error() const { return error_; }

  bool read(int events) {
    if (TM_Set_Position_c(sd_, kFirstEvent) != 0) return false;
    auto items = columns_.items();
    long read = 0;
    int end_status = 0;
    return TM_Bulk_Read_c(sd_, items.data(), int(items.size()), events, kWindow, columns_.times.data(), nullptr,
                          nullptr, &read, &end_status) == 0 &&
           read == events;
  }

  // MagColumns::checksum of the first n events.
  double checksum(int n) const { return columns_.checksum(n); }

 private:
  int sd_ = -1;
  MagColumns columns_;
  const char* error_ = nullptr;
};

// How the summary names the binding ("Java") and its bulk read.
struct Names {
  const char* binding;
  const char* bulk_call;
  const char* counter_prefix;  // lower case, for the benchmark's counters
};

struct Config {
  const char* label;
  int one_way_ms;
  int loop_events;
  int events;
  int rounds;
  bool targets;  // the targets hold for this configuration
};

struct Result {
  Config config;
  double loop_rate = 0, bulk_rate = 0, c_rate = 0;
  Spread vs_loop, vs_c;
};

// The duration of a side's read, as the side measured it when it takes a
// double* seconds, else as measured around the call.
template <typename Read>
std::optional<double> side_time(Read read) {
  if constexpr (std::is_invocable_v<Read, double*>) {
    double seconds = 0;
    if (!read(&seconds)) return std::nullopt;
    return seconds;
  } else {
    return timed([&] { return read(); });
  }
}

// One configuration: the three sides in turn, `rounds` times, after one
// round of warming up (connections, compilers).
template <typename Sides>
void run_config(benchmark::State& state, const brova::test::TmServer& server, const Config& config,
                const Names& names, std::vector<Result>& results) {
  std::optional<brova::test::DelayRelay> relay;
  if (config.one_way_ms > 0) relay.emplace(server.port(), config.one_way_ms);
  brova::test::ClientEnv env(relay ? relay->port() : server.port(), /*threaded=*/true);
  Sides sides;
  CBulk c(config.events);
  if (!all_ready(state, {sides.error(), c.error()})) return;
  auto bulk = [&] {
    return side_time([&](auto... s) -> decltype(sides.bulk(config.events, s...)) {
      return sides.bulk(config.events, s...);
    });
  };
  auto loop = [&] {
    return side_time([&](auto... s) -> decltype(sides.loop(config.loop_events, s...)) {
      return sides.loop(config.loop_events, s...);
    });
  };
  if (!bulk() || !loop() || !c.read(config.events)) {
    state.SkipWithError("a read failed while warming up");
    return;
  }

  std::vector<double> loop_rates, bulk_rates, c_rates, vs_loop, vs_c;
  for (auto _ : state) {
    auto j = bulk();
    auto l = loop();
    auto b = timed([&] { return c.read(config.events); });
    if (!j || !l || !b) {
      state.SkipWithError("a read failed");
      return;
    }
    loop_rates.push_back(config.loop_events / *l);
    bulk_rates.push_back(config.events / *j);
    c_rates.push_back(config.events / *b);
    vs_loop.push_back(bulk_rates.back() / loop_rates.back());
    vs_c.push_back(*j / *b);
    state.SetIterationTime(*j + *l + *b);
  }
  if (sides.bulk_checksum(config.events) != c.checksum(config.events) ||
      sides.loop_checksum(config.loop_events) != c.checksum(config.loop_events)) {
    state.SkipWithError("the sides read different values");
    return;
  }
  Result r{config, spread(loop_rates).median, spread(bulk_rates).median, spread(c_rates).median, spread(vs_loop),
           spread(vs_c)};
  const std::string prefix = names.counter_prefix;
  state.counters[prefix + "_loop_ev/s"] = r.loop_rate;
  state.counters[prefix + "_bulk_ev/s"] = r.bulk_rate;
  state.counters["c_bulk_ev/s"] = r.c_rate;
  state.counters["bulk/loop"] = r.vs_loop.median;
  state.counters[prefix + "/c_time"] = r.vs_c.median;
  results.push_back(r);
}

inline void print_summary(const Names& names, const std::vector<Result>& results) {
  std::printf("\n%s bulk reads of %s (demo sc1 mag survey): Bx, By, Bz R8, FRAME I4, MODE text (%d bytes);\n"
              "%s and TM_Bulk_Read_c with the default (adaptive) window, threaded set-up.\n"
              "The %s loop reads fewer events a round than the bulk reads; the rates are per event.\n"
              "Rates are medians over the rounds; ratios min / median / max.\n",
              names.binding, kStream, kModeSize, names.bulk_call, names.binding);
  for (const Result& r : results) {
    const Config& c = r.config;
    std::printf("\n%s (%d rounds; %s loop %d events a round, %s bulk and C bulk %d)\n", c.label, c.rounds,
                names.binding, c.loop_events, names.binding, c.events);
    std::printf("  events/s   %s loop %10.0f   %s bulk %10.0f   C bulk %10.0f\n", names.binding, r.loop_rate,
                names.binding, r.bulk_rate, r.c_rate);
    auto line = [&](const std::string& name, const Spread& s, const char* target, bool met) {
      std::printf("  %-36s %8.2f / %8.2f / %8.2f", name.c_str(), s.min, s.median, s.max);
      if (c.targets) std::printf("   (target %s)%s", target, met ? "" : "  MISSED");
      std::printf("\n");
    };
    const std::string binding = names.binding;
    line(binding + " bulk / " + binding + " loop, events/s", r.vs_loop, ">= 100", r.vs_loop.median >= 100);
    line(binding + " bulk / C bulk, time of a read", r.vs_c, "<= 1.3", r.vs_c.median <= 1.3);
  }
}

// Registers the configurations and runs them, then prints the summary.
template <typename Sides>
int run_main(int argc, char** argv, const Names& names, std::initializer_list<Config> configs) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  static std::vector<Config> kept;
  kept.assign(configs);
  static std::vector<Result> results;
  for (const Config& c : kept)
    register_rounds(c.label, c.rounds, [&server, &c, &names](benchmark::State& state) {
      run_config<Sides>(state, server, c, names, results);
    });
  benchmark::RunSpecifiedBenchmarks();
  print_summary(names, results);
  benchmark::Shutdown();
  return 0;
}

}  // namespace brova::bench::mag

#endif
