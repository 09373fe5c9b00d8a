// Reads in two threads at once against the same reads one after the other,
// each thread with a connection of its own (opened with explicit settings):
//
//   loops   a per-call loop of 50 events of the magnetometer survey (find
//           event, position, Bx, By, Bz, FRAME, MODE) through delay_relay
//           with a 10 ms round trip, in each of two threads, against the two
//           loops one after the other (target: at least 1.8 times faster);
//   halves  the two halves of a day (half-open ranges: 43,200 events each)
//           read by TM_Bulk_Read_c straight from the server, against the
//           same halves one after the other; beside it, two raw pipelined
//           clients of the protocol (raw_range_reader) at once against one
//           after the other (target: the bulk read's speed-up at least 0.8
//           of the raw clients' in the same round).
//
// The sides take turns (parallel, one after the other, raw parallel, raw one
// after the other, ...). Per configuration it prints the seconds of each
// side and the min / median / max over the rounds of each ratio.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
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
using brova::bench::timed;

constexpr double kDay = 15400.0;  // 2024-03-01 00:00:00, the first event of the survey
constexpr long kHalf = 43200;
constexpr int kLoopEvents = 50;
constexpr int kModeSize = MagColumns::kModeSize;

// One thread's connection and what it read.
class Reader {
 public:
  explicit Reader(int port) {
    TMConnectSettings at{"127.0.0.1", port, 1, 300000, "demo", "sc1", "mag", "survey"};
    if (TM_Connect_c(&handle_, &at) != 0) handle_ = -1;
  }
  ~Reader() {
    if (handle_ >= 0) TM_Close_c(handle_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool ready() const { return handle_ >= 0; }
  double checksum() const { return checksum_; }

  // The loop of single calls over the first kLoopEvents events of the day.
  bool loop() {
    if (TM_Select_Stream_c(handle_, "MAG_SURVEY_2024_061_0000.tmd") != 0) return false;
    checksum_ = 0;
    double t = 0, b = 0;
    std::int32_t frame = 0;
    char mode[kModeSize];
    int n = 0;
    for (int e = 0; e < kLoopEvents; ++e) {
      if (TM_Find_Event_c(handle_) != 0 || TM_Get_Position_c(handle_, &t) != 0) return false;
      checksum_ += t;
      for (const char* name : {"Bx", "By", "Bz"}) {
        if (TM_Get_Item_R8_c(handle_, name, &b, 1, &n) != 0) return false;
        checksum_ += b;
      }
      if (TM_Get_Item_I4_c(handle_, "FRAME", &frame, 1, &n) != 0 ||
          TM_Get_Item_Char_c(handle_, "MODE", mode, kModeSize, &n) != 0)
        return false;
      checksum_ += frame + n;
    }
    return true;
  }

  // Half `half` (0 or 1) of the day, start <= time < end, by the bulk read.
  bool half(int half) {
    const double start = kDay + 0.5 * half;
    if (TM_Select_Stream_TimeRange_HalfOpen_c(handle_, start, start + 0.5) != 0) return false;
    auto items = half_.items();
    long events = 0;
    int end_status = 0;
    if (TM_Bulk_Read_c(handle_, items.data(), int(items.size()), kHalf, TM_BULK_DEFAULT_WINDOW, half_.times.data(),
                       nullptr, nullptr, &events, &end_status) != 0 ||
        events != kHalf)
      return false;
    checksum_ = half_.checksum(kHalf);
    return true;
  }

 private:
  int handle_ = -1;
  double checksum_ = 0;
  MagColumns half_{kHalf};
};

// Both readers' reads at once, each in a thread of its own started
// together; the seconds until both are done, or nothing.
std::optional<double> at_once(std::array<Reader*, 2> readers, const std::function<bool(Reader&, int)>& read) {
  std::array<bool, 2> ok{};
  std::latch start(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ok[std::size_t(i)] = read(*readers[std::size_t(i)], i);
    });
  const auto begin = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!ok[0] || !ok[1]) return std::nullopt;
  return seconds;
}

std::optional<double> in_turn(std::array<Reader*, 2> readers, const std::function<bool(Reader&, int)>& read) {
  return timed([&] { return read(*readers[0], 0) && read(*readers[1], 1); });
}

// The raw clients: raw_range_reader with the given halves at once; its own
// measure of the seconds, or nothing.
std::optional<double> raw(int port, std::initializer_list<int> halves) {
  std::string command = std::string(BROVA_RAW_RANGE_READER) + " " + std::to_string(port);
  char words[96];
  for (int half : halves) {
    // The raw client's range includes both ends: it stops at the count.
    std::snprintf(words, sizeof words, " %.17g %.17g %ld", kDay + 0.5 * half, kDay + 0.5 * half + 0.5, kHalf);
    command += words;
  }
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  double seconds = 0;
  long events = 0;
  const bool read = std::fscanf(out, "%lf %ld", &seconds, &events) == 2;
  const int status = ::pclose(out);
  if (!read || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || events != kHalf * long(halves.size()))
    return std::nullopt;
  return seconds;
}

std::optional<double> raw_in_turn(int port) {
  auto first = raw(port, {0});
  auto second = first ? raw(port, {1}) : std::nullopt;
  if (!second) return std::nullopt;
  return *first + *second;
}

struct Summary {
  std::string label;
  int rounds = 0;
  std::vector<std::pair<std::string, Spread>> seconds;
  std::vector<std::tuple<std::string, Spread, std::string>> ratios;
};

std::vector<Summary> summaries;

void loops(benchmark::State& state, const brova::test::TmServer& server, int rounds) {
  brova::test::DelayRelay relay(server.port(), 5);
  Reader a(relay.port()), b(relay.port());
  if (!a.ready() || !b.ready()) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto loop = [](Reader& r, int) { return r.loop(); };
  std::vector<double> parallel, serial, speedup;
  for (auto _ : state) {
    auto p = at_once({&a, &b}, loop);
    const double parallel_sum = a.checksum() + b.checksum();
    auto s = in_turn({&a, &b}, loop);
    if (!p || !s || a.checksum() + b.checksum() != parallel_sum) {
      state.SkipWithError("a loop failed or read other values");
      return;
    }
    parallel.push_back(*p);
    serial.push_back(*s);
    speedup.push_back(*s / *p);
    state.SetIterationTime(*p + *s);
  }
  state.counters["speed-up"] = spread(speedup).median;
  summaries.push_back({"two per-call loops of 50 events, 10 ms round trip",
                       rounds,
                       {{"two threads", spread(parallel)}, {"one after the other", spread(serial)}},
                       {{"speed-up", spread(speedup), "target >= 1.8"}}});
}

void halves(benchmark::State& state, const brova::test::TmServer& server, int rounds) {
  Reader a(server.port()), b(server.port());
  if (!a.ready() || !b.ready()) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto half = [](Reader& r, int h) { return r.half(h); };
  std::vector<double> parallel, serial, raw_parallel, raw_serial, bulk_speedup, raw_speedup, share;
  for (auto _ : state) {
    auto p = at_once({&a, &b}, half);
    const double parallel_sum = a.checksum() + b.checksum();
    auto s = in_turn({&a, &b}, half);
    auto rp = raw(server.port(), {0, 1});
    auto rs = raw_in_turn(server.port());
    if (!p || !s || !rp || !rs || a.checksum() + b.checksum() != parallel_sum) {
      state.SkipWithError("a read failed or read other values");
      return;
    }
    parallel.push_back(*p);
    serial.push_back(*s);
    raw_parallel.push_back(*rp);
    raw_serial.push_back(*rs);
    bulk_speedup.push_back(*s / *p);
    raw_speedup.push_back(*rs / *rp);
    share.push_back(bulk_speedup.back() / raw_speedup.back());
    state.SetIterationTime(*p + *s + *rp + *rs);
  }
  state.counters["bulk/raw speed-up"] = spread(share).median;
  summaries.push_back({"two halves of a day, loopback",
                       rounds,
                       {{"bulk, two threads", spread(parallel)},
                        {"bulk, one after the other", spread(serial)},
                        {"raw, two clients", spread(raw_parallel)},
                        {"raw, one after the other", spread(raw_serial)}},
                       {{"bulk speed-up", spread(bulk_speedup), ""},
                        {"raw speed-up", spread(raw_speedup), ""},
                        {"bulk speed-up / raw speed-up", spread(share), "target >= 0.8"}}});
}

void print_summary() {
  std::printf("\nReads in two threads with their own connections against the same reads one after the other.\n"
              "Seconds and ratios min / median / max over the rounds.\n");
  for (const Summary& s : summaries) {
    std::printf("\n%s (%d rounds)\n", s.label.c_str(), s.rounds);
    for (const auto& [name, sp] : s.seconds)
      std::printf("  %-30s %8.3f / %8.3f / %8.3f s\n", name.c_str(), sp.min, sp.median, sp.max);
    for (const auto& [name, sp, target] : s.ratios)
      std::printf("  %-30s %8.2f / %8.2f / %8.2f   %s\n", name.c_str(), sp.min, sp.median, sp.max, target.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  constexpr int kLoopRounds = 5, kHalfRounds = 7;
  brova::bench::register_rounds("loops/10ms", kLoopRounds,
                                [&](benchmark::State& state) { loops(state, server, kLoopRounds); });
  brova::bench::register_rounds("halves/loopback", kHalfRounds,
                                [&](benchmark::State& state) { halves(state, server, kHalfRounds); });
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
