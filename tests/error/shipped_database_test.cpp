// The error database that ships with the library: one complete entry for
// every error constant of the public header, and nothing else.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "brovaclient.h"
#include "common/xml.h"
#include "siteconfig/scratch.h"

namespace {

using brova::test::read_file;
using brova::test::ScopedEnv;
using brova::test::ScratchDir;

// Both tests take the header in the source tree as the reference: header_codes() reads it as text,
// the first test compares it with the XML entries in both directions, and the second reports each
// of its codes through gseerror.
const std::string kSourceDir = BROVA_SOURCE_DIR;

// Every TM_ERR_ and TM_JAVA_ constant of the public header, by code.
std::map<int, std::string> header_codes() {
  const std::string header = read_file(kSourceDir + "/client/include/brovaclient.h");
  // Group 1 is the name and group 2 the number without its optional parentheses, so a value
  // written (-1001) gives -1001.
  const std::regex define(R"(#define\s+(TM_(?:ERR|JAVA)_\w+)\s+\(?\s*(-?\d+)\s*\)?)");
  std::map<int, std::string> codes;
  for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
    // If two constants share a code, emplace keeps the first name, and the entry must carry that
    // one.
    codes.emplace(std::stoi((*it)[2]), (*it)[1]);
  }
  return codes;
}

TEST(ShippedErrorDatabase, HasOneCompleteEntryPerErrorConstant) {
  const std::map<int, std::string> codes = header_codes();
  // An empty map would let the loops over the codes pass without checking anything.
  ASSERT_GE(codes.size(), 20u);
  ASSERT_EQ(codes.at(TM_ERR_RECEIVE), "TM_ERR_RECEIVE");

  brova::XmlDoc doc = brova::xml_read_file((kSourceDir + "/client/error/BrovaErrorDB.xml").c_str());
  ASSERT_TRUE(doc) << "the database does not parse";
  std::map<int, int> seen;
  for (xmlNode *node = xmlDocGetRootElement(doc.get())->children; node; node = node->next) {
    // Whitespace and comments between the entries are nodes too.
    if (node->type != XML_ELEMENT_NODE) continue;
    ASSERT_STREQ(brova::xml_name(node), "errorCode");
    auto code_text = brova::xml_attribute(node, "code");
    ASSERT_TRUE(code_text);
    const int code = std::atoi(code_text->c_str());
    SCOPED_TRACE("code " + *code_text);
    // This must come before codes.at(code) below, which throws for an unknown code.
    ASSERT_TRUE(codes.count(code)) << "entry for a code the header does not define";
    ++seen[code];
    EXPECT_EQ(brova::xml_attribute(node, "name"), codes.at(code));
    for (const char *attribute : {"desc", "remedy"}) {
      auto text = brova::xml_attribute(node, attribute);
      ASSERT_TRUE(text) << attribute;
      EXPECT_GE(text->size(), 20u) << attribute << " is too short to help anyone";
    }
    auto fatal = brova::xml_attribute(node, "fatal");
    ASSERT_TRUE(fatal);
    EXPECT_TRUE(*fatal == "true" || *fatal == "false") << *fatal;
  }
  for (const auto &[code, name] : codes) {
    // A code without an entry gets 0 from operator[] and a duplicated one has 2, so both fail.
    EXPECT_EQ(seen[code], 1) << name << " needs exactly one entry";
  }
}

// The shipped file found the way the library finds it, below a client home.
TEST(ShippedErrorDatabase, IsWhatGseerrorReads) {
  ScratchDir home;
  // The link makes the source tree's error directory appear as config below the scratch home.
  ASSERT_EQ(symlink((kSourceDir + "/client/error").c_str(), (home / "config").c_str()), 0);
  ScopedEnv client_home("KORVEL_Brova_Client_Home", home.path());
  for (const auto &[code, name] : header_codes()) {
    gseerror(code, "check");
    EXPECT_STREQ(tme.name, name.c_str());
    EXPECT_STRNE(tme.description, "Cannot not find XML error database!") << name;
  }
}

}  // namespace
