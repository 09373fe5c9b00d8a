// sitecfg run as a real process: the exact bytes on both streams and the
// exit status, against a site file in a temporary HOME.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brovaclient.h"
#include "siteconfig/site_home.h"
#include "sitecfg/run_program.h"

namespace {

using brova::test::kNewSiteFile;
using brova::test::ProgramResult;
using brova::test::RunOptions;
using brova::test::ScopedEnv;
using brova::test::SiteHome;
using brova::test::value;

// Compared byte for byte, so the wording and even the space before a line break must match what
// the program prints. The cases below expect it on standard error with status 0.
const char kUsage[] =
    "usage: sitecfg [-d|-l|-c|-a|-r|-m {key=value}] [-s {sitename}]\n"
    "\n"
    "Only one command at a time may be issued. Enclose parameters containing \n"
    "spaces in quotes.\n"
    "\n"
    "Commands:\n"
    "-d              Set a site to be the default site. Requires -s\n"
    "-l              List all available sites.\n"
    "-c              Create a new configuration file. OVERWRITES EXISTING FILE!!!\n"
    "-a              Add a site. Requires -s\n"
    "-r              Remove a site. Requires -s\n"
    "-m key=value    Modify specfied key=value pair. Without -s, operates on DEFAULT\n"
    "                site. Valid keys are: NAME, SERVER, LASTFILE, and PORT\n"
    "\n"
    "Options:\n"
    "-s sitename     Specify site name.\n";

// Two sites where one name contains the other; alpha is the default.
const char kTwoSites[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tmconfig>\n"
    "  <site><name>alpha</name><server>a.example</server><port>5009</port><default>TRUE</default></site>\n"
    "  <site><name>alphabet</name><server>10.0.0.2</server></site>\n"
    "</tmconfig>\n";

// A row is the name padded to 30 characters, a space, the server padded to 15, another space, and
// the marker if there is one. A row without the marker therefore ends in spaces, which count in
// the comparison.
const char kTwoSitesListing[] =
    "alpha                          a.example       (DEFAULT)\n"
    "alphabet                       10.0.0.2        \n";

// The prefix is the argv[0] that Sitecfg::run passes, so this helper fits only runs started
// through it.
std::string error(const std::string &message) { return "sitecfg: " + message + "\n"; }

// Joins the site file helpers of SiteHome with a runner for the real program. The child inherits
// the test's environment, which is how HOME and the variables set through ScopedEnv reach it.
class Sitecfg : public SiteHome {
 protected:
  // Runs sitecfg with the given arguments and "sitecfg" as its name.
  ProgramResult run(std::vector<std::string> args, RunOptions options = {}) {
    // args is a copy, so adding the program name in front leaves the caller's case untouched.
    args.insert(args.begin(), "sitecfg");
    return brova::test::run_program(SITECFG_PATH, args, options);
  }
  // Tests only that the file exists, not that it can be read.
  bool has_file() const { return access(file().c_str(), F_OK) == 0; }
};

// One command line with its exact expected result; what only labels the failure report.
struct Case {
  const char *what;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Arguments are scanned from left to right and the first thing that settles the outcome wins: "-x
// -h" reports -x, while "-h -x" prints the usage and never gets to -x. The first non-option such
// as "foo" ends the scan, but a lone "-" does not.
TEST_F(Sitecfg, UsageAndOptionScanning) {
  // Written once for the whole table, which works only because no case may change the file; the
  // last check in the loop holds each case to that.
  write(kTwoSites);
  const std::vector<Case> cases = {
      {"no arguments", {}, 0, "", kUsage},
      {"-h", {"-h"}, 0, "", kUsage},
      {"-h after a command", {"-l", "-h"}, 0, "", kUsage},
      {"-h grouped after a command", {"-lh"}, 0, "", kUsage},
      {"-h stops the scan", {"-h", "-x"}, 0, "", kUsage},
      {"-h after a non-option is not seen", {"foo", "-h"}, 1, "", error("A command must be specified!")},
      {"unknown letter before -h", {"-x", "-h"}, 1, "", error("Unrecognized option: -x")},
      {"capital letter", {"-L"}, 1, "", error("Unrecognized option: -L")},
      {"unknown letter in a group", {"-lq"}, 1, "", error("Unrecognized option: -q")},
      {"-s without argument", {"-l", "-s"}, 1, "", error("-s requires argument")},
      {"-m without argument", {"-m"}, 1, "", error("-m requires argument")},
      {"-m grouped without argument", {"-lm"}, 1, "", error("-m requires argument")},
      {"missing argument before -h", {"-s"}, 1, "", error("-s requires argument")},
      {"a non-option ends the scan", {"foo", "-l"}, 1, "", error("A command must be specified!")},
      {"arguments after the scan are ignored", {"-l", "foo", "-d"}, 0, kTwoSitesListing, ""},
      {"a lone dash is passed over", {"-", "-l"}, 0, kTwoSitesListing, ""},
      {"grouped commands", {"-dl"}, 1, "", error("Only one command may be given at a time!")},
      {"separate commands", {"-d", "-l"}, 1, "", error("Only one command may be given at a time!")},
      {"a letter given twice", {"-ll"}, 1, "", error("Only one command may be given at a time!")},
      {"-m counts as a command", {"-l", "-m", "port=1"}, 1, "",
       error("Only one command may be given at a time!")},
      {"letters after s are ignored", {"-sd", "HABE", "-l"}, 0, kTwoSitesListing, ""},
      {"-s alone is no command", {"-s", "HABE"}, 1, "", error("A command must be specified!")},
      {"no command", {"-"}, 1, "", error("A command must be specified!")},
      {"-d without a site", {"-d"}, 1, "", error("No site specified!")},
      {"-r without a site", {"-r"}, 1, "", error("No site specified!")},
      {"-a without a site", {"-a"}, 1, "", error("No site specified!")},
      {"listing", {"-l"}, 0, kTwoSitesListing, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(contents(), kTwoSites);
  }
}

// The name is printed as given in argv[0], directory included. That path need not exist, since
// run_program executes SITECFG_PATH and passes the name only as an argument.
TEST_F(Sitecfg, ProgramNameIsTheNameAsInvoked) {
  const std::string name = "/any/where/my-sitecfg";
  ProgramResult usage = brova::test::run_program(SITECFG_PATH, {name});
  EXPECT_EQ(usage.status, 0);
  std::string expected = kUsage;
  // Replaces the seven characters after "usage: ", the one place where the usage text carries the
  // program's name.
  expected.replace(std::string("usage: ").size(), std::string("sitecfg").size(), name);
  EXPECT_EQ(usage.err, expected);

  ProgramResult failure = brova::test::run_program(SITECFG_PATH, {name, "-q"});
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.err, name + ": Unrecognized option: -q\n");
}

TEST_F(Sitecfg, ListingLayout) {
  // Each site covers one irregular form. A site without a name is left out, a missing server shows
  // as UNKNOWN, an empty default element does not mark a default, and fields longer than their
  // column are printed whole.
  write(
      "<?xml version=\"1.0\"?>\n<tmconfig>\n"
      "<site><server>nameless</server></site>\n"
      "<site><name>a site name longer than thirty chars</name><server>h</server></site>\n"
      "<site><name>no-server</name><default>TRUE</default></site>\n"
      "<site><name>empty-marker</name><server>a.host.name.longer.than.15</server><default/></site>\n"
      "</tmconfig>\n");
  ProgramResult result = run({"-l"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "a site name longer than thirty chars h               \n"
            "no-server                      UNKNOWN         (DEFAULT)\n"
            "empty-marker                   a.host.name.longer.than.15 \n");
}

TEST_F(Sitecfg, ListingWithoutSitesFails) {
  // A missing file and a file just made by -c must give the same error, as neither offers a site
  // to list.
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "new file" : "no file");
    if (with_file) write(kNewSiteFile);
    ProgramResult result = run({"-l"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, error("Error getting site list!"));
  }
}

TEST_F(Sitecfg, ListingThatCannotBeWrittenFails) {
  write(kTwoSites);
  // Writes to /dev/full fail for lack of space. Output there is normally buffered, so the error
  // may appear only at the flush, and the program has to notice it even then. result.out is not
  // checked because nothing goes through the pipe.
  ProgramResult result = run({"-l"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error("Error writing site list!"));
}

// Each case starts from the two-site file; `server` is the default site's
// server afterwards.
TEST_F(Sitecfg, SiteNameExpansion) {
  // server is empty when no default site is left, as after removing alpha.
  struct ExpansionCase {
    const char *what;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::optional<std::string> server;
  };
  // Expansion looks for the text anywhere in a name, ignoring case, and needs exactly one match.
  // "HABE" is found only in alphabet, while "alpha" is found in both names and so is ambiguous
  // although it is one of them in full. -a and -r skip expansion, which is why "al" can be added
  // and "Alpha" cannot be removed.
  const ExpansionCase cases[] = {
      {"part of two names", {"-d", "-s", "al"}, 1, error("Ambiguous site name!"), "a.example"},
      {"exact name has no precedence", {"-d", "-s", "alpha"}, 1, error("Ambiguous site name!"), "a.example"},
      {"unique part in any case", {"-d", "-s", "HABE"}, 0, "", "10.0.0.2"},
      {"no match", {"-d", "-s", "zzz"}, 1, error("No match for site name found!"), "a.example"},
      {"listing checks the name too", {"-l", "-s", "x"}, 1, error("No match for site name found!"), "a.example"},
      {"a later -s wins", {"-s", "zzz", "-s", "bet", "-d"}, 0, "", "10.0.0.2"},
      {"expansion comes before the command count", {"-d", "-l", "-s", "zzz"}, 1,
       error("No match for site name found!"), "a.example"},
      {"-m on an expanded name", {"-m", "server=b.example", "-s", "BET"}, 0, "", "a.example"},
      {"remove takes the name as typed", {"-r", "-s", "Alpha"}, 1, error("Error removing site!"), "a.example"},
      {"remove of an exact name", {"-r", "-s", "alpha"}, 0, "", std::nullopt},
      {"add takes the name as typed", {"-a", "-s", "al"}, 0, "", "a.example"},
      {"add of an existing name", {"-a", "-s", "alpha"}, 1, error("Error adding site!"), "a.example"},
  };
  for (const ExpansionCase &c : cases) {
    SCOPED_TRACE(c.what);
    write(kTwoSites);
    ProgramResult result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(value("server"), c.server);
    // A command that fails must leave the file byte for byte as it was, not merely keep the
    // default site's server.
    if (c.status != 0) {
      EXPECT_EQ(contents(), kTwoSites);
    }
  }
  write(kTwoSites);
  ASSERT_EQ(run({"-m", "server=b.example", "-s", "BET"}).status, 0);
  EXPECT_EQ(value("server", "alphabet"), "b.example");
  ASSERT_EQ(run({"-a", "-s", "al"}).status, 0);
  EXPECT_EQ(value("server", "al"), "127.0.0.1");
}

TEST_F(Sitecfg, ExpansionNeedsASiteList) {
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "new file" : "no file");
    if (with_file) write(kNewSiteFile);
    // -c needs no site name, but a given -s is expanded before any command runs. The failure
    // therefore comes before the file is created or overwritten, which the checks below confirm.
    ProgramResult result = run({"-c", "-s", "beta"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error("Error getting site list to expand!"));
    EXPECT_EQ(has_file(), with_file);
    if (with_file) {
      EXPECT_EQ(contents(), kNewSiteFile);
    }
  }
}

// One continuous story: each step works on the file the previous one left, so the order of the
// runs matters.
TEST_F(Sitecfg, SitesAreCreatedAddedAndChosen) {
  // Adding does not create a missing file; -c has to come first.
  ProgramResult add = run({"-a", "-s", "beta"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, error("Error adding site!"));
  EXPECT_FALSE(has_file());

  ProgramResult create = run({"-c"});
  EXPECT_EQ(create.status, 0);
  EXPECT_EQ(create.out + create.err, "");
  EXPECT_EQ(contents(), kNewSiteFile);

  EXPECT_EQ(run({"-a", "-s", "beta"}).status, 0);
  EXPECT_EQ(run({"-a", "-s", "gamma"}).status, 0);
  // "GAM" matches only gamma, so the -m without -s that follows acts on gamma.
  ProgramResult set_default = run({"-d", "-s", "GAM"});
  EXPECT_EQ(set_default.status, 0);
  EXPECT_EQ(set_default.out + set_default.err, "");
  EXPECT_EQ(run({"-m", "port=5010"}).status, 0);

  ProgramResult list = run({"-l"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "beta                           127.0.0.1       \n"
            "gamma                          127.0.0.1       (DEFAULT)\n");
  EXPECT_EQ(value("port"), "5010");
  // The port went to gamma alone, and a newly added site has no port of its own.
  EXPECT_EQ(value("port", "beta"), std::nullopt);

  // A second marker set through -m shows on both sites; the first stays the
  // default.
  EXPECT_EQ(run({"-m", "default=YES", "-s", "beta"}).status, 0);
  EXPECT_EQ(run({"-l"}).out,
            "beta                           127.0.0.1       (DEFAULT)\n"
            "gamma                          127.0.0.1       (DEFAULT)\n");
  // Without a site name, value() reads the default site. Both are marked now, and beta stands
  // before gamma in the file.
  EXPECT_EQ(value("name"), "beta");

  // Creating over an existing file discards its sites without asking.
  ProgramResult recreate = run({"-c"});
  EXPECT_EQ(recreate.status, 0);
  EXPECT_EQ(contents(), kNewSiteFile);
}

TEST_F(Sitecfg, KeyValueSplitting) {
  struct SplitCase {
    std::string text;
    int status;
    std::string err;
    std::optional<std::string> port;  // the default site's port afterwards
  };
  // Any run of '=' acts as one separator, and leading ones are skipped. "port=a=b" splits into
  // port, a and b, of which the third is ignored; "port=" yields a key without a value and fails
  // to parse. "two words=x" does split, so its error comes from the later step of setting the key.
  // The value is not checked to be a number.
  const SplitCase cases[] = {
      {"port=5010", 0, "", "5010"},
      {"=port=5010", 0, "", "5010"},
      {"port==5010", 0, "", "5010"},
      {"port=a=b", 0, "", "a"},
      {"PORT=6000", 0, "", "6000"},
      {"port", 1, error("Error parsing key/value pair!"), "5009"},
      {"port=", 1, error("Error parsing key/value pair!"), "5009"},
      {"==", 1, error("Error parsing key/value pair!"), "5009"},
      {"", 1, error("Error parsing key/value pair!"), "5009"},
      {"two words=x", 1, error("Error setting key/value pair!"), "5009"},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.text);
    write(kTwoSites);
    ProgramResult result = run({"-m", c.text});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(value("port"), c.port);
  }
  // Letters grouped after m are ignored.
  write(kTwoSites);
  // If d and l counted here, the run would fail with more than one command.
  EXPECT_EQ(run({"-mdl", "port=7"}).status, 0);
  EXPECT_EQ(value("port"), "7");

  // A new file has no default site, so the pair parses but there is nothing to set it on.
  write(kNewSiteFile);
  ProgramResult no_default = run({"-m", "port=1"});
  EXPECT_EQ(no_default.status, 1);
  EXPECT_EQ(no_default.err, error("Error setting key/value pair!"));
}

// Saves that cannot complete: the child may not write more than a few bytes
// to any file, so every change fails and the old file must survive whole.
TEST_F(Sitecfg, FailedSavesAreReportedAndLoseNothing) {
  const Case cases[] = {
      {"set default", {"-d", "-s", "HABE"}, 1, "", error("Failed setting default site!")},
      {"modify", {"-m", "port=1"}, 1, "", error("Error setting key/value pair!")},
      {"add", {"-a", "-s", "beta"}, 1, "", error("Error adding site!")},
      {"remove", {"-r", "-s", "alphabet"}, 1, "", error("Error removing site!")},
      {"create", {"-c"}, 1, "", error("Create file failed!")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write(kTwoSites);
    // Sixteen bytes are fewer than any site file needs. run_program makes the child ignore
    // SIGXFSZ, so the write returns an error that sitecfg can report instead of the signal ending
    // it. The limit does not apply to pipes, so the message still arrives.
    ProgramResult result = run(c.args, {.file_size_limit = 16});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(contents(), kTwoSites);
    // No half-written temporary file may stay behind next to the site file.
    EXPECT_EQ(home.entries(), std::vector<std::string>{".brovarc"});
  }
}

// Every allocation from sitecfg's first step on the site file, failed in
// turn in a real run: the run either fails (status 1, one of its messages,
// nothing listed, the file byte for byte as it was) or does exactly what it
// was asked. A wrong listing, or a file saved from a part-read one, with
// status 0 is what this guards against.
TEST_F(Sitecfg, FailedAllocationsLoseNothing) {
#ifndef FAILING_MALLOC_PATH
  GTEST_SKIP() << "a preloaded allocator cannot stand in for the sanitizer's; under the sanitizers the XML "
                  "library's allocations fail in turn in siteconfig_test (StoreAllocation)";
#else
  struct AllocationCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> messages;  // besides "out of memory"
  };
  // Modify and set default are given a name to expand, so they can fail while reading the list or
  // while making the change. Add and remove take the name as typed and have only their own
  // message.
  const AllocationCase cases[] = {
      {"list", {"-l"}, {"Error getting site list!"}},
      {"add", {"-a", "-s", "gamma"}, {"Error adding site!"}},
      {"remove", {"-r", "-s", "alphabet"}, {"Error removing site!"}},
      {"modify", {"-m", "port=6000", "-s", "BET"},
       {"Error getting site list to expand!", "Error setting key/value pair!"}},
      {"set default", {"-d", "-s", "HABE"}, {"Error getting site list to expand!", "Failed setting default site!"}},
  };
  brova::test::ScratchDir scratch;
  // Kept outside HOME, so that the report does not upset the check of the directory's entries.
  const std::string report = scratch / "failed";
  for (const AllocationCase &c : cases) {
    SCOPED_TRACE(c.what);
    write(kTwoSites);
    // A run without failures supplies the expected output and file. For the listing, the file is
    // expected to stay the same.
    const ProgramResult clean = run(c.args);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::string changed = contents();

    // HasFailure covers the whole test, so a failure from an earlier case is remembered here and
    // does not cut this one short.
    const bool failed_before = HasFailure();
    // n has no upper bound in advance. If a run makes 40 allocations, n = 41 fails none of them,
    // no report appears, and the loop ends.
    for (long n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      write(kTwoSites);
      // A report left from the previous n would make this run look as if its allocation had
      // failed.
      std::remove(report.c_str());
      ProgramResult result;
      {
        // The inner block limits these settings to this single run; the next case's clean run must
        // go without them. LD_PRELOAD takes effect when a program starts, so the test process
        // itself keeps its own allocator.
        ScopedEnv preload;
        preload.set("LD_PRELOAD", FAILING_MALLOC_PATH)
            .set("BROVA_FAIL_ALLOCATION", std::to_string(n))
            .set("BROVA_FAIL_ALLOCATION_REPORT", report);
        result = run(c.args);
      }
      const bool failed = access(report.c_str(), F_OK) == 0;
      // Success is allowed even when an allocation failed, provided the output and the file equal
      // those of the clean run.
      if (result.status == 0) {
        EXPECT_EQ(result.out, clean.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(contents(), changed);
      } else {
        // A failing run is acceptable only if an allocation really was refused; otherwise the
        // fault lies elsewhere.
        EXPECT_TRUE(failed);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        std::vector<std::string> allowed = {error("out of memory")};
        for (const std::string &message : c.messages) allowed.push_back(error(message));
        EXPECT_THAT(allowed, ::testing::Contains(result.err));
        EXPECT_EQ(contents(), kTwoSites);
      }
      EXPECT_EQ(home.entries(), std::vector<std::string>{".brovarc"});
      if (!failed) {
        // If the preload had no effect, n = 1 would already leave no report and the loop would end
        // looking successful. This check turns that into a failure.
        EXPECT_GT(n, 10) << "hardly any allocation was counted: is the allocator preloaded?";
        break;
      }
      if (HasFailure() && !failed_before) break;  // one report of a case is enough
    }
  }
#endif
}

// Many sitecfg processes adding sites at the same time: each change holds
// the file from reading to saving, so every site is there afterwards.
TEST_F(Sitecfg, ConcurrentAddsAllTakeEffect) {
  constexpr int kWorkers = 8;
  constexpr int kSitesEach = 8;
  write(kNewSiteFile);
  // Sized before the threads start and never resized, so each worker can append to its own element
  // without a lock.
  std::vector<std::vector<ProgramResult>> results(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop goes on changing it. run_program opens its pipes
    // with O_CLOEXEC, so a program started by one thread does not hold another thread's pipe open
    // and delay its end of file.
    workers.emplace_back([this, w, &results] {
      for (int i = 0; i < kSitesEach; ++i) {
        results[w].push_back(run({"-a", "-s", "site-" + std::to_string(w) + "-" + std::to_string(i)}));
      }
    });
  }
  // The results may be read only after every worker has finished.
  for (std::thread &worker : workers) worker.join();

  std::vector<std::string> expected;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kSitesEach; ++i) {
      SCOPED_TRACE("site-" + std::to_string(w) + "-" + std::to_string(i));
      EXPECT_EQ(results[w][i].status, 0);
      EXPECT_EQ(results[w][i].err, "");
      expected.push_back("site-" + std::to_string(w) + "-" + std::to_string(i));
    }
  }
  std::optional<std::vector<std::string>> sites = brova::test::site_list();
  ASSERT_TRUE(sites);
  // The order in the file depends on which process got there first, so both lists are sorted.
  // Comparing them whole finds a site added twice as well as a lost one.
  std::sort(sites->begin(), sites->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*sites, expected);
  EXPECT_EQ(home.entries(), std::vector<std::string>{".brovarc"});
}

TEST_F(Sitecfg, CreateWithoutAUsableHomeFails) {
  // HOME names a directory that does not exist. The empty listing at the end shows that -c does
  // not create it either.
  ScopedEnv missing("HOME", home / "missing");
  ProgramResult result = run({"-c"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error("Create file failed!"));
  EXPECT_EQ(home.entries(), std::vector<std::string>{});
}

}  // namespace
