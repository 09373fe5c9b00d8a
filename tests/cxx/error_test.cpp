// brova::check: a client-side failure becomes a brova::Error with the texts
// of the library's record of it; a server status word becomes a
// brova::ServerError with the texts the server's error stack gives, asked
// as far as the connection answers.
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brova/error.hpp"
#include "support.h"
#include "core/peer.h"

namespace brova::test {
namespace {

constexpr std::uint8_t CMD_ERROR_STACK = 2;
constexpr std::uint8_t CMD_FIND_EVENT = 5;

TEST(CxxError, ClientFailuresCarryTheLibrarysRecord) {
  ErrorDatabase database;
  struct Case {
    std::function<int()> call;
    int code;
    const char *name;
    const char *message;
  };
  double values[1];
  int length = 0;
  const Case cases[] = {
      {[] { return TM_Get_Position_c(0, nullptr); }, TM_ERR_NULL_ARGUMENT, "TM_ERR_NULL_ARGUMENT", "UR8 buffer is NULL"},
      {[] { return TM_Select_Port_c(0); }, TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER",
       "Port number outside valid range."},
      {[&] { return TM_Get_Item_R8_c(0, "Bx", values, 0, &length); }, TM_ERR_BAD_SIZE, "TM_ERR_BAD_SIZE",
       "Size of buffer must be a positive integer."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int rc = c.call();
    Caught e = expect_client_error([&] { check(rc); }, c.code, c.name);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.description, tme.description);
    EXPECT_FALSE(e.description.empty());
  }
}

TEST(CxxError, ACodeTheLibraryDidNotRecordGetsNoStaleTexts) {
  gseerror(TM_ERR_BAD_PARAMETER, "an earlier failure");
  Caught e = caught([] { check(-1); });
  ASSERT_TRUE(e.thrown);
  EXPECT_FALSE(e.server);
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.name, "");
  EXPECT_EQ(e.message, "the call failed without a record of why");
  EXPECT_EQ(e.what, "error (-1): the call failed without a record of why");
}

// Errors made in several threads at once: each is built from a copy of the
// record taken under the library's lock, never from texts that another
// thread's failure is freeing. The texts may be another thread's, as the
// record is one for the process, but each is whole.
TEST(CxxError, ThreadsFailingAtOnceGetWholeTexts) {
  ErrorDatabase database;
  const std::set<std::string> names = {"TM_ERR_NULL_ARGUMENT", "TM_ERR_BAD_PARAMETER"};
  const std::set<std::string> messages = {"UR8 buffer is NULL", "Port number outside valid range."};
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int rc = (i + t) % 2 ? TM_Get_Position_c(0, nullptr) : TM_Select_Port_c(0);
        try {
          check(rc);
          ++bad[t];
        } catch (const Error &e) {
          // A record already replaced by another thread's other code is
          // no record of this failure.
          const bool whole = names.count(e.name()) && messages.count(e.message()) && !e.description().empty();
          const bool replaced = e.name().empty() && e.message() == "the call failed without a record of why";
          if (!whole && !replaced) ++bad[t];
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(CxxError, ServerStatusCarriesTheServersTexts) {
  PeerPair peer;
  peer.play(response(30));
  peer.play(response(0, bytes("TMS_NO_MORE_EVENTS")));
  peer.play(response(0, bytes("The stream has no further event.")));
  peer.play(response(0, bytes("Find event was asked past the last event of the stream.")));
  const int rc = TM_Find_Event_c(peer.client());
  ASSERT_EQ(rc, 30);
  try {
    check(rc, peer.client());
    FAIL() << "nothing thrown";
  } catch (const ServerError &e) {
    EXPECT_EQ(e.code(), 30);
    EXPECT_EQ(e.status(), ServerStatus::NoMoreEvents);
    EXPECT_EQ(e.name(), "TMS_NO_MORE_EVENTS");
    EXPECT_EQ(e.message(), "The stream has no further event.");
    EXPECT_EQ(e.description(), "Find event was asked past the last event of the stream.");
    EXPECT_STREQ(e.what(), "TMS_NO_MORE_EVENTS (30): The stream has no further event.");
  }
  EXPECT_EQ(tmerrno, 0);
  EXPECT_EQ(peer.sent(), request_frame(CMD_FIND_EVENT) + request_frame(CMD_ERROR_STACK, bytes("name")) +
                             request_frame(CMD_ERROR_STACK, bytes("message")) +
                             request_frame(CMD_ERROR_STACK, bytes("description")));
}

TEST(CxxError, ServerStatusTextsStopWhereTheConnectionFails) {
  PeerPair peer;
  peer.play(response(40));
  peer.play(response(0, bytes("TMS_UNKNOWN_ITEM")));
  peer.end_output();
  const int rc = TM_Find_Event_c(peer.client());
  Caught e = caught([&] { check(rc, peer.client()); });
  EXPECT_TRUE(e.server);
  EXPECT_EQ(e.code, 40);
  EXPECT_EQ(e.name, "TMS_UNKNOWN_ITEM");
  EXPECT_EQ(e.message, "server status 40");
  EXPECT_EQ(e.description, "");
  // The failed request for the message ends the questions: the connection
  // is gone.
  EXPECT_EQ(peer.sent(), request_frame(CMD_FIND_EVENT) + request_frame(CMD_ERROR_STACK, bytes("name")) +
                             request_frame(CMD_ERROR_STACK, bytes("message")));
  // The API writes no process-wide state of its own: tmerrno holds what the
  // library recorded last, the lost connection.
  EXPECT_EQ(tmerrno, TM_ERR_RECEIVE);
}

TEST(CxxError, ServerStatusWithoutAConnectionHasItsNumberOnly) {
  tmerrno = 0;
  Caught e = caught([] { throw_error(26); });
  EXPECT_TRUE(e.server);
  EXPECT_EQ(e.code, 26);
  EXPECT_EQ(e.name, "");
  EXPECT_EQ(e.what, "error (26): server status 26");
}

}  // namespace
}  // namespace brova::test
