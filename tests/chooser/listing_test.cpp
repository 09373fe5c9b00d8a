// The server listing: the help request for a chooser URL, the XML document
// it answers with, the entries it loads into a node and the date a file
// name carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "brovaclient.h"
#include "chooser/listing.h"
#include "chooser/node.h"
#include "core/peer.h"

namespace brova {
namespace {

using test::NodeStack;
using ::testing::ElementsAre;

// Checks how a chooser listing gets into a stack_node at three levels: the date taken from a file
// name, the loading of an XML document held in memory, and the full query over a connection. For
// the query, a HelpPeer thread plays the server: it reads one request, sends a prepared reply or
// closes, and keeps the request for the test to compare. The library leaves its last error in
// tmerrno and tme, so tests that look at these preset them before the call. Expected dates come
// from the library's own calendar conversion.
double ur8_of(int year, int month, int day, int hour, int minute) {
  double u = 0;
  EXPECT_EQ(TM_UR8_from_YMD_c(&u, year, month, day, hour, minute, 0, 0), 0);
  return u;
}

// Passes the length along with the bytes, so a document with zero bytes in it, such as UTF-16
// text, is handed over whole.
int load(const std::string &text, stack_node *node) { return chooser_load_listing(text.data(), text.size(), node); }

// --- the date that a file name carries --------------------------------------

struct NameDate {
  const char *name;
  double expected;      // UR8
  int expected_errno;   // tmerrno after the call (0: untouched)
  const char *message;  // tme.message when expected_errno is set
};

// Fields are read by position alone. In "abcdefghij_2006_123_1530" day 123 of 2006 is May 3, at
// 15:30. When year and day give no date, the time of day still counts from 0.0, so 1981 with 1200
// yields 0.5 and not an error value.
TEST(ChooserNameDate, FieldsOfTheNameGiveTheDate) {
  const NameDate cases[] = {
      // Characters 12-15 year, 17-19 day of year, 21-22 hour, 23-24 minute.
      {"abcdefghij_2006_123_1530.tmd", ur8_of(2006, 5, 3, 15, 30), 0, nullptr},
      {"abcdefghij_2006_123_1530", ur8_of(2006, 5, 3, 15, 30), 0, nullptr},
      // The separators are not read.
      {"abcdefghijX2004X366X2359", ur8_of(2004, 12, 31, 23, 59), 0, nullptr},
      // A short name: missing fields read 0.
      {"abcdefghij_2006_12", ur8_of(2006, 1, 12, 0, 0), 0, nullptr},
      {"abcdefghij_2006_001_07", ur8_of(2006, 1, 1, 7, 0), 0, nullptr},
      // No digits in the year: UR8 0.0 plus the time of day, and the error of
      // the day-of-year conversion stays in the record.
      {"abcdefghij_yyyy_123_0630", 6 / 24.0 + 30 / 1440.0, TM_ERR_TIME_RANGE,
       "TM_UR8_from_YDOY: value 0 is out of range"},
      {"no digits at all here, none", 0.0, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 0 is out of range"},
      {"", 0.0, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 0 is out of range"},
      {"abcdefghij_1981_100_1200", 0.5, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 1981 is out of range"},
      {"abcdefghij_2005_366_0000", 0.0, TM_ERR_TIME_RANGE, "DOY_to_MM_DD: doy 366 is out of range for year 2005\n"},
      {"abcdefghij_2006_   _0000", 0.0, TM_ERR_TIME_RANGE, "TM_UR8_from_YDOY: value 0 is out of range"},
  };
  for (const NameDate &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because a valid name leaves tmerrno as it was and the error of the case
    // before would show.
    tmerrno = 0;
    // The tolerance of 1e-9 days is about 86 microseconds, far below the minute that a name can
    // express.
    EXPECT_NEAR(chooser_date_from_name(c.name), c.expected, 1e-9);
    EXPECT_EQ(tmerrno, c.expected_errno);
    // Cases without an error do not look at the message, since the call leaves the record alone.
    if (c.message) {
      ASSERT_NE(tme.message, nullptr);
      EXPECT_STREQ(tme.message, c.message);
    }
  }
}

// --- loading a listing document ---------------------------------------------

struct TypeCase {
  const char *ty;
  const char *list;  // "file", "dir" or "daq"
};

// Only the exact strings "f" and "d" select files and directories. Any other value present, even
// an empty or upper-case one, makes a DAQ entry, so an unknown type is still listed.
TEST(ChooserListing, TypeIsComparedExactly) {
  const TypeCase cases[] = {{"f", "file"}, {"d", "dir"},  {"daq", "daq"}, {"F", "daq"}, {"D", "daq"},
                            {"dir", "daq"}, {"ff", "daq"}, {"d ", "daq"},  {"", "daq"}};
  for (const TypeCase &c : cases) {
    SCOPED_TRACE(std::string("ty=\"") + c.ty + "\"");
    // A new node for each case, so that the one entry shows as a 1 in one count and 0 in the other
    // two.
    NodeStack node;
    node->needsQuery = 1;
    ASSERT_EQ(load(std::string("<l><file nm=\"entry\" ty=\"") + c.ty + "\" ur8=\"1\"/></l>", node.top()), 0);
    EXPECT_EQ(node->fileCount, std::string(c.list) == "file" ? 1 : 0);
    EXPECT_EQ(node->dirCount, std::string(c.list) == "dir" ? 1 : 0);
    EXPECT_EQ(node->daqCount, std::string(c.list) == "daq" ? 1 : 0);
    EXPECT_EQ(node->needsQuery, 1);  // only the query clears it
  }
}

// Leaves out an element of another name, one whose name differs in case, and a file nested in
// another file. Directories and DAQ entries keep the order of the document, while files are
// sorted.
TEST(ChooserListing, OnlyFileChildrenOfTheRootCountInDocumentOrder) {
  NodeStack node;
  const std::string doc = R"(<?xml version="1.0"?>
<anything version="2">
  some text
  <!-- a comment -->
  <file nm="d2" ty="d"/>
  <other nm="not-an-entry" ty="d"/>
  <file nm="q1" ty="daq"><file nm="nested" ty="d"/></file>
  <file nm="d1" ty="d"/>
  <File nm="caps" ty="d"/>
  <file nm="b" ty="f" sz="2" ur8="20"/><file nm="c" ty="f" sz="3" ur8="30"/><file nm="a" ty="f" sz="1" ur8="10"/>
  <file nm="q0" ty="x"/>
</anything>)";
  ASSERT_EQ(load(doc, node.top()), 0);
  EXPECT_THAT(test::dir_names(node.top()), ElementsAre("d2", "d1"));
  EXPECT_THAT(test::daq_names(node.top()), ElementsAre("q1", "q0"));
  // Files come in descending name order, though the document has b, c, a. Sizes and dates must
  // move with their names, which the next two checks show.
  EXPECT_THAT(test::file_names(node.top()), ElementsAre("c", "b", "a"));
  EXPECT_THAT(test::file_sizes(node.top()), ElementsAre(3, 2, 1));
  EXPECT_THAT(test::file_dates(node.top()), ElementsAre(30, 20, 10));
}

// Numbers are read as far as they go: "12abc" is 12, "abc" is 0, leading blanks are passed over,
// and 3000000000 must survive although it exceeds a 32-bit int. The date in the name is used only
// when ur8 is absent; an empty ur8 counts as present and gives 0.
TEST(ChooserListing, SizeAndDateAttributes) {
  struct Case {
    const char *attributes;
    double size;
    double date;
  };
  const double from_name = ur8_of(2006, 5, 3, 15, 30);
  const Case cases[] = {
      {R"(sz="1234" ur8="8000.5")", 1234, 8000.5},
      {R"(sz="12abc" ur8="1e3")", 12, 1000},
      {R"(sz="abc" ur8="-2.25")", 0, -2.25},
      {R"(sz="  77")", 77, from_name},
      {R"(sz="3000000000")", 3e9, from_name},
      {R"(ur8="")", 0, 0},
      {"", 0, from_name},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attributes);
    NodeStack node;
    // The name carries 2006, day 123, 15:30, the same moment as from_name, so a fallback to the
    // name can be told from a date of 0.
    std::string doc = std::string("<l><file nm=\"abcdefghij_2006_123_1530\" ty=\"f\" ") + c.attributes + "/></l>";
    ASSERT_EQ(load(doc, node.top()), 0);
    ASSERT_EQ(node->fileCount, 1);
    EXPECT_EQ(node->fileMemSz[0], c.size);
    EXPECT_NEAR(node->fileDate[0], c.date, 1e-9);
  }
}

// A file whose name has no valid date is still listed, with its time of day (12:00 is 0.5). The
// load returns 0 and goes on to the next entry while tmerrno stays set, so a caller must judge
// success by the return value and not by tmerrno.
TEST(ChooserListing, FileWithoutDateLeavesTheErrorOfItsName) {
  NodeStack node;
  tmerrno = 0;
  ASSERT_EQ(load(R"(<l><file nm="abcdefghij_yyyy_001_1200" ty="f" sz="5"/><file nm="z" ty="d"/></l>)", node.top()),
            0);
  EXPECT_EQ(node->fileCount, 1);
  EXPECT_EQ(node->fileDate[0], 0.5);
  EXPECT_EQ(tmerrno, TM_ERR_TIME_RANGE);
  EXPECT_STREQ(tme.message, "TM_UR8_from_YDOY: value 0 is out of range");
  EXPECT_THAT(test::dir_names(node.top()), ElementsAre("z"));
}

TEST(ChooserListing, EntriesThatDoNotFitAreSkipped) {
  NodeStack node;
  // CHOOSER_NAME_SIZE includes the terminating zero: a name of one character less is the longest
  // that fits, and a name of exactly that size is dropped whole instead of being cut.
  const std::string longest(CHOOSER_NAME_SIZE - 1, 'k');
  const std::string too_long(CHOOSER_NAME_SIZE, 'x');
  const std::string way_too_long(800, 'y');
  std::string doc = "<l>";
  doc += "<file nm=\"" + too_long + "\" ty=\"d\"/>";
  doc += "<file nm=\"" + way_too_long + "\" ty=\"f\" ur8=\"1\"/>";
  doc += "<file nm=\"" + way_too_long + "\" ty=\"daq\"/>";
  doc += "<file nm=\"" + longest + "\" ty=\"d\"/>";
  // An entry without nm or without ty is dropped. That differs from an empty ty, which makes a DAQ
  // entry.
  doc += R"(<file ty="d"/><file nm="no-type"/><file nm="kept" ty="daq"/>)";
  doc += "</l>";
  ASSERT_EQ(load(doc, node.top()), 0);
  EXPECT_THAT(test::dir_names(node.top()), ElementsAre(longest));
  EXPECT_EQ(node->fileCount, 0);
  EXPECT_THAT(test::daq_names(node.top()), ElementsAre("kept"));
}

TEST(ChooserListing, EntityReferencesInNamesAreResolved) {
  NodeStack node;
  // These references are built into XML and need no document type, so they work although declared
  // entities are refused.
  ASSERT_EQ(load(R"(<l><file nm="a&amp;b&#x20;&lt;c&gt;" ty="d"/></l>)", node.top()), 0);
  EXPECT_THAT(test::dir_names(node.top()), ElementsAre("a&b <c>"));
}

// The parser, not a scan of the bytes, finds the document type: in UTF-16
// the same listing is read without one and refused with one.
TEST(ChooserListing, DocumentTypeIsRefusedInAnyEncoding) {
  // Puts a zero byte after each character, which is correct UTF-16 for ASCII input alone.
  const auto utf16 = [](const std::string &ascii) {
    std::string text = "\xff\xfe";  // little-endian byte order mark
    for (char c : ascii) text += {c, '\0'};
    return text;
  };
  const std::string listing = "<l><file nm=\"a\" ty=\"d\"/></l>";
  // The same text without a document type has to load first; otherwise the refusal below could
  // come from the encoding.
  NodeStack plain;
  ASSERT_EQ(load(utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + listing), plain.top()), 0);
  EXPECT_THAT(test::dir_names(plain.top()), ElementsAre("a"));
  NodeStack typed;
  EXPECT_EQ(load(utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE l>" + listing), typed.top()), -1);
  EXPECT_EQ(typed->dirCount, 0);
}

TEST(ChooserListing, ExternalEntitiesAreNotLoaded) {
  char path[] = "/tmp/brova-chooser-secret-XXXXXX";
  // mkstemp writes the final name into path, so path must be a writable array and the document can
  // be built only afterwards. The file really exists, so a parser that followed the entity would
  // find its text.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "SECRET", 6), 6);
  close(fd);
  // The entity is used both in element content and in an attribute value, two places that a parser
  // handles differently.
  const std::string doc = std::string("<!DOCTYPE l [<!ENTITY e SYSTEM \"file://") + path +
                          "\">]><l><file nm=\"x\" ty=\"d\">&e;</file><file nm=\"y&e;\" ty=\"d\"/></l>";
  NodeStack node;
  int rc = load(doc, node.top());
  // Removed after the load, which must have had its chance to open the file, and before the
  // checks.
  std::remove(path);
  // The document is refused and its text never reaches a name.
  EXPECT_EQ(rc, -1);
  for (const std::string &name : test::dir_names(node.top())) EXPECT_EQ(name.find("SECRET"), std::string::npos);
}

// --- the query over a stream connection -------------------------------------

using test::Bytes;

// Plays the server end of a stream connection for one help request.
class HelpPeer {
 public:
  // Answers with `reply` (a whole response frame), or closes the connection
  // when it is empty.
  explicit HelpPeer(Bytes reply) : thread_([this, reply = std::move(reply)] { serve(reply); }) {}

  int handle() const { return pair_.client(); }
  // The request as it arrived: command byte and payload text.
  int command() {
    // Waits for the server thread, so the fields are complete and no longer written when they are
    // read. Call it after the query: before that, the thread is still waiting for a request and
    // the join would not return. A test may call command() and then topic(), so join has to accept
    // a second call.
    thread_.join();
    return command_;
  }
  std::string topic() {
    thread_.join();
    return topic_;
  }

 private:
  void serve(const Bytes &reply) {
    Bytes length = test::read_n(pair_.peer(), 4);
    if (length.size() != 4) return;
    std::size_t n = (std::size_t(length[0]) << 24) | (length[1] << 16) | (length[2] << 8) | length[3];
    Bytes rest = test::read_n(pair_.peer(), n);
    if (rest.empty()) return;
    command_ = rest[0];
    topic_.assign(rest.begin() + 1, rest.end());
    if (reply.empty())
      pair_.close_peer();
    else
      test::write_all(pair_.peer(), reply);
  }

  // The thread uses the three members above it, so it must stay the last one: it then starts after
  // they are built and is destroyed before them.
  test::PeerPair pair_;
  int command_ = -1;
  std::string topic_;
  test::ScriptThread thread_;
};

Bytes text_reply(const std::string &text) { return test::response(0, test::bytes(text)); }

const char kSmallListing[] =
    R"(<listing><file nm="sub" ty="d"/><file nm="b.tmd" ty="f" sz="10" ur8="9000"/></listing>)";

TEST(ChooserQuery, RootAndOtherUrls) {
  struct Case {
    const char *url;
    int at_root;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"brova://chooser/", 1, {"sub"}},
      {"brova://chooser//sub", 0, {"..", "sub"}},
      {"brova://chooser//sub/deeper", 0, {"..", "sub"}},
      {"brova://chooser", 0, {"..", "sub"}},
      {"brova://chooser//", 0, {"..", "sub"}},
      {"brova://chooser/x", 0, {"..", "sub"}},
      {"BROVA://chooser/", 0, {"..", "sub"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    NodeStack node;
    // What an earlier listing left is replaced.
    node->dirCount = node->fileCount = node->daqCount = 5;
    // The query must leave the cursor and scroll position alone, unlike the counts, so they get
    // values that can be recognised afterwards.
    node->savedCursor = 3;
    node->savedTop = 4;
    HelpPeer peer(text_reply(kSmallListing));
    EXPECT_EQ(query_Brova_server(peer.handle(), c.url, node.top()), 0);
    // Joins the server thread; the topic compared next is the whole URL, passed on unchanged.
    EXPECT_EQ(peer.command(), 1);
    EXPECT_EQ(peer.topic(), c.url);
    EXPECT_EQ(node->atRoot, c.at_root);
    EXPECT_EQ(test::dir_names(node.top()), c.dirs);
    EXPECT_EQ(node->daqCount, 0);
    EXPECT_THAT(test::file_names(node.top()), ElementsAre("b.tmd"));
    EXPECT_EQ(node->fileMemSz[0], 10);
    EXPECT_EQ(node->fileDate[0], 9000);
    EXPECT_EQ(node->needsQuery, 0);
    EXPECT_EQ(node->savedCursor, 3);
    EXPECT_EQ(node->savedTop, 4);
    EXPECT_EQ(node->streamType, STREAM_TYPE_DIRECTORY);
  }
}

// The ".." entry comes from the query and not from the server, so it is there even when the
// listing has no directory. At the root an empty listing leaves the node with no entries at all.
TEST(ChooserQuery, ParentEntryEvenWithoutDirectories) {
  for (const char *doc : {"<listing/>", "<listing><file nm=\"q\" ty=\"daq\"/></listing>"}) {
    NodeStack node;
    HelpPeer peer(text_reply(doc));
    EXPECT_EQ(query_Brova_server(peer.handle(), "brova://chooser//a", node.top()), 0);
    EXPECT_THAT(test::dir_names(node.top()), ElementsAre(".."));
    EXPECT_EQ(node->fileCount, 0);
    EXPECT_EQ(node->needsQuery, 0);
  }
  NodeStack node;
  HelpPeer peer(text_reply("<listing/>"));
  EXPECT_EQ(query_Brova_server(peer.handle(), "brova://chooser/", node.top()), 0);
  EXPECT_EQ(node->dirCount + node->daqCount + node->fileCount, 0);
  EXPECT_EQ(node->needsQuery, 0);
}

// A failed request still clears needsQuery, in contrast to a reply that cannot be parsed. A status
// from the server is returned as it is with tmerrno 0, while a failure on the client side appears
// in both. A payload of exactly CHOOSER_REPLY_SIZE bytes is already too large.
TEST(ChooserQuery, FailedHelpRequestEndsTheListing) {
  struct Case {
    const char *what;
    Bytes reply;
    int result;
    int errno_after;
  };
  const Case cases[] = {
      {"server status", test::response(17), 17, 0},
      {"reply larger than the buffer", test::response(0, Bytes(CHOOSER_REPLY_SIZE, 'x')), TM_ERR_REPLY_TOO_LARGE,
       TM_ERR_REPLY_TOO_LARGE},
      {"connection closed", Bytes{}, TM_ERR_RECEIVE, TM_ERR_RECEIVE},
  };
  for (const Case &c : cases) {
    for (const char *url : {"brova://chooser/", "brova://chooser//d"}) {
      SCOPED_TRACE(std::string(c.what) + " " + url);
      NodeStack node;
      // A value that no case expects, so that the 0 after a server status shows that the call
      // reset it.
      tmerrno = 12345;
      HelpPeer peer(c.reply);
      EXPECT_EQ(query_Brova_server(peer.handle(), url, node.top()), c.result);
      EXPECT_EQ(tmerrno, c.errno_after);
      EXPECT_EQ(node->needsQuery, 0);
      EXPECT_EQ(node->fileCount + node->daqCount, 0);
      // Below the root the ".." entry remains after a failure, so the user can still go up.
      if (node->atRoot)
        EXPECT_EQ(node->dirCount, 0);
      else
        EXPECT_THAT(test::dir_names(node.top()), ElementsAre(".."));
    }
  }
}

// Entities nested in attribute values: a listing just under the reply size
// whose one name would expand to gigabytes (each reference of the outer
// entity stands for 100 KB).
std::string expanding_listing() {
  // Entity a is 10,000 characters and b is ten of those. Filling up to 250,000 bytes takes about
  // 80,000 references to b, some 8 GB when expanded. The text must stay below CHOOSER_REPLY_SIZE,
  // or the query would fail on its size before the parser sees it.
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE l [\n<!ENTITY a \"" + std::string(10000, 'x') +
                    "\">\n<!ENTITY b \"";
  for (int i = 0; i < 10; ++i) doc += "&a;";
  doc += "\">\n]>\n<l><file ty=\"d\" nm=\"";
  const std::string tail = "\"/></l>";
  while (doc.size() + tail.size() < 250000) doc += "&b;";
  return doc + tail;
}

// Each text arrives with status 0, so the failure is the parser's: unclosed or mismatched tags,
// two roots, no content, bad bytes, or a document type of any form. All of them must end the same
// way, with -1, one line on stderr and no entries but "..".
TEST(ChooserQuery, ReplyThatIsNotXml) {
  const std::vector<std::string> texts = {
      "this is not XML", "", "<listing><file nm=\"a\" ty=\"d\"></listing>", "<a/><b/>",
      "<listing><file nm=\"a\" ty=\"d\"/>",
      // bytes that its declared encoding cannot convert
      "<?xml version=\"1.0\" encoding=\"SHIFT_JIS\"?><l><file nm=\"\xff\xff\xff\x64\" ty=\"f\"/></l>",
      // A server never sends a document type; whatever it declares is not read.
      "<!DOCTYPE l><l><file nm=\"a\" ty=\"d\"/></l>",
      "<?xml version=\"1.0\"?><!DOCTYPE l SYSTEM \"l.dtd\"><l><file nm=\"a\" ty=\"d\"/></l>",
      "<!DOCTYPE l [<!ENTITY e \"a\">]><l><file nm=\"&e;\" ty=\"d\"/></l>",
      expanding_listing(),
  };
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    NodeStack node;
    // Fills the error record with a known value, so the checks at the end can tell an untouched
    // record from a new error.
    gseerror(-1203, "marker");
    HelpPeer peer(text_reply(text));
    ::testing::internal::CaptureStderr();
    int rc = query_Brova_server(peer.handle(), "brova://chooser//d", node.top());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "XML for chooser not parsed successfully. \n");
    // The length pins down the blank before the line break, which is easy to lose in an edit.
    EXPECT_EQ(err.size(), 42u);
    // The flag is still up after a bad document, so the node counts as not yet listed.
    EXPECT_EQ(node->needsQuery, 1);
    EXPECT_THAT(test::dir_names(node.top()), ElementsAre(".."));
    EXPECT_EQ(node->fileCount + node->daqCount, 0);
    // No error record is made.
    EXPECT_EQ(tmerrno, -1203);
    EXPECT_STREQ(tme.message, "marker");
  }
}

// Three-character names, so that a whole list travels in one reply.
std::string short_name(int i) {
  // The digits are in ascending ASCII order, so comparing names compares indexes. Index 8095 is 2
  // * 3844 + 6 * 62 + 35, which gives "26Z". Indexes must stay below 62 * 62 * 62.
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return {digits[i / (62 * 62)], digits[(i / 62) % 62], digits[i % 62]};
}

TEST(ChooserQuery, FilesPastTheCapacityAreIgnored) {
  std::string doc = "<l>";
  for (int i = 0; i < CHOOSER_MAX_ENTRIES; ++i) doc += "<file nm=\"" + short_name(i) + "\" ty=\"f\" ur8=\"" + std::to_string(i % 10) + "\"/>";
  // The 8,097th file would sort first if it were kept.
  doc += R"(<file nm="~~~" ty="f" ur8="1"/><file nm="after" ty="d"/></l>)";
  // A larger document would be refused for its size and the capacity would go untested.
  ASSERT_LT(doc.size(), static_cast<std::size_t>(CHOOSER_REPLY_SIZE));

  NodeStack node;
  HelpPeer peer(text_reply(doc));
  ASSERT_EQ(query_Brova_server(peer.handle(), "brova://chooser/", node.top()), 0);
  ASSERT_EQ(node->fileCount, CHOOSER_MAX_ENTRIES);
  EXPECT_STRNE(node->fileNam[0], "~~~");
  // Strictly descending, so no name occurs twice either.
  for (int i = 0; i + 1 < CHOOSER_MAX_ENTRIES; ++i) ASSERT_GT(std::string(node->fileNam[i]), node->fileNam[i + 1]) << i;
  // Each file kept its own date: the name's index modulo 10.
  for (int i : {0, 100, CHOOSER_MAX_ENTRIES - 1}) {
    // Finds the index a name was made from by trying them in turn. It ends because the names kept
    // all came from short_name.
    int listed = 0;
    while (short_name(listed) != node->fileNam[i]) ++listed;
    EXPECT_EQ(node->fileDate[i], listed % 10) << node->fileNam[i];
  }
  // A full file list does not end the reading: the directory after the surplus file is still
  // taken.
  EXPECT_THAT(test::dir_names(node.top()), ElementsAre("after"));
}

TEST(ChooserQuery, DirectoriesAndDaqEntriesPastTheCapacityAreIgnored) {
  std::string doc = "<l>";
  // The <= gives one entry more than the capacity, for both directories and DAQ entries.
  for (int i = 0; i <= CHOOSER_MAX_ENTRIES; ++i) doc += "<file nm=\"" + short_name(i) + "\" ty=\"d\"/>";
  for (int i = 0; i <= CHOOSER_MAX_ENTRIES; ++i) doc += "<file nm=\"" + short_name(i) + "\" ty=\"q\"/>";
  doc += "</l>";
  NodeStack node;
  // Below the root ".." takes the first directory slot.
  setDirNam(0, "..", node.top());
  node->dirCount = 1;
  ASSERT_EQ(load(doc, node.top()), 0);
  EXPECT_EQ(node->dirCount, CHOOSER_MAX_ENTRIES);
  EXPECT_STREQ(node->dirNam[0], "..");
  // With ".." in slot 0, entry i lands in slot i + 1, so the last slot holds entry
  // CHOOSER_MAX_ENTRIES - 2 and two directories are dropped. The DAQ list has no such entry and
  // drops one.
  EXPECT_EQ(node->dirNam[CHOOSER_MAX_ENTRIES - 1], short_name(CHOOSER_MAX_ENTRIES - 2));
  EXPECT_EQ(node->daqCount, CHOOSER_MAX_ENTRIES);
  EXPECT_EQ(node->daqNam[CHOOSER_MAX_ENTRIES - 1], short_name(CHOOSER_MAX_ENTRIES - 1));
}

}  // namespace
}  // namespace brova
