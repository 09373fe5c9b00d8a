// tmserver against peers that misbehave: connections that never finish their
// set-up or fall silent, a descriptor limit reached, stream files changed
// under the server, and clients guessing connection identifiers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "format.h"
#include "raw_client.h"
#include "siteconfig/scratch.h"
#include "tmserver_fixture.h"

namespace fs = std::filesystem;
using brova::test::be32;
using brova::test::be32_bytes;
using brova::test::frame;
using brova::test::RawClient;
using brova::test::read_file;
using brova::test::Reply;
using brova::test::ScratchDir;
using brova::test::TmServer;
using brova::test::TmServerOptions;

namespace {

using enum brova::test::Command;

const std::string kTest = ".8483 test t1 items all";
const std::string kTestFile = "TEST_ITEMS_2024_061_0000.tmd";

// A server that crashed, leaked or tripped a sanitizer does not exit with 0
// on SIGTERM.
void expect_clean_stop(TmServer& server) {
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tmserver wait status " << status;
}

// A server whose connection log goes to a scratch file, read back once the
// server has stopped.
struct LoggedServer {
  ScratchDir scratch;
  TmServer server;

  explicit LoggedServer(TmServerOptions options) : server(options.log(scratch / "log")) {}
  std::string log_after_stop() {
    expect_clean_stop(server);
    return read_file(scratch / "log");
  }
};

// True once the server has closed the connection; false when it sent data
// instead. Each wait gives up after the client's 10 s, so a server that never
// closes fails the test after a minute rather than hanging it.
bool closed_by_server(RawClient& c) {
  for (int tries = 0; tries < 6; ++tries) {
    char byte;
    const ssize_t n = ::recv(c.fd(), &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
  return false;
}

// A client that sets up, selects the test stream and reads an item of its
// first event: what every honest client does first.
void serve_honest_client(RawClient& c) {
  ASSERT_EQ(c.call(DOMAIN, kTest).status, 0);
  ASSERT_EQ(c.call(STREAM, kTestFile).status, 0);
  ASSERT_EQ(c.call(FIND).status, 0);
  EXPECT_EQ(c.call(CHAR, "TEXT").text(), "event 0");
}

void single_connection_client(const TmServer& server) {
  RawClient c(server.port());
  c.send_raw(frame(THREADED));
  auto r = c.read_reply();
  ASSERT_TRUE(r) << "the server refused an honest client";
  ASSERT_EQ(r->status, 0);
  serve_honest_client(c);
}

void two_step_client(const TmServer& server) {
  uint32_t id = 0;
  {
    RawClient setup(server.port());
    setup.send_raw(frame(CONNECT));
    auto r = setup.read_reply();
    ASSERT_TRUE(r) << "the server refused an honest set-up connection";
    ASSERT_EQ(r->status, 0);
    ASSERT_EQ(r->data.size(), 8u);
    id = be32(&r->data[4]);
  }
  RawClient data(server.data_port());
  data.send_raw(frame(CONNECT, be32_bytes(id)));
  auto r = data.read_reply();
  ASSERT_TRUE(r) << "the server refused an honest data connection";
  ASSERT_EQ(r->status, 0);
  serve_honest_client(data);
}

// A connection identifier of the two-step set-up; 0 when the set-up
// connection was refused.
uint32_t issue_id(const TmServer& server) {
  RawClient setup(server.port());
  setup.send_raw(frame(CONNECT));
  auto r = setup.read_reply();
  return r && r->status == 0 && r->data.size() == 8 ? be32(&r->data[4]) : 0;
}

// A connection that finished its set-up (the single connection, or the data
// connection of the two-step set-up) and selected no domain; null when the
// server refused it.
std::unique_ptr<RawClient> set_up_without_domain(const TmServer& server, bool two_step) {
  try {
    const uint32_t id = two_step ? issue_id(server) : 0;
    if (two_step && id == 0) return nullptr;
    auto c = std::make_unique<RawClient>(two_step ? server.data_port() : server.port());
    c->send_raw(two_step ? frame(CONNECT, be32_bytes(id)) : frame(THREADED));
    auto r = c->read_reply();
    return r && r->status == 0 ? std::move(c) : nullptr;
  } catch (const std::exception&) {
    return nullptr;  // closed while sending, or no answer in time
  }
}

// One request; false when it failed or the server closed the connection.
bool request_ok(RawClient& c, uint8_t cmd, const std::string& payload = {}) {
  c.send_raw(frame(cmd, payload));
  auto r = c.read_reply();
  return r && r->status == 0;
}

// An honest two-step client from the set-up to its first item; false when
// the server closed any of its connections on the way.
bool two_step_client_served(const TmServer& server) {
  try {
    auto c = set_up_without_domain(server, true);
    if (!c) return false;
    return request_ok(*c, DOMAIN, kTest) && request_ok(*c, STREAM, kTestFile) && request_ok(*c, FIND) &&
           c->call(CHAR, "TEXT").text() == "event 0";
  } catch (const std::exception&) {
    return false;  // closed while sending, or no answer in time
  }
}

// Peers that connect and never select a domain, in each of the ways a
// connection can hang before it is in use: before its set-up, and, with
// `set_up`, also after it.
struct SilentPeers {
  std::vector<std::unique_ptr<RawClient>> peers;
  std::vector<std::string> kinds;

  SilentPeers(const TmServer& server, int each, bool set_up = false) {
    for (int i = 0; i < each; ++i) {
      add(server.port(), "silent after connect", "");
      add(server.port(), "3 bytes of a length word", frame(THREADED).substr(0, 3));
      add(server.data_port(), "idle on the data port", "");
      add(server.data_port(), "part of an identifier on the data port", frame(CONNECT, "ab").substr(0, 6));
      if (!set_up) continue;
      for (bool two_step : {false, true}) {
        peers.push_back(set_up_without_domain(server, two_step));
        if (!peers.back()) throw std::runtime_error("a peer's set-up was refused");
        kinds.push_back(two_step ? "silent after the two-step set-up" : "silent after the single set-up");
      }
    }
  }
  void add(int port, const char* kind, const std::string& bytes) {
    peers.push_back(std::make_unique<RawClient>(port));
    if (!bytes.empty()) peers.back()->send_raw(bytes);
    kinds.push_back(kind);
  }
};

// More silent peers than the server takes clients: new clients, of either
// set-up, are still served, with the default time-outs and limits.
TEST(ServerSetUpLimits, SilentPeersCannotLockOutHonestClients) {
  TmServer server(TmServerOptions().args({"--max-clients", "8"}).silent());
  SilentPeers silent(server, 3);
  ASSERT_GT(silent.peers.size(), 8u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    single_connection_client(server);
    two_step_client(server);
  }
  expect_clean_stop(server);
}

// As many peers as the server takes clients finish their set-up, of either
// kind, and go silent without selecting a domain: new clients are still
// served, each taking the place of the oldest such peer; with the default
// time-outs.
TEST(ServerSetUpLimits, PeersSilentAfterTheSetUpCannotLockOutHonestClients) {
  TmServer server(TmServerOptions().args({"--max-clients", "8"}).silent());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(set_up_without_domain(server, i % 2 == 1));
    ASSERT_TRUE(silent.back()) << "peer " << i;
  }
  // Honest clients of either kind, kept connected.
  std::vector<std::unique_ptr<RawClient>> honest;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    honest.push_back(set_up_without_domain(server, i % 2 == 1));
    ASSERT_TRUE(honest.back()) << "the server refused an honest client";
    serve_honest_client(*honest.back());
  }
  // Each honest client took the place of the oldest silent peer.
  for (size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 6) {
      EXPECT_TRUE(closed_by_server(*silent[i]));
    } else {
      EXPECT_EQ(silent[i]->call(NOOP).status, 0);
    }
  }
  expect_clean_stop(server);
}

// Connections in use (a domain selected) are never displaced: with all places
// taken by them, a new connection is refused and they go on.
TEST(ServerSetUpLimits, ConnectionsInUseAreNeverDisplaced) {
  LoggedServer logged(TmServerOptions().args({"--max-clients", "4"}));
  TmServer& server = logged.server;
  std::vector<std::unique_ptr<RawClient>> in_use;
  for (int i = 0; i < 4; ++i) {
    in_use.push_back(set_up_without_domain(server, i % 2 == 1));
    ASSERT_TRUE(in_use.back());
    ASSERT_EQ(in_use.back()->call(DOMAIN, kTest).status, 0);
  }
  for (bool two_step : {false, true}) {
    SCOPED_TRACE(two_step);
    EXPECT_FALSE(set_up_without_domain(server, two_step)) << "a connection beyond the limit was served";
  }
  for (auto& c : in_use) serve_honest_client(*c);
  const std::string text = logged.log_after_stop();
  EXPECT_NE(text.find("4 clients already connected"), std::string::npos) << text;
  EXPECT_EQ(text.find("displaced"), std::string::npos) << text;
}

// The two-step set-up's first connection takes no place once its reply is
// decided: with one place left, every two-step set-up in a row is served.
TEST(ServerSetUpLimits, TheSetUpConnectionLeavesItsPlaceToItsDataConnection) {
  TmServer server(TmServerOptions().args({"--max-clients", "2"}).silent());
  RawClient busy(server.port());
  ASSERT_EQ(busy.call(THREADED).status, 0);
  ASSERT_EQ(busy.call(DOMAIN, kTest).status, 0);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto c = set_up_without_domain(server, true);
    if (!c) {
      ++refused;
      continue;
    }
    ASSERT_EQ(c->call(DOMAIN, kTest).status, 0);
    ASSERT_EQ(c->call(CLOSE).status, 0);
    ASSERT_TRUE(closed_by_server(*c));  // its place is free once it is closed
  }
  EXPECT_EQ(refused, 0) << "of 300 two-step set-ups with one place left";
  EXPECT_EQ(busy.call(NOOP).status, 0);
  expect_clean_stop(server);
}

// Peers silent after their set-up hold all places but one, and another peer
// opens an idle connection every 2 ms: honest two-step clients are served all
// the same, as the silent peers and then the idle connections make room, the
// oldest first. (An honest client has while 64 idle connections come, over
// 100 ms, to select its domain.)
TEST(ServerSetUpLimits, AChurningPeerCannotLockOutHonestClients) {
  constexpr int kPlaces = 64;
  TmServer server(TmServerOptions().args({"--max-clients", std::to_string(kPlaces)}).silent());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kPlaces - 1; ++i) {
    silent.push_back(set_up_without_domain(server, i % 2 == 1));
    ASSERT_TRUE(silent.back());
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Bounded in count and time; the last few connections stay open.
    std::vector<std::unique_ptr<RawClient>> idle(16);
    for (int i = 0; i < 10000 && !stop.load(); ++i) {
      try {
        idle[size_t(i) % idle.size()] = std::make_unique<RawClient>(server.port());
      } catch (const std::exception&) {
        // the listener's queue was full: try again later
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int served = 0;
  for (int i = 0; i < 40; ++i) served += two_step_client_served(server);
  stop.store(true);
  churn.join();
  EXPECT_EQ(served, 40);
  expect_clean_stop(server);
}

// With a short set-up time-out the server closes every peer that has not set
// up, or has set up but selected no domain, a slow one that keeps sending
// too, and says why in its log.
TEST(ServerSetUpLimits, PeersThatDoNotSetUpInTimeAreClosed) {
  LoggedServer logged(TmServerOptions().args({"--setup-timeout", "1", "--max-pending", "64"}));
  TmServer& server = logged.server;
  SilentPeers silent(server, 2, /*set_up=*/true);
  for (size_t i = 0; i < silent.peers.size(); ++i) {
    SCOPED_TRACE(silent.kinds[i]);
    EXPECT_TRUE(closed_by_server(*silent.peers[i]));
  }
  {
    // One byte of a long request every 100 ms: the whole request would take
    // half a minute, but the set-up time counts from the connect.
    RawClient slow(server.port());
    const std::string request = frame(HELP, std::string(256, 'x'));
    bool closed = false;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
      if (::send(slow.fd(), &request[i], 1, MSG_NOSIGNAL) != 1) closed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed || closed_by_server(slow)) << "a peer sending a byte at a time was never closed";
  }
  // A client that sets up and selects a domain in time stays, however long it
  // then waits.
  RawClient honest(server.port());
  ASSERT_EQ(honest.call(THREADED).status, 0);
  ASSERT_EQ(honest.call(DOMAIN, kTest).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  serve_honest_client(honest);
  const std::string text = logged.log_after_stop();
  EXPECT_NE(text.find("set-up time-out (1 s)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("set-up time-out (1 s): no domain selected"), std::string::npos) << text;
}

// The pending limit: a new connection takes the place of the oldest one still
// setting up, so the newest peers are served and the log says why the oldest
// went.
TEST(ServerSetUpLimits, OldestPeerSettingUpMakesRoomForANewOne) {
  LoggedServer logged(TmServerOptions().args({"--max-pending", "2"}));
  TmServer& server = logged.server;
  RawClient oldest(server.port()), older(server.port());
  EXPECT_EQ(older.call(NOOP).status, 4) << "a peer that sent a request is still setting up";
  single_connection_client(server);
  EXPECT_TRUE(closed_by_server(oldest));
  RawClient newer(server.port());
  two_step_client(server);
  EXPECT_TRUE(closed_by_server(older));
  EXPECT_EQ(newer.call(THREADED).status, 0) << "the newer peer kept its place";
  const std::string text = logged.log_after_stop();
  EXPECT_NE(text.find("displaced"), std::string::npos) << text;
}

// Established connections that say nothing for the idle time-out are closed;
// one that keeps asking stays.
TEST(ServerSetUpLimits, IdleConnectionsAreClosedAfterTheIdleTimeOut) {
  LoggedServer logged(TmServerOptions().args({"--idle-timeout", "2"}));
  TmServer& server = logged.server;
  RawClient idle(server.port()), busy(server.port());
  ASSERT_EQ(idle.call(THREADED).status, 0);
  ASSERT_EQ(busy.call(THREADED).status, 0);
  ASSERT_EQ(idle.call(DOMAIN, kTest).status, 0);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(busy.call(NOOP).status, 0) << "closed after " << i << " no-ops";
  }
  EXPECT_TRUE(closed_by_server(idle));
  const std::string text = logged.log_after_stop();
  EXPECT_NE(text.find("idle time-out"), std::string::npos) << text;
}

TEST(ServerSetUpLimits, TimeOutsAndLimitsOutsideTheirRangeAreRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {"--setup-timeout", "0"}, {"--setup-timeout", "x"}, {"--idle-timeout", "-1"}, {"--max-pending", "0"},
      {"--idle-timeout"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_THROW(TmServer(TmServerOptions().args(args).silent()), std::runtime_error);
  }
  TmServer none(TmServerOptions().args({"--idle-timeout", "0"}).silent());
  {
    RawClient c(none.port());
    EXPECT_EQ(c.call(THREADED).status, 0);
  }
  expect_clean_stop(none);
}

// The generator state behind 624 consecutive outputs of an mt19937: each
// output is one state word, tempered; untempered, they make a clone that
// predicts every later output.
std::mt19937 mt19937_clone(const std::vector<uint32_t>& outputs) {
  auto untemper = [](uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    uint32_t x = y;
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    x = y;
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
    return x;
  };
  std::stringstream state;
  for (uint32_t v : outputs) state << untemper(v) << ' ';
  std::mt19937 clone;
  state >> clone;
  return clone;
}

uint32_t issue_identifier(const TmServer& server) {
  RawClient setup(server.port());
  const Reply r = setup.call(CONNECT);
  if (r.status != 0 || r.data.size() != 8) throw std::runtime_error("set-up refused");
  return be32(&r.data[4]);
}

// Whoever watched 624 identifiers go by must not be able to name the next
// ones: a clone of the generator they would come from if they came from an
// mt19937 predicts none of them.
TEST(ServerConnectionIds, ObservedIdentifiersDoNotPredictTheNextOnes) {
  constexpr size_t kStateWords = 624;
  {
    // The clone works: it predicts an mt19937 it has watched.
    std::mt19937 generator(std::random_device{}());
    generator.discard(1000);
    std::vector<uint32_t> seen(kStateWords);
    for (auto& v : seen) v = uint32_t(generator());
    std::mt19937 clone = mt19937_clone(seen);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(clone(), generator());
  }
  TmServer server(TmServerOptions().silent());
  std::vector<uint32_t> seen(kStateWords);
  for (auto& v : seen) v = issue_identifier(server);
  std::mt19937 clone = mt19937_clone(seen);
  int predicted = 0;
  for (int i = 0; i < 8; ++i) predicted += clone() == issue_identifier(server);
  EXPECT_EQ(predicted, 0);
  expect_clean_stop(server);
  // Nor are they the same identifiers over and over.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// The test stream: six items, five events of 87 bytes from offset 68, each
// a time, then I4 [4], R4 [2], R8 [3], TEXT "event i", EMPTY_R8, EMPTY_TEXT,
// every item after its 4-byte count.
const fs::path kTestPath = fs::path(BROVA_SAMPLE_DATA_DIR) / "test/t1/items/all" / kTestFile;
constexpr off_t kFirstEvent = 68, kEventSize = 87, kTestSize = kFirstEvent + 5 * kEventSize;
constexpr off_t kFirstCount = kFirstEvent + 8;      // I4 of event 0
constexpr off_t kLastCount = kTestSize - 4;         // EMPTY_TEXT of event 4

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;  // in place: same file, new content
}

void write_count(const fs::path& p, off_t at, uint32_t count) {
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, be32_bytes(count).data(), 4, at), 4);
  ::close(fd);
}

// A stream file changed while a client reads it, in the ways a file can
// change under a server: cut short, rewritten in place by `cp` (truncated,
// then written again with other content), or a count word changed in place.
// Every item read answers status 23 or bytes that are in the file as it now
// is; events wholly untouched still read as before; the server lives on.
TEST(ServerChangedFiles, FilesChangedUnderTheServerGiveErrorsOrTheirOwnBytes) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<int> intact;  // events that read as before
    std::vector<int> broken;  // events whose last item must fail
    int32_t select_again;     // status of selecting the changed file anew
  };
  const std::string original = read_file(kTestPath);
  ASSERT_EQ(off_t(original.size()), kTestSize);
  const std::string other = read_file(fs::path(BROVA_SAMPLE_DATA_DIR) /
                                      "demo/sc1/hk/status/2024-061/HSK_STATUS_2024_061_0000.tmd");
  const Case cases[] = {
      {"cut to nothing", [](const fs::path& p) { fs::resize_file(p, 0); }, {}, {0, 1, 2, 3, 4}, 23},
      {"cut after the item table", [](const fs::path& p) { fs::resize_file(p, kFirstEvent); }, {},
       {0, 1, 2, 3, 4}, 23},
      {"cut in event 2", [](const fs::path& p) { fs::resize_file(p, kFirstEvent + 2 * kEventSize + 10); }, {},
       {0, 1, 2, 3, 4}, 23},
      {"rewritten with other bytes", [](const fs::path& p) { write_file(p, std::string(kTestSize, '\xa5')); }, {},
       {0, 1, 2, 3, 4}, 23},
      {"rewritten with another stream", [&](const fs::path& p) { write_file(p, other); }, {}, {}, 0},
      {"last count past the end", [](const fs::path& p) { write_count(p, kLastCount, 1000); }, {0, 1, 2, 3}, {4},
       23},
      {"last count far past the end", [](const fs::path& p) { write_count(p, kLastCount, 1u << 20); },
       {0, 1, 2, 3}, {4}, 23},
      {"first count one too many", [](const fs::path& p) { write_count(p, kFirstCount, 5); }, {1, 2, 3, 4}, {0},
       23},
  };
  const std::pair<const char*, uint8_t> native[] = {{"I4", I4},         {"R4", R4},        {"R8", R8},
                                                    {"TEXT", CHAR},     {"EMPTY_R8", R8},  {"EMPTY_TEXT", CHAR}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScratchDir scratch;
    const fs::path dom = fs::path(scratch.path()) / "m/s/i/e", file = dom / "changed.tmd";
    fs::create_directories(dom);
    write_file(file, original);
    TmServer server(TmServerOptions().data(scratch.path()).silent());
    try {
      RawClient c(server.port());
      ASSERT_EQ(c.call(THREADED).status, 0);
      ASSERT_EQ(c.call(DOMAIN, ".8483 m s i e").status, 0);
      ASSERT_EQ(c.call(STREAM, "changed.tmd").status, 0);
      ASSERT_EQ(c.call(FIND).status, 0);
      tc.change(file);
      const std::string now = read_file(file);
      for (int e = 0; e < 5; ++e) {
        SCOPED_TRACE(testing::Message() << "event " << e);
        if (e > 0) {
          ASSERT_EQ(c.call(FIND).status, 0);
        }
        for (const auto& [item, cmd] : native) {
          const Reply r = c.call(cmd, item);
          ASSERT_TRUE(r.status == 0 || r.status == 23) << item << ": status " << r.status;
          if (r.status == 0) {
            EXPECT_NE(now.find(r.text()), std::string::npos) << item << ": " << r.data.size() << " bytes not in the file";
          }
        }
        const int32_t converted = c.call(R8, "I4").status, items = c.call(HELP, "items").status;
        EXPECT_TRUE(converted == 0 || converted == 23) << converted;
        EXPECT_TRUE(items == 0 || items == 23) << items;
        if (std::find(tc.intact.begin(), tc.intact.end(), e) != tc.intact.end()) {
          EXPECT_EQ(c.call(CHAR, "TEXT").text(), "event " + std::to_string(e));
          EXPECT_EQ(c.call(CHAR, "EMPTY_TEXT").status, 0);
        }
        if (std::find(tc.broken.begin(), tc.broken.end(), e) != tc.broken.end()) {
          EXPECT_EQ(c.call(CHAR, "EMPTY_TEXT").status, 23);
          EXPECT_EQ(c.call(ERRSTACK, "name").text(), "TMS_CORRUPT_STREAM");
        }
      }
      EXPECT_EQ(c.call(NOOP).status, 0);
      EXPECT_EQ(c.call(STREAM, "changed.tmd").status, tc.select_again);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    expect_clean_stop(server);
  }
}

// The test stream as bytes with its header's event count and last time set,
// and its first event's time in both the header and the event.
std::string with_header(std::string bytes, uint32_t events, double first, double last) {
  auto put = [&](size_t at, const std::string& b) { bytes.replace(at, b.size(), b); };
  put(8, be32_bytes(events));
  put(12, brova::test::be_double_bytes(first));
  put(20, brova::test::be_double_bytes(last));
  put(size_t(kFirstEvent), brova::test::be_double_bytes(first));
  return bytes;
}

// A stream file replaced in place (as `cp` does: cut to nothing, then
// written) by another valid file while a client has it selected: a smaller
// one, or one whose header differs, is noticed, and every item request
// answers 23 rather than values read at the old offsets. A file that only
// grew, as a recorder appends events, serves as before, and selecting it
// again shows the new events.
TEST(ServerChangedFiles, AFileRewrittenInPlaceIsNoticedAndOneThatGrewServes) {
  const std::string original = read_file(kTestPath);
  ASSERT_EQ(off_t(original.size()), kTestSize);
  const double t0 = brova::test::be_double(reinterpret_cast<const uint8_t*>(original.data()) + kFirstEvent);
  const double t4 = brova::test::be_double(reinterpret_cast<const uint8_t*>(original.data()) + kTestSize - kEventSize);
  ScratchDir scratch;
  // One R8 item "A" of 3 values, ten events: smaller, but holding bytes at
  // the offsets of the first events.
  std::string other_items;
  {
    brova::server::StreamWriter w({{"A", brova::server::ItemType::R8}});
    for (int i = 0; i < 10; ++i) {
      w.begin_event(t0 + i);
      const double v[3] = {1, 2, 3};
      w.put_r8(v);
    }
    std::string error;
    ASSERT_TRUE(w.finish(scratch / "other.tmd", error)) << error;
    other_items = read_file(scratch / "other.tmd");
    ASSERT_LT(other_items.size(), original.size());
    ASSERT_GT(other_items.size(), size_t(kFirstEvent + 2 * kEventSize));
  }
  // As a recorder adds an event: appended, then the header's count and last time.
  auto append_event = [&](const fs::path& p) {
    const std::string event =
        brova::test::be_double_bytes(t4 + 1) + original.substr(size_t(kTestSize - kEventSize + 8));
    std::ofstream(p, std::ios::binary | std::ios::app) << event;
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, be32_bytes(6).data(), 4, 8), 4);
    EXPECT_EQ(::pwrite(fd, brova::test::be_double_bytes(t4 + 1).data(), 8, 20), 8);
    ::close(fd);
  };
  auto replace_with = [](std::string bytes) { return [bytes](const fs::path& p) { write_file(p, bytes); }; };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool grew;
    size_t events_after;  // when selected again
  };
  const Case cases[] = {
      {"another stream, smaller, other items", replace_with(other_items), false, 10},
      {"the same items, two events",
       replace_with(with_header(original.substr(0, size_t(kFirstEvent + 2 * kEventSize)), 2, t0, t0 + 1.0 / 86400)),
       false, 2},
      {"the same items and size, another first time", replace_with(with_header(original, 5, t0 - 1, t4)), false, 5},
      {"one event appended", append_event, true, 6},
  };
  const std::pair<const char*, uint8_t> native[] = {{"I4", I4},     {"R4", R4},       {"R8", R8},
                                                    {"TEXT", CHAR}, {"EMPTY_R8", R8}, {"EMPTY_TEXT", CHAR}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const bool grew = tc.grew;
    const fs::path dom = fs::path(scratch.path()) / "m/s/i/e", file = dom / "changed.tmd";
    fs::create_directories(dom);
    write_file(file, original);
    // Old enough when it is read that the server may take its time of
    // change as proof that nothing wrote to it since (and then must notice
    // the rewrite all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TmServer server(TmServerOptions().data(scratch.path()).silent());
    RawClient c(server.port());
    ASSERT_EQ(c.call(THREADED).status, 0);
    ASSERT_EQ(c.call(DOMAIN, ".8483 m s i e").status, 0);
    ASSERT_EQ(c.call(STREAM, "changed.tmd").status, 0);
    std::vector<std::vector<Reply>> before;
    for (int e = 0; e < 5; ++e) {
      ASSERT_EQ(c.call(FIND).status, 0);
      before.emplace_back();
      for (const auto& [item, cmd] : native) before.back().push_back(c.call(cmd, item));
    }
    ASSERT_EQ(c.call(SETPOS, brova::test::be_double_bytes(t0)).status, 0);
    ASSERT_EQ(c.call(FIND).status, 0);
    tc.change(file);
    for (int e = 0; e < 5; ++e) {
      SCOPED_TRACE(testing::Message() << "event " << e);
      if (e > 0) {
        ASSERT_EQ(c.call(FIND).status, 0);
      }
      for (size_t k = 0; k < std::size(native); ++k) {
        const Reply r = c.call(native[k].second, native[k].first);
        if (grew) {
          EXPECT_EQ(r.status, 0) << native[k].first;
          EXPECT_EQ(r.data, before[size_t(e)][k].data) << native[k].first;
        } else {
          EXPECT_EQ(r.status, 23) << native[k].first << ": " << r.data.size() << " bytes";
        }
      }
      EXPECT_EQ(c.call(HELP, "items").status, grew ? 0 : 23);
    }
    if (!grew) {
      EXPECT_EQ(c.call(ERRSTACK, "name").text(), "TMS_CORRUPT_STREAM");
    }
    ASSERT_EQ(c.call(STREAM, "changed.tmd").status, 0);
    size_t events = 0;
    while (events < 10 && c.call(FIND).status == 0) ++events;
    EXPECT_EQ(events, tc.events_after);
    expect_clean_stop(server);
  }
}

// Processor time (user and system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which ends with the last ')': state is
  // field 3, utime 14, stime 15.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The share of one processor the process used over a second of waiting.
double cpu_share_over_a_second(pid_t pid) {
  const double before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (cpu_seconds(pid) - before) / wall;
}

// A client that has set up and selected a domain (in use, so never
// displaced); null when the server did not serve it.
std::unique_ptr<RawClient> set_up_client(const TmServer& server) {
  auto c = std::make_unique<RawClient>(server.port());
  try {
    if (request_ok(*c, THREADED) && request_ok(*c, DOMAIN, kTest)) return c;
  } catch (const std::exception&) {
    // closed, or no answer in time: not served
  }
  return nullptr;
}

// Once a served client leaves, a new one is served (the server may need a
// moment to notice the departure).
bool served_after_a_client_leaves(const TmServer& server, RawClient& leaving) {
  EXPECT_EQ(leaving.call(CLOSE).status, 0);
  for (int i = 0; i < 100; ++i) {
    if (set_up_client(server)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A --max-clients the descriptor limit cannot hold is lowered at the start,
// with a message; clients beyond it are refused, not left waiting, and the
// server waits for work without using the processor.
TEST(ServerDescriptorLimit, MaxClientsBeyondTheDescriptorLimitIsLowered) {
  LoggedServer logged(TmServerOptions().descriptors(64).args({"--max-clients", "100"}));
  TmServer& server = logged.server;
  const std::string text = read_file(logged.scratch / "log");
  const std::string lowered = "--max-clients 100 lowered to ";
  const size_t at = text.find(lowered);
  ASSERT_NE(at, std::string::npos) << text;
  const int allowed = std::stoi(text.substr(at + lowered.size()));
  EXPECT_GT(allowed, 0);
  EXPECT_LT(allowed, 32);

  std::vector<std::unique_ptr<RawClient>> clients;
  while (clients.size() < 100) {
    auto c = set_up_client(server);
    if (!c) break;
    clients.push_back(std::move(c));
  }
  EXPECT_EQ(int(clients.size()), allowed);
  RawClient refused(server.port());
  EXPECT_TRUE(closed_by_server(refused)) << "a client beyond the limit is closed";
  EXPECT_LT(cpu_share_over_a_second(server.pid()), 0.2);
  ASSERT_FALSE(clients.empty());
  EXPECT_TRUE(served_after_a_client_leaves(server, *clients.back()));
  clients.pop_back();
  for (auto& c : clients) EXPECT_EQ(c->call(NOOP).status, 0);
  expect_clean_stop(server);
}

// When the descriptors run out all the same (here: stream files kept open
// for a time range over many files), the server stops accepting for a while
// instead of trying again and again, and accepts again once a client leaves.
TEST(ServerDescriptorLimit, AcceptingRestsWhileNoDescriptorIsLeft) {
  ScratchDir data;
  const fs::path dom = fs::path(data.path()) / "m/s/i/e";
  fs::create_directories(dom);
  for (int i = 0; i < 80; ++i) fs::copy_file(kTestPath, dom / ("copy" + std::to_string(i) + ".tmd"));
  LoggedServer logged(TmServerOptions().data(data.path()).descriptors(64));
  TmServer& server = logged.server;
  RawClient reader(server.port());
  ASSERT_EQ(reader.call(THREADED).status, 0);
  ASSERT_EQ(reader.call(DOMAIN, ".8483 m s i e").status, 0);
  // Opens the files until none is left; the time range keeps those it could.
  ASSERT_EQ(reader.call(RANGE, brova::test::be_double_bytes(0) + brova::test::be_double_bytes(1e6)).status, 0);
  RawClient waiting(server.port());
  waiting.send_raw(frame(THREADED));
  EXPECT_LT(cpu_share_over_a_second(server.pid()), 0.2);
  ASSERT_EQ(reader.call(CLOSE).status, 0);
  auto r = waiting.read_reply();
  ASSERT_TRUE(r) << "the waiting client was not served";
  EXPECT_EQ(r->status, 0);
  const std::string text = logged.log_after_stop();
  EXPECT_NE(text.find("out of descriptors"), std::string::npos) << text;
}

}  // namespace
