// brova::Connection against tmserver and its sample data, and against
// scripted peers where the exact bytes matter: items of every type in
// buffers of every size, positions and time ranges, the error of every
// failure, the set-up and time-out options of an open, and a connection
// that is closed exactly once, whatever the server says.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "server_test.h"

namespace brova::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint8_t CMD_ERROR_STACK = 2;
// The command byte comes right after the four length bytes of a request. The scripted peers
// compare it to follow an open: CMD_CONNECT_THREADED, then CMD_DOMAIN, where the two-step set-up
// begins with CMD_CONNECT instead.
constexpr std::uint8_t CMD_DOMAIN = 3;
constexpr std::uint8_t CMD_CLOSE = 11;
constexpr std::uint8_t CMD_CONNECT_THREADED = 21;
constexpr std::uint8_t CMD_CONNECT = 22;

class CxxConnection : public CxxServerTest {};

// The parameter is the threaded option of the open, so the same reads run over both set-up
// protocols.
class CxxConnectionSetUp : public CxxConnection, public ::testing::WithParamInterface<bool> {};

TEST_P(CxxConnectionSetUp, ReadsEveryItemOfTheTestStream) {
  Connection c = open(ITEMS, {.threaded = GetParam()});
  c.select_stream(ITEMS_STREAM);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.find_event());
    EXPECT_EQ(c.position(), at(2024, 3, 1, 0, 0, i));
    // For i = 2 the values are 2, -3, INT_MAX, INT_MIN. The two extremes show that all 32 bits and
    // the sign survive the transfer.
    EXPECT_THAT(c.values<std::int32_t>("I4"), ElementsAre(i, -i - 1, INT_MAX, INT_MIN));
    // Halves and quarters are exact in binary, so these values can be compared for equality
    // without a tolerance.
    EXPECT_THAT(c.values<float>("R4"), ElementsAre(i + 0.5f, -1.5f));
    EXPECT_THAT(c.values<double>("R8"), ElementsAre(i + 0.25, -0.5, 1e300));
    EXPECT_EQ(c.text("TEXT"), "event " + std::to_string(i));
    // An item without values is a success with an empty result, not an error.
    EXPECT_THAT(c.values<double>("EMPTY_R8"), ElementsAre());
    EXPECT_EQ(c.text("EMPTY_TEXT"), "");
  }
  // The end of the stream is reported as false, not thrown, and asking again gives the same
  // answer. The noop then shows that the connection is still usable.
  EXPECT_FALSE(c.find_event());
  EXPECT_FALSE(c.find_event());
  c.noop();
}

INSTANTIATE_TEST_SUITE_P(BothSetUps, CxxConnectionSetUp, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Threaded" : "TwoStep"; });

// Two finds make the second event current. Its values (1.25, "event 1") differ from the first
// event's, so a failed read that moved or reset the stream would show in the reads that follow.
TEST_F(CxxConnection, SpansTooSmallThrowAndTheSameEventIsReadAgain) {
  Connection c = open(ITEMS);
  c.select_stream(ITEMS_STREAM);
  ASSERT_TRUE(c.find_event());
  ASSERT_TRUE(c.find_event());

  double r8[3] = {};
  double small[2] = {};
  // Three values do not fit in two places. The call throws instead of handing back a shortened
  // item.
  expect_client_error([&] { c.values<double>("R8", small); }, TM_ERR_REPLY_TOO_LARGE, "TM_ERR_REPLY_TOO_LARGE");
  EXPECT_EQ(c.values<double>("R8", r8), 3);
  EXPECT_THAT(r8, ElementsAre(1.25, -0.5, 1e300));

  // A buffer may be larger than the item. The return value says how many elements are valid, so
  // only the first 4 of the 8 are compared.
  std::int32_t i4[8] = {};
  EXPECT_EQ(c.values<std::int32_t>("I4", i4), 4);
  EXPECT_THAT(std::span(i4, 4), ElementsAre(1, -2, INT_MAX, INT_MIN));

  // "event 1" has 7 characters and needs an eighth byte for its NUL, so 7 bytes are one too few
  // and 8 fit exactly. The length returned leaves the NUL out.
  char tiny[7] = {};
  char text[8] = {};
  expect_client_error([&] { c.text("TEXT", tiny); }, TM_ERR_REPLY_TOO_LARGE, "TM_ERR_REPLY_TOO_LARGE");
  EXPECT_EQ(c.text("TEXT", text), 7);
  EXPECT_STREQ(text, "event 1");
  EXPECT_EQ(c.position(), at(2024, 3, 1, 0, 0, 1));
}

TEST_F(CxxConnection, ItemsOfAnySizeAreReadWhole) {
  Connection c = open(BENCH);
  c.select_stream(BENCH_STREAM);
  ASSERT_TRUE(c.find_event());
  // A million doubles are 8,000,000 bytes in one reply. Checking the last element as well as the
  // size catches a block that was only partly filled.
  const std::vector<double> block = c.values<double>("R8_1M");
  ASSERT_EQ(block.size(), 1000000u);
  EXPECT_EQ(block[1], 0.5);
  EXPECT_EQ(block[999999], 999999 * 0.5);
  const std::vector<float> r4 = c.values<float>("R4_1K");
  ASSERT_EQ(r4.size(), 1000u);
  EXPECT_EQ(r4[999], 999 * 0.25f);
  const std::string text = c.text("TEXT_64K");
  ASSERT_EQ(text.size(), 65536u);
  // ASSERT ends the test at the first wrong character; EXPECT could report up to 65536 of them.
  for (std::size_t i = 0; i < text.size(); ++i) ASSERT_EQ(text[i], 'a' + int(i % 26)) << i;
  EXPECT_THAT(c.help("items"), HasSubstr("R8_1M"));
}

TEST_F(CxxConnection, TimeRangesAndPositionsTakeTimePointsAndUr8) {
  Connection c = open(MAG);
  // The events are one second apart, so this half-second range holds just the one at 12:00:02. Its
  // FRAME counts seconds from midnight: 12 * 3600 + 2 = 43202.
  c.select_time_range(at(2024, 3, 1, 12, 0, 2), at(2024, 3, 1, 12, 0, 2, 500));
  ASSERT_TRUE(c.find_event());
  EXPECT_EQ(c.position(), at(2024, 3, 1, 12, 0, 2));
  EXPECT_THAT(c.values<std::int32_t>("FRAME"), ElementsAre(43202));
  EXPECT_FALSE(c.find_event());

  c.select_stream(MAG_STREAM);
  // set_position only chooses the place; the find_event after it makes the event there current.
  // 00:01:40 is 100 seconds into the day, hence FRAME 100.
  c.set_position(at(2024, 3, 1, 0, 1, 40));
  ASSERT_TRUE(c.find_event());
  EXPECT_EQ(c.position(), at(2024, 3, 1, 0, 1, 40));
  EXPECT_THAT(c.values<std::int32_t>("FRAME"), ElementsAre(100));

  // A UR8 time counts days: 15400.0 is midnight of 1 March 2024 and 7.0 / 86400.0 adds seven
  // seconds. The step from frame 100 to frame 7 also shows that a position can go backwards.
  c.set_position(15400.0 + 7.0 / 86400.0);
  ASSERT_TRUE(c.find_event());
  EXPECT_DOUBLE_EQ(c.position_ur8(), 15400.0 + 7.0 / 86400.0);
  EXPECT_THAT(c.values<std::int32_t>("FRAME"), ElementsAre(7));
}

TEST_F(CxxConnection, ErrorStackExplainsTheLastFailure) {
  Connection c = open(MAG);
  c.select_stream(MAG_STREAM);
  ASSERT_TRUE(c.find_event());
  Caught e = caught([&] { c.values<double>("Nope"); });
  EXPECT_TRUE(e.server);
  EXPECT_EQ(e.code, 40);
  EXPECT_EQ(e.name, "TMS_UNKNOWN_ITEM");
  EXPECT_THAT(e.message, HasSubstr("Nope"));
  EXPECT_FALSE(e.description.empty());
  // what() is put together as name, code in brackets, then message.
  EXPECT_EQ(e.what, "TMS_UNKNOWN_ITEM (40): " + e.message);
  // The server keeps the last failure for the error stack.
  EXPECT_EQ(c.error_stack("name"), "TMS_UNKNOWN_ITEM");
  EXPECT_EQ(c.error_stack("code"), "40");
  EXPECT_EQ(c.error_stack("message"), e.message);

  // After a client-side failure the texts are the library's.
  expect_client_error([&] { c.select_stream(std::string(300, 'x')); }, TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER");
  EXPECT_EQ(c.error_stack("code"), "-1100");
  EXPECT_EQ(c.error_stack("message"), "Variable length exceeds maximum number of characters.");
  // An unknown field name gives an empty text and does not throw.
  EXPECT_EQ(c.error_stack("nonsense"), "");
}

// Each failure throws its code, and the connection goes on afterwards.
TEST_F(CxxConnection, EveryFailureThrowsItsCodeAndTheConnectionGoesOn) {
  struct Case {
    const char *what;
    std::function<void(Connection &)> call;
    // True when the status came from the server (a ServerError), false when the library refused
    // the call itself.
    bool server;
    int code;
    const char *name;
  };
  // ASSERT_TRUE returns from this lambda only, not from the test, and needs it to return void. If
  // the find failed, the calling case would still go on to its own call.
  const auto at_first_event = [](Connection &c) {
    c.select_stream(MAG_STREAM);
    ASSERT_TRUE(c.find_event());
  };
  // The name with a NUL is built with an explicit length, 5 for "MAG\0x". Without it the string
  // would end at the NUL and the case would test the plain name "MAG".
  const Case cases[] = {
      {"unknown stream", [](Connection &c) { c.select_stream("NO_SUCH.tmd"); }, true, 20, "TMS_UNKNOWN_STREAM"},
      {"event before a stream", [](Connection &c) { c.find_event(); }, true, 24, "TMS_NO_STREAM"},
      {"item before an event",
       [](Connection &c) {
         c.select_stream(MAG_STREAM);
         c.values<double>("Bx");
       },
       true, 31, "TMS_NO_EVENT"},
      {"text read as numbers",
       [&](Connection &c) {
         at_first_event(c);
         c.values<double>("MODE");
       },
       true, 41, "TMS_WRONG_TYPE"},
      {"range ending before it starts", [](Connection &c) { c.select_time_range(15401.0, 15400.0); }, true, 25,
       "TMS_BAD_TIME_RANGE"},
      {"unknown help topic", [](Connection &c) { c.help("nonsense"); }, true, 50, "TMS_UNKNOWN_TOPIC"},
      {"stream name too long", [](Connection &c) { c.select_stream(std::string(257, 'x')); }, false,
       TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER"},
      {"NUL in a stream name", [](Connection &c) { c.select_stream(std::string("MAG\0x", 5)); }, false,
       TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER"},
      {"item into no buffer",
       [&](Connection &c) {
         at_first_event(c);
         c.values<double>("Bx", std::span<double>());
       },
       false, TM_ERR_NULL_ARGUMENT, "TM_ERR_NULL_ARGUMENT"},
      {"negative time-out", [](Connection &c) { c.set_timeout(-1ms); }, false, TM_ERR_BAD_PARAMETER,
       "TM_ERR_BAD_PARAMETER"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    // Each case gets a new connection, because the cases for a missing stream and a missing event
    // depend on nothing having been selected or found before.
    Connection c = open(MAG);
    Caught e = caught([&] { t.call(c); });
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.server, t.server) << e.what;
    EXPECT_EQ(e.code, t.code) << e.what;
    EXPECT_EQ(e.name, t.name) << e.what;
    EXPECT_FALSE(e.message.empty());
    // noop throws if the connection is down or its reply is not a success, so reaching the end of
    // the loop body shows that the failure did no lasting harm.
    c.noop();
  }
}

// A failed open leaves no descriptor behind, even when the connection stood
// and only the domain was refused.
TEST_F(CxxConnection, FailedOpensThrowAndLeaveNothingOpen) {
  struct Case {
    const char *what;
    std::function<void()> call;
    bool server;
    int code;
    const char *name;
    const char *message;  // null: not pinned
    // Compared in every case, so a row that leaves it empty asserts that the error carries no
    // detail.
    std::string detail = {};
  };
  const int no_server = closed_port();
  // "sc\0" "1" is split so that the 1 does not join \0 as an octal escape, and the length 3 keeps
  // the NUL in the string. The last case overflows because 1000 hours are 3,600,000,000 ms, above
  // the INT_MAX of 2,147,483,647.
  const Case cases[] = {
      {"unknown domain", [] { open({"demo", "sc1", "mag", "nothing"}); }, true, 11, "TMS_UNKNOWN_DOMAIN", nullptr},
      {"nothing listening", [=] { Connection::open("127.0.0.1", no_server, MAG); }, false, TM_ERR_CONNECT,
       "TM_ERR_CONNECT", "Could not make setup connection to server 127.0.0.1",
       "cannot connect to 127.0.0.1 port " + std::to_string(no_server) + ": Connection refused"},
      {"nothing listening, explicit settings",
       [=] { Connection::connect({.server = "127.0.0.1", .port = no_server, .threaded = true}, MAG); }, false,
       TM_ERR_CONNECT, "TM_ERR_CONNECT", "Could not make setup connection to server 127.0.0.1",
       "cannot connect to 127.0.0.1 port " + std::to_string(no_server) + ": Connection refused"},
      {"port 0", [] { Connection::open("127.0.0.1", 0, MAG); }, false, TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER",
       "Port number outside valid range."},
      {"unknown site", [] { Connection::open_site("nowhere", MAG); }, false, TM_ERR_BAD_PARAMETER,
       "TM_ERR_BAD_PARAMETER", "Site \"nowhere\" is not in the site file, or the site file cannot be written"},
      {"NUL in a domain name", [] { open({"demo", std::string("sc\0" "1", 3), "mag", "survey"}); }, false,
       TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER", "Spacecraft name holds a NUL character"},
      {"time-out beyond an int", [] { open(MAG, {.timeout = std::chrono::hours(1000)}); }, false,
       TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER", nullptr},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    // Counted anew for each case, right before the call, so that a descriptor left by one case is
    // not blamed on the next.
    const int before = open_fd_count();
    Caught e = caught(t.call);
    EXPECT_TRUE(e.thrown);
    EXPECT_EQ(e.server, t.server) << e.what;
    EXPECT_EQ(e.code, t.code) << e.what;
    EXPECT_EQ(e.name, t.name) << e.what;
    if (t.message) {
      EXPECT_EQ(e.message, t.message);
    }
    EXPECT_EQ(e.detail, t.detail);
    if (!t.detail.empty()) {
      // A row with a detail must also give its message: t.message is appended here, and appending
      // a null pointer is undefined.
      EXPECT_EQ(e.what, std::string(t.name) + " (" + std::to_string(t.code) + "): " + t.message + " (" + t.detail + ")");
    }
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST_F(CxxConnection, ClosesOnDestructionAndMovesOwnership) {
  const int before = open_fd_count();
  {
    Connection a = open(MAG);
    const int handle = a.handle();
    EXPECT_EQ(open_fd_count(), before + 1);

    // Moving hands over the descriptor without opening or closing one. The source is left empty
    // with handle -1, and a call on it fails in the client.
    Connection b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.handle(), -1);
    EXPECT_EQ(b.handle(), handle);
    b.noop();
    expect_client_error([&] { a.noop(); }, TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER");

    Connection c = open(MAG);
    const int replaced = c.handle();
    EXPECT_EQ(open_fd_count(), before + 2);
    // Move assignment must first close what the target held: the count falls from before + 2 to
    // before + 1, and the descriptor that goes is c's old one, not the one moved in.
    c = std::move(b);
    EXPECT_EQ(open_fd_count(), before + 1);
    EXPECT_FALSE(fd_is_open(replaced));
    EXPECT_EQ(c.handle(), handle);
    c.select_stream(MAG_STREAM);
    EXPECT_TRUE(c.find_event());
  }
  EXPECT_EQ(open_fd_count(), before);

  Connection d = open(MAG);
  // After release() the caller owns the descriptor and has to close it, here with TM_Close_c. d is
  // empty, so its destructor at the end of the test has nothing to close.
  const int handle = d.release();
  EXPECT_FALSE(d);
  EXPECT_EQ(TM_Noop_c(handle), 0);
  EXPECT_EQ(TM_Close_c(handle), 0);
  EXPECT_EQ(open_fd_count(), before);

  Connection e = open(MAG);
  e.close();
  EXPECT_FALSE(e);
  EXPECT_EQ(open_fd_count(), before);
}

// The close request is sent once; the descriptor is closed whether the
// server agrees, refuses or is gone.
TEST_F(CxxConnection, TheDescriptorIsClosedWhateverTheServerSays) {
  struct Case {
    const char *what;
    std::optional<Bytes> reply;  // nullopt: the peer is gone
    bool explicit_close;
    // A case without an explicit close only runs the destructor, which must not let the refusal or
    // the lost peer out as an exception: that would end the program.
    int thrown;  // code thrown by close(), 0: none
    Bytes sent;
  };
  const Bytes close = request_frame(CMD_CLOSE);
  // TM_Close_c releases the descriptor, so a refusal thrown by close() is
  // not explained by a server that can no longer be asked.
  const Case cases[] = {
      {"agreed", response(0), false, 0, close},
      {"refused", response(7), false, 0, close},
      {"peer gone", std::nullopt, false, 0, close},
      {"agreed, explicit close", response(0), true, 0, close},
      {"refused, explicit close", response(7), true, 7, close},
      {"peer gone, explicit close", std::nullopt, true, TM_ERR_RECEIVE, close},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    PeerPair peer;
    const int fd = peer.client();
    // From here the Connection made below is the one owner of fd. A second close of the same
    // number could hit a descriptor opened in the meantime.
    peer.forget_client();
    // The reply is written before the request exists and waits in the socket until the client
    // reads it. With no reply, end_output lets the client meet the end of the stream at once,
    // which becomes TM_ERR_RECEIVE.
    if (t.reply) peer.play(*t.reply);
    peer.end_output();
    {
      Connection c(fd);
      if (t.explicit_close) {
        Caught e = caught([&] { c.close(); });
        EXPECT_EQ(e.code, t.thrown) << e.what;
        // The connection is empty even when close() threw, so the destructor does not send a
        // second request; the comparison with peer.sent() below would show one.
        EXPECT_FALSE(c);
      }
    }
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(peer.sent(), t.sent);
  }
}

TEST_F(CxxConnection, OpensFromTheEnvironmentAndFromASite) {
  {
    ClientEnv env(server(), true);
    Connection c = Connection::open_env(MAG);
    c.select_stream(MAG_STREAM);
    ASSERT_TRUE(c.find_event());
    EXPECT_EQ(c.text("MODE"), "CALIBRATION");
  }
  // Without the environment's server and port, the site's are used.
  scope_.env.set("KORVEL_Server", std::nullopt).set("KORVEL_TM", std::nullopt);
  ASSERT_EQ(create_config_file(), 0);
  // A second site is added first, so that "lab" has to be found by its name and not by being the
  // only or the first entry.
  ASSERT_EQ(add_site("other"), 0);
  ASSERT_EQ(add_site("lab"), 0);
  ASSERT_EQ(set_value_for_key("port", std::to_string(server().port()).c_str(), "lab"), 0);
  Connection c = Connection::open_site("lab", ITEMS);
  c.select_stream(ITEMS_STREAM);
  ASSERT_TRUE(c.find_event());
  EXPECT_EQ(c.text("TEXT"), "event 0");
}

// A request as the client sent it: its command and payload.
struct Request {
  // -1 stands for no request: read_request returns it when the peer closed or sent less than a
  // whole header, and the loops of the scripts end on it.
  int command = -1;
  Bytes payload;
};

// The first four bytes are a big-endian length that counts the command byte and the payload. A
// close request is 0 0 0 1 11: length 1, command 11, and length - 1 = 0 payload bytes to read.
Request read_request(int fd) {
  const Bytes header = read_n(fd, 5);
  if (header.size() != 5) return {};
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | header[3];
  return {header[4], read_n(fd, length - 1)};
}

// The set-up option chooses the protocol for this open only, whatever the
// environment says.
TEST_F(CxxConnection, SetUpOptionChoosesTheProtocolForThisOpen) {
  struct Case {
    bool threaded;
    // Set against the option in both cases: unset where the threaded set-up is asked for, "1"
    // where it is not. The expected first request can therefore come only from the option.
    std::optional<std::string> environment;
    int command;  // the first request
    int thrown;
  };
  // The two-step set-up is refused at once; the single connection is
  // accepted and the domain refused.
  const Case cases[] = {{true, std::nullopt, CMD_CONNECT_THREADED, 11}, {false, "1", CMD_CONNECT, 5}};
  for (const Case &t : cases) {
    SCOPED_TRACE(t.threaded);
    ScopedEnv env("KORVEL_SERVER_THREADED", t.environment);
    Listener listener;
    // Written by the script's thread and read only after join(), so it needs no lock.
    int first = -1;
    ScriptThread script([&] {
      UniqueFd s(listener.accept());
      for (Request r = read_request(s.get()); r.command >= 0; r = read_request(s.get())) {
        if (first < 0) first = r.command;
        // The two-step connect gets 5 and the loop ends there. The threaded connect gets 0, so the
        // client goes on to name its domain and gets 11. These are the codes the cases expect to
        // be thrown.
        write_all(s.get(), response(r.command == CMD_CONNECT ? 5 : r.command == CMD_DOMAIN ? 11 : 0));
        if (r.command == CMD_CONNECT || r.command == CMD_CLOSE) break;
      }
    });
    const int before = open_fd_count();
    Caught e = caught([&] { Connection::open("127.0.0.1", listener.port(), MAG, {.threaded = t.threaded}); });
    // The accepted socket belongs to this process too. Joining first makes sure that it is closed
    // before the descriptors are counted again.
    script.join();
    EXPECT_EQ(first, t.command);
    EXPECT_TRUE(e.server);
    EXPECT_EQ(e.code, t.thrown) << e.what;
    EXPECT_EQ(open_fd_count(), before);
    // The open must leave the variable as it was, whether unset or "1", since other opens in the
    // process read it.
    const char *now = std::getenv("KORVEL_SERVER_THREADED");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, t.environment);
  }
}

// The time-out bounds the open, and then every call on the connection.
TEST_F(CxxConnection, TimeOutBoundsTheOpenAndLaterCalls) {
  const int before = open_fd_count();
  {
    // Connected by the listener's backlog; nobody ever answers. A client
    // that ignored its time-out would be reset when the listener closes.
    Listener silent;
    std::atomic<bool> answered{false};
    ScriptThread ends_by_itself([&] {
      // At most 1000 waits of 10 ms, so a client that hangs is freed after about 10 s. Setting
      // answered ends the wait as soon as the error has come.
      for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(10ms);
      silent.close();
    });
    Caught e = expect_client_error(
        [&] { Connection::open("127.0.0.1", silent.port(), MAG, {.threaded = true, .timeout = 200ms}); },
        TM_ERR_TIMEOUT, "TM_ERR_TIMEOUT");
    answered = true;
    // The host, the port and the reason.
    EXPECT_EQ(e.detail, "the server at 127.0.0.1 port " + std::to_string(silent.port()) +
                            " did not complete the set-up");
    // Command 21 is CMD_CONNECT_THREADED: the TCP connection itself succeeded, and it was the wait
    // for the first reply that ran out.
    EXPECT_EQ(e.message, "Timed out after 200 ms waiting for the reply to command 21; the connection is shut down");
    EXPECT_EQ(std::getenv("KORVEL_TM_TIMEOUT"), nullptr);
  }
  EXPECT_EQ(open_fd_count(), before);

  {
    Listener listener;
    ScriptThread script([&] {
      UniqueFd s(listener.accept());
      // Both requests of the set-up are accepted, so the open succeeds and the time-out is met by
      // a later call. Any other command ends the script, which closes the socket.
      for (int command : {CMD_CONNECT_THREADED, CMD_DOMAIN}) {
        if (read_request(s.get()).command != command) return;
        write_all(s.get(), response(0));
      }
      // Then silence: requests are read, never answered, until the client
      // gives up and closes (or 10 s pass without one).
      while (read_request(s.get()).command >= 0) {
      }
    });
    // Declared after the script, so it is destroyed first. Closing its descriptor is what ends the
    // script's reading loop.
    Connection c = Connection::open("127.0.0.1", listener.port(), MAG, {.threaded = true, .timeout = 200ms});
    expect_client_error([&] { c.noop(); }, TM_ERR_TIMEOUT, "TM_ERR_TIMEOUT");
    // The time-out has shut the connection down, so the second call fails with a different code. A
    // late reply to the first noop can thus not be taken for the answer to this one.
    expect_client_error([&] { c.noop(); }, TM_ERR_CONNECTION_DOWN, "TM_ERR_CONNECTION_DOWN");
  }
  EXPECT_EQ(open_fd_count(), before);

  Connection c = open(MAG);
  // The time-out can also be changed on an open connection, and a server that answers in time is
  // not affected by it.
  c.set_timeout(5s);
  c.noop();
}

}  // namespace
}  // namespace brova::test
