// The text forms do not depend on the process locale: a caller that has
// switched to French month names and a decimal comma still gets (and may
// still give) the English abbreviations and a decimal point.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "brovaclient.h"
#include "siteconfig/scratch.h"
#include "time/oracle.h"

namespace {

class FrenchProcessLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale is compiled into a private directory, so the test needs no
    // locale installed on the machine, only the locale sources.
    const std::string command = "localedef -i fr_FR -f UTF-8 " + dir_ / "fr_FR.UTF-8" + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build fr_FR.UTF-8";
    locpath_.emplace("LOCPATH", dir_.path());
    if (!std::setlocale(LC_ALL, "fr_FR.UTF-8")) GTEST_SKIP() << "fr_FR.UTF-8 cannot be selected";
  }

  void TearDown() override { std::setlocale(LC_ALL, "C"); }

 private:
  brova::test::ScratchDir dir_;
  std::optional<brova::test::ScopedEnv> locpath_;  // set once the locale is built
};

TEST_F(FrenchProcessLocale, FormsKeepEnglishMonthsAndTheDecimalPoint) {
  // The locale really is French: its abbreviation of February differs.
  char probe[32];
  struct tm feb {};
  feb.tm_mon = 1;
  ASSERT_GT(std::strftime(probe, sizeof probe, "%b", &feb), 0u);
  ASSERT_STRNE(probe, "Feb");

  const double ur8 = oracle::ur8_of(2005, 2, 1, 12, 34, 56, 789);
  char text[TM_UR8_STRING_SIZE];
  ASSERT_EQ(TM_UR8_to_String_Absolute_c(ur8, text), 0);
  EXPECT_STREQ(text, "01-Feb-2005:12:34:56.789");
  ASSERT_EQ(TM_UR8_to_String_c(ur8, text), 0);
  EXPECT_STREQ(text, "01-Feb-2005, 12:34:56.789");
  ASSERT_EQ(TM_UR8_to_String_Fr_c(ur8, text), 0);
  EXPECT_STREQ(text, "01.Fev.2005, 12:34:56.789");

  double parsed = 0;
  ASSERT_EQ(TM_UR8_from_String_Absolute_c(&parsed, "01-Feb-2005:12:34:56.789"), 0) << tme.message;
  EXPECT_NEAR((parsed - ur8) * 86400000.0, 0.0, 0.01);
  ASSERT_EQ(TM_UR8_from_String_Comparison_c(&parsed, "2005-02-01 12:34:56.789"), 0) << tme.message;
  EXPECT_NEAR((parsed - ur8) * 86400000.0, 0.0, 0.01);
}

}  // namespace
