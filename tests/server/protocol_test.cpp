// Protocol tests of tmserver over raw sockets against the sample data.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "raw_client.h"
#include "tmserver_suite.h"

namespace fs = std::filesystem;
using brova::test::be32_bytes;
using brova::test::be_double;
using brova::test::be_double_bytes;
using brova::test::frame;
using brova::test::i4_values;
using brova::test::r4_values;
using brova::test::r8_values;
using brova::test::RawClient;
using brova::test::Reply;
using brova::test::TmServer;
using brova::test::TmServerOptions;
using brova::test::TmServerSuite;

namespace {

// 2024-03-01 00:00:00 UTC: 42 years of which 10 leap, then January and February 2024.
constexpr double kDay061 = 42 * 365 + 10 + 31 + 29;
// Times here are counted in days, so one second is 1/86400 and a quarter of a day, 0.25, is six
// hours.
constexpr double kSecond = 1.0 / 86400.0;

using enum brova::test::Command;

// A domain is the word .8483 and four names with single blanks between them; the failure table
// below shows that three names, a second blank or another first word give status 10.
const std::string kMag = ".8483 demo sc1 mag survey";
const std::string kTest = ".8483 test t1 items all";

// The tests of this fixture share one server, so a test may change what belongs to its own
// connections (domain, stream, position, last error) but must leave the server fit for the tests
// after it.
class ServerTest : public TmServerSuite<> {
 protected:
  // A server that crashed, leaked or tripped a sanitizer does not exit with 0 on SIGTERM.
  static void TearDownTestSuite() {
    // The server is stopped here, before the base class tears down, because its wait status is
    // what the check below needs.
    const int status = server().stop();
    // WIFEXITED has to hold before WEXITSTATUS means anything; a server ended by a signal fails
    // the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tmserver wait status " << status;
    TmServerSuite::TearDownTestSuite();
  }
  // This runs after each test, so a server that has died is reported by the test during which it
  // ended and not by a later one.
  void TearDown() override { EXPECT_TRUE(server().running()) << "tmserver ended during the test"; }

  // A single-connection client with the domain selected.
  static std::unique_ptr<RawClient> connect(const std::string& domain = {}) {
    // The checks in this helper are EXPECT and not ASSERT because an ASSERT returns without a
    // value, which does not compile in a function that returns a pointer. A failed set-up is
    // therefore recorded, and the caller still gets the client.
    auto c = std::make_unique<RawClient>(server().port());
    EXPECT_EQ(c->call(THREADED).status, 0);
    if (!domain.empty()) {
      // With the default empty name this request is left out, which gives tests a connection that
      // is set up but has no domain yet.
      EXPECT_EQ(c->call(DOMAIN, domain).status, 0);
    }
    return c;
  }
};

TEST_F(ServerTest, SingleConnectionSetUpAnswersNoDataAndServesTheStream) {
  RawClient c(server().port());
  Reply r = c.call(THREADED);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.data.empty());
  // Each step depends on the one before: set-up, then the domain, then a stream within that
  // domain.
  EXPECT_EQ(c.call(DOMAIN, kTest).status, 0);
  EXPECT_EQ(c.call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  EXPECT_EQ(c.call(NOOP).status, 0);
  EXPECT_EQ(c.call(CLOSE).status, 0);
  // CLOSE gets its own status 0 reply first, and the end of the connection follows it.
  EXPECT_TRUE(c.peer_closed());
}

TEST_F(ServerTest, TwoStepSetUpHandsOutTheDataPortAndAOneTimeIdentifier) {
  uint32_t id = 0;
  {
    // The inner block ends the set-up connection before the data connection opens; the identifier
    // has to outlive the connection that handed it out.
    RawClient setup(server().port());
    Reply r = setup.call(CONNECT);
    ASSERT_EQ(r.status, 0);
    // The reply is two big-endian words: bytes 0 to 3 hold the data port, bytes 4 to 7 the
    // identifier.
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(int(brova::test::be32(&r.data[0])), server().data_port());
    id = brova::test::be32(&r.data[4]);
    EXPECT_TRUE(setup.peer_closed()) << "the set-up connection ends with its reply";
  }
  RawClient data(server().data_port());
  // CONNECT has two forms: without payload on the main port it asks for an identifier, with the
  // four identifier bytes on the data port it redeems one.
  EXPECT_EQ(data.call(CONNECT, be32_bytes(id)).status, 0);
  EXPECT_EQ(data.call(DOMAIN, kTest).status, 0);
  EXPECT_EQ(data.call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  EXPECT_EQ(data.call(FIND).status, 0);
  EXPECT_EQ(data.call(CHAR, "TEXT").text(), "event 0");

  // The identifier was used up: a second data connection with it is refused and closed.
  RawClient again(server().data_port());
  // Status 6 stands for an identifier of the right form that is not open for use, the same answer
  // a made-up one gets in the next test.
  EXPECT_EQ(again.call(CONNECT, be32_bytes(id)).status, 6);
  EXPECT_TRUE(again.peer_closed());
}

TEST_F(ServerTest, DataPortRefusesAnythingButAValidIdentifier) {
  struct Case {
    const char* what;
    std::string request;
    int32_t status;
  };
  uint32_t issued = 0;
  {
    // A real identifier is fetched first, so that the wrong one can be derived from it and the
    // last step can show it is still good.
    RawClient setup(server().port());
    issued = brova::test::be32(&setup.call(CONNECT).data[4]);
  }
  // Four bytes that match no open identifier give 6; everything else sent first on the data port
  // gives 5. The XOR with a constant other than 0 makes the wrong identifier differ from the
  // issued one whatever its value.
  const Case cases[] = {
      {"wrong identifier", frame(CONNECT, be32_bytes(issued ^ 0x5A5A5A5A)), 6},
      {"identifier of 3 bytes", frame(CONNECT, "abc"), 5},
      {"no identifier", frame(CONNECT), 5},
      {"single-connection set-up on the data port", frame(THREADED), 5},
      {"a domain request first", frame(DOMAIN, kTest), 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RawClient c(server().data_port());
    // The request goes out raw and the reply is read as an optional, since each of these
    // connections is closed by the server straight after its answer.
    c.send_raw(tc.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.peer_closed());
  }
  // The wrong identifiers did not use up the issued one.
  RawClient ok(server().data_port());
  EXPECT_EQ(ok.call(CONNECT, be32_bytes(issued)).status, 0);
}

// Status 4 answers a request made before set-up, status 5 a set-up request that is malformed,
// misplaced or repeated. One connection takes the whole sequence, so on the main port these
// refusals must leave it open, unlike those on the data port.
TEST_F(ServerTest, SetUpIsRequiredFirstAndOnlyOnce) {
  RawClient c(server().port());
  EXPECT_EQ(c.call(DOMAIN, kTest).status, 4);
  EXPECT_EQ(c.call(NOOP).status, 4);
  // The payload has the four bytes of a well-formed identifier, so the refusal comes from the port
  // and not from the length.
  EXPECT_EQ(c.call(CONNECT, "abcd").status, 5) << "identifiers belong on the data port";
  EXPECT_EQ(c.call(THREADED, "x").status, 5);
  EXPECT_EQ(c.call(THREADED).status, 0);
  EXPECT_EQ(c.call(THREADED).status, 5);
  // The two kinds of set-up exclude each other: after THREADED the other kind is refused as well.
  EXPECT_EQ(c.call(CONNECT).status, 5);
  EXPECT_EQ(c.call(NOOP).status, 0);
}

// Every failure answers its documented status word, carries no data, and the
// error stack then names it.
TEST_F(ServerTest, FailuresAnswerTheirStatusWordAndTheErrorStackNamesThem) {
  // Each row describes the state to build up (domain, stream, number of finds) and then the one
  // request that must fail in that state.
  struct Case {
    const char* what;
    std::string domain;  // selected first when not empty
    std::string stream;  // selected next when not empty
    int finds;           // events found before the request
    // This is a plain byte and not the enumeration, so that the unknown commands 7 and 255 fit in
    // the same table.
    uint8_t cmd;
    std::string payload;
    int32_t status;
    const char* name;
  };
  // NaN compares false with everything, so a check written as "start > end" alone would let it
  // through; the rows using it ask for a status of its own.
  const std::string nan = be_double_bytes(std::numeric_limits<double>::quiet_NaN());
  const std::string test_file = "TEST_ITEMS_2024_061_0000.tmd";
  // The finds column picks the state: 0 leaves the stream without a current event (status 31 for
  // items), 1 makes event 0 current, and 5 uses up the five events of the test file so that the
  // next FIND fails with 30.
  const Case cases[] = {
      {"three domain names", "", "", 0, DOMAIN, ".8483 demo sc1 mag", 10, "TMS_BAD_DOMAIN"},
      {"missing .8483", "", "", 0, DOMAIN, ".8484 demo sc1 mag survey", 10, "TMS_BAD_DOMAIN"},
      {"two blanks", "", "", 0, DOMAIN, ".8483  demo sc1 mag survey", 10, "TMS_BAD_DOMAIN"},
      {"parent folder as a name", "", "", 0, DOMAIN, ".8483 .. demo sc1 mag", 10, "TMS_BAD_DOMAIN"},
      {"unknown domain", "", "", 0, DOMAIN, ".8483 demo sc1 mag nope", 11, "TMS_UNKNOWN_DOMAIN"},
      {"stream before domain", "", "", 0, STREAM, test_file, 12, "TMS_NO_DOMAIN"},
      {"time range before domain", "", "", 0, RANGE, be_double_bytes(0) + be_double_bytes(1), 12, "TMS_NO_DOMAIN"},
      {"unknown stream", kMag, "", 0, STREAM, "NOPE.tmd", 20, "TMS_UNKNOWN_STREAM"},
      {"parent folder in stream", kMag, "", 0, STREAM, "../../hk/status/x.tmd", 21, "TMS_BAD_STREAM_NAME"},
      {"hidden stream", kMag, "", 0, STREAM, "2024-061/.secret", 21, "TMS_BAD_STREAM_NAME"},
      {"folder as stream", kMag, "", 0, STREAM, "2024-061", 22, "TMS_NOT_A_STREAM"},
      {"chooser root as stream", kMag, "", 0, STREAM, "brova://chooser/", 22, "TMS_NOT_A_STREAM"},
      {"empty stream name", kMag, "", 0, STREAM, "", 1, "TMS_BAD_REQUEST"},
      {"find before stream", kMag, "", 0, FIND, "", 24, "TMS_NO_STREAM"},
      {"position before stream", kMag, "", 0, GETPOS, "", 24, "TMS_NO_STREAM"},
      {"item before stream", kMag, "", 0, R8, "Bx", 24, "TMS_NO_STREAM"},
      {"reversed time range", kMag, "", 0, RANGE, be_double_bytes(2) + be_double_bytes(1), 25, "TMS_BAD_TIME_RANGE"},
      {"NaN time range", kMag, "", 0, RANGE, nan + be_double_bytes(1), 25, "TMS_BAD_TIME_RANGE"},
      {"range without data", kMag, "", 0, RANGE, be_double_bytes(0) + be_double_bytes(1), 26, "TMS_NO_DATA_IN_RANGE"},
      {"time range of 15 bytes", kMag, "", 0, RANGE, std::string(15, '\0'), 1, "TMS_BAD_REQUEST"},
      {"item before event", kTest, test_file, 0, R8, "R8", 31, "TMS_NO_EVENT"},
      {"past the last event", kTest, test_file, 5, FIND, "", 30, "TMS_NO_MORE_EVENTS"},
      {"NaN position", kTest, test_file, 0, SETPOS, nan, 32, "TMS_BAD_TIME"},
      {"position of 7 bytes", kTest, test_file, 0, SETPOS, std::string(7, '\0'), 1, "TMS_BAD_REQUEST"},
      {"unknown item", kTest, test_file, 1, R8, "NOPE", 40, "TMS_UNKNOWN_ITEM"},
      {"item names are case-sensitive", kTest, test_file, 1, R8, "r8", 40, "TMS_UNKNOWN_ITEM"},
      {"empty item name", kTest, test_file, 1, I4, "", 1, "TMS_BAD_REQUEST"},
      {"text read as R8", kTest, test_file, 1, R8, "TEXT", 41, "TMS_WRONG_TYPE"},
      {"numbers read as text", kTest, test_file, 1, CHAR, "I4", 41, "TMS_WRONG_TYPE"},
      {"unknown help topic", "", "", 0, HELP, "nonsense", 50, "TMS_UNKNOWN_TOPIC"},
      {"chooser URL of no folder", kMag, "", 0, HELP, "brova://chooser//2024-999", 52, "TMS_UNKNOWN_DIRECTORY"},
      {"items before stream", kMag, "", 0, HELP, "items", 24, "TMS_NO_STREAM"},
      {"no-op with payload", "", "", 0, NOOP, "x", 1, "TMS_BAD_REQUEST"},
      {"find with payload", kTest, test_file, 0, FIND, "x", 1, "TMS_BAD_REQUEST"},
      {"close with payload", "", "", 0, CLOSE, "x", 1, "TMS_BAD_REQUEST"},
      {"unknown command 7", "", "", 0, 7, "", 3, "TMS_UNKNOWN_COMMAND"},
      {"unknown command 255", "", "", 0, 255, "abc", 3, "TMS_UNKNOWN_COMMAND"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh connection for each row keeps the last error and the stream of one case out of the
    // next.
    auto c = connect(tc.domain);
    if (!tc.stream.empty()) {
      ASSERT_EQ(c->call(STREAM, tc.stream).status, 0);
    }
    // ASSERT stops the test here, because a wrong starting state would make the status checked
    // below meaningless.
    for (int i = 0; i < tc.finds; ++i) ASSERT_EQ(c->call(FIND).status, 0);
    Reply r = c->call(tc.cmd, tc.payload);
    EXPECT_EQ(r.status, tc.status);
    // The three ERRSTACK requests and their successful replies leave the last error in place, so
    // code, name and message describe the same failure.
    EXPECT_EQ(c->call(ERRSTACK, "code").text(), std::to_string(tc.status));
    EXPECT_EQ(c->call(ERRSTACK, "name").text(), tc.name);
    EXPECT_FALSE(c->call(ERRSTACK, "message").text().empty());
    // This holds for the refused CLOSE too: with a payload it is a bad request and does not end
    // the connection.
    EXPECT_EQ(c->call(NOOP).status, 0) << "the connection stays usable";
  }
}

TEST_F(ServerTest, ARefusedTimeRangeIsToldInTimes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One millisecond as a fraction of a day, the unit of the times below.
  const double ms = 1.0 / 86400000.0;
  // The day number 15400 is 2024-03-01, so 15400.5 reads as 12:00 and 15400.25 as 06:00. A NaN has
  // no calendar form and is printed as a number. In the last row the start is 0.2 ms later, about
  // 2.3e-9 days, which vanishes in a text with milliseconds; the message then adds the raw numbers
  // to show the difference.
  struct Case {
    double start, end;
    std::string message;
  } cases[] = {
      {15400.5, 15400.25, "Time range 2024-03-01T12:00:00.000Z to 2024-03-01T06:00:00.000Z is not start <= end"},
      {nan, 15400.25, "Time range UR8 nan to 2024-03-01T06:00:00.000Z is not start <= end"},
      // Ends a fraction of a millisecond apart read the same as times.
      {15400.5 + 0.2 * ms, 15400.5, "Time range 2024-03-01T12:00:00.000Z to 2024-03-01T12:00:00.000Z is not start "
                                    "<= end (UR8 15400.500000002316 > 15400.5)"},
  };
  // One connection serves the three cases, since each new failure replaces the message of the one
  // before.
  auto c = connect(kMag);
  for (const Case &tc : cases) {
    EXPECT_EQ(c->call(RANGE, be_double_bytes(tc.start) + be_double_bytes(tc.end)).status, 25) << tc.message;
    EXPECT_EQ(c->call(ERRSTACK, "message").text(), tc.message);
  }
}

TEST_F(ServerTest, ErrorStackSelectors) {
  auto c = connect(kTest);
  // Before any failure.
  EXPECT_EQ(c->call(ERRSTACK, "code").text(), "0");
  // Before a failure the selectors still answer with status 0 and the values for "no error", so a
  // client can ask at any time.
  EXPECT_EQ(c->call(ERRSTACK, "name").text(), "TMS_OK");
  EXPECT_EQ(c->call(ERRSTACK, "message").text(), "No error.");

  ASSERT_EQ(c->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  // An event has to be current, or the item request would fail with 31 instead of 40.
  ASSERT_EQ(c->call(FIND).status, 0);
  ASSERT_EQ(c->call(R4, "Nope").status, 40);
  // The message names the item asked for, while the description below is the general text for the
  // status.
  EXPECT_EQ(c->call(ERRSTACK, "message").text(), "Unknown item \"Nope\"");
  EXPECT_EQ(c->call(ERRSTACK, "description").text(), "The current event has no item of this name.");
  EXPECT_EQ(c->call(ERRSTACK, "all").text(), "40 TMS_UNKNOWN_ITEM: Unknown item \"Nope\"");
  // An empty selector gives the same text as "all": code, name and message in one line.
  EXPECT_EQ(c->call(ERRSTACK, "").text(), "40 TMS_UNKNOWN_ITEM: Unknown item \"Nope\"");

  // A wrong selector fails without replacing the last error; success does not clear it.
  EXPECT_EQ(c->call(ERRSTACK, "Code").status, 51);
  EXPECT_EQ(c->call(NOOP).status, 0);
  // Still 40 after a failed ERRSTACK (51) and a successful NOOP; if the wrong selector were
  // recorded, this would read 51.
  EXPECT_EQ(c->call(ERRSTACK, "code").text(), "40");
}

TEST_F(ServerTest, EventsAndItemsOfAllFourTypes) {
  auto c = connect(kTest);
  ASSERT_EQ(c->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  // The file holds five events whose values are computed from the event number, so an item served
  // from the wrong event is noticed.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(c->call(FIND).status, 0);
    // The last two values are the limits of a 32-bit integer. The lowest is written as -2147483647
    // - 1 because the literal 2147483648 does not fit an int.
    EXPECT_EQ(i4_values(c->call(I4, "I4")), (std::vector<int32_t>{i, -i - 1, 2147483647, -2147483647 - 1}));
    EXPECT_EQ(r4_values(c->call(R4, "R4")), (std::vector<float>{float(i) + 0.5f, -1.5f}));
    // Quarters and halves are exact in binary, so these comparisons need no tolerance.
    EXPECT_EQ(r8_values(c->call(R8, "R8")), (std::vector<double>{i + 0.25, -0.5, 1e300}));
    EXPECT_EQ(c->call(CHAR, "TEXT").text(), "event " + std::to_string(i));
    // An item with no values is a success with an empty reply, which sets it apart from an unknown
    // item (status 40).
    Reply empty = c->call(R8, "EMPTY_R8");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.data.empty());
    Reply empty_text = c->call(CHAR, "EMPTY_TEXT");
    EXPECT_EQ(empty_text.status, 0);
    EXPECT_TRUE(empty_text.data.empty());
    Reply pos = c->call(GETPOS);
    ASSERT_EQ(pos.data.size(), 8u);
    // With an event current, the position is the time of that event; events lie one second apart,
    // so event 3 is at day 15400 plus 3/86400.
    EXPECT_DOUBLE_EQ(be_double(pos.data.data()), kDay061 + i * kSecond);
  }
  // This is the sixth find on a file of five events.
  EXPECT_EQ(c->call(FIND).status, 30);
  EXPECT_EQ(c->call(CHAR, "TEXT").text(), "event 4") << "a failed find keeps the current event";
}

// The expected numbers come from event 1, whose R4 values are 1.5 and -1.5 and whose R8 values are
// 1.25, -0.5 and 1e300.
TEST_F(ServerTest, NumericItemsConvertBetweenTypes) {
  auto c = connect(kTest);
  ASSERT_EQ(c->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  ASSERT_EQ(c->call(FIND).status, 0);
  // The second find is needed because event 0 would give 0 for the first I4 value, which says
  // little about a conversion.
  ASSERT_EQ(c->call(FIND).status, 0);  // event 1
  EXPECT_EQ(r8_values(c->call(R8, "I4")), (std::vector<double>{1, -2, 2147483647, -2147483648.0}));
  // Truncation goes toward zero: 1.25 becomes 1 and -0.5 becomes 0, not -1. 1e300 is held at the
  // largest integer.
  EXPECT_EQ(i4_values(c->call(I4, "R8")), (std::vector<int32_t>{1, 0, 2147483647}));  // truncate, saturate
  EXPECT_EQ(i4_values(c->call(I4, "R4")), (std::vector<int32_t>{1, -1}));
  const auto r4 = r4_values(c->call(R4, "R8"));
  ASSERT_EQ(r4.size(), 3u);
  EXPECT_EQ(r4[0], 1.25f);
  EXPECT_EQ(r4[1], -0.5f);
  // A value too large for R4 becomes infinity, where the conversion to I4 above stops at the
  // limit.
  EXPECT_TRUE(std::isinf(r4[2]) && r4[2] > 0);
}

TEST_F(ServerTest, PositionsMoveTheNextEvent) {
  auto c = connect(kTest);
  ASSERT_EQ(c->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  EXPECT_DOUBLE_EQ(be_double(c->call(GETPOS).data.data()), kDay061) << "start of the stream";

  // This lies halfway between event 2 and event 3. A find after SETPOS takes the first event at or
  // after the position, which is event 3.
  const double between = kDay061 + 2.5 * kSecond;
  ASSERT_EQ(c->call(SETPOS, be_double_bytes(between)).status, 0);
  // Until the next find the position is reported exactly as it was set, not moved to an event.
  EXPECT_DOUBLE_EQ(be_double(c->call(GETPOS).data.data()), between);
  EXPECT_EQ(c->call(R8, "R8").status, 31) << "setting the position drops the current event";
  ASSERT_EQ(c->call(FIND).status, 0);
  EXPECT_EQ(c->call(CHAR, "TEXT").text(), "event 3");

  // Going back works as well as going forward: event 3 was current before this.
  ASSERT_EQ(c->call(SETPOS, be_double_bytes(kDay061 + 1 * kSecond)).status, 0);
  ASSERT_EQ(c->call(FIND).status, 0);
  EXPECT_EQ(c->call(CHAR, "TEXT").text(), "event 1") << "an exact time finds that event";

  // A position ten days past the start is accepted by SETPOS; it is the find that reports there is
  // no event there.
  ASSERT_EQ(c->call(SETPOS, be_double_bytes(kDay061 + 10)).status, 0);
  EXPECT_EQ(c->call(FIND).status, 30);
  // A position far before the stream is accepted too, and the next find starts at the first event.
  ASSERT_EQ(c->call(SETPOS, be_double_bytes(-1e9)).status, 0);
  ASSERT_EQ(c->call(FIND).status, 0);
  EXPECT_EQ(c->call(CHAR, "TEXT").text(), "event 0");
}

TEST_F(ServerTest, TimeRangeSpansFilesInTimeOrderWithInclusiveBounds) {
  auto c = connect(kMag);
  // 05:59:58 to 06:00:01 on day 061: two events of the 0000 file, two of the 0600 file.
  const double start = kDay061 + (6 * 3600 - 2) * kSecond, end = kDay061 + (6 * 3600 + 1) * kSecond;
  // RANGE takes the place of STREAM: it needs a domain but no stream name, and finds then run
  // across the files of the domain that hold data in the range.
  ASSERT_EQ(c->call(RANGE, be_double_bytes(start) + be_double_bytes(end)).status, 0);
  // After RANGE the position is the start of the range, as it is the start of the stream after
  // STREAM.
  EXPECT_DOUBLE_EQ(be_double(c->call(GETPOS).data.data()), start);
  // FRAME counts seconds from the start of day 061, so 06:00:00 is 6 * 3600 = 21600. Two seconds
  // earlier gives 21598, one second later 21601; having both in the list shows that the bounds are
  // included.
  std::vector<int32_t> frames;
  while (c->call(FIND).status == 0) frames.push_back(i4_values(c->call(I4, "FRAME")).at(0));
  EXPECT_EQ(frames, (std::vector<int32_t>{21598, 21599, 21600, 21601}));
  // The loop above ends on any status other than 0, so this confirms that it ended for lack of
  // events and not through an error.
  EXPECT_EQ(c->call(ERRSTACK, "code").text(), "30");
}

TEST_F(ServerTest, StreamNamesResolveByPathChooserUrlAndDaqList) {
  struct Case {
    const char* name;
    int32_t first_frame;
  };
  // FRAME runs on across days: the file of day 062 at 06:00 starts at 86400 + 21600 = 108000, that
  // of day 063 at 18:00 at 172800 + 64800 = 237600. The same file is reached by its bare name and
  // by its path, and the DAQ list starts with frame 0.
  const Case cases[] = {
      {"MAG_SURVEY_2024_062_0600.tmd", 86400 + 6 * 3600},
      {"2024-062/MAG_SURVEY_2024_062_0600.tmd", 86400 + 6 * 3600},
      {"brova://chooser//2024-063/MAG_SURVEY_2024_063_1800.tmd", 2 * 86400 + 18 * 3600},
      {"brova://chooser//MAG_LIVE.daq", 0},
  };
  auto c = connect(kMag);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The connection is reused, so each STREAM must replace the one before and begin at its first
    // event.
    ASSERT_EQ(c->call(STREAM, tc.name).status, 0);
    ASSERT_EQ(c->call(FIND).status, 0);
    EXPECT_EQ(i4_values(c->call(I4, "FRAME")).at(0), tc.first_frame);
  }
  // The DAQ list runs across its member files.
  ASSERT_EQ(c->call(STREAM, "MAG_LIVE.daq").status, 0);
  // One and a half days in is 12:00 on day 062, frame 86400 + 43200 = 129600, so the list must
  // have moved past the files of its first day.
  ASSERT_EQ(c->call(SETPOS, be_double_bytes(kDay061 + 1.5)).status, 0);
  ASSERT_EQ(c->call(FIND).status, 0);
  EXPECT_EQ(i4_values(c->call(I4, "FRAME")).at(0), 86400 + 12 * 3600);
  EXPECT_EQ(c->call(CHAR, "MODE").text(), "BURST");
}

TEST_F(ServerTest, HelpTopics) {
  // No domain is selected yet, because the first topics have to answer without one.
  auto c = connect();
  EXPECT_NE(c->call(HELP, "").text().find("Help topics"), std::string::npos);
  EXPECT_EQ(c->call(HELP, "help").text(), c->call(HELP, "USAGE").text());
  EXPECT_EQ(c->call(HELP, "domains").text(),
            "demo sc1 bench blocks\ndemo sc1 hk status\ndemo sc1 mag survey\ndemo sc1 wave survey\n"
            "test t1 items all\n");
  // The list of streams depends on the domain, so it fails with 12 here and works once the domain
  // below is selected.
  EXPECT_EQ(c->call(HELP, "streams").status, 12);
  ASSERT_EQ(c->call(DOMAIN, kTest).status, 0);
  EXPECT_EQ(c->call(HELP, "streams").text(), "TEST_ITEMS_2024_061_0000.tmd\n");
  ASSERT_EQ(c->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
  // With a stream but no event the list gives name and type; the find below adds the number of
  // values in the current event, such as 7 for the characters of "event 0".
  EXPECT_EQ(c->call(HELP, "items").text(), "I4 I4\nR4 R4\nR8 R8\nTEXT TEXT\nEMPTY_R8 R8\nEMPTY_TEXT TEXT\n");
  ASSERT_EQ(c->call(FIND).status, 0);
  EXPECT_EQ(c->call(HELP, "items").text(),
            "I4 I4 4\nR4 R4 2\nR8 R8 3\nTEXT TEXT 7\nEMPTY_R8 R8 0\nEMPTY_TEXT TEXT 0\n");
}

TEST_F(ServerTest, ChooserListingDocuments) {
  auto c = connect();
  // Without a domain the listing starts at the data folder.
  EXPECT_EQ(c->call(HELP, "brova://chooser/").text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<listing url=\"brova://chooser/\">\n"
            "  <file nm=\"demo\" ty=\"d\"/>\n"
            "  <file nm=\"test\" ty=\"d\"/>\n"
            "</listing>\n");
  // Selecting a domain moves the root: the same URL now lists the folder of the domain.
  ASSERT_EQ(c->call(DOMAIN, kMag).status, 0);
  EXPECT_EQ(c->call(HELP, "brova://chooser/").text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<listing url=\"brova://chooser/\">\n"
            "  <file nm=\"2024-061\" ty=\"d\"/>\n"
            "  <file nm=\"2024-062\" ty=\"d\"/>\n"
            "  <file nm=\"2024-063\" ty=\"d\"/>\n"
            "  <file nm=\"MAG_LIVE.daq\" ty=\"daq\"/>\n"
            "</listing>\n");
  const std::string day = c->call(HELP, "brova://chooser//2024-062").text();
  // The size is taken from the file itself, so the expected entry stays right when the sample data
  // change in length.
  const auto size = fs::file_size(fs::path(server().data_dir()) / "demo/sc1/mag/survey/2024-062/MAG_SURVEY_2024_062_0600.tmd");
  // The ur8 attribute is the start time of the stream: day 062 is 15401, and 06:00 adds 0.25.
  const std::string entry = "  <file nm=\"MAG_SURVEY_2024_062_0600.tmd\" ty=\"f\" sz=\"" + std::to_string(size) +
                            "\" ur8=\"15401.25\"/>\n";
  EXPECT_NE(day.find(entry), std::string::npos) << day;
  EXPECT_NE(day.find("<listing url=\"brova://chooser//2024-062\">"), std::string::npos);
  // Extra slashes are empty levels.
  const std::string slashes = c->call(HELP, "brova://chooser///2024-062/").text();
  // The comparison starts at the first indented line, the first entry, so the url attribute in the
  // line above it plays no part.
  EXPECT_EQ(slashes.substr(slashes.find("\n  ")), day.substr(day.find("\n  ")));
  // Climbing above the root is answered like an unknown folder, with 52.
  EXPECT_EQ(c->call(HELP, "brova://chooser//../..").status, 52);
}

TEST_F(ServerTest, LargeItemArrivesWholeAndExact) {
  auto c = connect(".8483 demo sc1 bench blocks");
  ASSERT_EQ(c->call(STREAM, "BNCH_BLOCK_2024_061_0000.tmd").status, 0);
  ASSERT_EQ(c->call(FIND).status, 0);
  Reply r = c->call(R8, "R8_1M");
  // One million values of 8 bytes each make 8000000 bytes; ASSERT protects the indexing below.
  ASSERT_EQ(r.data.size(), 8000000u);
  const auto v = r8_values(r);
  // Value i is i * 0.5, which a double holds exactly. The first two, one in the middle and the
  // last are enough to notice lost, repeated or shifted bytes.
  for (size_t i : {size_t(0), size_t(1), size_t(123457), size_t(999999)}) EXPECT_EQ(v[i], double(i) * 0.5);
  EXPECT_EQ(c->call(CHAR, "TEXT_64K").text().size(), 65536u);
  // A reply longer or shorter than announced would leave the byte stream out of step, and this
  // small request would then read a wrong status.
  EXPECT_EQ(c->call(NOOP).status, 0);
}

TEST_F(ServerTest, MalformedFramesGetAStatusOrAClosedConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t status;
    bool closes;
  };
  // The length word counts the command byte and the payload, so 257 is the largest legal value and
  // 258 the first one refused. Length 0 has no command byte but leaves the next frame findable, so
  // that connection goes on; after a length that is too large it is closed. The last two rows have
  // the top bit set, which would turn negative in a signed number.
  const Case cases[] = {
      {"length word 0", be32_bytes(0), 1, false},
      {"length word 258", be32_bytes(258) + std::string(258, 'x'), 2, true},
      {"length word 0xFFFFFFFF", be32_bytes(0xFFFFFFFF), 2, true},
      {"length word 0x80000000", be32_bytes(0x80000000), 2, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = connect();
    c->send_raw(tc.bytes);
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.closes) {
      EXPECT_TRUE(c->peer_closed());
    } else {
      // The four zero bytes must have been consumed exactly, or this request would be misread.
      EXPECT_EQ(c->call(NOOP).status, 0);
    }
  }
  // Largest legal request: a 256-byte payload.
  auto c = connect();
  // Status 50, unknown topic, shows that the request passed the length check and was judged by its
  // content.
  EXPECT_EQ(c->call(HELP, std::string(256, 'z')).status, 50);
  // The server still serves new clients.
  EXPECT_EQ(connect()->call(NOOP).status, 0);
}

TEST_F(ServerTest, RequestsSplitIntoSingleBytesOrSentTogetherAreAnsweredInOrder) {
  auto c = connect();
  // The four requests depend on each other, so a wrong order would show as failures and not just
  // as swapped replies.
  const std::string req = frame(DOMAIN, kTest) + frame(STREAM, "TEST_ITEMS_2024_061_0000.tmd") + frame(FIND) +
                          frame(CHAR, "TEXT");
  // No reply is read until the last byte is sent; the server has to put each request together from
  // the pieces and its answers wait in the connection.
  for (char ch : req) c->send_raw(std::string(1, ch));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->read_reply()->status, 0);
  EXPECT_EQ(c->read_reply()->text(), "event 0");
  // Pipelined in one send.
  c->send_raw(frame(FIND) + frame(CHAR, "TEXT") + frame(FIND) + frame(CHAR, "TEXT"));
  EXPECT_EQ(c->read_reply()->status, 0);
  // The finds carry on from event 0 above, so the two pairs must give events 1 and 2 in turn.
  EXPECT_EQ(c->read_reply()->text(), "event 1");
  EXPECT_EQ(c->read_reply()->status, 0);
  EXPECT_EQ(c->read_reply()->text(), "event 2");
}

TEST_F(ServerTest, ClientsVanishingMidRequestLeaveTheServerServing) {
  // The cuts fall inside the length word (1 and 3 bytes), right after it (4) and inside the
  // payload (10).
  for (size_t cut : {size_t(1), size_t(3), size_t(4), size_t(10)}) {
    // The client goes out of scope at the end of each pass, while the server still waits for the
    // rest of the request.
    RawClient c(server().port());
    c.send_raw(frame(THREADED) + frame(DOMAIN, kTest).substr(0, cut));
  }
  {
    // Closed while a large reply is being sent.
    auto c = connect(".8483 demo sc1 bench blocks");
    // The last reply would be 8000000 bytes, and the client leaves without reading any of it.
    c->send_raw(frame(STREAM, "BNCH_BLOCK_2024_061_0000.tmd") + frame(FIND) + frame(R8, "R8_1M"));
  }
  // A new client with a normal request shows that the server outlived the broken connections.
  EXPECT_EQ(connect(kTest)->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
}

// Random requests, well framed, on a connection with a domain and a stream:
// each gets one response; random byte streams get responses or a close. The
// server keeps serving (and, under the sanitizers, finds nothing).
TEST_F(ServerTest, RandomRequestsAreAnsweredAndRandomBytesNeverBreakTheServer) {
  // A fixed seed makes each run send the same requests, so a failure can be repeated from the
  // request number in the trace. It must not be 0, since this xorshift generator would then return
  // 0 for ever.
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // CLOSE is left out because it would end the connection that the loop keeps using; 7, 0 and 200
  // stand in for unknown commands.
  const uint8_t commands[] = {HELP, ERRSTACK, DOMAIN, STREAM, FIND, I4, R8, CHAR, R4, GETPOS, SETPOS, NOOP, RANGE,
                              THREADED, CONNECT, 7, 0, 200};
  // Texts that are valid for some command let a share of the requests get past the first checks,
  // and the two domains among them change the state between requests.
  const std::string texts[] = {"", "Bx", "MODE", "TEXT", "R8", "brova://chooser/", "brova://chooser//2024-061",
                               "MAG_LIVE.daq", ".8483 demo sc1 mag survey", ".8483 test t1 items all", "items"};
  auto c = connect(kMag);
  ASSERT_EQ(c->call(STREAM, "MAG_LIVE.daq").status, 0);
  for (int i = 0; i < 3000; ++i) {
    const uint8_t cmd = commands[next() % std::size(commands)];
    std::string payload;
    switch (next() % 3) {
      case 0: payload = texts[next() % std::size(texts)]; break;
      // Eight bytes holding a time from day 061 up to 3.999 days later, which suits SETPOS and has
      // the wrong length for RANGE.
      case 1: payload = be_double_bytes(kDay061 + double(next() % 4000) / 1000.0); break;
      default:
        // The length runs from 0 to 256, the largest legal payload, so each frame stays well
        // formed and the connection is not closed.
        payload.resize(next() % 257);
        for (auto& ch : payload) ch = char(next());
    }
    // Random bytes hardly ever make a valid pair of times, so about half of the RANGE requests get
    // one: 0.001 days, or 86.4 seconds.
    if (cmd == RANGE && next() % 2) payload = be_double_bytes(kDay061) + be_double_bytes(kDay061 + 0.001);
    SCOPED_TRACE(testing::Message() << "request " << i << " command " << int(cmd));
    // The status is left open, since it depends on the state reached so far; what counts is that
    // one reply arrives for each request.
    Reply r = c->call(cmd, payload);
    if (cmd == GETPOS && r.status == 0) {
      EXPECT_EQ(r.data.size(), 8u);
    }
  }
  for (int i = 0; i < 200; ++i) {
    RawClient raw(server().port());
    std::string bytes(next() % 600, '\0');
    for (auto& ch : bytes) ch = char(next());
    // Every second connection is set up first, so the random bytes meet the server both before
    // set-up and after it.
    if (i % 2) bytes = frame(THREADED) + bytes;
    raw.send_raw(bytes);
  }
  // The replies to the random bytes were not read, so a new client has to show that the server
  // still works.
  EXPECT_EQ(connect(kTest)->call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  constexpr int kClients = 40;
  // Worker threads count their failures here and the main thread checks the sum once, after
  // joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // An exception that left the thread function would end the whole test program through
      // std::terminate.
      try {
        RawClient c(server().port());
        // Client t starts t * 1000 seconds into day 061, so client 39 begins at frame 39000. As
        // the && stops at the first failure, no request follows a failed one.
        bool ok = c.call(THREADED).status == 0 && c.call(DOMAIN, kMag).status == 0 &&
                  c.call(STREAM, "MAG_LIVE.daq").status == 0 &&
                  c.call(SETPOS, be_double_bytes(kDay061 + t * 1000 * kSecond)).status == 0;
        // The clients read frames that do not overlap, 50 each from t * 1000 on, so a position
        // shared between connections would show as a wrong frame number.
        for (int i = 0; ok && i < 50; ++i)
          ok = c.call(FIND).status == 0 && i4_values(c.call(I4, "FRAME")).at(0) == t * 1000 + i;
        if (!ok) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A folder with broken stream files: each answer is status 23, never a crash.
TEST(ServerFiles, BrokenStreamFilesAreRefused) {
  // This is an array and not a pointer to a literal because mkdtemp writes the final name over the
  // six X.
  char tmpl[] = "/tmp/brova-broken-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path root = tmpl;
  // The four folder levels are the four names of the domain ".8483 m s i e" selected below.
  const fs::path dom = root / "m/s/i/e";
  fs::create_directories(dom);
  const fs::path good = fs::path(BROVA_SAMPLE_DATA_DIR) / "test/t1/items/all/TEST_ITEMS_2024_061_0000.tmd";
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If the sample file were missing, the string would be empty and the loops over its length would
  // check nothing.
  ASSERT_GT(bytes.size(), 100u);
  // Every truncation of a good file, one extra byte, and a count word that runs past the end.
  for (size_t n = 0; n < bytes.size(); ++n)
    std::ofstream(dom / ("cut" + std::to_string(n) + ".tmd"), std::ios::binary) << bytes.substr(0, n);
  std::ofstream(dom / "long.tmd", std::ios::binary) << bytes << 'x';
  std::string huge = bytes;
  // Header, the item table (a type and a length byte per item, then the
  // names I4 R4 R8 TEXT EMPTY_R8 EMPTY_TEXT), the first event's time.
  const size_t first_count = 28 + 6 * 2 + (2 + 2 + 2 + 4 + 8 + 10) + 8;
  huge[first_count] = '\x7f';
  std::ofstream(dom / "huge.tmd", std::ios::binary) << huge;
  // The first line is valid and the second names no existing file, so the error message can be
  // checked for the line number.
  std::ofstream(dom / "bad.daq") << "good.tmd\nmissing.tmd\n";
  std::ofstream(dom / "escape.daq") << "../../../../etc/passwd\n";
  // The good copy is the member that bad.daq refers to and the one file the time range below may
  // use.
  fs::copy_file(good, dom / "good.tmd");
  {
    // The block ends the server before the folder is removed under it.
    TmServer server(TmServerOptions().data(root.string()).silent());
    RawClient c(server.port());
    ASSERT_EQ(c.call(THREADED).status, 0);
    ASSERT_EQ(c.call(DOMAIN, ".8483 m s i e").status, 0);
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      // The pass for length 0 asks for an empty file, which is refused in the same way.
      ASSERT_EQ(c.call(STREAM, "cut" + std::to_string(n) + ".tmd").status, 23);
    }
    EXPECT_EQ(c.call(STREAM, "long.tmd").status, 23);
    EXPECT_EQ(c.call(STREAM, "huge.tmd").status, 23);
    EXPECT_EQ(c.call(STREAM, "bad.daq").status, 23);
    EXPECT_NE(c.call(ERRSTACK, "message").text().find("line 2"), std::string::npos);
    EXPECT_EQ(c.call(STREAM, "escape.daq").status, 23);
    // Time ranges skip the broken files and keep the good one.
    ASSERT_EQ(c.call(RANGE, be_double_bytes(0) + be_double_bytes(1e6)).status, 0);
    int events = 0;
    while (c.call(FIND).status == 0) ++events;
    // Five events are one good file. If long.tmd were accepted with its complete data and one
    // extra byte, there would be more.
    EXPECT_EQ(events, 5);
    EXPECT_EQ(c.call(STREAM, "good.tmd").status, 0);
  }
  fs::remove_all(root);
}

// The entries of a listing document as the client's XML parser reads them:
// one "nm ty sz ur8" line per file element (absent attributes as "-"); empty
// when the parser refuses the document.
std::vector<std::string> parsed_listing(const std::string& xml) {
  // xmlReadMemory returns null for a document that is not well formed, as no recovery option is
  // given; the smart pointer frees the tree on each way out.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr,
                    XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET),
      xmlFreeDoc);
  std::vector<std::string> entries;
  if (!doc) return entries;
  // The indentation between the entries arrives as text nodes among the children, so nodes other
  // than file elements are skipped.
  for (xmlNode* n = xmlDocGetRootElement(doc.get())->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || std::string_view(reinterpret_cast<const char*>(n->name)) != "file")
      continue;
    std::string line;
    for (const char* attr : {"nm", "ty", "sz", "ur8"}) {
      // xmlGetProp returns a copy with the entities resolved, or null when the attribute is
      // absent; the copy belongs to the caller and is freed below.
      xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(attr));
      line += (line.empty() ? "" : " ") + (v ? std::string(reinterpret_cast<const char*>(v)) : "-");
      xmlFree(v);
    }
    entries.push_back(line);
  }
  return entries;
}

// Names an XML parser would refuse are left out of listings (one of them
// would make the client refuse the whole folder); markup characters in names
// come back as they are.
TEST(ServerFiles, ListingsAreDocumentsTheClientsParserReads) {
  char tmpl[] = "/tmp/brova-names-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path root = tmpl;
  // The file lies directly in the data folder, where the chooser starts as long as no domain is
  // selected.
  fs::copy_file(fs::path(BROVA_SAMPLE_DATA_DIR) / "test/t1/items/all/TEST_ITEMS_2024_061_0000.tmd",
                root / "good.tmd");
  // These are 12 bytes with no readable start time, so the entry below has the size 12 and "-" for
  // the time.
  std::ofstream(root / "broken.tmd") << "not a stream";
  std::ofstream(root / "a&b<\"'>.daq") << "good.tmd\n";
  fs::create_directory(root / "caf\xc3\xa9");
  const char* refused[] = {
      "\xef\xbf\xbf",      // U+FFFF
      "\xef\xbf\xbe",      // U+FFFE
      "\xed\xa0\x80",      // a surrogate half
      "\xc0\x80",          // overlong NUL
      "\xe0\x80\xaf",      // overlong "/"
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xff",              // no UTF-8 at all
      "caf\xc3",           // cut short
  };
  // Each name is used for a DAQ list and for a folder, so both kinds of entry have to be filtered.
  for (const char* name : refused) {
    std::ofstream(root / (std::string(name) + ".daq")) << "good.tmd\n";
    fs::create_directory(root / name);
  }
  {
    TmServer server(TmServerOptions().data(root.string()).silent());
    RawClient c(server.port());
    ASSERT_EQ(c.call(THREADED).status, 0);
    const Reply top = c.call(HELP, "brova://chooser/");
    ASSERT_EQ(top.status, 0);
    // The order is part of the check: the folder comes first, then the files by name. Folders and
    // DAQ lists have neither size nor time, and 15400 is the start of the good file, day 061 at
    // 00:00.
    const std::vector<std::string> want = {
        "caf\xc3\xa9 d - -",
        "a&b<\"'>.daq daq - -",
        "broken.tmd f 12 -",
        "good.tmd f " + std::to_string(fs::file_size(root / "good.tmd")) + " 15400",
    };
    EXPECT_EQ(parsed_listing(top.text()), want) << top.text();

    // A folder that is listed must also open under its name, with the bytes beyond ASCII unchanged
    // in the url.
    const Reply below = c.call(HELP, "brova://chooser//caf\xc3\xa9");
    ASSERT_EQ(below.status, 0);
    EXPECT_NE(below.text().find("url=\"brova://chooser//caf\xc3\xa9\""), std::string::npos);
    for (const char* name : refused) {
      SCOPED_TRACE(name);
      // The folders exist on disk, yet a URL with such a name answers 52, so what a listing leaves
      // out cannot be opened either.
      EXPECT_EQ(c.call(HELP, std::string("brova://chooser//") + name).status, 52);
    }
  }
  fs::remove_all(root);
}

// Connections in use (set up, a domain selected) fill the server: one more
// is closed, they go on.
TEST(ServerLimits, ConnectionsBeyondTheLimitAreClosedOthersKeepWorking) {
  TmServer server(TmServerOptions().args({"--max-clients", "2"}).silent());
  RawClient a(server.port()), b(server.port());
  // Both clients select a domain because the limit is tested with connections in use, not merely
  // open ones.
  for (RawClient* c : {&a, &b}) {
    ASSERT_EQ(c->call(THREADED).status, 0);
    ASSERT_EQ(c->call(DOMAIN, kTest).status, 0);
  }
  {
    RawClient extra(server.port());
    // The extra client sends nothing: it is closed on arrival.
    EXPECT_TRUE(extra.peer_closed());
  }
  EXPECT_EQ(a.call(NOOP).status, 0);
  EXPECT_EQ(b.call(CLOSE).status, 0);
  EXPECT_TRUE(b.peer_closed());
  // A freed slot serves again (the server notices the end of b's thread).
  bool served = false;
  // The slot is freed a little after the reply to CLOSE, so the test tries up to 100 times with 20
  // ms between, about two seconds. A refused connection is finished, hence a new client each time.
  for (int i = 0; i < 100 && !served; ++i) {
    RawClient c(server.port());
    c.send_raw(frame(THREADED));
    // Reading the reply as an optional lets a refused attempt count as "not yet" instead of
    // failing the test.
    auto r = c.read_reply();
    served = r && r->status == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// The counts a test reads: connections held now and at the most, those in
// use (a domain selected), requests by kind and failures; exact whenever they
// are asked for, and final once the server has stopped.
TEST(ServerStats, CountsConnectionsAndRequestsByKind) {
  TmServer server(TmServerOptions().stats().silent().args({"--max-clients", "4"}));
  auto s = server.stats();
  // The names are present with the value 0 before the first client, as at() throws for a missing
  // one.
  for (const char* name : {"connections", "connections_peak", "in_use", "requests", "requests.noop", "failed"})
    EXPECT_EQ(s.at(name), 0u) << name;
  {
    // The idle client sends nothing and is still counted as a connection, which tells
    // "connections" from "in_use".
    RawClient a(server.port()), b(server.port()), idle(server.port());
    ASSERT_EQ(a.call(THREADED).status, 0);
    ASSERT_EQ(a.call(DOMAIN, kTest).status, 0);
    ASSERT_EQ(b.call(THREADED).status, 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(b.call(NOOP).status, 0);
    ASSERT_EQ(a.call(STREAM, "TEST_ITEMS_2024_061_0000.tmd").status, 0);
    ASSERT_EQ(a.call(FIND).status, 0);
    ASSERT_EQ(a.call(R8, "R8").status, 0);
    ASSERT_EQ(a.call(R8, "NONE").status, 40);
    ASSERT_EQ(b.call(99).status, 3);
    // A frame of length 0 has no command byte, but it is a request too: it counts as failed and as
    // unknown.
    b.send_raw(be32_bytes(0));
    ASSERT_EQ(b.read_reply()->status, 1);
    s = server.stats();
    // The 14 requests are two set-ups, one DOMAIN, five NOOP, STREAM, FIND, two R8, command 99 and
    // the empty frame. Three failed: the item NONE, command 99 and the empty frame. One connection
    // is in use, as a alone has selected a domain.
    const std::pair<const char*, uint64_t> now[] = {
        {"connections", 3},       {"connections_peak", 3},  {"in_use", 1},           {"in_use_peak", 1},
        {"accepted", 3},          {"refused", 0},           {"requests", 14},        {"failed", 3},
        {"requests.connect_threaded", 2}, {"requests.domain", 1}, {"requests.stream", 1}, {"requests.find_event", 1},
        {"requests.get_item_r8", 2}, {"requests.noop", 5},  {"requests.unknown", 2}, {"requests.time_range", 0},
    };
    for (const auto& [name, n] : now) EXPECT_EQ(s.at(name), n) << name;
    // A fifth connection is refused once four are in use.
    RawClient c(server.port());
    // With a already in use, these three bring the number to four, the limit. Client b was set up
    // earlier, and a second THREADED would be refused with 5.
    for (RawClient* x : {&b, &idle, &c}) {
      if (x != &b) {
        ASSERT_EQ(x->call(THREADED).status, 0);
      }
      ASSERT_EQ(x->call(DOMAIN, kTest).status, 0);
    }
    RawClient refused(server.port());
    EXPECT_TRUE(refused.peer_closed());
    s = server.stats();
    // The refused connection does not raise the peak, and it is counted under "refused" instead.
    EXPECT_EQ(s.at("connections_peak"), 4u);
    EXPECT_EQ(s.at("in_use_peak"), 4u);
    EXPECT_EQ(s.at("refused"), 1u);
    ASSERT_EQ(a.call(CLOSE).status, 0);
    // Waiting for the end of the connection comes before the next reading, so that the counts have
    // already dropped to 3.
    EXPECT_TRUE(a.peer_closed());
    s = server.stats();
    EXPECT_EQ(s.at("connections"), 3u);
    EXPECT_EQ(s.at("in_use"), 3u);
  }
  // The file follows the counts also without being asked, a little behind.
  std::map<std::string, uint64_t> seen;
  // The file is read directly, without asking the server for a snapshot, for up to 1000 passes of
  // 10 ms, about ten seconds. It is opened anew each time to see what was written since.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(server.stats_path());
    std::string name;
    uint64_t n = 0;
    while (in >> name >> n) seen[name] = n;
    if (seen["connections"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen["connections"], 0u);
  // Two-step set-ups: the set-up connection is held, never in use.
  {
    RawClient setup(server.port());
    const Reply r = setup.call(CONNECT);
    ASSERT_EQ(r.status, 0);
    RawClient data(server.data_port());
    // The identifier is passed on as the raw bytes 4 to 7 of the reply, which are already in the
    // byte order the data port expects.
    ASSERT_EQ(data.call(CONNECT, std::string(reinterpret_cast<const char*>(r.data.data()) + 4, 4)).status, 0);
    ASSERT_EQ(data.call(DOMAIN, kTest).status, 0);
  }
  const int status = server.stop_keeping_stats();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  s = server.stats();
  // Six accepted connections are a, b, idle, c and the two of the two-step set-up; the refused one
  // is not among them. CONNECT was sent twice, once on each port, and DOMAIN by five clients. The
  // four snapshots are the four stats() calls made while the server ran; reading the file directly
  // does not add to them.
  const std::pair<const char*, uint64_t> last[] = {
      {"connections", 0},      {"in_use", 0},         {"accepted", 6},        {"in_use_peak", 4},
      {"requests.connect", 2}, {"requests.close", 1}, {"requests.domain", 5}, {"snapshots", 4},
  };
  for (const auto& [name, n] : last) EXPECT_EQ(s.at(name), n) << name;
}

TEST(ServerLifecycle, SignalsStopItCleanlyWithClientsConnected) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TmServer server(TmServerOptions().silent());
    // One client has not even sent its set-up and the other has a domain selected, so the server
    // has to stop with connections in both states.
    RawClient idle(server.port());
    RawClient busy(server.port());
    ASSERT_EQ(busy.call(THREADED).status, 0);
    ASSERT_EQ(busy.call(DOMAIN, kTest).status, 0);
    const int status = server.stop(sig);
    // A server killed by the signal would not have exited by itself, so its exit code is looked at
    // only after this check.
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(busy.peer_closed());
  }
}

TEST(ServerLifecycle, BadCommandLineOrDataFolderEndsWithAnError) {
  // A server that does not come up shows as an exception from the constructor, so these lines need
  // no client.
  EXPECT_THROW(TmServer(TmServerOptions().data("/nonexistent/brova-data").silent()), std::runtime_error);
  EXPECT_THROW(TmServer(TmServerOptions().args({"--max-clients", "0"}).silent()), std::runtime_error);
  EXPECT_THROW(TmServer(TmServerOptions().args({"--bogus"}).silent()), std::runtime_error);
}

int run(const std::string& cmd) {
  // The output is thrown away because some callers provoke error messages on purpose.
  const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  // The result is -1 when the command was ended by a signal or could not be started, a value
  // outside the exit codes 0 to 255.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Tmgen, WritesADataSetAndReplacesOnlyItsOwn) {
  char tmpl[] = "/tmp/brova-tmgen-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path root = tmpl;
  const std::string gen = BROVA_TMGEN_PATH;
  const fs::path out = root / "data";

  // The target folder does not exist yet, so this run has to create it. The quotes keep the path
  // one word for the shell.
  ASSERT_EQ(run(gen + " --days 1 '" + out.string() + "'"), 0);
  EXPECT_TRUE(fs::exists(out / ".complete"));
  EXPECT_TRUE(fs::exists(out / "demo/sc1/mag/survey/2024-061/MAG_SURVEY_2024_061_1800.tmd"));
  // One day means day 061 alone; the run with two days below must add day 062.
  EXPECT_FALSE(fs::exists(out / "demo/sc1/mag/survey/2024-062"));
  // Its own data set is replaced whole: a stray file disappears.
  std::ofstream(out / "stray.txt") << "x";
  // The folder now holds the result of the first run, including .complete, and that allows it to
  // be replaced.
  ASSERT_EQ(run(gen + " --days 2 '" + out.string() + "'"), 0);
  EXPECT_FALSE(fs::exists(out / "stray.txt"));
  EXPECT_TRUE(fs::exists(out / "demo/sc1/mag/survey/2024-062"));

  // A folder that is not a data set of tmgen is left alone.
  const fs::path foreign = root / "foreign";
  fs::create_directories(foreign);
  std::ofstream(foreign / "keep.txt") << "mine";
  // The folder has content but no .complete, so the tool must fail and leave the file in place
  // without adding a marker.
  EXPECT_NE(run(gen + " '" + foreign.string() + "'"), 0);
  EXPECT_TRUE(fs::exists(foreign / "keep.txt"));
  EXPECT_FALSE(fs::exists(foreign / ".complete"));

  // Zero days and a missing target folder are both errors; the loop after them also checks that
  // the failed runs left no work folder.
  EXPECT_NE(run(gen + " --days 0 '" + out.string() + "'"), 0);
  EXPECT_NE(run(gen), 0);
  // No work folders are left behind.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  fs::remove_all(root);
}

}  // namespace
