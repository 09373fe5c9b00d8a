// The local clock: the current time shifted by the offset of the zone in TZ.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "brovaclient.h"
#include "siteconfig/scratch.h"
#include "time/expect_error.h"

namespace {

class LocalClock : public ::testing::Test {
 protected:
  void use_zone(const char *tz) { tz_->set("TZ", tz); }
  // The zone the process had is back, and read again, before the next test.
  void TearDown() override {
    tz_.reset();
    tzset();
  }

 private:
  std::optional<brova::test::ScopedEnv> tz_{std::in_place};
};

TEST_F(LocalClock, ShiftsByTheZoneOffsetIncludingDaylightSaving) {
  const struct {
    const char *tz;
    long offset;
  } cases[] = {
      {"UTC", 0},
      {"Etc/GMT-5", 5 * 3600},    // five hours east
      {"<-0330>3:30", -12600},  // west, with minutes, from the rule alone
      {"<+02>-2<+03>,J1/0,J365/25", 3 * 3600},  // daylight saving all year
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tz);
    use_zone(c.tz);
    // The clock moves on during the call: the result lies between the two
    // readings around it. time() may lag the fine clock by one tick, hence
    // the extra second at the upper end (a correctness bound, not a speed
    // check).
    const time_t before = time(nullptr);
    double ur8 = 0;
    ASSERT_EQ(TM_UR8_from_Local_Time_c(&ur8), 0);
    const time_t after = time(nullptr);
    const double seconds = ur8 * 86400.0 + DeltaEpoch1970_1982sec;
    EXPECT_GE(seconds, static_cast<double>(before + c.offset));
    EXPECT_LT(seconds, static_cast<double>(after + c.offset + 2));
  }
}

TEST_F(LocalClock, NullResult) {
  expect_error(TM_UR8_from_Local_Time_c(nullptr), TM_ERR_TIME_NULL_ARGUMENT,
               "TM_UR8_from_Local_Time: Null UR8 argument");
}

}  // namespace
