// Several threads, each with its own connection to tmserver, failing calls
// on the client side (each report replaces the shared error record and reads
// the error database), getting server statuses, and reading and changing the
// site file, all at once: nothing may crash, hang or come back wrong.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brovaclient.h"
#include "siteconfig/site_home.h"
#include "tmserver_fixture.h"

namespace brova::test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 150;
// A fresh connection every so many rounds: connecting reads the site file.
constexpr int kRoundsPerConnection = 25;
constexpr int TMS_UNKNOWN_STREAM = 20;

const std::string kSourceDir = BROVA_SOURCE_DIR;

const char kSites[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n"
    "<site><name>alpha</name><server>127.0.0.1</server><lastfile>brova://chooser/x</lastfile><default/></site>\n"
    "<site><name>beta</name><server>127.0.0.1</server><lastfile>brova://chooser/x</lastfile></site>\n"
    "</tmconfig>\n";

// One thread's work; every unexpected result is counted with a note of the
// first one, as assertions belong to the main thread.
class Worker {
 public:
  explicit Worker(int index) : index_(index) {}

  void run() {
    int handle = -1;
    for (int round = 0; round < kRounds; ++round) {
      if (round % kRoundsPerConnection == 0) {
        if (handle >= 0) expect(TM_Close_c(handle) == 0, "close");
        handle = -1;
        if (!expect(TM_Select_Domain_c(&handle, "demo", "sc1", "mag", "survey") == 0, "select domain")) return;
      }
      // A client-side failure: a report with its database lookups.
      double value = 0;
      int count = 0;
      expect(TM_Get_Item_R8_c(handle, nullptr, &value, 1, &count) == TM_ERR_NULL_ARGUMENT, "null item name");
      char text[256];
      int length = 0;
      // The record may meanwhile describe another thread's failure, or a
      // server status (then the server answers): any whole answer will do.
      expect(TM_Error_Stack_c(handle, "name", text, sizeof text, &length) == 0 && length >= 1 &&
                 std::strlen(text) + 1 == static_cast<std::size_t>(length),
             "error stack");
      expect(TM_Select_Stream_c(handle, "NO_SUCH_STREAM.tmd") == TMS_UNKNOWN_STREAM, "server status");
      expect(TM_Noop_c(handle) == 0, "no-op");

      char *lastfile = tm_get_parameter(TM_PARAM_LASTFILE);
      expect(lastfile && std::string(lastfile) == "brova://chooser/x", "last file");
      std::free(lastfile);
      expect(site_list() == std::vector<std::string>{"alpha", "beta"}, "site list");
      expect(TM_Select_Site_c((index_ + round) % 2 ? "alpha" : "beta") == 0, "select site");
    }
    if (handle >= 0) expect(TM_Close_c(handle) == 0, "close");
  }

  int failures() const { return failures_; }
  const std::string &first_failure() const { return first_failure_; }

 private:
  bool expect(bool ok, const char *what) {
    if (!ok && failures_++ == 0) first_failure_ = what;
    return ok;
  }

  int index_;
  int failures_ = 0;
  std::string first_failure_;
};

TEST(ErrorRecordThreads, ConnectionsInSeveralThreadsFailAndReadSitesTogether) {
  TmServer server(TmServerOptions().silent());
  // The environment is set before any thread starts: changing it while
  // another thread reads it is not safe in any program.
  ClientEnv env(server, /*threaded=*/true);
  ScratchDir home, client_home;
  ASSERT_EQ(symlink((kSourceDir + "/client/error").c_str(), (client_home / "config").c_str()), 0);
  ScopedEnv settings;
  settings.set("HOME", home.path()).set("KORVEL_Brova_Client_Home", client_home.path());
  write_file(home / ".brovarc", kSites);

  std::vector<Worker> workers;
  for (int i = 0; i < kThreads; ++i) workers.emplace_back(i);
  std::vector<std::thread> threads;
  for (Worker &worker : workers) threads.emplace_back([&worker] { worker.run(); });
  for (std::thread &thread : threads) thread.join();

  for (std::size_t i = 0; i < workers.size(); ++i) {
    EXPECT_EQ(workers[i].failures(), 0) << "thread " << i << ", first: " << workers[i].first_failure();
  }
  // The record is whole: the last report's texts all belong together, or a
  // server status came last.
  if (tmerrno != 0) {
    EXPECT_EQ(tmerrno, TM_ERR_NULL_ARGUMENT);
    EXPECT_STREQ(tme.name, "TM_ERR_NULL_ARGUMENT");
    EXPECT_STREQ(tme.code, "-1001");
  }
  EXPECT_EQ(site_list(), (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
}  // namespace brova::test
