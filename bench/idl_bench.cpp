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
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "alternate.h"
#include "brovaclient.h"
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

// A GDL process running bench_idl_r8, which answers one line per command.
class GdlReader {
 public:
  GdlReader() {
    start_server();
    ::setenv("BROVA_IDL_LIB", BROVA_IDL_BUNDLE, 1);
    int to_gdl[2], from_gdl[2];
    if (::pipe(to_gdl) != 0 || ::pipe(from_gdl) != 0) {
      error_ = "GDL: no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_gdl[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_gdl[1], 1);
    // GDL's complaints about the missing display come on standard error;
    // they are skipped like any line that is not an answer.
    posix_spawn_file_actions_adddup2(&actions, from_gdl[1], 2);
    for (int fd : {to_gdl[0], to_gdl[1], from_gdl[0], from_gdl[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    std::string statement = std::string("!quiet=1 & !path='") + BROVA_IDL_PRO_PATH +
                            "'+':'+!path & bench_idl_r8";
    std::vector<char*> argv = {const_cast<char*>(BROVA_GDL), const_cast<char*>("--no-use-wx"),
                               const_cast<char*>("-quiet"), const_cast<char*>("-e"),
                               statement.data(), nullptr};
    if (posix_spawn(&pid_, BROVA_GDL, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_gdl[0]);
    ::close(from_gdl[1]);
    to_ = ::fdopen(to_gdl[1], "w");
    from_ = ::fdopen(from_gdl[0], "r");
    if (pid_ < 0 || to_ == nullptr || from_ == nullptr) {
      error_ = "GDL: could not start " BROVA_GDL;
      return;
    }
    if (answer("ready").empty()) error_ = "GDL: bench_idl_r8 did not get ready";
  }
  ~GdlReader() {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  GdlReader(const GdlReader&) = delete;
  GdlReader& operator=(const GdlReader&) = delete;

  const char* error() const { return error_; }
  // One read of the entry point; *seconds is the time GDL measured.
  bool read(double* seconds) { return read("raw", seconds); }
  // One read, "raw" or "routine".
  bool read(const char* how, double* seconds) {
    std::fprintf(to_, "%s\n", how);
    std::fflush(to_);
    std::string line = answer("read ");
    int status = -1, count = 0;
    if (line.empty() || std::sscanf(line.c_str(), "read %d %d %lf", &status, &count, seconds) != 3 ||
        status != 0 || count != kValues) {
      error_ = "GDL: a read failed";
      return false;
    }
    return true;
  }
  bool values_ok() {
    std::fputs("check\n", to_);
    std::fflush(to_);
    return answer("check ") == "check ok";
  }

 private:
  // The next line that starts with `prefix` (without its newline); empty
  // when GDL ends or reports an error first.
  std::string answer(const std::string& prefix) {
    char* line = nullptr;
    size_t size = 0;
    std::string found;
    while (::getline(&line, &size, from_) > 0) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind(prefix, 0) == 0) {
        found = text;
        break;
      }
      if (text.rfind("error", 0) == 0) {
        std::fprintf(stderr, "bench_idl: GDL: %s\n", text.c_str());
        break;
      }
    }
    std::free(line);
    return found;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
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
