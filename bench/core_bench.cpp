// The client library's exchange against a raw socket doing the same work,
// both talking to the same in-process server loop on 127.0.0.1:
//   noop      TM_Noop_c round trips   vs a raw 5-byte request / 8-byte reply
//   r8_1m     TM_Get_Item_R8_c of 1,000,000 values vs raw recv + byte swap
//   r8_1k     the same with 1,000 values
// After the runs, library and raw take turns on one connection and the
// library/raw throughput ratio of each pair is printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

bool noop_library(int fd) { return TM_Noop_c(fd) == 0; }

bool noop_raw(int fd) {
  static const std::uint8_t request[5] = {0, 0, 0, 1, TM_CMD_NOOP};
  std::uint8_t reply[8];
  return write_all(fd, request, sizeof request) && read_all(fd, reply, sizeof reply);
}

// Reads the R8 item of `count` values, through the library or by hand: the
// same request frame, the reply received straight into the values and
// swapped in place.
class R8Item {
 public:
  explicit R8Item(int count)
      : count_(count), name_(count == 1000000 ? "R8_1M" : "R8_1K"), values_(static_cast<std::size_t>(count)) {
    put_be32(request_, std::uint32_t(name_.size() + 1));
    request_.push_back(TM_CMD_GET_ITEM_R8);
    request_.insert(request_.end(), name_.begin(), name_.end());
  }

  bool library(int fd) {
    int length = 0;
    bool ok = TM_Get_Item_R8_c(fd, name_.c_str(), values_.data(), count_, &length) == 0 && length == count_;
    benchmark::DoNotOptimize(values_.data());
    return ok;
  }

  bool raw(int fd) {
    std::uint8_t header[8];
    if (!write_all(fd, request_.data(), request_.size()) || !read_all(fd, header, sizeof header) ||
        !read_all(fd, values_.data(), values_.size() * 8))
      return false;
    for (double &v : values_) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      bits = __builtin_bswap64(bits);
      std::memcpy(&v, &bits, 8);
    }
    benchmark::DoNotOptimize(values_.data());
    return true;
  }

  std::int64_t bytes() const { return std::int64_t(count_) * 8; }

 private:
  int count_;
  std::string name_;
  std::vector<double> values_;
  Bytes request_;
};

R8Item r8_1m(1000000), r8_1k(1000);

void run(benchmark::State &state, const std::function<bool(int)> &op, std::int64_t bytes) {
  Connection c;
  for (auto _ : state) {
    if (!op(c.fd)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  if (bytes > 0)
    state.SetBytesProcessed(state.iterations() * bytes);
  else
    state.SetItemsProcessed(state.iterations());
}

void BM_noop_library(benchmark::State &state) { run(state, noop_library, 0); }
void BM_noop_raw(benchmark::State &state) { run(state, noop_raw, 0); }
void BM_r8_1m_library(benchmark::State &state) { run(state, [](int fd) { return r8_1m.library(fd); }, r8_1m.bytes()); }
void BM_r8_1m_raw(benchmark::State &state) { run(state, [](int fd) { return r8_1m.raw(fd); }, r8_1m.bytes()); }
void BM_r8_1k_library(benchmark::State &state) { run(state, [](int fd) { return r8_1k.library(fd); }, r8_1k.bytes()); }
void BM_r8_1k_raw(benchmark::State &state) { run(state, [](int fd) { return r8_1k.raw(fd); }, r8_1k.bytes()); }

BENCHMARK(BM_noop_library)->UseRealTime();
BENCHMARK(BM_noop_raw)->UseRealTime();
BENCHMARK(BM_r8_1m_library)->UseRealTime();
BENCHMARK(BM_r8_1m_raw)->UseRealTime();
BENCHMARK(BM_r8_1k_library)->UseRealTime();
BENCHMARK(BM_r8_1k_raw)->UseRealTime();

double seconds_for(const std::function<bool(int)> &op, int fd, int count) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!op(fd)) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Library and raw take turns in blocks on one connection, so both meet the
// same load on a shared machine; the result is the median over the rounds
// of raw time / library time (the library's share of raw throughput).
void compare(const char *label, const std::function<bool(int)> &library, const std::function<bool(int)> &raw,
             int block, double target) {
  constexpr int rounds = 21;
  Connection c;
  std::vector<double> ratios;
  double library_total = 0, raw_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double l = seconds_for(library, c.fd, block);
    double w = seconds_for(raw, c.fd, block);
    if (l <= 0 || w <= 0) {
      std::printf("%-34s exchange failed\n", label);
      return;
    }
    library_total += l;
    raw_total += w;
    ratios.push_back(w / l);
  }
  std::sort(ratios.begin(), ratios.end());
  double ratio = ratios[ratios.size() / 2];
  double ops = double(rounds) * block;
  std::printf("%-34s library %10.0f/s  raw %10.0f/s  library/raw %.3f (target >= %.2f)%s\n", label,
              ops / library_total, ops / raw_total, ratio, target, ratio >= target ? "" : "  BELOW TARGET");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ServerLoop loop;
  server = &loop;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nSide by side, interleaved (operations per second):\n");
  compare("(a) TM_Noop_c round trips", noop_library, noop_raw, 2000, 0.95);
  compare("(b) TM_Get_Item_R8_c 1,000,000", [](int fd) { return r8_1m.library(fd); },
          [](int fd) { return r8_1m.raw(fd); }, 5, 0.90);
  compare("(c) TM_Get_Item_R8_c 1,000", [](int fd) { return r8_1k.library(fd); },
          [](int fd) { return r8_1k.raw(fd); }, 1000, 0.90);
  benchmark::Shutdown();
  server = nullptr;
  return 0;
}
