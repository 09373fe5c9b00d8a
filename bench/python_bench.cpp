// The Python package against the C++ and C calls it wraps, in one run
// against one tmserver (threaded set-up, each side on its own connection):
//   table   read_table of 10,000 events x 5 items (Bx, By, Bz as R8, FRAME
//           as I4, MODE as text) of MAG_SURVEY_2024_061_0000.tmd, from
//           Python (brova.Connection.read_table into NumPy columns) and from
//           C++ (brova::read_table of brova/reader.hpp);
//   single  1,000 reads of Bx on one event, from Python (Connection.read)
//           and from C (TM_Get_Item_R8_c).
// Python runs in an interpreter embedded in this process (the system
// python3, with the build's package); bench/python/bench_read.py holds its
// sides, which time themselves as the C++ sides do. The sides take turns,
// the first side changing every round, and the summary gives min / median /
// max over the rounds of Python time / C++ time.
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternate.h"
#include "brova/brova.hpp"
#include "brovaclient.h"
#include "tmserver_fixture.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kStream[] = "MAG_SURVEY_2024_061_0000.tmd";
const brova::Domain kDomain{"demo", "sc1", "mag", "survey"};
constexpr long kTableEvents = 10'000;
constexpr int kModeSize = 32;
constexpr int kSingleCalls = 1'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The interpreter: Debian's python3 (by its path, whatever python comes first
// on PATH), isolated from the environment, with the build's package and the
// Python sides on its path.
void start_python() {
  static std::optional<py::scoped_interpreter> interpreter;
  if (interpreter) return;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyConfig_SetBytesString(&config, &config.program_name, BROVA_PYTHON_EXECUTABLE);
  // No __pycache__ in the source tree.
  config.write_bytecode = 0;
  interpreter.emplace(&config);
  py::module_::import("sys").attr("path").cast<py::list>().insert(0, BROVA_PYTHON_BENCH_DIR);
  py::module_::import("sys").attr("path").cast<py::list>().insert(0, BROVA_PYTHON_PACKAGE_PATH);
}

brova::Connection open_connection(int port) {
  brova::OpenOptions options;
  options.threaded = true;
  return brova::Connection::open("127.0.0.1", port, kDomain, options);
}

class CxxTable {
 public:
  explicit CxxTable(int port) : connection_(open_connection(port)) {}
  double read() {
    connection_.select_stream(kStream);
    const auto start = Clock::now();
    table_ = connection_.read_table(items_, kTableEvents);
    return seconds_since(start);
  }
  std::vector<double> checksum() const {
    const auto &bx = table_.column("Bx").values_as<double>();
    const auto &frame = table_.column("FRAME").values_as<std::int32_t>();
    const brova::Column &mode = table_.column("MODE");
    double mode_bytes = 0;
    for (std::size_t e = 0; e < table_.size(); ++e) mode_bytes += static_cast<double>(mode.text(e).size());
    return {static_cast<double>(table_.size()), std::accumulate(bx.begin(), bx.end(), 0.0),
            std::accumulate(frame.begin(), frame.end(), 0.0), mode_bytes};
  }

 private:
  brova::Connection connection_;
  std::vector<brova::Item> items_ = {{"Bx", brova::Type::R8, 1},
                                     {"By", brova::Type::R8, 1},
                                     {"Bz", brova::Type::R8, 1},
                                     {"FRAME", brova::Type::I4, 1},
                                     {"MODE", brova::Type::Text, kModeSize}};
  brova::Table table_;
};

class CSingle {
 public:
  explicit CSingle(int port) : connection_(open_connection(port)) {
    connection_.select_stream(kStream);
    connection_.find_event();
  }
  double read() {
    int length = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kSingleCalls; ++i) {
      if (TM_Get_Item_R8_c(connection_.handle(), "Bx", &value_, 1, &length) != 0 || length != 1)
        throw std::runtime_error("TM_Get_Item_R8_c failed");
    }
    return seconds_since(start);
  }
  double value() const { return value_; }

 private:
  brova::Connection connection_;
  double value_ = 0;
};

using brova::bench::Spread;
using brova::bench::spread;

struct Result {
  const char *label;
  const char *native;
  double native_ms = 0, python_ms = 0;
  Spread ratio;
  double target = 0;  // Python / native at most; 0: none
};

std::vector<Result> results;

// Runs the two sides in turns, each round starting with the other one, and
// records the medians and the spread of Python / native.
template <class Native, class Python>
void alternate(benchmark::State &state, Result result, Native native, Python python) {
  std::vector<double> native_s, python_s, ratios;
  bool native_first = true;
  for (auto _ : state) {
    double n = 0, p = 0;
    if (native_first) {
      n = native();
      p = python();
    } else {
      p = python();
      n = native();
    }
    native_first = !native_first;
    native_s.push_back(n);
    python_s.push_back(p);
    ratios.push_back(p / n);
    state.SetIterationTime(n + p);
  }
  result.native_ms = spread(native_s).median * 1e3;
  result.python_ms = spread(python_s).median * 1e3;
  result.ratio = spread(ratios);
  state.counters[std::string(result.native) + "_ms"] = result.native_ms;
  state.counters["Python_ms"] = result.python_ms;
  state.counters["Python/" + std::string(result.native)] = result.ratio.median;
  results.push_back(result);
}

void bench_table(benchmark::State &state, int port) {
  try {
    start_python();
    CxxTable cxx(port);
    py::list items;
    for (const char *item : {"Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char:32"}) items.append(item);
    py::object python = py::module_::import("bench_read").attr("TableRead")(port, items, kTableEvents);
    alternate(state, {"read_table, 10,000 events x 5 items", "Cxx", 0, 0, {}, 1.2}, [&] { return cxx.read(); },
              [&] { return python.attr("read")().cast<double>(); });
    if (python.attr("checksum")().cast<std::vector<double>>() != cxx.checksum())
      state.SkipWithError("Python and C++ read different values");
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
  }
}

void bench_single(benchmark::State &state, int port) {
  try {
    start_python();
    CSingle c(port);
    py::object python = py::module_::import("bench_read").attr("SingleRead")(port, kSingleCalls);
    alternate(state, {"read of one R8 value, 1,000 calls", "C", 0, 0, {}, 0}, [&] { return c.read(); },
              [&] { return python.attr("read")().cast<double>(); });
    if (python.attr("value").cast<double>() != c.value()) state.SkipWithError("Python and C read different values");
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
  }
}

void print_summary() {
  std::printf("\nThe Python package against its C++ and C calls, %s (demo sc1 mag survey), threaded set-up.\n"
              "Medians over the rounds; Python / native time as min / median / max.\n",
              kStream);
  for (const Result &r : results) {
    std::printf("\n%s\n  %s %9.3f ms   Python %9.3f ms\n  Python/%s  %6.3f / %6.3f / %6.3f", r.label, r.native,
                r.native_ms, r.python_ms, r.native, r.ratio.min, r.ratio.median, r.ratio.max);
    if (r.target > 0)
      std::printf("   (target <= %g)%s", r.target, r.ratio.median <= r.target ? "" : "  ABOVE TARGET");
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  const int port = server.port();
  benchmark::RegisterBenchmark("python_vs_cxx/read_table", [port](benchmark::State &s) { bench_table(s, port); })
      ->Iterations(15)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("python_vs_c/read", [port](benchmark::State &s) { bench_single(s, port); })
      ->Iterations(31)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
