// The client library's exchange against a raw socket doing the same work,
// both talking to the same in-process server loop on 127.0.0.1:
//   noop      TM_Noop_c round trips   vs a raw 5-byte request / 8-byte reply
//   r8_1m     TM_Get_Item_R8_c of 1,000,000 values vs raw recv + byte swap
//   r8_1k     the same with 1,000 values
// After the run the library/raw ratio of each pair is printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "brovaclient.h"
#include "core/exchange.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

bool read_all(int fd, void *buffer, std::size_t size) {
  auto *at = static_cast<std::uint8_t *>(buffer);
  while (size > 0) {
    ssize_t n = ::recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= std::size_t(n);
  }
  return true;
}

bool write_all(int fd, const void *data, std::size_t size) {
  auto *at = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
    size -= std::size_t(n);
  }
  return true;
}

// A response with status 0 and the given big-endian doubles i * 0.5.
Bytes r8_response(std::size_t count) {
  Bytes out;
  put_be32(out, std::uint32_t(count * 8 + 4));
  put_be32(out, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(double(i) * 0.5);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(bits >> shift));
  }
  return out;
}

// The server both clients talk to: reads a request frame, answers a no-op
// with an empty success and an R8 item request with its prepared reply.
class ServerLoop {
 public:
  ServerLoop() {
    items_["R8_1M"] = r8_response(1000000);
    items_["R8_1K"] = r8_response(1000);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ServerLoop() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (std::thread &t : sessions_) t.join();
  }

  // A connected socket served by this loop.
  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    static const std::uint8_t ok[8] = {0, 0, 0, 4, 0, 0, 0, 0};
    std::uint8_t frame[TM_REQUEST_FRAME_SIZE];
    while (read_all(fd, frame, 4)) {
      std::uint32_t n = (std::uint32_t(frame[0]) << 24) | (std::uint32_t(frame[1]) << 16) |
                        (std::uint32_t(frame[2]) << 8) | frame[3];
      if (n == 0 || n > TM_PAYLOAD_SIZE + 1 || !read_all(fd, frame + 4, n)) break;
      bool sent;
      if (frame[4] == TM_CMD_GET_ITEM_R8) {
        auto it = items_.find(std::string(reinterpret_cast<char *>(frame + 5), n - 1));
        if (it == items_.end()) break;
        sent = write_all(fd, it->second.data(), it->second.size());
      } else {
        sent = write_all(fd, ok, sizeof ok);
      }
      if (!sent) break;
    }
    ::close(fd);
  }

  std::map<std::string, Bytes> items_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

ServerLoop *server = nullptr;

// One connection per benchmark run, closed at its end.
struct Connection {
  int fd = server->connect();
  ~Connection() { ::close(fd); }
};

void BM_noop_library(benchmark::State &state) {
  Connection c;
  for (auto _ : state) {
    if (TM_Noop_c(c.fd) != 0) state.SkipWithError("TM_Noop_c failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_noop_raw(benchmark::State &state) {
  Connection c;
  const std::uint8_t request[5] = {0, 0, 0, 1, TM_CMD_NOOP};
  std::uint8_t reply[8];
  for (auto _ : state) {
    if (!write_all(c.fd, request, sizeof request) || !read_all(c.fd, reply, sizeof reply))
      state.SkipWithError("raw no-op failed");
  }
  state.SetItemsProcessed(state.iterations());
}

const char *item_name(std::int64_t count) { return count == 1000000 ? "R8_1M" : "R8_1K"; }

void BM_r8_library(benchmark::State &state) {
  Connection c;
  int count = int(state.range(0));
  std::vector<double> values(static_cast<std::size_t>(count));
  const char *name = item_name(count);
  for (auto _ : state) {
    int length = 0;
    if (TM_Get_Item_R8_c(c.fd, name, values.data(), count, &length) != 0 || length != count)
      state.SkipWithError("TM_Get_Item_R8_c failed");
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(state.iterations() * count * 8);
}

// The same request built by hand, the reply received straight into the
// values and swapped in place.
void BM_r8_raw(benchmark::State &state) {
  Connection c;
  int count = int(state.range(0));
  std::vector<double> values(static_cast<std::size_t>(count));
  const char *name = item_name(count);
  Bytes request;
  put_be32(request, std::uint32_t(std::strlen(name) + 1));
  request.push_back(TM_CMD_GET_ITEM_R8);
  request.insert(request.end(), name, name + std::strlen(name));
  for (auto _ : state) {
    std::uint8_t header[8];
    if (!write_all(c.fd, request.data(), request.size()) || !read_all(c.fd, header, sizeof header) ||
        !read_all(c.fd, values.data(), values.size() * 8)) {
      state.SkipWithError("raw item read failed");
      break;
    }
    for (double &v : values) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      bits = __builtin_bswap64(bits);
      std::memcpy(&v, &bits, 8);
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(state.iterations() * count * 8);
}

// Repeated runs, compared by their medians: a shared machine is noisy.
constexpr int REPETITIONS = 5;
BENCHMARK(BM_noop_library)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_noop_raw)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_r8_library)->Arg(1000000)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_r8_raw)->Arg(1000000)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_r8_library)->Arg(1000)->UseRealTime()->Repetitions(REPETITIONS);
BENCHMARK(BM_r8_raw)->Arg(1000)->UseRealTime()->Repetitions(REPETITIONS);

// Keeps the median time per iteration of every benchmark to print the
// ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
        seconds_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
            run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char *label, const std::string &library, const std::string &raw, double target) const {
    auto l = seconds_.find(library), r = seconds_.find(raw);
    if (l == seconds_.end() || r == seconds_.end() || l->second <= 0) return;
    double ratio = r->second / l->second;  // throughput of the library / throughput of raw
    std::printf("%-34s library/raw throughput %.3f (target >= %.2f)%s\n", label, ratio, target,
                ratio >= target ? "" : "  BELOW TARGET");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ServerLoop loop;
  server = &loop;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_ratio("(a) TM_Noop_c round trips", "BM_noop_library", "BM_noop_raw", 0.95);
  reporter.print_ratio("(b) TM_Get_Item_R8_c 1,000,000", "BM_r8_library/1000000", "BM_r8_raw/1000000", 0.90);
  reporter.print_ratio("(c) TM_Get_Item_R8_c 1,000", "BM_r8_library/1000", "BM_r8_raw/1000", 0.90);
  benchmark::Shutdown();
  server = nullptr;
  return 0;
}
