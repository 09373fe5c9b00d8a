// Each thread reads its own last failure. Eight threads, each opening its
// own connection with explicit settings (half to one tmserver, half to
// another, threaded and two-step set-ups), fail calls on the client side and
// get server statuses at once, and after each failure read the record of
// their own thread: through TM_Last_Error_c, and through the exceptions of
// the C++ API. No thread may see another thread's failure.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brova/brova.hpp"
#include "brovaclient.h"
#include "siteconfig/site_home.h"
#include "tmserver_fixture.h"

namespace brova::test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 60;
constexpr int TMS_UNKNOWN_STREAM = 20;

const std::string kSourceDir = BROVA_SOURCE_DIR;

// Every unexpected result is counted with a note of the first one, as
// assertions belong to the main thread.
class Tally {
 public:
  bool expect(bool ok, const std::string &what) {
    if (!ok && failures_++ == 0) first_ = what;
    return ok;
  }
  int failures() const { return failures_; }
  const std::string &first() const { return first_; }

 private:
  int failures_ = 0;
  std::string first_;
};

std::string stream_name(int thread, int round) {
  return "NO_SUCH_" + std::to_string(thread) + "_" + std::to_string(round) + ".tmd";
}

// The thread's record must hold exactly this failure.
void expect_record(Tally &tally, int code, bool server, const std::string &name, const std::string &message,
                   const std::string &what) {
  auto record = std::make_unique<TMLastError>();
  std::memset(record.get(), 'x', sizeof *record);
  if (!tally.expect(TM_Last_Error_c(record.get()) == 0, what + ": read")) return;
  tally.expect(record->code == code, what + ": code " + std::to_string(record->code));
  tally.expect(record->server == (server ? 1 : 0), what + ": server flag");
  tally.expect(record->name == name, what + ": name \"" + std::string(record->name) + "\"");
  tally.expect(record->message == message, what + ": message \"" + std::string(record->message) + "\"");
  tally.expect(server == (record->description[0] == '\0'), what + ": description");
}

// The C interface: a report of the thread's own, a failure of an argument
// check, a server status and a call that succeeds, each followed by a read
// of the thread's record.
void c_worker(int thread, const TMConnectSettings &settings, Tally &tally) {
  int handle = -1;
  if (!tally.expect(TM_Connect_c(&handle, &settings) == 0, "connect")) return;
  for (int round = 0; round < kRounds; ++round) {
    const std::string own = "thread " + std::to_string(thread) + " round " + std::to_string(round);
    gseerror(TM_ERR_BAD_PARAMETER, "%s", own.c_str());
    expect_record(tally, TM_ERR_BAD_PARAMETER, false, "TM_ERR_BAD_PARAMETER", own, own);

    // Even threads fail one check, odd threads another.
    double value = 0;
    int count = 0;
    if (thread % 2 == 0) {
      tally.expect(TM_Get_Item_R8_c(handle, nullptr, &value, 1, &count) == TM_ERR_NULL_ARGUMENT, "null item");
      expect_record(tally, TM_ERR_NULL_ARGUMENT, false, "TM_ERR_NULL_ARGUMENT", "itemname string is NULL",
                    own + " null item");
    } else {
      tally.expect(TM_Get_Item_R8_c(handle, "Bx", &value, 0, &count) == TM_ERR_BAD_SIZE, "size 0");
      expect_record(tally, TM_ERR_BAD_SIZE, false, "TM_ERR_BAD_SIZE", "Size of buffer must be a positive integer.",
                    own + " size 0");
    }

    const std::string stream = stream_name(thread, round);
    tally.expect(TM_Select_Stream_c(handle, stream.c_str()) == TMS_UNKNOWN_STREAM, own + " unknown stream");
    // A call that succeeds leaves the record as it was.
    tally.expect(TM_Noop_c(handle) == 0, own + " no-op");
    expect_record(tally, TMS_UNKNOWN_STREAM, true, "", "", own + " server status");
    char text[512];
    int length = 0;
    tally.expect(TM_Error_Stack_Server_c(handle, "message", text, sizeof text, &length) == 0 &&
                     text == "Unknown stream \"" + stream + "\"",
                 own + " server's message \"" + std::string(text) + "\"");
  }
  tally.expect(TM_Close_c(handle) == 0, "close");
}

// The C++ API: the exceptions carry the thread's own failures.
void cxx_worker(int thread, const Settings &settings, Tally &tally) {
  Connection connection;
  try {
    connection = Connection::connect(settings, {"demo", "sc1", "mag", "survey"});
  } catch (const Error &e) {
    tally.expect(false, std::string("connect: ") + e.what());
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string own = "C++ thread " + std::to_string(thread) + " round " + std::to_string(round);
    try {
      fail(TM_ERR_BAD_PARAMETER, own);
      tally.expect(false, own + ": fail() returned");
    } catch (const ServerError &) {
      tally.expect(false, own + ": a server error");
    } catch (const Error &e) {
      tally.expect(e.code() == TM_ERR_BAD_PARAMETER && e.name() == "TM_ERR_BAD_PARAMETER" && e.message() == own,
                   own + ": got \"" + e.what() + "\"");
    }
    const std::string stream = stream_name(thread, round);
    try {
      connection.select_stream(stream);
      tally.expect(false, own + ": unknown stream selected");
    } catch (const ServerError &e) {
      tally.expect(e.status() == ServerStatus::UnknownStream && e.name() == "TMS_UNKNOWN_STREAM" &&
                       e.message() == "Unknown stream \"" + stream + "\"",
                   own + ": got \"" + e.what() + "\"");
    } catch (const Error &e) {
      tally.expect(false, own + ": a client-side error \"" + e.what() + "\"");
    }
    try {
      connection.values<double>(std::string("B\0x", 3));
      tally.expect(false, own + ": item with a NUL read");
    } catch (const ServerError &) {
      tally.expect(false, own + ": a server error for a NUL");
    } catch (const Error &e) {
      tally.expect(e.code() == TM_ERR_BAD_PARAMETER && e.message() == "Item name holds a NUL character",
                   own + ": got \"" + e.what() + "\"");
    }
    tally.expect(connection.error_stack("message") == "Item name holds a NUL character", own + ": error_stack");
  }
}

class ThreadRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symlink((kSourceDir + "/client/error").c_str(), (client_home_ / "config").c_str()), 0);
    settings_.set("KORVEL_Brova_Client_Home", client_home_.path());
  }

  // The server of thread i: half of them to each server, with both set-ups.
  const TmServer &server_of(int i) const { return i % 2 ? second_ : first_; }
  static bool threaded(int i) { return i % 4 < 2; }

  TmServer first_{TmServerOptions().silent()};
  TmServer second_{TmServerOptions().silent()};
  ScratchDir client_home_;
  ScopedEnv settings_;
};

TEST_F(ThreadRecord, EachThreadReadsOnlyItsOwnFailuresThroughTheC_Interface) {
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    TMConnectSettings settings{"127.0.0.1", server_of(i).port(), threaded(i), 0, "demo", "sc1", "mag", "survey"};
    threads.emplace_back([&, i, settings] { c_worker(i, settings, tallies[i]); });
  }
  for (std::thread &thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(tallies[i].failures(), 0) << "thread " << i << ", first: " << tallies[i].first();
}

TEST_F(ThreadRecord, EachThreadCatchesOnlyItsOwnFailuresThroughTheCxxApi) {
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    Settings settings{"127.0.0.1", server_of(i).port(), threaded(i), std::chrono::seconds(30)};
    threads.emplace_back([&, i, settings] { cxx_worker(i, settings, tallies[i]); });
  }
  for (std::thread &thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(tallies[i].failures(), 0) << "thread " << i << ", first: " << tallies[i].first();
}

TEST(ThreadRecordRead, IsEmptyOnANewThreadAndRefusesANullRecord) {
  std::thread([] {
    TMLastError record;
    std::memset(&record, 'x', sizeof record);
    ASSERT_EQ(TM_Last_Error_c(&record), 0);
    EXPECT_EQ(record.code, 0);
    EXPECT_EQ(record.server, 0);
    EXPECT_STREQ(record.name, "");
    EXPECT_STREQ(record.message, "");
    EXPECT_STREQ(record.description, "");
    EXPECT_EQ(TM_Last_Error_c(nullptr), TM_ERR_NULL_ARGUMENT);
    ASSERT_EQ(TM_Last_Error_c(&record), 0);
    EXPECT_EQ(record.code, TM_ERR_NULL_ARGUMENT);
    EXPECT_STREQ(record.message, "Error record pointer is NULL");
  }).join();
}

TEST(ThreadRecordRead, CutsAMessageToTheTextSizeAsTheProcessRecordDoes) {
  const std::string long_message(TM_ERROR_TEXT_SIZE + 100, 'm');
  gseerror(TM_ERR_BAD_PARAMETER, "%s", long_message.c_str());
  auto record = std::make_unique<TMLastError>();
  ASSERT_EQ(TM_Last_Error_c(record.get()), 0);
  EXPECT_EQ(std::string(record->message), long_message.substr(0, TM_ERROR_TEXT_SIZE - 1));
  EXPECT_STREQ(record->message, tme.message);
}

}  // namespace
}  // namespace brova::test
