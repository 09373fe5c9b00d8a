// The adaptive window of TM_Bulk_Read_c (window 0) on real connections: it
// gives the results of one request at a time through round trips of 0, 10
// and 100 ms, a short stream read to its end costs at most twice the
// requests of the loop of single calls, and a peer that counts the requests
// in flight never sees more than TM_BULK_MAX_WINDOW, nor more events ahead
// than the read-ahead allows once replies are large.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brova/reader.hpp"
#include "brovaclient.h"
#include "core/frame.h"
#include "delay_relay.h"
#include "peer.h"
#include "tmserver_suite.h"

namespace brova::test {
namespace {

constexpr int TMS_NO_MORE_EVENTS = 30;
constexpr int kModeSize = 16;

// The first events of the magnetometer survey (times, Bx, MODE).
struct MagRead {
  std::vector<double> times, bx;
  std::vector<char> mode;
  long events = 0;
  int rc = -1;
  bool operator==(const MagRead &) const = default;
};

MagRead read_mag(int port, long count, int window) {
  MagRead r;
  TMConnectSettings at{"127.0.0.1", port, 1, 60000, "demo", "sc1", "mag", "survey"};
  int h = -1;
  if (TM_Connect_c(&h, &at) != 0) return r;
  r.times.resize(std::size_t(count));
  r.bx.resize(std::size_t(count));
  r.mode.resize(std::size_t(count) * kModeSize);
  TMBulkItem items[] = {{"Bx", TM_ITEM_R8, 1, r.bx.data(), nullptr, nullptr},
                        {"MODE", TM_ITEM_CHAR, kModeSize, r.mode.data(), nullptr, nullptr}};
  int end_status = 0;
  if (TM_Select_Stream_c(h, "MAG_SURVEY_2024_061_0000.tmd") == 0)
    r.rc = TM_Bulk_Read_c(h, items, 2, count, window, r.times.data(), nullptr, nullptr, &r.events, &end_status);
  TM_Close_c(h);
  return r;
}

class AdaptiveWindowRelay : public TmServerSuite<::testing::TestWithParam<int>> {};

TEST_P(AdaptiveWindowRelay, GivesTheResultsOfOneRequestAtATime) {
  const int round_trip_ms = GetParam();
  DelayRelay relay(server().port(), round_trip_ms / 2);
  // One request at a time costs a round trip each: few events through the
  // relay, and the longer read compared with one straight to the server.
  const long first = round_trip_ms >= 100 ? 2 : round_trip_ms >= 10 ? 25 : 200;
  const long count = round_trip_ms >= 100 ? 200 : 3000;
  const MagRead one_by_one = read_mag(relay.port(), first, 1);
  ASSERT_EQ(one_by_one.rc, 0);
  ASSERT_EQ(one_by_one.events, first);
  EXPECT_EQ(read_mag(relay.port(), first, TM_BULK_DEFAULT_WINDOW), one_by_one);

  const MagRead direct = read_mag(server().port(), count, 1);
  ASSERT_EQ(direct.rc, 0);
  ASSERT_EQ(direct.events, count);
  EXPECT_EQ(read_mag(relay.port(), count, TM_BULK_DEFAULT_WINDOW), direct);
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, AdaptiveWindowRelay, ::testing::Values(0, 10, 100),
                         [](const auto &info) { return std::to_string(info.param) + "ms"; });

// The requests tmserver answered while a read ran.
class ShortStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TmServer>(TmServerOptions().silent().stats()); }
  static void TearDownTestSuite() { server_.reset(); }

  // A connection with the five-event test stream selected.
  static int open() {
    TMConnectSettings at{"127.0.0.1", server_->port(), 1, 30000, "test", "t1", "items", "all"};
    int h = -1;
    EXPECT_EQ(TM_Connect_c(&h, &at), 0);
    EXPECT_EQ(TM_Select_Stream_c(h, "TEST_ITEMS_2024_061_0000.tmd"), 0);
    return h;
  }

  template <class Read>
  static std::uint64_t requests_of(Read read) {
    const std::uint64_t before = server_->stats().at("requests");
    read();
    return server_->stats().at("requests") - before;
  }

  static inline std::unique_ptr<TmServer> server_;
};

TEST_F(ShortStream, ReadToItsEndCostsAtMostTwiceTheLoopsRequests) {
  const int loop = open();
  const std::uint64_t by_loop = requests_of([&] {
    std::int32_t i4[4];
    double r8[3];
    char text[32];
    int n = 0;
    double t = 0;
    while (TM_Find_Event_c(loop) == 0) {
      EXPECT_EQ(TM_Get_Position_c(loop, &t), 0);
      EXPECT_EQ(TM_Get_Item_I4_c(loop, "I4", i4, 4, &n), 0);
      EXPECT_EQ(TM_Get_Item_R8_c(loop, "R8", r8, 3, &n), 0);
      EXPECT_EQ(TM_Get_Item_Char_c(loop, "TEXT", text, sizeof text, &n), 0);
    }
  });
  TM_Close_c(loop);
  ASSERT_EQ(by_loop, 5u * 5u + 1u);  // five events of five requests, then the end

  const int bulk = open();
  const TMBulkItem items[] = {{"I4", TM_ITEM_I4, 4, nullptr, nullptr, nullptr},
                              {"R8", TM_ITEM_R8, 3, nullptr, nullptr, nullptr},
                              {"TEXT", TM_ITEM_CHAR, 32, nullptr, nullptr, nullptr}};
  long events = 0;
  int end_status = 0;
  const std::uint64_t by_bulk = requests_of([&] {
    EXPECT_EQ(TM_Bulk_Read_c(bulk, items, 3, TM_BULK_ALL_EVENTS, TM_BULK_DEFAULT_WINDOW, nullptr, nullptr, nullptr,
                             &events, &end_status),
              0);
  });
  EXPECT_EQ(events, 5);
  EXPECT_EQ(end_status, TMS_NO_MORE_EVENTS);
  EXPECT_LE(by_bulk, 2 * by_loop);
  // The stream stands at its end, as after the loop.
  EXPECT_EQ(TM_Find_Event_c(bulk), TMS_NO_MORE_EVENTS);
  TM_Close_c(bulk);
}

// A peer with an endless stream whose one R8 item answers `item_bytes`: it
// waits `delay_ms`, takes every request that has arrived, answers them all
// and keeps the most requests it ever held unanswered and the number of
// times it answered (round trips).
class CountingPeer {
 public:
  CountingPeer(int fd, std::size_t item_bytes, int delay_ms)
      : fd_(fd), item_(response(0, Bytes(item_bytes, 0x3f))), delay_ms_(delay_ms), thread_([this] { run(); }) {}
  void join() { thread_.join(); }
  std::uint64_t most_in_flight() const { return most_; }
  std::uint64_t rounds() const { return rounds_; }

 private:
  void run() {
    Bytes in;
    std::vector<std::uint8_t> buffer(1 << 16);
    const Bytes find = response(0), position = response(0, Bytes(8, 0x41));
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      ssize_t n;
      while ((n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
        in.insert(in.end(), buffer.begin(), buffer.begin() + n);
      if (n == 0) return;
      Bytes out;
      std::size_t at = 0;
      std::uint64_t frames = 0;
      while (in.size() - at >= 5) {
        const std::uint32_t length = get_be32(&in[at]);
        if (in.size() - at < 4 + std::size_t(length)) break;
        const std::uint8_t command = in[at + 4];
        at += 4 + std::size_t(length);
        ++frames;
        const Bytes &reply = command == TM_CMD_FIND_EVENT ? find : command == TM_CMD_GET_POSITION ? position : item_;
        out.insert(out.end(), reply.begin(), reply.end());
      }
      in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
      most_ = std::max(most_, frames);
      if (frames > 0) ++rounds_;
      if (!write_all(fd_, out)) return;
    }
  }

  int fd_;
  const Bytes item_;
  const int delay_ms_;
  std::uint64_t most_ = 0;
  std::uint64_t rounds_ = 0;
  ScriptThread thread_;
};

TEST(AdaptiveWindowCaps, APeerNeverHoldsMoreThanTheCapsAllow) {
  struct Case {
    const char *what;
    long events;
    std::size_t item_bytes;
    int delay_ms;
    std::uint64_t most;   // requests in flight at most
    std::uint64_t least;  // and at least, at some time: the window grew
  };
  // Three requests an event. Small items on a slow peer: the window grows
  // and finds the link, but never beyond the largest window. 256 KiB items:
  // the 4 MiB read-ahead allows 16 events.
  const Case cases[] = {
      {"small items", 150000, 8, 50, std::uint64_t(TM_BULK_MAX_WINDOW), 1024},
      {"large items", 300, 256 * 1024, 2, 16 * 3, 3 * 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeerPair pair;
    CountingPeer peer(pair.peer(), c.item_bytes, c.delay_ms);
    const TMBulkItem item = {"X", TM_ITEM_R8, int(std::max<std::size_t>(1, c.item_bytes / 8)), nullptr, nullptr,
                             nullptr};
    long events = 0;
    int end_status = 0;
    EXPECT_EQ(TM_Bulk_Read_c(pair.client(), &item, 1, c.events, TM_BULK_DEFAULT_WINDOW, nullptr, nullptr, nullptr,
                             &events, &end_status),
              0);
    EXPECT_EQ(events, c.events);
    pair.close_client();
    peer.join();
    EXPECT_LE(peer.most_in_flight(), c.most);
    EXPECT_GE(peer.most_in_flight(), c.least);
  }
}

}  // namespace
}  // namespace brova::test

namespace brova::test {
namespace {

// A read in chunks, one bulk read per chunk: the round trips it takes on a
// peer that answers every 2 ms, with one small item per event.
template <class ReadChunks>
std::uint64_t rounds_of(ReadChunks read_chunks) {
  PeerPair pair;
  CountingPeer peer(pair.peer(), 8, 2);
  read_chunks(pair.client());
  pair.close_client();
  peer.join();
  return peer.rounds();
}

// Chunks of `sizes` events read on `h`, each by TM_Bulk_Read_c from one event.
void read_afresh(int h, const std::vector<long> &sizes) {
  const TMBulkItem item = {"X", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  long events = 0;
  int end_status = 0;
  for (const long size : sizes) {
    EXPECT_EQ(TM_Bulk_Read_c(h, &item, 1, size, TM_BULK_DEFAULT_WINDOW, nullptr, nullptr, nullptr, &events,
                             &end_status),
              0);
    EXPECT_EQ(events, size);
  }
}

TEST(AdaptiveWindowChunks, EachChunkStartsFromWhatTheLastOneLearned) {
  // A chunk of 500 events is 1,500 requests: from one event the window
  // needs some nine round trips to take them in; from a window that has
  // learned the link, two or three (the first event, which sets the
  // read-ahead, then the rest).
  constexpr long kChunk = 500, kChunks = 12;
  const std::vector<long> sizes(kChunks, kChunk);
  const TMBulkItem item = {"X", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  const std::uint64_t afresh = rounds_of([&](int h) { read_afresh(h, sizes); });
  TMBulkWindow learned{0, 1};
  long events = 0;
  int end_status = 0;
  const std::uint64_t carried = rounds_of([&](int h) {
    for (const long size : sizes) {
      EXPECT_EQ(TM_Bulk_Read_Window_c(h, &item, 1, size, &learned, nullptr, nullptr, nullptr, &events,
                                      &end_status),
                0);
      EXPECT_EQ(events, size);
    }
  });
  EXPECT_GE(learned.size, 3 * kChunk);
  EXPECT_LE(learned.size, TM_BULK_MAX_WINDOW);
  EXPECT_LT(2 * carried, afresh);
}

TEST(AdaptiveWindowChunks, AChunkReaderCarriesTheWindowFromChunkToChunk) {
  // The reader's chunks (100 events first, then growing) against the same
  // chunks each read from one event.
  std::vector<long> sizes;
  const std::uint64_t by_reader = rounds_of([&](int h) {
    ChunkReader reader(h, {{"X", Type::R8, 1}}, {.max_events = 3100, .chunk = 100});
    Table table = reader.make_table();
    while (const long rows = reader.next(table)) sizes.push_back(rows);
  });
  ASSERT_GE(sizes.size(), 4u);
  const std::uint64_t afresh = rounds_of([&](int h) { read_afresh(h, sizes); });
  EXPECT_LT(2 * by_reader, afresh);
}

TEST(AdaptiveWindowChunks, ALearnedWindowOutsideItsRangeIsRefusedAndKept) {
  const TMBulkItem item = {"X", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  long events = 0;
  int end_status = 0;
  for (const int size : {-1, TM_BULK_MAX_WINDOW + 1}) {
    TMBulkWindow learned{size, 1};
    EXPECT_EQ(TM_Bulk_Read_Window_c(-1, &item, 1, 10, &learned, nullptr, nullptr, nullptr, &events, &end_status),
              TM_ERR_BAD_PARAMETER);
    EXPECT_EQ(learned.size, size);
  }
}

}  // namespace
}  // namespace brova::test
