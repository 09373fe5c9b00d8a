// The baseline of bench_dask: raw pipelined clients of the protocol, one
// thread and one connection each, reading time ranges of "demo sc1 mag survey"
// at once, without the client library.
//
//   raw_range_reader PORT START END EVENTS [START END EVENTS ...]
//
// Each client selects [START, END] (UR8, both included) and asks, per event,
// find, position and the items Bx, By, Bz (R8), FRAME (I4) and MODE (text),
// keeping up to 4,096 requests in flight (the library's default window), for
// EVENTS events. It prints the seconds from the first selection to the last
// reply of all clients, and the events read; it exits 1 when a reply is not
// what it should be.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace {

using brova::test::be32;
using brova::test::be_double_bytes;
using brova::test::frame;
using brova::test::RawClient;

constexpr std::size_t kWindow = 4096;
enum : std::uint8_t { DOMAIN = 3, FIND = 5, I4 = 6, R8 = 8, TEXT = 9, POSITION = 13, TIME_RANGE = 16, THREADED = 21 };

struct Range {
  double start, end;
  long events;
};

// The requests of one event, in order, and the reply size each must have (-1: any).
struct Request {
  std::string bytes;
  long size;
};
const std::vector<Request>& event_requests() {
  static const std::vector<Request> requests = {
      {frame(FIND), 0},         {frame(POSITION), 8}, {frame(R8, "Bx"), 8}, {frame(R8, "By"), 8},
      {frame(R8, "Bz"), 8},     {frame(I4, "FRAME"), 4}, {frame(TEXT, "MODE"), -1}};
  return requests;
}

// Reads one range; false when a reply is wrong.
bool read_range(int port, Range range) {
  RawClient client(port);
  if (client.call(THREADED).status != 0 || client.call(DOMAIN, ".8483 demo sc1 mag survey").status != 0 ||
      client.call(TIME_RANGE, be_double_bytes(range.start) + be_double_bytes(range.end)).status != 0)
    return false;
  const auto& per_event = event_requests();
  const std::size_t total = std::size_t(range.events) * per_event.size();
  // The requests of kBatch events laid out once; sending walks through it
  // again and again, as far as the window allows, in as few calls as it can.
  constexpr std::size_t kBatch = 1024;
  std::string pattern;
  std::vector<std::size_t> ends;  // end of each request of one event in `pattern`
  for (const Request& r : per_event) {
    pattern += r.bytes;
    ends.push_back(pattern.size());
  }
  const std::size_t event_bytes = pattern.size();
  std::string batch;
  for (std::size_t e = 0; e < kBatch; ++e) batch += pattern;
  const auto end_of = [&](std::size_t requests) {  // bytes of the first `requests` requests
    if (requests == 0) return std::size_t(0);
    const std::size_t last = requests - 1;
    return last / per_event.size() * event_bytes + ends[last % per_event.size()];
  };
  std::size_t sent_bytes = 0, received = 0, have = 0;
  std::vector<std::uint8_t> in(1 << 16);
  const int fd = client.fd();
  while (received < total) {
    pollfd p{fd, POLLIN, 0};
    const std::size_t limit = end_of(std::min(total, received + kWindow));
    while (sent_bytes < limit) {
      const std::size_t at = sent_bytes % batch.size();
      const std::size_t n_max = std::min(limit - sent_bytes, batch.size() - at);
      const ssize_t n = ::send(fd, batch.data() + at, n_max, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        p.events |= POLLOUT;
        break;
      }
      sent_bytes += std::size_t(n);
    }
    if (::poll(&p, 1, 30000) <= 0) return false;
    if (!(p.revents & POLLIN)) continue;
    if (in.size() - have < 4096) in.resize(in.size() * 2);
    const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (n > 0) have += std::size_t(n);
    std::size_t at = 0;
    while (have - at >= 8) {
      const std::uint32_t length = be32(&in[at]);
      if (length < 4 || have - at < 4 + std::size_t(length)) break;
      const long expected = per_event[received % per_event.size()].size;
      if (be32(&in[at + 4]) != 0 || (expected >= 0 && long(length) - 4 != expected)) return false;
      ++received;
      at += 4 + length;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: raw_range_reader PORT START END EVENTS [START END EVENTS ...]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::vector<Range> ranges;
  long events = 0;
  for (int i = 2; i + 2 < argc; i += 3) {
    ranges.push_back({std::strtod(argv[i], nullptr), std::strtod(argv[i + 1], nullptr), std::atol(argv[i + 2])});
    events += ranges.back().events;
  }
  std::vector<char> ok(ranges.size(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    clients.emplace_back([&, i] {
      try {
        ok[i] = read_range(port, ranges[i]);
      } catch (const std::exception&) {
        ok[i] = 0;
      }
    });
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (char good : ok)
    if (!good) {
      std::fprintf(stderr, "raw_range_reader: a reply was not what it should be\n");
      return 1;
    }
  std::printf("%.6f %ld\n", seconds, events);
  return 0;
}
