// The site store and the parameter service on real files in a temporary HOME.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brovaclient.h"
#include "common/ctext.h"
#include "common/xml.h"
#include "siteconfig/site_home.h"

namespace {

using brova::test::count_of;
using brova::test::kNewSiteFile;
using brova::test::read_file;
using brova::test::ScopedEnv;
using brova::test::SiteHome;
using brova::test::take;
using brova::test::value;
using brova::test::write_file;
using ::testing::ElementsAre;

// Drives the store's C functions against a real `.brovarc` in a scratch HOME and judges a call by
// its return value, by what the same interface then reads back, and by the bytes and file names
// left in the folder. Tests seed the file with `site_file` or `create_config_file`, often keep its
// text as `before`, and compare after a refused change. Environment variables can answer a
// parameter ahead of the file, so the fixture unsets the two it knows for server and port. Limits
// and user ids that the test process could not restore are set in a forked child.
std::optional<std::string> param(unsigned id) { return take(tm_get_parameter(id)); }

// A failed call gives nullopt, which is a different answer from an empty list; the tests expect
// nullopt for a file that holds no site.
std::optional<std::vector<std::string>> sites() { return brova::test::site_list(); }

// A site file holding the given site elements.
std::string site_file(const std::string &body) {
  // With an empty body the result equals `kNewSiteFile` byte for byte. The body is inserted as
  // given, so a test controls the layout of its sites.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n" + body + "</tmconfig>\n";
}

class SiteStore : public SiteHome {
 protected:
  // The element names inside the n-th `site` of the file, in order, read
  // with the XML library independently of the store.
  std::vector<std::string> site_children(int n) const {
    brova::XmlDoc doc = brova::xml_read_file(file().c_str());
    std::vector<std::string> names;
    // An impossible element name makes the caller's comparison fail visibly, where an empty list
    // could pass for a site without children.
    if (!doc) return {"<unreadable>"};
    for (xmlNode *site = xmlDocGetRootElement(doc.get())->children; site; site = site->next) {
      // The index moves on elements alone, since `||` skips `n--` for blanks and comments. With n
      // = 1 the first element sees 1 and is passed over, the second sees 0 and is listed, and
      // later ones see negative numbers. Elements of any name are counted, so an unknown element
      // under the root shifts the index.
      if (site->type != XML_ELEMENT_NODE || n-- != 0) continue;
      for (xmlNode *child = site->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) names.emplace_back(brova::xml_name(child));
      }
    }
    return names;
  }

  // A value inherited from the caller's shell would hide the file's server or port. These members
  // also undo what `tm_set_parameter` puts in the environment during a test, and they are
  // destroyed before the base class restores HOME and removes the folder.
  ScopedEnv server_env{"KORVEL_Server", std::nullopt};
  ScopedEnv port_env{"KORVEL_TM", std::nullopt};
};

TEST_F(SiteStore, NewFileIsThreeLinesWithoutSitesAndOnlyAcceptsAdding) {
  ASSERT_EQ(create_config_file(), 0);
  EXPECT_EQ(contents(), kNewSiteFile);
  EXPECT_EQ(sites(), std::nullopt);
  EXPECT_EQ(value("server"), std::nullopt);
  EXPECT_EQ(param(TM_PARAM_SERVER), std::nullopt);
  EXPECT_EQ(param(TM_PARAM_LASTFILE), std::nullopt);
  EXPECT_EQ(set_default_site("alpha"), -1);
  EXPECT_EQ(del_site("alpha"), -1);
  EXPECT_EQ(set_value_for_key("port", "5010", nullptr), -1);
  EXPECT_EQ(set_value_for_key("port", "5010", "alpha"), -1);
  // Compared before the site is added, so a refused change that still wrote something, such as a
  // new `alpha` site, would show here.
  EXPECT_EQ(contents(), kNewSiteFile);
  EXPECT_EQ(add_site("alpha"), 0);
  EXPECT_EQ(sites(), std::vector<std::string>{"alpha"});
}

// Mode 0600 is narrower than a newly created file gets under a usual umask, so finding it
// afterwards means the old file's mode was carried over.
TEST_F(SiteStore, CreateReplacesAnExistingFileAndKeepsItsPermissions) {
  write(site_file("<site><name>alpha</name></site>"));
  ASSERT_EQ(chmod(file().c_str(), 0600), 0);
  ASSERT_EQ(create_config_file(), 0);
  EXPECT_EQ(contents(), kNewSiteFile);
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The exact folder listing also catches a temporary or lock file left behind by the save.
  EXPECT_THAT(home.entries(), ElementsAre(".brovarc"));
}

// Every operation on the file fails, and nothing is written, when the file
// cannot be used.
TEST_F(SiteStore, UnusableFileFailsEveryOperationAndIsLeftAlone) {
  struct State {
    const char *what;
    // Serves twice: as the file to set up and as the bytes expected after all the calls.
    std::optional<std::string> content;  // nullopt: no file
    bool unset_home;
  };
  // The wrong-root file would serve every call if the root were not checked.
  const State states[] = {
      {"no HOME", std::nullopt, true},
      {"no file", std::nullopt, false},
      {"root of another name",
       "<?xml version=\"1.0\"?>\n<config><site><name>alpha</name><server>h</server><port>1</port>"
       "<lastfile>f</lastfile><default/></site></config>\n",
       false},
      {"not well-formed", "<tmconfig><site><name>alpha</name></site>\n", false},
      // The file has no document type; one is refused before it is read.
      {"document type",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE tmconfig>\n<tmconfig><site><name>alpha</name><server>h</server>"
       "<port>1</port><lastfile>f</lastfile><default/></site></tmconfig>\n",
       false},
      {"entity of a document type",
       "<!DOCTYPE tmconfig [<!ENTITY h \"host\">]><tmconfig><site><name>alpha</name><server>&h;</server>"
       "<port>1</port><lastfile>f</lastfile><default/></site></tmconfig>\n",
       false},
      {"empty file", "", false},
      {"no root element", "<?xml version=\"1.0\"?>\n", false},
  };
  // Each round starts with an empty folder, because a round that wrote a file removes it at the
  // end.
  for (const State &state : states) {
    SCOPED_TRACE(state.what);
    if (state.content) write(*state.content);
    // Declared outside the `if` so that HOME stays unset for all the calls below and comes back at
    // the end of the round. The checks on the folder still work meanwhile, as `home` keeps its own
    // path.
    std::optional<ScopedEnv> no_home;
    if (state.unset_home) no_home.emplace("HOME", std::nullopt);

    EXPECT_EQ(sites(), std::nullopt);
    EXPECT_EQ(value("server"), std::nullopt);
    EXPECT_EQ(value("server", "alpha"), std::nullopt);
    EXPECT_EQ(param(TM_PARAM_SERVER), std::nullopt);
    EXPECT_EQ(param(TM_PARAM_PORT), std::nullopt);
    EXPECT_EQ(param(TM_PARAM_LASTFILE), std::nullopt);
    EXPECT_EQ(set_default_site("alpha"), -1);
    EXPECT_EQ(add_site("beta"), -1);
    EXPECT_EQ(del_site("alpha"), -1);
    EXPECT_EQ(set_value_for_key("port", "1", "alpha"), -1);
    EXPECT_EQ(set_value_for_key("port", "1", nullptr), -1);
    EXPECT_EQ(tm_set_parameter(TM_PARAM_SITE, "alpha"), -1);
    EXPECT_EQ(tm_set_parameter(TM_PARAM_LASTFILE, "f"), -1);
    // Creating the file is tried just without HOME: in the other states it could replace the very
    // content that must stay untouched.
    if (state.unset_home) {
      EXPECT_EQ(create_config_file(), -1);
      EXPECT_EQ(param(TM_PARAM_HOME), std::nullopt);
    }

    if (state.content) {
      EXPECT_EQ(contents(), *state.content);
      EXPECT_THAT(home.entries(), ElementsAre(".brovarc"));
      std::remove(file().c_str());
    } else {
      EXPECT_THAT(home.entries(), ElementsAre());
    }
  }
}

TEST_F(SiteStore, AddedSiteHasNameAndLoopbackServerAndBecomesDefaultOnlyWhenChosen) {
  ASSERT_EQ(create_config_file(), 0);
  ASSERT_EQ(add_site("alpha"), 0);
  EXPECT_THAT(site_children(0), ElementsAre("name", "server"));
  EXPECT_EQ(value("name", "alpha"), "alpha");
  EXPECT_EQ(value("server", "alpha"), "127.0.0.1");
  // One site exists, yet it carries no `default` element, so there is no default site to take a
  // server from.
  EXPECT_EQ(param(TM_PARAM_SERVER), std::nullopt);
  ASSERT_EQ(set_default_site("alpha"), 0);
  EXPECT_EQ(param(TM_PARAM_SERVER), "127.0.0.1");
  // A new site has no port element and the port variable is unset, so neither source has an
  // answer.
  EXPECT_EQ(param(TM_PARAM_PORT), std::nullopt);
}

TEST_F(SiteStore, AddingAnExistingNameFailsButNamesCompareWithCase) {
  ASSERT_EQ(create_config_file(), 0);
  ASSERT_EQ(add_site("alpha"), 0);
  const std::string before = contents();
  EXPECT_EQ(add_site("alpha"), -1);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(add_site("Alpha"), 0);
  // Both spellings live side by side, listed in file order. Ignoring case applies to element
  // names, not to the site names stored in them.
  EXPECT_EQ(sites(), (std::vector<std::string>{"alpha", "Alpha"}));
}

TEST_F(SiteStore, DefaultMarkerMovesAndAFailedChoiceKeepsThePreviousDefault) {
  write(site_file("<site><name>alpha</name><server>a</server><default>TRUE</default></site>"
                  "<site><name>beta</name><server>b</server><port>7</port></site>"));
  ASSERT_EQ(set_default_site("beta"), 0);
  // The old marker element is removed from `alpha`, not just given another value.
  EXPECT_THAT(site_children(0), ElementsAre("name", "server"));
  EXPECT_THAT(site_children(1), ElementsAre("name", "server", "port", "default"));
  EXPECT_EQ(value("server"), "b");

  const std::string before = contents();
  // The new site has to be found before the old marker goes; otherwise a mistyped name would leave
  // the file without a default.
  EXPECT_EQ(set_default_site("gamma"), -1);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(value("server"), "b");

  // Choosing the default again keeps a single marker, now the last child.
  ASSERT_EQ(set_value_for_key("lastfile", "f", "beta"), 0);
  // Setting `lastfile` has just appended it after `default`. Choosing `beta` again must take the
  // marker out and append it anew, which is why the order ends in `lastfile`, `default` and not
  // the reverse.
  ASSERT_EQ(set_default_site("beta"), 0);
  EXPECT_THAT(site_children(1), ElementsAre("name", "server", "port", "lastfile", "default"));
}

TEST_F(SiteStore, ASecondMarkerLeavesTheFirstMarkedSiteAsDefault) {
  write(site_file("<site><name>alpha</name><server>a</server><default>TRUE</default></site>"
                  "<site><name>beta</name><server>b</server></site>"));
  // Written as an ordinary key, `default` does not take the marker from the other site as
  // `set_default_site` does. Two sites are then marked, and the first in file order counts.
  ASSERT_EQ(set_value_for_key("default", "YES", "beta"), 0);
  EXPECT_EQ(value("default", "alpha"), "TRUE");
  EXPECT_EQ(value("default", "beta"), "YES");
  EXPECT_EQ(value("server"), "a");
}

TEST_F(SiteStore, SetValueReplacesAKeyOfAnyCaseOrAddsItAsWritten) {
  write(site_file("<site><name>alpha</name><port>5009</port><default/></site>"
                  "<site><name>beta</name></site>"));
  // A null site means the default one. `PORT` matches the existing `port` element, whose text
  // changes while its spelling stays.
  ASSERT_EQ(set_value_for_key("PORT", "5010", nullptr), 0);
  EXPECT_EQ(count_of(contents(), "<port>5010</port>"), 1u);
  EXPECT_EQ(count_of(contents(), "PORT"), 0u);

  // `beta` has no port in any spelling, so a new element is added under the caller's spelling, and
  // the lookup in lower case still finds it.
  ASSERT_EQ(set_value_for_key("PORT", "6000", "beta"), 0);
  EXPECT_THAT(site_children(1), ElementsAre("name", "PORT"));
  EXPECT_EQ(value("port", "beta"), "6000");
  EXPECT_EQ(value("port"), "5010");
}

TEST_F(SiteStore, ReplacingAValueDropsEverythingInsideTheElement) {
  write(site_file("<site><name>alpha</name><server>old<b>bold</b>tail</server><default/></site>"));
  // Reading joins the text at every depth: "old", "bold" and "tail" give "oldboldtail".
  EXPECT_EQ(value("server"), "oldboldtail");
  ASSERT_EQ(set_value_for_key("server", "new", nullptr), 0);
  EXPECT_EQ(value("server"), "new");
  EXPECT_EQ(count_of(contents(), "bold"), 0u);
}

TEST_F(SiteStore, RenamingThroughTheNameKey) {
  ASSERT_EQ(create_config_file(), 0);
  ASSERT_EQ(add_site("alpha"), 0);
  ASSERT_EQ(set_value_for_key("name", "beta", "alpha"), 0);
  // A site is looked up by its current name element, so the old name stops matching as soon as the
  // value is saved.
  EXPECT_EQ(value("server", "alpha"), std::nullopt);
  EXPECT_EQ(value("server", "beta"), "127.0.0.1");
  EXPECT_EQ(sites(), std::vector<std::string>{"beta"});
}

TEST_F(SiteStore, DeletingTheDefaultSiteLeavesNoDefault) {
  write(site_file("<site><name>alpha</name><server>a</server><default/></site>"
                  "<site><name>beta</name><server>b</server></site>"));
  const std::string before = contents();
  EXPECT_EQ(del_site("gamma"), -1);
  EXPECT_EQ(del_site("Alpha"), -1);
  EXPECT_EQ(contents(), before);
  ASSERT_EQ(del_site("alpha"), 0);
  EXPECT_EQ(sites(), std::vector<std::string>{"beta"});
  // No other site is promoted; callers get no server until a default is chosen again.
  EXPECT_EQ(value("server"), std::nullopt);
  // Searches the raw text for the deleted server value, which would still be there if just the
  // name had been removed.
  EXPECT_EQ(count_of(contents(), ">a<"), 0u);
}

// A hand-written file: letter case of element names, sites without a usable
// name, empty elements, entities, and content the store does not know.
TEST_F(SiteStore, HandWrittenFileIsReadByTheMatchingRules) {
  write(
      "<?xml version=\"1.0\"?>\n"
      "<TMCONFIG>\n"
      "  <!-- kept -->\n"
      "  <other>keep me</other>\n"
      "  <site><server>nameless</server><port></port><default/></site>\n"
      "  <site><name></name><server>empty name</server></site>\n"
      "  <Site><NAME>alpha</NAME><Server>first</Server><lastfile>x&amp;y&#33;</lastfile></Site>\n"
      "  <site><name>alpha</name><server>second</server></site>\n"
      "  <site><name>spaced</name><server> <!-- blanks are text --> </server></site>\n"
      "</TMCONFIG>\n");
  // Both sites called `alpha` are listed, while the one without a name and the one with an empty
  // name are left out.
  EXPECT_EQ(sites(), (std::vector<std::string>{"alpha", "alpha", "spaced"}));
  // The marker alone makes a site the default, so even a site without a name can answer.
  EXPECT_EQ(value("server"), "nameless");
  EXPECT_EQ(param(TM_PARAM_SERVER), "nameless");
  EXPECT_EQ(param(TM_PARAM_PORT), std::nullopt);  // empty element reads as absent
  // Of two sites with the same name, the first in file order answers.
  EXPECT_EQ(value("server", "alpha"), "first");
  EXPECT_EQ(value("lastfile", "alpha"), "x&y!");
  // An empty name matches neither the site with an empty name element nor the one with none.
  EXPECT_EQ(value("server", ""), std::nullopt);
  EXPECT_EQ(value("server", "spaced"), "  ");  // blanks are content, comments are not

  // Adding a site rewrites the whole file, so the checks that follow show what survives a save:
  // comments, unknown elements, references and blank values.
  ASSERT_EQ(add_site("beta"), 0);
  const std::string after = contents();
  EXPECT_EQ(count_of(after, "<!-- kept -->"), 1u);
  EXPECT_EQ(count_of(after, "<other>keep me</other>"), 1u);
  EXPECT_EQ(value("lastfile", "alpha"), "x&y!");
  EXPECT_EQ(value("server", "spaced"), "  ");
  EXPECT_EQ(sites(), (std::vector<std::string>{"alpha", "alpha", "spaced", "beta"}));
}

TEST_F(SiteStore, ValuesWithXmlSpecialCharactersRoundTrip) {
  // Each text serves as site name and as value, so lookups must compare decoded text. "&amp;" has
  // to come back as those five characters, not as "&". The carriage return needs a character
  // reference in the file, because an XML parser turns a literal one into a line feed.
  const std::string values[] = {
      "a&b<c>", "&amp;", "]]>", "\"double\" 'single'", "tab\tline\nfeed\rreturn", "  ", "\xc3\xbc-utf8",
  };
  ASSERT_EQ(create_config_file(), 0);
  for (const std::string &text : values) {
    SCOPED_TRACE(text);
    ASSERT_EQ(add_site(text.c_str()), 0);
    ASSERT_EQ(set_value_for_key("server", text.c_str(), text.c_str()), 0);
    EXPECT_EQ(value("server", text.c_str()), text);
    EXPECT_EQ(value("name", text.c_str()), text);
  }
  // The name made of two blanks is listed too: blanks count as a name, unlike an empty element.
  EXPECT_EQ(sites(), std::vector<std::string>(std::begin(values), std::end(values)));
}

// A change that would make the file unreadable is refused before anything is
// written, so no site is lost.
TEST_F(SiteStore, ChangesThatWouldNotReadBackAreRefused) {
  const std::string before = site_file("<site><name>alpha</name><server>a</server><default/></site>");
  write(before);
  struct Case {
    const char *what;
    std::function<int()> change;
  };
  // A key becomes an element name, so it must follow XML's rules for names: "1st" fails on its
  // first character. XML 1.0 has no way to write the control characters \x01 and \x02, not even as
  // references, so escaping could not rescue them.
  const Case cases[] = {
      {"key with a blank", [] { return set_value_for_key("two words", "v", nullptr); }},
      {"empty key", [] { return set_value_for_key("", "v", nullptr); }},
      {"key starting with a digit", [] { return set_value_for_key("1st", "v", nullptr); }},
      {"key with markup", [] { return set_value_for_key("<x>", "v", nullptr); }},
      {"control character in a value", [] { return set_value_for_key("server", "a\x01", nullptr); }},
      {"value that is not UTF-8", [] { return set_value_for_key("server", "\xff\xfe", nullptr); }},
      {"site name with a control character", [] { return add_site("\x02"); }},
      {"null key", [] { return set_value_for_key(nullptr, "v", nullptr); }},
      {"null value", [] { return set_value_for_key("server", nullptr, nullptr); }},
      {"null name", [] { return add_site(nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.change(), -1);
    // Fetching the text also ends the capture, which has to happen before the next round starts
    // another. libxml2 reports errors on stderr by default, so silence here is a property the
    // store must keep.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the library prints nothing";
    EXPECT_EQ(contents(), before);
    EXPECT_THAT(home.entries(), ElementsAre(".brovarc"));
  }
}

TEST_F(SiteStore, RewrittenFileIsIndentedAndKeepsBlankValues) {
  ASSERT_EQ(create_config_file(), 0);
  ASSERT_EQ(add_site("alpha"), 0);
  EXPECT_EQ(contents(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<tmconfig>\n"
            "  <site>\n"
            "    <name>alpha</name>\n"
            "    <server>127.0.0.1</server>\n"
            "  </site>\n"
            "</tmconfig>\n");

  // Blanks inside a key are its value, not layout.
  write(site_file("<site>\n  <name>alpha</name>\n  <port> </port>\n  <default/>\n</site>\n"));
  // Any successful change will do here; its purpose is to force a rewrite in which layout blanks
  // and the blank port value must be told apart.
  ASSERT_EQ(set_value_for_key("server", "h", nullptr), 0);
  brova::CText port(get_value_for_key("port", nullptr));
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port.get(), " ");
  // A new key goes after the existing children, even after `default`.
  EXPECT_THAT(site_children(0), ElementsAre("name", "port", "default", "server"));
}

// Runs `change` in a child process once `prepare` has set the child up, and
// says whether the change reported failure (-1).
::testing::AssertionResult fails_in_child(const std::function<bool()> &prepare, int (*change)()) {
  // The child gets its own copy of limits and user ids, so lowering them there leaves the test
  // process as it was. Both work on the same files, so the parent can inspect the result.
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    // `_exit` ends the child on the spot. Returning instead would carry it on through the test
    // framework and the fixture's destructors, which delete the folder the parent still needs.
    if (!prepare()) _exit(3);
    int result = change();
    // The exit status is turned round: 0 stands for a change that failed as wanted, 1 for one that
    // succeeded, 2 for any other result. Status 3 is kept for the setup.
    _exit(result == -1 ? 0 : result == 0 ? 1 : 2);
  }
  int status = 0;
  // A child killed by a signal has no exit status, so a crash counts as a test failure and not as
  // a refused change.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return ::testing::AssertionFailure() << "the child did not end normally";
  }
  switch (WEXITSTATUS(status)) {
    case 0: return ::testing::AssertionSuccess();
    case 1: return ::testing::AssertionFailure() << "the change reported success";
    case 3: return ::testing::AssertionFailure() << "the child could not be set up";
    default: return ::testing::AssertionFailure() << "the change returned neither 0 nor -1";
  }
}

// A save that cannot complete: the new file cannot grow past the process's
// file-size limit (which binds root too), so writing it fails part-way.
TEST_F(SiteStore, FailedSaveLeavesTheOldFileByteForByte) {
  const std::string before =
      site_file("<site><name>alpha</name><server>a</server><default/></site>"
                "<site><name>beta</name><server>b</server></site>");
  struct Case {
    const char *what;
    int (*change)();
  };
  // Each change would succeed on this file if it could be saved: `beta` exists and `gamma` does
  // not. A result of -1 therefore comes from the save.
  const Case cases[] = {
      {"add_site", [] { return add_site("gamma"); }},
      {"del_site", [] { return del_site("beta"); }},
      {"set_default_site", [] { return set_default_site("beta"); }},
      {"set_value_for_key", [] { return set_value_for_key("port", "5010", nullptr); }},
      {"tm_set_parameter lastfile", [] { return tm_set_parameter(TM_PARAM_LASTFILE, "f"); }},
      {"create_config_file", [] { return create_config_file(); }},
  };
  const auto small_files_only = [] {
    // The default action of this signal kills the process. Ignored, it lets the write fail with an
    // error that the store can report.
    signal(SIGXFSZ, SIG_IGN);
    // The XML declaration alone is 38 characters, so no version of the file fits in 16 bytes. The
    // hard limit is lowered as well, and an ordinary process cannot raise that again.
    struct rlimit limit = {16, 16};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write(before);
    EXPECT_TRUE(fails_in_child(small_files_only, c.change));
    EXPECT_EQ(contents(), before);
    // The partly written new file must be gone as well, not just kept apart from the old one.
    EXPECT_THAT(home.entries(), ElementsAre(".brovarc"));
  }
}

// The folder is open to everyone, so only the file's own mode protects it.
TEST_F(SiteStore, AFileMadeReadOnlyIsNotReplaced) {
  const std::string before = site_file("<site><name>alpha</name><server>a</server><default/></site>");
  write(before);
  ASSERT_EQ(chmod(file().c_str(), 0444), 0);
  // The scratch folder starts out private to its owner, so another user could not even reach the
  // file. Opened up, it lets that user create and rename files, and the refusal has to come from
  // the file's own mode.
  ASSERT_EQ(chmod(home.path().c_str(), 0777), 0);
  // Root may write any file; the change runs as an ordinary user.
  const auto ordinary_user = [] { return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); };
  // When the tests run as root, the child changes its group before its user, because after giving
  // up root it may no longer change the group.
  EXPECT_TRUE(fails_in_child(ordinary_user, [] { return add_site("beta"); }));
  EXPECT_TRUE(fails_in_child(ordinary_user, [] { return create_config_file(); }));
  EXPECT_EQ(contents(), before);
  EXPECT_THAT(home.entries(), ElementsAre(".brovarc"));
}

// A change that cannot lock the file is not made; reading needs no lock.
TEST_F(SiteStore, ChangesThatCannotLockTheFileFail) {
  const std::string before = site_file("<site><name>alpha</name><server>a</server><default/></site>");
  write(before);
  // A folder where the lock file would be cannot be opened as one.
  ASSERT_EQ(mkdir((home / ".brovarc.lock").c_str(), 0700), 0);
  // These changes are valid for the file's content, so the lock is what stops them.
  EXPECT_EQ(add_site("beta"), -1);
  EXPECT_EQ(del_site("alpha"), -1);
  EXPECT_EQ(set_default_site("alpha"), -1);
  EXPECT_EQ(set_value_for_key("port", "1", nullptr), -1);
  EXPECT_EQ(create_config_file(), -1);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(sites(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(value("server"), "a");
  EXPECT_THAT(home.entries(), ElementsAre(".brovarc", ".brovarc.lock"));
}

TEST_F(SiteStore, SaveKeepsPermissionsAndWritesThroughALink) {
  ASSERT_EQ(mkdir((home / "real").c_str(), 0700), 0);
  const std::string target = home / "real/brovarc";
  write_file(target, kNewSiteFile);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);

  ASSERT_EQ(add_site("alpha"), 0);
  struct stat st;
  // `lstat` looks at the link itself: a save that renamed a new file over it would have turned it
  // into a regular file and left the target stale.
  ASSERT_EQ(lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(count_of(read_file(target), "<name>alpha</name>"), 1u);
  EXPECT_EQ(sites(), std::vector<std::string>{"alpha"});
}

TEST_F(SiteStore, ParametersReadTheEnvironmentBeforeTheFile) {
  write(site_file("<site><name>alpha</name><server>file.host</server><port>5009</port>"
                  "<default/></site><site><name>beta</name><server>b</server></site>"));
  ScopedEnv client_home("KORVEL_Brova_Client_Home", "/opt/brova");
  ScopedEnv threaded("KORVEL_SERVER_THREADED", "");
  EXPECT_EQ(param(TM_PARAM_HOME), home.path());
  EXPECT_EQ(param(TM_PARAM_CLIENT_HOME), "/opt/brova");
  // A variable that is set but empty is an answer of its own, distinct from an unset one, which
  // gives nothing.
  EXPECT_EQ(param(TM_PARAM_THREADED), "");
  // The site can be chosen through this id but not read back, even though the file has a default.
  EXPECT_EQ(param(TM_PARAM_SITE), std::nullopt);
  EXPECT_EQ(param(7), std::nullopt);
  EXPECT_EQ(param(TM_PARAM_SERVER), "file.host");
  EXPECT_EQ(param(TM_PARAM_PORT), "5009");
  {
    // The empty variable still wins over the file's 5009; the file is consulted when the variable
    // is unset.
    ScopedEnv empty_port("KORVEL_TM", "");
    EXPECT_EQ(param(TM_PARAM_PORT), "");
  }
  {
    ScopedEnv unset("KORVEL_SERVER_THREADED", std::nullopt);
    EXPECT_EQ(param(TM_PARAM_THREADED), std::nullopt);
  }

  const std::string before = contents();
  // Server and port go into the process environment, not into the file, and from then on they hide
  // the file's values.
  EXPECT_EQ(tm_set_parameter(TM_PARAM_SERVER, "env.host"), 0);
  EXPECT_EQ(tm_set_parameter(TM_PARAM_PORT, "6000"), 0);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(param(TM_PARAM_SERVER), "env.host");
  EXPECT_EQ(param(TM_PARAM_PORT), "6000");
  EXPECT_STREQ(std::getenv("KORVEL_Server"), "env.host");
  EXPECT_EQ(tm_set_parameter(TM_PARAM_SERVER, nullptr), -1);

  // These ids cannot be set: the first three can just be read, and the last two name no parameter.
  for (unsigned id : {TM_PARAM_HOME, TM_PARAM_CLIENT_HOME, TM_PARAM_THREADED, 7u, 1000u}) {
    EXPECT_EQ(tm_set_parameter(id, "x"), -1) << "id " << id;
  }
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(param(TM_PARAM_HOME), home.path());

  EXPECT_EQ(tm_set_parameter(TM_PARAM_SITE, "gamma"), -1);
  EXPECT_EQ(tm_set_parameter(TM_PARAM_SITE, "beta"), 0);
  // `value` goes straight to the file, so it shows the new default's server although the
  // environment still holds "env.host".
  EXPECT_EQ(value("server"), "b");
  EXPECT_EQ(tm_set_parameter(TM_PARAM_LASTFILE, "brova://chooser/a/b"), 0);
  EXPECT_EQ(param(TM_PARAM_LASTFILE), "brova://chooser/a/b");
  // The last file is stored in the site that is default at that moment, so `beta` gets it and
  // `alpha` stays without.
  EXPECT_EQ(value("lastfile", "beta"), "brova://chooser/a/b");
  EXPECT_EQ(value("lastfile", "alpha"), std::nullopt);
}

}  // namespace
