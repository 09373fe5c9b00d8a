// Bulk reads against tmserver on the sample data: 5 items an event (Bx, By,
// Bz as R8, FRAME as I4, MODE as text) of MAG_SURVEY_2024_061_0000.tmd, read
//   loop  TM_Find_Event_c, TM_Get_Position_c and one item call per item,
//   bulk  TM_Bulk_Read_c with a window of 256 requests,
//   raw   a pipelined client on a plain socket with the same requests and
//         window: poll on both directions, replies parsed from one buffer,
// taking turns (loop, bulk, raw, loop, ...) on their own connections, both
// straight to the server and through delay_relay with 5 ms each way (a
// 10 ms round trip). The set-up is the threaded one, so each client has
// one connection and the relay carries all of it.
//
// Per configuration it prints events per second of each side and the
// min/median/max over the rounds of bulk/loop and bulk/raw (ratios of
// events per second). Through the relay the loop pays 7 round trips an
// event, so it reads 50 events a round there instead of 1,000; the rates
// are per event either way.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternate.h"
#include "brovaclient.h"
#include "delay_relay.h"
#include "raw_client.h"
#include "tmserver_fixture.h"

namespace {

using brova::test::be32;
using brova::test::be_double;
using brova::test::be_double_bytes;
using brova::test::frame;
using brova::test::RawClient;

constexpr char kStream[] = "MAG_SURVEY_2024_061_0000.tmd";
constexpr double kFirstEvent = 15400.0;  // 2024-03-01 00:00:00, the stream's first event
constexpr int kWindow = 256;
constexpr int kModeSize = 32;
enum : std::uint8_t { DOMAIN = 3, STREAM = 4, FIND = 5, I4 = 6, R8 = 8, CHAR = 9, POSITION = 13, SETPOS = 14, THREADED = 21 };

struct ItemDef {
  const char* name;
  int type;
  std::uint8_t command;
};
constexpr std::array<ItemDef, 5> kItems = {{{"Bx", TM_ITEM_R8, R8},
                                            {"By", TM_ITEM_R8, R8},
                                            {"Bz", TM_ITEM_R8, R8},
                                            {"FRAME", TM_ITEM_I4, I4},
                                            {"MODE", TM_ITEM_CHAR, CHAR}}};
constexpr std::size_t kRequestsPerEvent = 2 + kItems.size();

// What each side reads, to check that all three read the same.
struct Columns {
  explicit Columns(int events)
      : times(std::size_t(events)), b(3, std::vector<double>(std::size_t(events))), frame(std::size_t(events)),
        mode(std::size_t(events) * kModeSize) {}
  std::vector<double> times;
  std::vector<std::vector<double>> b;  // Bx, By, Bz
  std::vector<std::int32_t> frame;
  std::vector<char> mode;

  bool same_as(const Columns& o, std::size_t events) const {
    for (std::size_t e = 0; e < events; ++e) {
      if (times[e] != o.times[e] || frame[e] != o.frame[e] ||
          std::strncmp(&mode[e * kModeSize], &o.mode[e * kModeSize], kModeSize) != 0)
        return false;
      for (int k = 0; k < 3; ++k)
        if (b[std::size_t(k)][e] != o.b[std::size_t(k)][e]) return false;
    }
    return true;
  }
};

// The library's connection, its stream selected.
class LibraryStream {
 public:
  explicit LibraryStream(int port) : env_(port, /*threaded=*/true) {
    if (TM_Select_Domain_c(&handle_, "demo", "sc1", "mag", "survey") != 0 || TM_Select_Stream_c(handle_, kStream) != 0)
      error_ = "library: selecting the domain or the stream failed";
  }
  ~LibraryStream() {
    if (handle_ >= 0) TM_Close_c(handle_);
  }
  const char* error() const { return error_; }

  // The loop of single calls over `events` events.
  bool loop(int events, Columns& c) {
    if (TM_Set_Position_c(handle_, kFirstEvent) != 0) return false;
    int n = 0;
    for (std::size_t e = 0; e < std::size_t(events); ++e) {
      if (TM_Find_Event_c(handle_) != 0 || TM_Get_Position_c(handle_, &c.times[e]) != 0) return false;
      for (int k = 0; k < 3; ++k)
        if (TM_Get_Item_R8_c(handle_, kItems[std::size_t(k)].name, &c.b[std::size_t(k)][e], 1, &n) != 0) return false;
      if (TM_Get_Item_I4_c(handle_, "FRAME", &c.frame[e], 1, &n) != 0 ||
          TM_Get_Item_Char_c(handle_, "MODE", &c.mode[e * kModeSize], kModeSize, &n) != 0)
        return false;
    }
    return true;
  }

  // TM_Bulk_Read_c straight into the columns.
  bool bulk(int events, Columns& c) {
    if (TM_Set_Position_c(handle_, kFirstEvent) != 0) return false;
    void* columns[] = {c.b[0].data(), c.b[1].data(), c.b[2].data(), c.frame.data(), c.mode.data()};
    std::array<TMBulkItem, kItems.size()> items{};
    for (std::size_t k = 0; k < kItems.size(); ++k)
      items[k] = {kItems[k].name, kItems[k].type, kItems[k].type == TM_ITEM_CHAR ? kModeSize : 1, columns[k], nullptr,
                  nullptr};
    long read = 0;
    int end_status = 0;
    return TM_Bulk_Read_c(handle_, items.data(), int(items.size()), events, kWindow, c.times.data(), nullptr, nullptr,
                          &read, &end_status) == 0 &&
           read == events;
  }

 private:
  brova::test::ClientEnv env_;
  int handle_ = -1;
  const char* error_ = nullptr;
};

// The pipelined raw client: every request of the read laid out in one
// buffer, sent as far as the window allows, the replies parsed as they come.
class RawStream {
 public:
  explicit RawStream(int port) {
    try {
      client_ = std::make_unique<RawClient>(port);
      if (client_->call(THREADED).status != 0 || client_->call(DOMAIN, ".8483 demo sc1 mag survey").status != 0 ||
          client_->call(STREAM, kStream).status != 0)
        error_ = "raw: set-up failed";
    } catch (const std::exception&) {
      error_ = "raw: cannot connect";
    }
  }
  const char* error() const { return error_; }

  bool read(int events, Columns& c) {
    if (client_->call(SETPOS, be_double_bytes(kFirstEvent)).status != 0) return false;
    if (events != prepared_events_) prepare(events);
    const int fd = client_->fd();
    const std::size_t total = std::size_t(events) * kRequestsPerEvent;
    std::size_t sent_bytes = 0, received = 0;
    std::size_t have = 0;  // bytes of in_ not parsed yet
    while (received < total) {
      // Requests up to the window, counted from the oldest without a reply.
      const std::size_t limit = ends_[std::min(total, received + kWindow) - 1];
      pollfd p{fd, POLLIN, 0};
      if (sent_bytes < limit) {
        ssize_t n = ::send(fd, out_.data() + sent_bytes, limit - sent_bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent_bytes += std::size_t(n);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (sent_bytes < limit) p.events |= POLLOUT;
      }
      if (::poll(&p, 1, 10000) <= 0) return false;
      if (!(p.revents & POLLIN)) continue;
      if (in_.size() - have < 4096) in_.resize(in_.size() * 2);
      ssize_t n = ::recv(fd, in_.data() + have, in_.size() - have, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (n > 0) have += std::size_t(n);
      std::size_t at = 0;
      while (have - at >= 8) {
        const std::uint32_t length = be32(&in_[at]);
        if (length < 4 || have - at < 4 + std::size_t(length)) break;
        if (!take(received++, be32(&in_[at + 4]), &in_[at + 8], length - 4, c)) return false;
        at += 4 + length;
      }
      std::memmove(in_.data(), in_.data() + at, have - at);
      have -= at;
    }
    return true;
  }

 private:
  void prepare(int events) {
    out_.clear();
    ends_.clear();
    for (int e = 0; e < events; ++e) {
      out_ += frame(FIND);
      ends_.push_back(out_.size());
      out_ += frame(POSITION);
      ends_.push_back(out_.size());
      for (const ItemDef& item : kItems) {
        out_ += frame(item.command, item.name);
        ends_.push_back(out_.size());
      }
    }
    prepared_events_ = events;
  }

  // One reply: request number `r` of the read.
  static bool take(std::size_t r, std::uint32_t status, const std::uint8_t* data, std::size_t size, Columns& c) {
    if (status != 0) return false;
    const std::size_t e = r / kRequestsPerEvent, slot = r % kRequestsPerEvent;
    if (slot == 0) return size == 0;
    if (slot == 1 && size == 8) c.times[e] = be_double(data);
    else if (slot >= 2 && slot <= 4 && size == 8) c.b[slot - 2][e] = be_double(data);
    else if (slot == 5 && size == 4) c.frame[e] = std::int32_t(be32(data));
    else if (slot == 6 && size < kModeSize) {
      std::memcpy(&c.mode[e * kModeSize], data, size);
      c.mode[e * kModeSize + size] = '\0';
    } else {
      return false;
    }
    return true;
  }

  std::unique_ptr<RawClient> client_;
  const char* error_ = nullptr;
  std::string out_;
  std::vector<std::size_t> ends_;  // end offset of each request in out_
  int prepared_events_ = -1;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(1 << 16);
};

using brova::bench::Spread;
using brova::bench::spread;

struct Config {
  const char* label;
  int one_way_ms;
  int loop_events;
  int events;
  int rounds;
  double target_loop;  // bulk/loop at least
  double target_raw;   // bulk/raw at least
};

struct Result {
  Config config;
  double loop_rate = 0, bulk_rate = 0, raw_rate = 0;
  Spread vs_loop, vs_raw;
  const char* error = nullptr;
};

std::vector<Result> results;

using brova::bench::timed;

// One configuration: the three sides in turn, `rounds` times.
void run_config(benchmark::State& state, const brova::test::TmServer& server, const Config& config) {
  std::optional<brova::test::DelayRelay> relay;
  if (config.one_way_ms > 0) relay.emplace(server.port(), config.one_way_ms);
  const int port = relay ? relay->port() : server.port();
  LibraryStream library(port);
  RawStream raw(port);
  Result result;
  result.config = config;
  if (!brova::bench::all_ready(state, {library.error(), raw.error()})) return;

  Columns by_loop(config.loop_events), by_bulk(config.events), by_raw(config.events);
  std::vector<double> loop_rates, bulk_rates, raw_rates, vs_loop, vs_raw;
  for (auto _ : state) {
    auto l = timed([&] { return library.loop(config.loop_events, by_loop); });
    auto b = timed([&] { return library.bulk(config.events, by_bulk); });
    auto r = timed([&] { return raw.read(config.events, by_raw); });
    if (!l || !b || !r) {
      state.SkipWithError("a read failed");
      return;
    }
    loop_rates.push_back(config.loop_events / *l);
    bulk_rates.push_back(config.events / *b);
    raw_rates.push_back(config.events / *r);
    vs_loop.push_back(bulk_rates.back() / loop_rates.back());
    vs_raw.push_back(bulk_rates.back() / raw_rates.back());
    state.SetIterationTime(*l + *b + *r);
  }
  if (!by_bulk.same_as(by_raw, std::size_t(config.events)) ||
      !by_bulk.same_as(by_loop, std::size_t(config.loop_events))) {
    state.SkipWithError("the three sides read different values");
    return;
  }
  result.loop_rate = spread(loop_rates).median;
  result.bulk_rate = spread(bulk_rates).median;
  result.raw_rate = spread(raw_rates).median;
  result.vs_loop = spread(vs_loop);
  result.vs_raw = spread(vs_raw);
  state.counters["loop_ev/s"] = result.loop_rate;
  state.counters["bulk_ev/s"] = result.bulk_rate;
  state.counters["raw_ev/s"] = result.raw_rate;
  state.counters["bulk/loop"] = result.vs_loop.median;
  state.counters["bulk/raw"] = result.vs_raw.median;
  results.push_back(result);
}

void print_summary() {
  std::printf("\nBulk reads of %s (demo sc1 mag survey): 5 items an event, window %d, threaded set-up.\n"
              "Rates are medians over the rounds; ratios are of events per second, min / median / max.\n",
              kStream, kWindow);
  for (const Result& r : results) {
    const Config& c = r.config;
    std::printf("\n%s (%d rounds; loop %d events a round, bulk and raw %d)\n", c.label, c.rounds, c.loop_events,
                c.events);
    std::printf("  events/s   loop %10.0f   bulk %10.0f   raw %10.0f\n", r.loop_rate, r.bulk_rate, r.raw_rate);
    auto line = [](const char* name, const Spread& s, double target) {
      std::printf("  %-9s  %8.2f / %8.2f / %8.2f   (target >= %g)%s\n", name, s.min, s.median, s.max, target,
                  s.median >= target ? "" : "  BELOW TARGET");
    };
    line("bulk/loop", r.vs_loop, c.target_loop);
    line("bulk/raw", r.vs_raw, c.target_raw);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  brova::test::TmServer server(brova::test::TmServerOptions().silent());
  static const Config configs[] = {
      {"direct, 0 ms", 0, 1000, 1000, 31, 3.0, 0.9},
      {"through delay_relay, 10 ms round trip", 5, 50, 1000, 5, 100.0, 0.9},
  };
  for (const Config& c : configs)
    brova::bench::register_rounds(c.label, c.rounds,
                                  [&server, &c](benchmark::State& state) { run_config(state, server, c); });
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
