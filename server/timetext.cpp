#include "timetext.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace brova::server {
namespace {

using namespace std::chrono;

constexpr sys_days kEpoch = sys_days{year{1982} / January / 1};
constexpr double kMsPerDay = 86400000.0;
// The UR8 of the first and the last millisecond a four-digit year holds.
constexpr double kFirst = double((sys_days{year{1} / January / 1} - kEpoch).count());
constexpr double kEnd = double((sys_days{year{10000} / January / 1} - kEpoch).count()) - 0.5 / kMsPerDay;

}  // namespace

std::string iso_time(double ur8) {
  char text[64];
  if (!(ur8 >= kFirst && ur8 < kEnd)) {
    std::snprintf(text, sizeof text, "UR8 %.17g", ur8);
    return text;
  }
  // Whole milliseconds first, so that a time just below midnight rounds into
  // the next day instead of showing 24:00:00.
  const sys_time<milliseconds> t = kEpoch + milliseconds{std::llround(ur8 * kMsPerDay)};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                int(clock.seconds().count()), int(clock.subseconds().count()));
  return text;
}

}  // namespace brova::server
