// TM_Get_Item_R8_idl of 1,000,000 values called from GDL against
// TM_Get_Item_R8_c called from C, in one run against one tmserver. GDL runs
// as a child process (bench/idl/bench_idl_r8.pro) with the brovaidl bundle,
// driven one read at a time through a pipe; it times each read itself, so
// the pipe is not counted. The C side calls the library linked into this
// binary. Both reuse one buffer across reads; the "routine" figure is the
// IDL routine tm_get_item_r8, which makes a new array for every read.
//
// BM_GetItemR8_C and BM_GetItemR8_GDL time each side alone, each read timed
// where it is made. The machine is
// shared, so BM_GetItemR8_GDL_vs_C alternates one C read, one GDL read of the
// entry point and one through the routine, and reports the median of each
// (C_ms, GDL_ms, routine_ms) and the ratios vs_C and routine_vs_C.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "alternate.h"
#include "brovaclient.h"
#include "idl_gdl.h"
#include "tmserver_fixture.h"

namespace {

constexpr int kValues = 1'000'000;
constexpr const char* kItem = "R8_1M";

void start_server() {
  static brova::test::TmServer server(brova::test::TmServerOptions().silent());
  static brova::test::ClientEnv env(server, /*threaded=*/false);
}

class CReader {
 public:
  CReader() : values_(kValues) {
    start_server();
    if (TM_Select_Domain_c(&handle_, "demo", "sc1", "bench", "blocks") != 0 ||
        TM_Select_Stream_c(handle_, "BNCH_BLOCK_2024_061_0000.tmd") != 0 ||
        TM_Find_Event_c(handle_) != 0)
      error_ = "C: could not select the benchmark stream";
  }
  ~CReader() {
    if (handle_ >= 0) TM_Close_c(handle_);
  }
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;

  const char* error() const { return error_; }
  // One read; *seconds is its duration.
  bool read(double* seconds) {
    int count = 0;
    auto start = std::chrono::steady_clock::now();
    int status = TM_Get_Item_R8_c(handle_, kItem, values_.data(), kValues, &count);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0 || count != kValues) {
      error_ = "C: TM_Get_Item_R8_c failed";
      return false;
    }
    benchmark::DoNotOptimize(values_.data());
    return true;
  }
  // The item's value i is i * 0.5.
  bool values_ok() const {
    for (int i = 0; i < kValues; ++i) {
      if (values_[i] != i * 0.5) return false;
    }
    return true;
  }

 private:
  int handle_ = -1;
  std::vector<double> values_;
  const char* error_ = nullptr;
};

// A GDL process running bench_idl_r8, which answers one line per command;
// it starts once the server is up, for it takes the server's address from
// the environment.
class GdlReader {
 public:
  GdlReader() {
    if (!gdl_.started())
      error_ = "GDL: could not start " BROVA_GDL;
    else if (gdl_.answer("ready").empty())
      error_ = "GDL: bench_idl_r8 did not get ready";
  }

  const char* error() const { return error_; }
  // One read of the entry point; *seconds is the time GDL measured.
  bool read(double* seconds) { return read("raw", seconds); }
  // One read, "raw" or "routine".
  bool read(const char* how, double* seconds) {
    if (!gdl_.timed_read(how, kValues, seconds)) {
      error_ = "GDL: a read failed";
      return false;
    }
    return true;
  }
  bool values_ok() { return gdl_.ask("check", "check ") == "check ok"; }

 private:
  struct ServerUp {
    ServerUp() { start_server(); }
  } server_up_;
  brova::bench::GdlProcess gdl_{"bench_idl_r8"};
  const char* error_ = nullptr;
};

constexpr int64_t kBytesPerRead = int64_t{kValues} * 8;

void BM_GetItemR8_C(benchmark::State& state) {
  brova::bench::read_alone<CReader>(state, kBytesPerRead);
}
void BM_GetItemR8_GDL(benchmark::State& state) {
  brova::bench::read_alone<GdlReader>(state, kBytesPerRead);
}

void BM_GetItemR8_GDL_vs_C(benchmark::State& state) {
  CReader c;
  GdlReader gdl;
  if (!brova::bench::all_ready(state, {c.error(), gdl.error()})) return;
  std::array<double, 3> ms{};
  if (!brova::bench::alternate(
          state, ms, [&](double* s) { return c.read(s); },
          [&](double* s) { return gdl.read("raw", s); },
          [&](double* s) { return gdl.read("routine", s); }))
    return;
  if (!c.values_ok() || !gdl.values_ok()) state.SkipWithError("wrong values");
  const auto [c_ms, gdl_ms, routine_ms] = ms;
  state.counters["C_ms"] = c_ms;
  state.counters["GDL_ms"] = gdl_ms;
  state.counters["routine_ms"] = routine_ms;
  state.counters["vs_C"] = gdl_ms / c_ms;
  state.counters["routine_vs_C"] = routine_ms / c_ms;
}

}  // namespace

BENCHMARK(BM_GetItemR8_C)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetItemR8_GDL)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetItemR8_GDL_vs_C)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
