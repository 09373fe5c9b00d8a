// Time-outs: a peer that accepts and never answers, one that trickles its
// reply, one whose listen backlog is full. With a limit each wait ends with
// TM_ERR_TIMEOUT saying which step and how long, the connection is shut
// down so no later call reads a late reply, and nothing leaks; without one
// the same peers still hold the caller, as they always did.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/expect_error.h"
#include "peer.h"
#include "siteconfig/scratch.h"

namespace brova::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLimitMs = 200;
// Generous: the call must end near its limit, not after some other wait.
constexpr auto kMargin = std::chrono::seconds(5);

constexpr std::uint8_t CMD_CONNECT_THREADED = 21;

class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = open_fd_count(); }
  void TearDown() override { EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor leaked"; }

  // Runs `call`, checks it timed out within the margin of the limit with
  // `message`, and returns its result.
  template <class F>
  void expect_timeout(F call, const std::string &message) {
    const auto start = Clock::now();
    int rc = call();
    const auto took = Clock::now() - start;
    expect_error(rc, TM_ERR_TIMEOUT, message);
    EXPECT_GE(took, std::chrono::milliseconds(kLimitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kLimitMs) + kMargin);
  }

  int fds_before_ = 0;
};

std::string shut(const std::string &step) {
  return "Timed out after " + std::to_string(kLimitMs) + " ms " + step + "; the connection is shut down";
}

// Domain selection against peers that stall at each step of the set-up.
TEST_F(TimeoutTest, EachStepOfTheSetUpIsBounded) {
  struct Case {
    const char *what;
    bool threaded;
    int answered;  // requests answered before the peer stalls: 0 none, 1 set-up, 2 data hello
    std::string message;
    bool handle_written;
    int detail_port;  // whose host and port the detail names: 0 none, 1 main, 2 data
  };
  const std::vector<Case> cases = {
      {"threaded set-up", true, 0, shut("waiting for the reply to command 21"), false, 1},
      {"two-step set-up", false, 0, shut("waiting for the reply to command 22"), false, 1},
      {"data connection hello", false, 1, shut("waiting for the reply to command 22"), false, 2},
      // Once the connection stands, the domain request is a call like others.
      {"domain request", true, 1, shut("waiting for the reply to command 3"), true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Listener main_port, data_port;
    ClientScope scope(main_port.port());
    scope.env.set("KORVEL_TM_TIMEOUT", "0.2");
    if (c.threaded) scope.env.set("KORVEL_SERVER_THREADED", "");
    std::vector<int> held;
    ScriptThread server([&] {
      int fd = main_port.accept();
      if (fd < 0) return;
      held.push_back(fd);
      Bytes head = read_n(fd, 5);
      if (c.answered == 0) return;
      if (c.threaded) {
        write_all(fd, response(0));
        read_n(fd, 4);
        return;
      }
      write_all(fd, response(0, be32(std::uint32_t(data_port.port())) + Bytes{1, 2, 3, 4}));
      int data = data_port.accept();
      if (data >= 0) held.push_back(data);
    });
    int handle = -1;
    expect_timeout([&] { return TM_Select_Domain_c(&handle, "m", "s", "i", "e"); }, c.message);
    const int port = c.detail_port == 1 ? main_port.port() : data_port.port();
    EXPECT_EQ(last_error_detail(), c.detail_port == 0 ? std::string()
                                                     : "the server at 127.0.0.1 port " + std::to_string(port) +
                                                           " did not complete the set-up");
    server.join();
    if (c.handle_written) {
      ASSERT_GE(handle, 0);
      expect_error(TM_Noop_c(handle), TM_ERR_CONNECTION_DOWN,
                   "Connection [" + std::to_string(handle) +
                       "] was shut down after an earlier failure left it out of step; close it with TM_Close_c");
      EXPECT_EQ(TM_Close_c(handle), 0);
      EXPECT_FALSE(fd_is_open(handle));
    } else {
      EXPECT_EQ(handle, -1);
    }
    for (int fd : held) ::close(fd);
  }
}

TEST_F(TimeoutTest, AConnectToAFullBacklogIsBounded) {
  // A listener that never accepts, its backlog filled by connections of ours.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ClientScope scope(ntohs(a.sin_port));
  scope.env.set("KORVEL_TM_TIMEOUT", "0.2");
  int handle = -1;
  expect_timeout([&] { return TM_Select_Domain_c(&handle, "m", "s", "i", "e"); },
                 "Timed out after 200 ms making the setup connection to server 127.0.0.1");
  EXPECT_EQ(last_error_detail(),
            "cannot connect to 127.0.0.1 port " + std::to_string(ntohs(a.sin_port)) + ": no answer within 200 ms");
  EXPECT_EQ(handle, -1);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// Calls on an open connection, with the limit set on the handle.
TEST_F(TimeoutTest, ItemReadsTrickledRepliesAndBulkReadsAreBounded) {
  struct Case {
    const char *what;
    Bytes trickle;  // sent one byte per 2 limits; empty: nothing at all
    bool bulk;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"item read, no answer", {}, false, shut("waiting for the reply to command 8")},
      {"item read, trickled header", response(0, Bytes(8, 0)), false, shut("waiting for the reply to command 8")},
      {"bulk read, no answer", {}, true, shut("in a bulk read waiting for the server")},
      {"bulk read, trickled reply", response(0), true, shut("in a bulk read waiting for the server")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeerPair pair;
    ASSERT_EQ(TM_Set_Timeout_c(pair.client(), kLimitMs), 0);
    std::promise<void> finished;
    auto done = finished.get_future();
    ScriptThread trickler([&] {
      for (std::uint8_t b : c.trickle) {
        if (done.wait_for(std::chrono::milliseconds(2 * kLimitMs)) == std::future_status::ready) return;
        write_all(pair.peer(), &b, 1);
      }
    });
    double values[1];
    int length = -1;
    TMBulkItem item{"Bx", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
    long events = -1;
    int end_status = -1;
    expect_timeout(
        [&] {
          return c.bulk ? TM_Bulk_Read_c(pair.client(), &item, 1, 5, 8, nullptr, nullptr, nullptr, &events, &end_status)
                        : TM_Get_Item_R8_c(pair.client(), "Bx", values, 1, &length);
        },
        c.message);
    finished.set_value();
    trickler.join();
    if (c.bulk) {
      EXPECT_EQ(events, 0);
    }
    // A late reply must never be taken for the next one (the socket that
    // would have received it is gone).
    write_all(pair.peer(), response(0));
    EXPECT_EQ(TM_Noop_c(pair.client()), TM_ERR_CONNECTION_DOWN);
    EXPECT_EQ(TM_Close_c(pair.client()), 0);
    pair.forget_client();
  }
}

// Without a setting nothing changes: the call waits for the peer, which is
// let go after a while.
TEST_F(TimeoutTest, WithoutASettingTheCallStillWaits) {
  for (const char *setting : {"unset", "", "0"}) {
    SCOPED_TRACE(setting);
    Listener main_port;
    ClientScope scope(main_port.port());
    scope.env.set("KORVEL_SERVER_THREADED", "");
    if (std::string(setting) != "unset") scope.env.set("KORVEL_TM_TIMEOUT", setting);
    int handle = -1;
    auto call = std::async(std::launch::async, [&] { return TM_Select_Domain_c(&handle, "m", "s", "i", "e"); });
    int fd = main_port.accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_n(fd, 5), request_frame(CMD_CONNECT_THREADED));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(3 * kLimitMs)), std::future_status::timeout);
    ::close(fd);
    expect_error(call.get(), TM_ERR_RECEIVE, "Server closed connection.");
  }
  PeerPair pair;
  double values[1];
  int length = 0;
  auto call = std::async(std::launch::async, [&] { return TM_Get_Item_R8_c(pair.client(), "Bx", values, 1, &length); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(3 * kLimitMs)), std::future_status::timeout);
  pair.play(response(0, Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(values[0], 1.0);
}

TEST_F(TimeoutTest, TheSettingIsReadFromTheEnvironmentThenTheSite) {
  struct Case {
    const char *what;
    std::optional<std::string> env;
    const char *site;  // the default site's timeout key, or null
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"decimals", "0.4", nullptr, TM_ERR_TIMEOUT, shut("waiting for the reply to command 21").replace(16, 3, "400")},
      {"site key", std::nullopt, "0.3", TM_ERR_TIMEOUT, shut("waiting for the reply to command 21").replace(16, 3, "300")},
      {"environment first", "0.2", "0.5", TM_ERR_TIMEOUT, shut("waiting for the reply to command 21")},
      {"not a number", "soon", nullptr, TM_ERR_BAD_PARAMETER, "KORVEL_TM_TIMEOUT setting \"soon\" is not a number of seconds"},
      {"negative", "-1", nullptr, TM_ERR_BAD_PARAMETER, "KORVEL_TM_TIMEOUT setting \"-1\" is not a number of seconds"},
      {"trailing text", "1s", nullptr, TM_ERR_BAD_PARAMETER, "KORVEL_TM_TIMEOUT setting \"1s\" is not a number of seconds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Listener main_port;
    ClientScope scope(main_port.port());
    scope.env.set("KORVEL_SERVER_THREADED", "").set("KORVEL_TM_TIMEOUT", c.env);
    if (c.site) {
      ASSERT_EQ(create_config_file(), 0);
      ASSERT_EQ(add_site("lab"), 0);
      ASSERT_EQ(set_default_site("lab"), 0);
      ASSERT_EQ(set_value_for_key("timeout", c.site, nullptr), 0);
    }
    std::vector<int> held;
    ScriptThread server([&] {
      int fd = main_port.accept(c.code == TM_ERR_TIMEOUT ? 10000 : 300);
      if (fd >= 0) held.push_back(fd);
    });
    int handle = -1;
    expect_error(TM_Select_Domain_c(&handle, "m", "s", "i", "e"), c.code, c.message);
    server.join();
    for (int fd : held) ::close(fd);
  }
}

TEST_F(TimeoutTest, SetTimeoutRefusesWhatItCannotSet) {
  expect_error(TM_Set_Timeout_c(0, -5), TM_ERR_BAD_PARAMETER, "Time-out of -5 ms is negative");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  expect_error(TM_Set_Timeout_c(pipe_fds[0], 100), TM_ERR_BAD_PARAMETER,
               "Stream [" + std::to_string(pipe_fds[0]) + "] does not take a time-out");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // 0 lifts the limit again.
  PeerPair pair;
  ASSERT_EQ(TM_Set_Timeout_c(pair.client(), 50), 0);
  ASSERT_EQ(TM_Set_Timeout_c(pair.client(), 0), 0);
  auto call = std::async(std::launch::async, [&] { return TM_Noop_c(pair.client()); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  pair.play(response(0));
  EXPECT_EQ(call.get(), 0);
}

void ignore_signal(int) {}

// Signals for the calling thread every 20 ms, without SA_RESTART, until the
// call ends or 4 s have passed; a wait that restarted with its whole limit
// after each one would last as long as the storm.
class SignalStorm {
 public:
  SignalStorm() : self_(::pthread_self()) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR2, &action, nullptr);
    thread_ = std::thread([this] {
      for (int i = 0; i < 200 && !done_.load(); ++i) {
        ::pthread_kill(self_, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SignalStorm() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  pthread_t self_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sends `bytes` one every 50 ms (for at most 4 s) until told to stop.
class Trickle {
 public:
  Trickle(int fd, Bytes bytes)
      : thread_([this, fd, bytes = std::move(bytes)] {
          for (std::size_t i = 0; i < bytes.size() && i < 80; ++i) {
            const std::uint8_t b = bytes[i];
            if (done_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return;
            write_all(fd, &b, 1);
          }
        }) {}
  ~Trickle() { stop(); }
  void stop() {
    if (!stopped_) stop_.set_value();
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::promise<void> stop_;
  std::shared_future<void> done_ = stop_.get_future().share();
  bool stopped_ = false;
  std::thread thread_;
};

// A time-out bounds the call: neither signals that interrupt its waits nor a
// peer that keeps sending a byte now and then hold it much past its limit.
// (The storm and the trickle each last 4 s: a wait restarted with the whole
// limit, or a limit per wait, would end only after them.)
TEST_F(TimeoutTest, SignalsAndTricklesDoNotStretchACallPastItsLimit) {
  const auto bound = std::chrono::milliseconds(kLimitMs) + std::chrono::milliseconds(1800);
  // Replies of an event of the bulk read below, over and over.
  Bytes event_replies;
  for (int e = 0; e < 20; ++e) event_replies = event_replies + response(0) + response(0, Bytes(8, 0x41)) + response(0, Bytes(8, 0));
  struct Case {
    const char *what;
    bool storm;
    Bytes trickle;  // empty: a silent peer
    bool bulk;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"item read, signal storm", true, {}, false, shut("waiting for the reply to command 8")},
      {"bulk read, signal storm", true, {}, true, shut("in a bulk read waiting for the server")},
      {"item read, trickled reply", false, response(0, Bytes(200, 0)), false,
       shut("waiting for the reply to command 8")},
      {"bulk read, trickled replies", false, event_replies, true, shut("in a bulk read waiting for the server")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeerPair pair;
    ASSERT_EQ(TM_Set_Timeout_c(pair.client(), kLimitMs), 0);
    std::optional<SignalStorm> storm;
    if (c.storm) storm.emplace();
    Trickle trickle(pair.peer(), c.trickle);
    std::vector<double> values(200);
    int length = -1;
    TMBulkItem item{"Bx", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
    long events = -1;
    int end_status = -1;
    const auto start = Clock::now();
    const int rc = c.bulk ? TM_Bulk_Read_c(pair.client(), &item, 1, 20, 8, nullptr, nullptr, nullptr, &events,
                                           &end_status)
                          : TM_Get_Item_R8_c(pair.client(), "Bx", values.data(), 200, &length);
    const auto took = Clock::now() - start;
    if (storm) storm->stop();
    trickle.stop();
    expect_error(rc, TM_ERR_TIMEOUT, c.message);
    EXPECT_LT(took, bound);
    EXPECT_EQ(TM_Close_c(pair.client()), 0);
    pair.forget_client();
  }
}

// The set-up as a whole is bounded by the limit, signals or not: a peer
// that answers each step just within the limit cannot add the steps up.
TEST_F(TimeoutTest, SignalsAndSlowStepsDoNotStretchTheSetUp) {
  const auto bound = std::chrono::milliseconds(kLimitMs) + std::chrono::milliseconds(1800);
  for (bool storm_on : {true, false}) {
    SCOPED_TRACE(storm_on ? "signal storm, silent peer" : "each step just within the limit");
    Listener main_port, data_port;
    ClientScope scope(main_port.port());
    scope.env.set("KORVEL_TM_TIMEOUT", "0.2");
    std::vector<int> held;
    std::promise<void> finished;
    auto done = finished.get_future().share();
    // Slow steps: the set-up reply, the data connection's hello and the
    // domain reply each come 150 ms after their request.
    ScriptThread server([&] {
      int fd = main_port.accept();
      if (fd < 0) return;
      held.push_back(fd);
      read_n(fd, 5);
      if (storm_on || done.wait_for(std::chrono::milliseconds(150)) == std::future_status::ready) return;
      write_all(fd, response(0, be32(std::uint32_t(data_port.port())) + Bytes{1, 2, 3, 4}));
      int data = data_port.accept();
      if (data < 0) return;
      held.push_back(data);
      read_n(data, 9);
      if (done.wait_for(std::chrono::milliseconds(150)) == std::future_status::ready) return;
      write_all(data, response(0));
      read_n(data, 5);
      if (done.wait_for(std::chrono::milliseconds(150)) == std::future_status::ready) return;
      write_all(data, response(0));
    });
    std::optional<SignalStorm> storm;
    if (storm_on) storm.emplace();
    int handle = -1;
    const auto start = Clock::now();
    const int rc = TM_Select_Domain_c(&handle, "m", "s", "i", "e");
    const auto took = Clock::now() - start;
    if (storm) storm->stop();
    finished.set_value();
    server.join();
    EXPECT_EQ(rc, TM_ERR_TIMEOUT);
    EXPECT_THAT(text_or_empty(tme.message), ::testing::StartsWith("Timed out after 200 ms"));
    EXPECT_LT(took, bound);
    if (handle >= 0) TM_Close_c(handle);
    for (int fd : held) ::close(fd);
  }
}

}  // namespace
}  // namespace brova::test
