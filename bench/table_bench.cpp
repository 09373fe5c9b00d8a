// brova::read_table against the bulk read straight into columns, on the
// sample data through tmserver:
//   table    brova::read_table: the cells arrive through the bulk read's
//            callback and are appended to rows as wide as the longest cell
//   columns  TM_Bulk_Read_c into columns of the items' capacities, set aside
//            before the read (what read_table did before its rows grew)
// taking turns (table, columns, table, ...) on one connection, the stream
// selected anew before each read. Two streams: MAG (21,600 events of three
// R8, an I4 and a text) and WAVE (spectra of 256 R4, where the copy out of
// the callback weighs most). Both sides use the same window. It prints the
// min/median/max over the rounds of table/columns, as ratios of durations
// and of the client's CPU time (the reading thread's: what the copy out of
// the callback and the growing rows cost, apart from the server and the
// machine's load).
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternate.h"
#include "brova/reader.hpp"
#include "brovaclient.h"
#include "tmserver_fixture.h"

namespace {

constexpr int kWindow = 256;

struct Case {
  const char *label;
  const char *domain[4];
  const char *stream;
  long events;
  std::vector<brova::Item> items;
};

const Case kCases[] = {
    {"MAG, 5 items",
     {"demo", "sc1", "mag", "survey"},
     "MAG_SURVEY_2024_061_0000.tmd",
     21600,
     {{"Bx", brova::Type::R8, 1},
      {"By", brova::Type::R8, 1},
      {"Bz", brova::Type::R8, 1},
      {"FRAME", brova::Type::I4, 1},
      {"MODE", brova::Type::Text, 32}}},
    {"WAVE, spectra of 256 R4",
     {"demo", "sc1", "wave", "survey"},
     "WAV_SPECTR_2024_061_0000.tmd",
     0,  // counted by the first read
     {{"SPECTRUM", brova::Type::R4, 256},
      {"COUNTS", brova::Type::I4, 4},
      {"TEMP", brova::Type::R8, 1},
      {"MODE", brova::Type::Text, 16}}},
};

std::size_t element(brova::Type type) { return type == brova::Type::R8 ? 8 : type == brova::Type::Text ? 1 : 4; }

// One connection and both ways of reading its stream whole.
class Sides {
 public:
  Sides(int port, const Case &c) : env_(port, /*threaded=*/true), case_(c) {
    if (TM_Select_Domain_c(&handle_, c.domain[0], c.domain[1], c.domain[2], c.domain[3]) != 0)
      error_ = "selecting the domain failed";
  }
  ~Sides() {
    if (handle_ >= 0) TM_Close_c(handle_);
  }
  const char *error() const { return error_; }

  long table() {
    if (TM_Select_Stream_c(handle_, case_.stream) != 0) return -1;
    const brova::Table t = brova::read_table(handle_, case_.items, TM_BULK_ALL_EVENTS, kWindow);
    return static_cast<long>(t.size());
  }

  long columns(long events) {
    if (TM_Select_Stream_c(handle_, case_.stream) != 0) return -1;
    values_.resize(case_.items.size());
    lengths_.resize(case_.items.size());
    statuses_.resize(case_.items.size());
    times_.assign(std::size_t(events), 0.0);
    std::vector<TMBulkItem> items;
    for (std::size_t i = 0; i < case_.items.size(); ++i) {
      const brova::Item &item = case_.items[i];
      values_[i].assign(std::size_t(events) * std::size_t(item.capacity) * element(item.type), 0);
      lengths_[i].assign(std::size_t(events), 0);
      statuses_[i].assign(std::size_t(events), 0);
      items.push_back({item.name.c_str(), static_cast<int>(item.type), item.capacity, values_[i].data(),
                       lengths_[i].data(), statuses_[i].data()});
    }
    long read = 0;
    int end_status = 0;
    if (TM_Bulk_Read_c(handle_, items.data(), int(items.size()), events, kWindow, times_.data(), nullptr, nullptr,
                       &read, &end_status) != 0)
      return -1;
    return read;
  }

 private:
  brova::test::ClientEnv env_;
  const Case &case_;
  int handle_ = -1;
  const char *error_ = nullptr;
  std::vector<std::vector<unsigned char>> values_;
  std::vector<std::vector<int>> lengths_, statuses_;
  std::vector<double> times_;
};

// CPU time of the calling thread, in seconds.
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The wall time and CPU time of a read that gives `want` events.
template <typename Read>
bool measure(Read read, long want, double *wall, double *cpu) {
  const double cpu0 = thread_cpu();
  auto t = brova::bench::timed([&] { return read() == want; });
  *cpu = thread_cpu() - cpu0;
  if (!t) return false;
  *wall = *t;
  return true;
}

struct Result {
  const char *label;
  long events;
  brova::bench::Spread wall, cpu;
};
std::vector<Result> results;

void run_case(benchmark::State &state, int port, const Case &c) {
  Sides sides(port, c);
  if (!brova::bench::all_ready(state, {sides.error()})) return;
  const long events = c.events > 0 ? c.events : sides.table();
  std::vector<double> walls, cpus;
  for (auto _ : state) {
    double wall_t = 0, cpu_t = 0, wall_c = 0, cpu_c = 0;
    if (!measure([&] { return sides.table(); }, events, &wall_t, &cpu_t) ||
        !measure([&] { return sides.columns(events); }, events, &wall_c, &cpu_c)) {
      state.SkipWithError("a read failed or read another number of events");
      return;
    }
    walls.push_back(wall_t / wall_c);
    cpus.push_back(cpu_t / cpu_c);
    state.SetIterationTime(wall_t + wall_c);
  }
  const Result r{c.label, events, brova::bench::spread(walls), brova::bench::spread(cpus)};
  state.counters["table/columns"] = r.wall.median;
  state.counters["table/columns_cpu"] = r.cpu.median;
  results.push_back(r);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  for (const Case &c : kCases)
    brova::bench::register_rounds(c.label, 15, [&server, &c](benchmark::State &s) { run_case(s, server.port(), c); });
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nread_table (rows growing with the replies) / TM_Bulk_Read_c into columns of the capacities,\n"
              "whole-stream reads taking turns, window %d; min / median / max:\n", kWindow);
  for (const Result &r : results) {
    std::printf("  %-26s %6ld events  wall %6.3f / %6.3f / %6.3f   client CPU %6.3f / %6.3f / %6.3f\n", r.label,
                r.events, r.wall.min, r.wall.median, r.wall.max, r.cpu.min, r.cpu.median, r.cpu.max);
  }
  benchmark::Shutdown();
  return 0;
}
