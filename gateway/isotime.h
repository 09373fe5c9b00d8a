// Times as HAPI writes them: the restricted ISO 8601 forms, always UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "brova/time.hpp"

namespace brova::hapi {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads yyyy-mm-ddThh:mm:ss.sssZ or yyyy-dddThh:mm:ss.sssZ, cut short after
// any field (the missing ones take their smallest value), with up to nine
// digits of fraction; the trailing Z may be left out. A date alone has no T.
// Hour 24 is taken only as 24:00:00 (the next day). Anything else, or a
// field out of range, gives nothing.
std::optional<Nanos> parse_isotime(std::string_view text);

// Characters of the time column: yyyy-mm-ddThh:mm:ss.sssZ.
inline constexpr int ISOTIME_LENGTH = 24;

// Writes t in the form above into out, which holds ISOTIME_LENGTH characters.
void format_isotime(Time t, char *out);
std::string format_isotime(Time t);

// A range of event times, start inclusive and stop exclusive, in the
// milliseconds of brova times.
struct HalfOpenRange {
  Time start;
  Time stop;

  // The range of a request: an event at a whole millisecond t lies at or
  // after start when t >= ceil(start), and before stop when t < ceil(stop).
  static HalfOpenRange of(Nanos start, Nanos stop) {
    return {std::chrono::ceil<std::chrono::milliseconds>(start), std::chrono::ceil<std::chrono::milliseconds>(stop)};
  }
  bool contains(Time t) const { return t >= start && t < stop; }
  bool empty() const { return start >= stop; }
};

}  // namespace brova::hapi
