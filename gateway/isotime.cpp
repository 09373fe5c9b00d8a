/*
 * Turns HAPI time texts into nanosecond time points, and brova times back into the fixed-width
 * text form. Reading passes one cursor, pos, from helper to helper, and parse_isotime accepts the
 * text only if the cursor ends up at its end. A missing separator therefore just ends the date or
 * the clock early, and whatever is left over is refused in that one place. Writing moves a pointer
 * through the caller's buffer without checking its length.
 */
#include "isotime.h"

#include <cstdint>

namespace brova::hapi {

namespace {

using namespace std::chrono;

// Reads exactly n digits at text[pos], moving pos past them.
std::optional<int> digits(std::string_view text, std::size_t &pos, int n) {
  // pos must not exceed the size here, or the unsigned subtraction would wrap.
  if (text.size() - pos < static_cast<std::size_t>(n)) return std::nullopt;
  int value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return value;
}

bool take(std::string_view text, std::size_t &pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The date part: yyyy, yyyy-mm, yyyy-mm-dd or yyyy-ddd.
std::optional<sys_days> parse_date(std::string_view text, std::size_t &pos) {
  const auto y = digits(text, pos, 4);
  if (!y) return std::nullopt;
  const year yr{*y};
  if (!take(text, pos, '-')) return sys_days{yr / January / 1};
  // Three digits are a day of the year, two a month.
  std::size_t run = pos;
  while (run < text.size() && text[run] >= '0' && text[run] <= '9') ++run;
  // Counting the digits ahead tells the forms apart before any are consumed: 2024-060 has three,
  // so it is day 60 of a leap year, 29 February. A run of four, as in 2024-1234, is read as month
  // 12 and then refused in parse_isotime for the leftover 34.
  if (run - pos == 3) {
    const int doy = *digits(text, pos, 3);
    if (doy < 1 || doy > (yr.is_leap() ? 366 : 365)) return std::nullopt;
    return sys_days{yr / January / 1} + days{doy - 1};
  }
  const auto m = digits(text, pos, 2);
  if (!m || *m < 1 || *m > 12) return std::nullopt;
  if (!take(text, pos, '-')) return sys_days{yr / month{static_cast<unsigned>(*m)} / 1};
  const auto d = digits(text, pos, 2);
  if (!d) return std::nullopt;
  const year_month_day ymd{yr, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// The time of day after the T: hh, hh:mm, hh:mm:ss or hh:mm:ss.fffffffff.
std::optional<nanoseconds> parse_clock(std::string_view text, std::size_t &pos) {
  const auto h = digits(text, pos, 2);
  if (!h || *h > 24) return std::nullopt;
  int m = 0, s = 0;
  std::int64_t fraction = 0;
  if (take(text, pos, ':')) {
    const auto mm = digits(text, pos, 2);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
    if (take(text, pos, ':')) {
      const auto ss = digits(text, pos, 2);
      // 60: a leap second, which brova times do not count; it rolls over.
      if (!ss || *ss > 60) return std::nullopt;
      s = *ss;
      if (take(text, pos, '.')) {
        int n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (++n > 9) return std::nullopt;
          fraction = fraction * 10 + (text[pos++] - '0');
        }
        if (n == 0) return std::nullopt;
        // Scales the fraction to nanoseconds: .25 is read as 25 with n = 2, and seven more zeros
        // make it 250000000.
        for (; n < 9; ++n) fraction *= 10;
      }
    }
  }
  if (*h == 24 && (m != 0 || s != 0 || fraction != 0)) return std::nullopt;
  return hours{*h} + minutes{m} + seconds{s} + nanoseconds{fraction};
}

char *put2(char *p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

std::optional<Nanos> parse_isotime(std::string_view text) {
  std::size_t pos = 0;
  const auto date = parse_date(text, pos);
  if (!date) return std::nullopt;
  nanoseconds clock{0};
  if (take(text, pos, 'T')) {
    const auto c = parse_clock(text, pos);
    if (!c) return std::nullopt;
    clock = *c;
  }
  take(text, pos, 'Z');
  if (pos != text.size()) return std::nullopt;
  return Nanos{*date} + clock;
}

void format_isotime(Time t, char *out) {
  // floor rounds down where a cast would round toward zero, so the time of day stays non-negative
  // before 1970: -1 ms falls on 31 December 1969 with ms = 86399999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const auto ms = (t - day).count();
  int y = static_cast<int>(ymd.year());
  // Years of four digits are what HAPI writes; others are clamped into them.
  y = y < 0 ? 0 : (y > 9999 ? 9999 : y);
  char *p = out;
  p = put2(p, static_cast<unsigned>(y / 100));
  p = put2(p, static_cast<unsigned>(y % 100));
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = put2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = put2(p, static_cast<unsigned>(ms / 3600000));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(ms / 60000 % 60));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(ms / 1000 % 60));
  *p++ = '.';
  // 7 ms gives the digit 0 here and 07 from put2, so the field keeps its three digits.
  const auto milli = static_cast<unsigned>(ms % 1000);
  *p++ = static_cast<char>('0' + milli / 100);
  p = put2(p, milli % 100);
  *p = 'Z';
}

std::string format_isotime(Time t) {
  std::string s(ISOTIME_LENGTH, '\0');
  format_isotime(t, s.data());
  return s;
}

}  // namespace brova::hapi
