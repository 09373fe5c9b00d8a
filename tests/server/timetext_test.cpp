// The times in the server's messages: ISO 8601 to the millisecond, rounded
// without ever showing 24:00:00, and the UR8 number where no four-digit year
// holds the value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "timetext.h"

namespace {

using brova::server::iso_time;

constexpr double kMs = 1.0 / 86400000.0;

TEST(ServerTimeText, WritesIsoTimesAndTheNumberWhereNoYearHoldsIt) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double ur8;
    std::string text;
  } cases[] = {
      {0, "1982-01-01T00:00:00.000Z"},
      {15400.5, "2024-03-01T12:00:00.000Z"},
      {15400.5 + 250 * kMs, "2024-03-01T12:00:00.250Z"},
      // 2024-02-29, a leap day, and the day before the epoch.
      {15399.75, "2024-02-29T18:00:00.000Z"},
      {-0.25, "1981-12-31T18:00:00.000Z"},
      // Less than half a millisecond before midnight is the next day.
      {15400 - 0.4 * kMs, "2024-03-01T00:00:00.000Z"},
      {15400 - 0.6 * kMs, "2024-02-29T23:59:59.999Z"},
      {-723545, "0001-01-01T00:00:00.000Z"},
      {2928514 - kMs, "9999-12-31T23:59:59.999Z"},
      {2928514, "UR8 2928514"},
      {-723545 - kMs, "UR8 -723545.00000001153"},
      {std::nan(""), "UR8 nan"},
      {-inf, "UR8 -inf"},
      {1e300, "UR8 1.0000000000000001e+300"},
  };
  for (const Case &c : cases) EXPECT_EQ(iso_time(c.ur8), c.text) << c.ur8;
}

}  // namespace
