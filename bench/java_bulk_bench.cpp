// Bulk reads from Java against tmserver on the sample data: 1,000 events of
// MAG_SURVEY_2024_061_0000.tmd with 5 items an event (Bx, By, Bz as R8,
// FRAME as I4, MODE as text), read
//   Java bulk  brova.Reader.read, in a Java VM in this process (brovajni),
//   Java loop  the per-call TM methods: TM_Find_Event, TM_Get_Position and
//              one item method per item, as a Java program without it reads,
//   C bulk     TM_Bulk_Read_c called here, with the same window,
// taking turns (Java bulk, Java loop, C bulk, Java bulk, ...) on their own
// connections, through delay_relay with 5 ms each way (a 10 ms round trip)
// and straight to the server. The set-up is the threaded one, so each
// client has one connection and the relay carries all of it. Each read
// starts at the stream's first event.
//
// Through the relay the Java loop pays 7 round trips an event, so it reads
// 50 events a round there instead of 1,000; rates are per event either way.
// Per configuration it prints events per second of each side and the
// min/median/max over the rounds of Java bulk / Java loop (events per
// second) and Java bulk / C bulk (time of a read), beside their targets.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "alternate.h"
#include "brovaclient.h"
#include "delay_relay.h"
#include "java_vm.h"
#include "tmserver_fixture.h"

namespace {

using brova::bench::Spread;
using brova::bench::spread;
using brova::bench::timed;

constexpr const char* kDomain[] = {"demo", "sc1", "mag", "survey"};
constexpr char kStream[] = "MAG_SURVEY_2024_061_0000.tmd";
constexpr double kFirstEvent = 15400.0;  // 2024-03-01 00:00:00, the stream's first event
// The library's default window (TM_BULK_DEFAULT_WINDOW), which Reader.read
// and TM_Bulk_Read_c both take as 0.
constexpr int kWindow = 0;
constexpr int kModeSize = 32;

// TM_Bulk_Read_c into columns of its own.
class CBulk {
 public:
  explicit CBulk(int events)
      : times_(std::size_t(events)), b_(3, std::vector<double>(std::size_t(events))), frame_(std::size_t(events)),
        mode_(std::size_t(events) * kModeSize) {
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
    TMBulkItem items[] = {{"Bx", TM_ITEM_R8, 1, b_[0].data(), nullptr, nullptr},
                          {"By", TM_ITEM_R8, 1, b_[1].data(), nullptr, nullptr},
                          {"Bz", TM_ITEM_R8, 1, b_[2].data(), nullptr, nullptr},
                          {"FRAME", TM_ITEM_I4, 1, frame_.data(), nullptr, nullptr},
                          {"MODE", TM_ITEM_CHAR, kModeSize, mode_.data(), nullptr, nullptr}};
    long read = 0;
    int end_status = 0;
    return TM_Bulk_Read_c(sd_, items, 5, events, kWindow, times_.data(), nullptr, nullptr, &read, &end_status) == 0 &&
           read == events;
  }

  // BulkRead.checksum over the first n events: the same sums in the same order.
  double checksum(int n) const {
    double sum = 0;
    for (std::size_t e = 0; e < std::size_t(n); ++e) {
      sum += times_[e];
      sum += b_[0][e];
      sum += b_[1][e];
      sum += b_[2][e];
      sum += frame_[e];
      sum += double(strnlen(&mode_[e * kModeSize], kModeSize));
    }
    return sum;
  }

 private:
  int sd_ = -1;
  std::vector<double> times_;
  std::vector<std::vector<double>> b_;  // Bx, By, Bz
  std::vector<std::int32_t> frame_;
  std::vector<char> mode_;
  const char* error_ = nullptr;
};

// Two brova.bench.BulkRead objects in the VM, driven from here: one for
// the bulk reads and one for the loop, so that each bulk side finds its
// connection idle for as long as the other's (a connection left idle for a
// while starts its sending afresh). Their local references end with them.
class JavaSides : public brova::bench::JavaSide {
 public:
  JavaSides() {
    if (error_ != nullptr) return;
    jclass cls = env_->FindClass("brova/bench/BulkRead");
    if (failed("no class brova.bench.BulkRead")) return;
    jmethodID init = env_->GetMethodID(
        cls, "<init>",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;D)V");
    bulk_ = env_->GetMethodID(cls, "bulk", "(II)I");
    loop_ = env_->GetMethodID(cls, "loop", "(I)I");
    bulk_checksum_ = env_->GetMethodID(cls, "bulkChecksum", "(I)D");
    loop_checksum_ = env_->GetMethodID(cls, "loopChecksum", "(I)D");
    close_ = env_->GetMethodID(cls, "close", "()I");
    if (failed("BulkRead lacks a method")) return;
    for (jobject* reader : {&bulk_reader_, &loop_reader_}) {
      *reader = env_->NewObject(cls, init, env_->NewStringUTF(kDomain[0]), env_->NewStringUTF(kDomain[1]),
                                env_->NewStringUTF(kDomain[2]), env_->NewStringUTF(kDomain[3]),
                                env_->NewStringUTF(kStream), jdouble{kFirstEvent});
      if (failed("could not select the benchmark stream from Java")) *reader = nullptr;
    }
  }
  ~JavaSides() {
    close(bulk_reader_, close_);
    close(loop_reader_, close_);
  }

  bool bulk(int events) {
    return env_->CallIntMethod(bulk_reader_, bulk_, jint{events}, jint{kWindow}) == events &&
           !failed("Reader.read raised");
  }
  bool loop(int events) {
    return env_->CallIntMethod(loop_reader_, loop_, jint{events}) == events && !failed("the loop raised");
  }
  double bulk_checksum(int n) { return env_->CallDoubleMethod(bulk_reader_, bulk_checksum_, jint{n}); }
  double loop_checksum(int n) { return env_->CallDoubleMethod(loop_reader_, loop_checksum_, jint{n}); }

 private:
  jobject bulk_reader_ = nullptr;
  jobject loop_reader_ = nullptr;
  jmethodID bulk_ = nullptr, loop_ = nullptr, bulk_checksum_ = nullptr, loop_checksum_ = nullptr, close_ = nullptr;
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
  double loop_rate = 0, java_rate = 0, c_rate = 0;
  Spread vs_loop, vs_c;
};

std::vector<Result> results;


// One configuration: the three sides in turn, `rounds` times, after one
// round of warming up (connections, the VM's compiler).
void run_config(benchmark::State& state, const brova::test::TmServer& server, const Config& config) {
  std::optional<brova::test::DelayRelay> relay;
  if (config.one_way_ms > 0) relay.emplace(server.port(), config.one_way_ms);
  brova::test::ClientEnv env(relay ? relay->port() : server.port(), /*threaded=*/true);
  JavaSides java;
  CBulk c(config.events);
  if (!brova::bench::all_ready(state, {java.error(), c.error()})) return;
  if (!java.bulk(config.events) || !java.loop(config.loop_events) || !c.read(config.events)) {
    state.SkipWithError("a read failed while warming up");
    return;
  }

  std::vector<double> loop_rates, java_rates, c_rates, vs_loop, vs_c;
  for (auto _ : state) {
    auto j = timed([&] { return java.bulk(config.events); });
    auto l = timed([&] { return java.loop(config.loop_events); });
    auto b = timed([&] { return c.read(config.events); });
    if (!j || !l || !b) {
      state.SkipWithError("a read failed");
      return;
    }
    loop_rates.push_back(config.loop_events / *l);
    java_rates.push_back(config.events / *j);
    c_rates.push_back(config.events / *b);
    vs_loop.push_back(java_rates.back() / loop_rates.back());
    vs_c.push_back(*j / *b);
    state.SetIterationTime(*j + *l + *b);
  }
  if (java.bulk_checksum(config.events) != c.checksum(config.events) ||
      java.loop_checksum(config.loop_events) != c.checksum(config.loop_events)) {
    state.SkipWithError("the sides read different values");
    return;
  }
  Result r{config, spread(loop_rates).median, spread(java_rates).median, spread(c_rates).median, spread(vs_loop),
           spread(vs_c)};
  state.counters["java_loop_ev/s"] = r.loop_rate;
  state.counters["java_bulk_ev/s"] = r.java_rate;
  state.counters["c_bulk_ev/s"] = r.c_rate;
  state.counters["bulk/loop"] = r.vs_loop.median;
  state.counters["java/c_time"] = r.vs_c.median;
  results.push_back(r);
}

void print_summary() {
  std::printf("\nJava bulk reads of %s (demo sc1 mag survey): Bx, By, Bz R8, FRAME I4, MODE text (%d bytes);\n"
              "Reader.read and TM_Bulk_Read_c with the default window (4096), threaded set-up.\n"
              "The Java loop reads fewer events a round than the bulk reads; the rates are per event.\n"
              "Rates are medians over the rounds; ratios min / median / max.\n",
              kStream, kModeSize);
  for (const Result& r : results) {
    const Config& c = r.config;
    std::printf("\n%s (%d rounds; Java loop %d events a round, Java bulk and C bulk %d)\n", c.label, c.rounds,
                c.loop_events, c.events);
    std::printf("  events/s   Java loop %10.0f   Java bulk %10.0f   C bulk %10.0f\n", r.loop_rate, r.java_rate,
                r.c_rate);
    auto line = [&](const char* name, const Spread& s, const char* target, bool met) {
      std::printf("  %-36s %8.2f / %8.2f / %8.2f", name, s.min, s.median, s.max);
      if (c.targets) std::printf("   (target %s)%s", target, met ? "" : "  MISSED");
      std::printf("\n");
    };
    line("Java bulk / Java loop, events/s", r.vs_loop, ">= 100", r.vs_loop.median >= 100);
    line("Java bulk / C bulk, time of a read", r.vs_c, "<= 1.3", r.vs_c.median <= 1.3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  static const Config configs[] = {
      {"through delay_relay, 10 ms round trip", 5, 50, 1000, 7, true},
      {"direct, 0 ms (no targets)", 0, 1000, 1000, 15, false},
  };
  for (const Config& c : configs)
    brova::bench::register_rounds(c.label, c.rounds,
                                  [&server, &c](benchmark::State& state) { run_config(state, server, c); });
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
