// TM_Get_Item_R8 of 1,000,000 values through the Java binding against the
// same call from C, in one run against one tmserver. The Java side runs in a
// VM created in this process and reads through brovajni, which carries its
// own copy of the client library, exactly as a Java program does; the C side
// calls the library linked into this binary. Both reuse one buffer across
// calls.
//
// BM_GetItemR8_C and BM_GetItemR8_Java time each side alone. The machine is
// shared, so BM_GetItemR8_Java_vs_C alternates one C read and one Java read
// and reports the median of each (C_ms, Java_ms) and their ratio vs_C: both
// sides see the same load.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "alternate.h"
#include "brovaclient.h"
#include "java_vm.h"
#include "tmserver_fixture.h"

namespace {

constexpr int kValues = 1'000'000;
constexpr const char* kDomain[] = {"demo", "sc1", "bench", "blocks"};
constexpr const char* kStream = "BNCH_BLOCK_2024_061_0000.tmd";
constexpr const char* kItem = "R8_1M";

void start_server() {
  static brova::test::TmServer server([] {
    brova::test::TmServerOptions options;
    options.quiet = true;
    return options;
  }());
  static brova::test::ClientEnv env(server, /*threaded=*/false);
}

// The item's value i is i * 0.5.
bool values_match(auto value_at) {
  for (int i = 0; i < kValues; i += 997) {
    if (value_at(i) != i * 0.5) return false;
  }
  return value_at(kValues - 1) == (kValues - 1) * 0.5;
}

class CReader {
 public:
  CReader() : data_(kValues) {
    start_server();
    if (TM_Select_Domain_c(&sd_, kDomain[0], kDomain[1], kDomain[2], kDomain[3]) != 0 ||
        TM_Select_Stream_c(sd_, kStream) != 0 || TM_Find_Event_c(sd_) != 0)
      error_ = "could not select the benchmark stream";
  }
  ~CReader() {
    if (sd_ >= 0) TM_Close_c(sd_);
  }
  const char* error() const { return error_; }
  bool read() {
    int n = 0;
    if (TM_Get_Item_R8_c(sd_, kItem, data_.data(), kValues, &n) != 0 || n != kValues) {
      error_ = "TM_Get_Item_R8_c failed";
      return false;
    }
    benchmark::DoNotOptimize(data_.data());
    return true;
  }
  bool values_ok() const {
    return values_match([&](int i) { return data_[i]; });
  }

 private:
  int sd_ = -1;
  std::vector<double> data_;
  const char* error_ = nullptr;
};

// A brova.bench.GetItemR8 object in the VM, driven from here; its local
// references end with it.
class JavaReader : public brova::bench::JavaSide {
 public:
  JavaReader() {
    start_server();
    if (error_ != nullptr) return;
    jclass cls = env_->FindClass("brova/bench/GetItemR8");
    if (failed("no class brova.bench.GetItemR8")) return;
    jmethodID init = env_->GetMethodID(
        cls, "<init>",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
        "Ljava/lang/String;I)V");
    read_ = env_->GetMethodID(cls, "read", "()I");
    value_ = env_->GetMethodID(cls, "value", "(I)D");
    close_ = env_->GetMethodID(cls, "close", "()I");
    if (failed("GetItemR8 lacks a method")) return;
    reader_ = env_->NewObject(cls, init, env_->NewStringUTF(kDomain[0]), env_->NewStringUTF(kDomain[1]),
                              env_->NewStringUTF(kDomain[2]), env_->NewStringUTF(kDomain[3]),
                              env_->NewStringUTF(kStream), env_->NewStringUTF(kItem), jint{kValues});
    if (failed("could not select the benchmark stream from Java")) reader_ = nullptr;
  }
  ~JavaReader() { close(reader_, close_); }
  bool read() {
    if (env_->CallIntMethod(reader_, read_) != kValues) {
      failed("TM_Get_Item_R8 raised");
      error_ = "TM_Get_Item_R8 failed";
      return false;
    }
    return true;
  }
  bool values_ok() {
    return values_match([&](int i) { return env_->CallDoubleMethod(reader_, value_, jint{i}); });
  }

 private:
  jobject reader_ = nullptr;
  jmethodID read_ = nullptr, value_ = nullptr, close_ = nullptr;
};

constexpr int64_t kBytesPerRead = int64_t{kValues} * 8;

void BM_GetItemR8_C(benchmark::State& state) {
  brova::bench::read_alone<CReader>(state, kBytesPerRead);
}
void BM_GetItemR8_Java(benchmark::State& state) {
  brova::bench::read_alone<JavaReader>(state, kBytesPerRead);
}

void BM_GetItemR8_Java_vs_C(benchmark::State& state) {
  CReader c;
  JavaReader java;
  if (!brova::bench::all_ready(state, {c.error(), java.error()})) return;
  std::array<double, 2> ms{};
  if (!brova::bench::alternate(
          state, ms, [&](double* s) { return brova::bench::timed_read(c, s); },
          [&](double* s) { return brova::bench::timed_read(java, s); }))
    return;
  if (!c.values_ok() || !java.values_ok()) state.SkipWithError("wrong values");
  const auto [c_ms, java_ms] = ms;
  state.counters["C_ms"] = c_ms;
  state.counters["Java_ms"] = java_ms;
  state.counters["vs_C"] = java_ms / c_ms;
}

}  // namespace

BENCHMARK(BM_GetItemR8_C)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetItemR8_Java)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetItemR8_Java_vs_C)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
