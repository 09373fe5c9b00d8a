// gseerror and the error database lookup, with a database written for each
// test below a temporary client home.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "brovaclient.h"
#include "error/errordb.h"
#include "siteconfig/scratch.h"

namespace {

using brova::test::ScopedEnv;
using brova::test::ScratchDir;
using brova::test::write_file;

// Checks what gseerror leaves in tmerrno and tme, and what get_xml_string reads from the XML error
// database. A test builds XML text with the two helpers below, writes it under the temporary
// client home that the environment variable points to, then reports a code and compares the
// record. The message comes from the caller's format, while name and description come from the
// database or, failing that, from this text. The database has to be in place before the report,
// because the lookup's result is copied into the record at that moment.
constexpr char kFallback[] = "Cannot not find XML error database!";

// The entries go in as raw XML, so a test can also pass nested or incomplete elements.
std::string database(const std::string &entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<errors>\n" + entries + "</errors>\n";
}

// Values are not escaped: a caller who needs a special character passes it as a character
// reference.
std::string entry(const std::string &code, const std::string &name, const std::string &desc) {
  return "  <errorCode code=\"" + code + "\" name=\"" + name + "\" desc=\"" + desc +
         "\" remedy=\"r\" fatal=\"false\"/>\n";
}

// Building a std::string from a null pointer is undefined, so a null field becomes a visible text
// that fails the comparison instead.
std::string text_of(const char *field) { return field ? field : "<null>"; }

class GseError : public ::testing::Test {
 protected:
  GseError() { mkdir((client_home / "config").c_str(), 0755); }

  // Some tests call this repeatedly and expect the next lookup to see the new text, so a database
  // cached between calls would fail them.
  void write_database(const std::string &text) { write_file(client_home / "config/BrovaErrorDB.xml", text); }

  // Reports `code` and gives back what the record then holds as name and
  // description.
  std::pair<std::string, std::string> report(int code) {
    EXPECT_EQ(gseerror(code, "m"), code);
    return {text_of(tme.name), text_of(tme.description)};
  }

  // Declared before the environment variable, whose initialiser needs its path; the constructor
  // body, which makes the config folder, runs after both.
  ScratchDir client_home;
  ScopedEnv client_home_env{"KORVEL_Brova_Client_Home", client_home.path()};
};

TEST_F(GseError, ReportFillsTheWholeRecord) {
  write_database(database(entry("-1203", "TM_ERR_RECEIVE", "The server closed the connection.")));
  EXPECT_EQ(gseerror(-1203, "Server closed connection."), -1203);
  EXPECT_EQ(tmerrno, -1203);
  EXPECT_EQ(text_of(tme.code), "-1203");
  EXPECT_EQ(text_of(tme.message), "Server closed connection.");
  EXPECT_EQ(text_of(tme.name), "TM_ERR_RECEIVE");
  EXPECT_EQ(text_of(tme.description), "The server closed the connection.");

  // The arguments are formatted printf-style into the message; this code has no entry in the
  // database, which does not affect the message.
  EXPECT_EQ(gseerror(-1102, "Internal error: file: %s function: SendReceive line: %d", "libTM", 539), -1102);
  EXPECT_EQ(tmerrno, -1102);
  EXPECT_EQ(text_of(tme.message), "Internal error: file: libTM function: SendReceive line: 539");
}

// Two reports in a row: only the second's texts remain (and the first's are
// released, which the sanitizer lane checks).
TEST_F(GseError, SecondReportReplacesTheFirst) {
  // Only the first code is listed, so a name or description left over from the first report would
  // show up in place of the fallback.
  write_database(database(entry("-1001", "TM_ERR_NULL_ARGUMENT", "null")));
  gseerror(-1001, "first %d", 1);
  gseerror(-1400, "second");
  EXPECT_EQ(tmerrno, -1400);
  EXPECT_EQ(text_of(tme.code), "-1400");
  EXPECT_EQ(text_of(tme.message), "second");
  EXPECT_EQ(text_of(tme.name), kFallback);
  EXPECT_EQ(text_of(tme.description), kFallback);
}

TEST_F(GseError, FallbackTextWhenTheDatabaseHasNoAnswer) {
  struct Case {
    const char *what;
    std::optional<std::string> file;  // nullopt: no database file
    std::string name;
    std::string description;
  };
  // Name and description fall back separately: an entry without a name still gives its
  // description. Only direct children of the root count, and a document that is not well-formed
  // gives nothing, even from an entry that precedes the error.
  const Case cases[] = {
      {"no database file", std::nullopt, kFallback, kFallback},
      {"not well-formed", "<errors><errorCode code=\"-1203\" name=\"n\" desc=\"d\">", kFallback, kFallback},
      {"empty root", "<errors/>", kFallback, kFallback},
      {"code not listed", database(entry("-1202", "n", "d")), kFallback, kFallback},
      {"no name attribute", database("<errorCode code=\"-1203\" desc=\"d\"/>"), kFallback, "d"},
      {"no desc attribute", database("<errorCode code=\"-1203\" name=\"n\"/>"), "n", kFallback},
      {"element name compared with case", database("<ErrorCode code=\"-1203\" name=\"n\" desc=\"d\"/>"),
       kFallback, kFallback},
      {"entry below another element", database("<group>" + entry("-1203", "n", "d") + "</group>"), kFallback,
       kFallback},
      // The database has no document type; one is refused before it is read.
      {"document type", "<?xml version=\"1.0\"?>\n<!DOCTYPE errors>\n<errors>" + entry("-1203", "n", "d") + "</errors>",
       kFallback, kFallback},
      {"entity of a document type",
       "<!DOCTYPE errors [<!ENTITY n \"TM_ERR_RECEIVE\">]><errors><errorCode code=\"-1203\" name=\"&n;\"/></errors>",
       kFallback, kFallback},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((client_home / "config/BrovaErrorDB.xml").c_str());
    if (c.file) write_database(*c.file);
    EXPECT_EQ(report(-1203), std::make_pair(c.name, c.description));
    EXPECT_EQ(text_of(tme.message), "m");
  }
}

TEST_F(GseError, FallbackTextWithoutClientHome) {
  // The database is written all the same, so the fallback can only come from the missing variable.
  write_database(database(entry("-1203", "n", "d")));
  ScopedEnv unset("KORVEL_Brova_Client_Home", std::nullopt);
  EXPECT_EQ(report(-1203), std::make_pair(std::string(kFallback), std::string(kFallback)));
}

TEST_F(GseError, FirstOfDuplicateEntriesWins) {
  write_database(database(entry("-1203", "first", "first desc") + entry("-1203", "second", "second desc")));
  EXPECT_EQ(report(-1203), std::make_pair(std::string("first"), std::string("first desc")));
}

// The code attribute is read the way atoi reads it. A first entry whose text
// does not give the code is passed over in favour of a later exact one.
TEST_F(GseError, CodeAttributeIsReadAsALeadingInteger) {
  struct Case {
    std::string code_attribute;
    bool matches;
  };
  // Leading white space and zeros are skipped and reading stops at the first character that is not
  // a digit, so "-1203.9" gives -1203. "-12030" is a different number, and "- 1203" gives 0
  // because no digit follows the sign.
  const Case cases[] = {
      {"-1203", true},   {"  -1203", true},  {"\t\n-1203", true}, {"-1203abc", true}, {"-01203", true},
      {"-1203.9", true}, {"x-1203", false},  {"- 1203", false},    {"-12030", false},  {"", false},
      {"1203", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("code=\"" + c.code_attribute + "\"");
    // Inside an attribute a tab or newline must be a character reference to
    // survive attribute-value normalisation.
    std::string attribute;
    for (char ch : c.code_attribute) attribute += ch == '\t' ? "&#9;" : ch == '\n' ? "&#10;" : std::string(1, ch);
    // The second entry always matches, so "later" shows that the first was passed over and not
    // that the whole lookup failed.
    write_database(database(entry(attribute, "first", "d") + entry("-1203", "later", "d")));
    EXPECT_EQ(report(-1203).first, c.matches ? "first" : "later");
  }
  write_database(database("<errorCode name=\"no code\" desc=\"d\"/>" + entry("-1203", "later", "d")));
  EXPECT_EQ(report(-1203).first, "later");
  // Zero is looked up like any other code.
  write_database(database(entry("0", "zero", "d")));
  EXPECT_EQ(report(0).first, "zero");
}

TEST_F(GseError, LongTextsAreCutTo4095Characters) {
  const std::string long_text(5000, 'x');
  // Exactly at the limit, so it must come back whole, while the 5000-character text loses its
  // tail.
  const std::string fits(4095, 'y');
  write_database(database(entry("-1203", fits, long_text)));

  gseerror(-1203, "%s", long_text.c_str());
  EXPECT_EQ(text_of(tme.message), long_text.substr(0, 4095));
  EXPECT_EQ(text_of(tme.description), long_text.substr(0, 4095));
  EXPECT_EQ(text_of(tme.name), fits);

  char buffer[brova::ERRORDB_VALUE_SIZE];
  // The result counts the terminating NUL: 4095 characters and one more.
  EXPECT_EQ(get_xml_string(-1203, buffer, 0), 4096);
  EXPECT_EQ(std::string(buffer), long_text.substr(0, 4095));
  EXPECT_EQ(get_xml_string(-1203, buffer, 1), 4096);
  EXPECT_EQ(std::string(buffer), fits);
}

TEST_F(GseError, GetXmlStringSelectsAnAttribute) {
  write_database(database("<errorCode code=\" -1203x\" name=\"N\" desc=\"Desc\" remedy=\"Do this\" fatal=\"true\"/>"
                          "<errorCode code=\"-1202\" name=\"only a name\"/>"));
  struct Case {
    int code;
    int selector;
    int result;
    std::string text;
  };
  // Selectors 0 to 4 pick desc, name, remedy, code and fatal. The result is the length plus one
  // for the NUL, so "Desc" gives 5, and the code comes back as written, " -1203x", giving 8. An
  // unknown selector, an absent attribute and an unlisted code each give -1.
  const Case cases[] = {
      {-1203, 0, 5, "Desc"},  {-1203, 1, 2, "N"},   {-1203, 2, 8, "Do this"}, {-1203, 3, 8, " -1203x"},
      {-1203, 4, 5, "true"},  {-1203, 5, -1, ""},   {-1203, -1, -1, ""},      {-1202, 0, -1, ""},
      {-1202, 1, 12, "only a name"}, {-1201, 1, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " selector " + std::to_string(c.selector));
    char buffer[brova::ERRORDB_VALUE_SIZE] = "";
    EXPECT_EQ(get_xml_string(c.code, buffer, c.selector), c.result);
    // After a failure the buffer's content is left unchecked.
    if (c.result > 0) {
      EXPECT_EQ(std::string(buffer), c.text);
    }
  }
  EXPECT_EQ(get_xml_string(-1203, nullptr, 0), -1);
}

// The database path is the client home and a 24-character suffix in a
// 4096-byte buffer: a home of 4071 characters still fits, one more does not
// and counts as no database.
TEST_F(GseError, ClientHomeTooLongForThePathCountsAsNotFound) {
  // 4096 less the 24 suffix characters (sizeof also counts the NUL, hence the inner -1) less one
  // for the path's own NUL.
  constexpr std::size_t kLongestHome = brova::ERRORDB_VALUE_SIZE - (sizeof brova::ERRORDB_SUFFIX - 1) - 1;
  static_assert(kLongestHome == 4071);
  for (std::size_t length : {kLongestHome, kLongestHome + 1}) {
    SCOPED_TRACE(length);
    // Nested folders of at most 200 characters each, sharing out the length.
    std::string home = client_home.path();
    const std::size_t rest = length - home.size();
    // Rounded up, as a folder costs at most 201 characters with its slash. With a 20-character
    // scratch path, rest is 4051 and parts is 21.
    const std::size_t parts = (rest + 200) / 201;
    for (std::size_t i = 0; i < parts; ++i) {
      // The first rest % parts folders take one character more: 4051 over 21 gives 19 folders
      // costing 193 and 2 costing 192. Sharing evenly avoids a last piece too short to hold a name
      // after its slash.
      std::size_t cost = rest / parts + (i < rest % parts ? 1 : 0);
      home += "/" + std::string(cost - 1, 'd');
      // The second, longer home can share its leading folders with the first, so one that already
      // exists is fine.
      ASSERT_TRUE(mkdir(home.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
    }
    ASSERT_EQ(home.size(), length);
    bool fits = length == kLongestHome;
    if (fits) {
      ASSERT_EQ(mkdir((home + "/config").c_str(), 0755), 0);
      write_file(home + "/config/BrovaErrorDB.xml", database(entry("-1203", "found", "d")));
    }
    ScopedEnv long_home("KORVEL_Brova_Client_Home", home);
    EXPECT_EQ(report(-1203).first, fits ? "found" : kFallback);
  }
}

}  // namespace
