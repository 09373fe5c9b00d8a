// tmserver under 1 and 32 concurrent clients, each on its own connection:
// requests per second (counter "req/s") and failed requests ("errors", must
// be 0). Each thread makes a fixed number of iterations, and every socket
// read gives up after 10 s, so a run is bounded in count and time.
//
// BROVA_BENCH_TMSERVER=PATH runs the same benchmarks against another tmserver
// binary (an earlier build), to compare two builds in alternating runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "raw_client.h"
#include "tmserver_fixture.h"

using brova::test::be_double_bytes;
using brova::test::RawClient;

namespace {

int g_port = 0;
constexpr double kDay061 = 15400.0;  // first event of the sample data

using enum brova::test::Command;

// A connection reading the magnetometer's DAQ list, each thread from its own
// time; or, with `blocks`, the one event of the large-block stream.
std::unique_ptr<RawClient> open_stream(int thread, bool blocks = false) {
  auto c = std::make_unique<RawClient>(g_port);
  if (c->call(THREADED).status != 0) return nullptr;
  if (blocks) {
    if (c->call(DOMAIN, ".8483 demo sc1 bench blocks").status != 0 ||
        c->call(STREAM, "BNCH_BLOCK_2024_061_0000.tmd").status != 0 || c->call(FIND).status != 0)
      return nullptr;
    return c;
  }
  if (c->call(DOMAIN, ".8483 demo sc1 mag survey").status != 0 || c->call(STREAM, "MAG_LIVE.daq").status != 0 ||
      c->call(SETPOS, be_double_bytes(kDay061 + thread * 0.05)).status != 0)
    return nullptr;
  return c;
}

void report(benchmark::State& state, int64_t requests, int64_t errors) {
  state.counters["req/s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
  state.counters["errors"] = benchmark::Counter(double(errors));
  if (errors > 0) state.SkipWithError("requests failed");
}

// Runs `exchange` once per iteration on this thread's own connection, with
// the stream selected; it returns how many of its requests failed, and each
// iteration makes `requests_per_iteration` requests.
template <typename Exchange>
void run_exchanges(benchmark::State& state, int requests_per_iteration, Exchange exchange, bool blocks = false) {
  int64_t requests = 0, errors = 0;
  auto c = open_stream(state.thread_index(), blocks);
  if (!c) {
    state.SkipWithError("set-up failed");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    try {
      errors += exchange(*c);
    } catch (const std::exception&) {
      ++errors;
    }
    requests += requests_per_iteration;
  }
  report(state, requests, errors);
}

// The smallest exchange: a 5-byte no-op request and its 8-byte response.
void BM_TmserverNoop(benchmark::State& state) {
  run_exchanges(state, 1, [](RawClient& c) { return int64_t(c.call(NOOP).status != 0); });
}

// A reading client: next event, then one R8 item of it.
void BM_TmserverEventAndItem(benchmark::State& state) {
  run_exchanges(state, 2, [](RawClient& c) {
    int64_t errors = c.call(FIND).status != 0;
    const auto r = c.call(R8, "Bx");
    return errors + (r.status != 0 || r.data.size() != 8);
  });
}

// Larger replies: an item of 1,000 R8 values (8 kB) and one of 1,000,000 (8 MB),
// read again and again from the same event.
void BM_TmserverLargeItem(benchmark::State& state) {
  const char* item = state.range(0) == 1000 ? "R8_1K" : "R8_1M";
  const size_t bytes = size_t(state.range(0)) * 8;
  run_exchanges(
      state, 1,
      [item, bytes](RawClient& c) {
        const auto r = c.call(R8, item);
        return int64_t(r.status != 0 || r.data.size() != bytes);
      },
      true);
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

BENCHMARK(BM_TmserverNoop)->Threads(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_TmserverNoop)->Threads(32)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TmserverEventAndItem)->Threads(1)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_TmserverEventAndItem)->Threads(32)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_TmserverLargeItem)->Arg(1000)->Threads(1)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_TmserverLargeItem)->Arg(1000000)->Threads(1)->Iterations(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Started on the main thread, which outlives every benchmark thread.
  brova::test::TmServerOptions options;
  if (const char* binary = std::getenv("BROVA_BENCH_TMSERVER")) options.binary = binary;
  brova::test::TmServer server(options.silent());
  g_port = server.port();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
