// tmserver under 1 and 32 concurrent clients, each on its own connection:
// requests per second (counter "req/s") and failed requests ("errors", must
// be 0). Each thread makes a fixed number of iterations, and every socket
// read gives up after 10 s, so a run is bounded in count and time.
#include <benchmark/benchmark.h>

#include <memory>

#include "raw_client.h"
#include "tmserver_fixture.h"

using brova::test::be_double_bytes;
using brova::test::RawClient;

namespace {

int g_port = 0;
constexpr double kDay061 = 15400.0;  // first event of the sample data

enum : uint8_t { DOMAIN = 3, STREAM = 4, FIND = 5, R8 = 8, SETPOS = 14, NOOP = 15, THREADED = 21 };

std::unique_ptr<RawClient> open_stream(int thread) {
  auto c = std::make_unique<RawClient>(g_port);
  if (c->call(THREADED).status != 0 || c->call(DOMAIN, ".8483 demo sc1 mag survey").status != 0 ||
      c->call(STREAM, "MAG_LIVE.daq").status != 0 ||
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
void run_exchanges(benchmark::State& state, int requests_per_iteration, Exchange exchange) {
  int64_t requests = 0, errors = 0;
  auto c = open_stream(state.thread_index());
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

BENCHMARK(BM_TmserverNoop)->Threads(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_TmserverNoop)->Threads(32)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TmserverEventAndItem)->Threads(1)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_TmserverEventAndItem)->Threads(32)->Iterations(1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Started on the main thread, which outlives every benchmark thread.
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  g_port = server.port();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
