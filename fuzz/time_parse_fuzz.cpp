// Feeds arbitrary text to the absolute and comparison parsers. A parse
// either fails with a parse, range or overflow code and leaves the value
// alone, or yields a value that every text form writes within its 36-byte
// bound and that reads back to the same millisecond. A text short enough
// to be parsed gives exactly what the general strptime path gives. The
// strict reader of people's times fails the same way or gives a value whose
// ISO 8601 form stays within its bound and reads back to the microsecond.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brovaclient.h"
#include "time/timeconv.h"

namespace {

constexpr double kSentinel = -98765.125;
constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;
// Longer texts only repeat the length check.
constexpr std::size_t kMaxInput = 256;

void require(bool condition) {
  if (!condition) std::abort();
}

// Writes one form into a buffer of exactly TM_UR8_STRING_SIZE bytes between
// two guard zones; the form must stay inside and end with a NUL.
void format_guarded(int (*call)(double, char *), double ur8) {
  unsigned char area[kGuard + TM_UR8_STRING_SIZE + kGuard];
  std::memset(area, kGuardByte, sizeof area);
  char *text = reinterpret_cast<char *>(area + kGuard);
  require(call(ur8, text) == 0);
  for (std::size_t i = 0; i < kGuard; ++i) {
    require(area[i] == kGuardByte);
    require(area[kGuard + TM_UR8_STRING_SIZE + i] == kGuardByte);
  }
  require(std::memchr(text, '\0', TM_UR8_STRING_SIZE) != nullptr);
}

// Writes ur8 with `write` and reads it back with `read`: within `tolerance`
// seconds, unless the value lies outside the years the reader takes.
void reads_back(int (*write)(double, char *), int (*read)(double *, const char *), double ur8, double tolerance) {
  char text[TM_UR8_STRING_SIZE];
  require(write(ur8, text) == 0);
  double back = kSentinel;
  const int rc = read(&back, text);
  require(rc == 0 || rc == TM_ERR_TIME_RANGE);
  if (rc == 0) require(std::fabs(back - ur8) * 86400.0 <= tolerance);
}

void check_parser(int (*parse)(double *, const char *), const char *format, const char *text) {
  double general = kSentinel;
  const int general_rc = string_format_to_UR8(text, format, &general);
  const std::string general_message = general_rc != 0 && tme.message ? tme.message : "";
  double ur8 = kSentinel;
  const int rc = parse(&ur8, text);
  if (std::strlen(text) < brova::TIMECONV_TEXT_SIZE) {
    require(rc == general_rc);
    require(std::memcmp(&ur8, &general, sizeof ur8) == 0);
    if (rc != 0) require(tme.message && general_message == tme.message);
  }
  if (rc != 0) {
    require(rc == TM_ERR_TIME_PARSE || rc == TM_ERR_TIME_RANGE || rc == TM_ERR_TIME_OVERFLOW);
    require(tmerrno == rc);
    require(ur8 == kSentinel);
    return;
  }
  require(std::isfinite(ur8));
  format_guarded(TM_UR8_to_String_Absolute_c, ur8);
  format_guarded(TM_UR8_to_String_Comparison_c, ur8);
  format_guarded(TM_UR8_to_String_c, ur8);
  format_guarded(TM_UR8_to_String_Fr_c, ur8);

  // Rolled-over fields or an exponent fraction may carry the value past
  // 2200, which then no longer parses; everything else reads back.
  reads_back(TM_UR8_to_String_Comparison_c, TM_UR8_from_String_Comparison_c, ur8, 0.51e-3);
}

void check_strict(const char *text) {
  double ur8 = kSentinel;
  const int rc = TM_UR8_from_Text_c(&ur8, text);
  if (rc != 0) {
    require(rc == TM_ERR_TIME_PARSE || rc == TM_ERR_TIME_RANGE || rc == TM_ERR_TIME_OVERFLOW);
    require(tmerrno == rc && tme.message && std::strstr(tme.message, "Cannot read the time"));
    require(ur8 == kSentinel);
    return;
  }
  require(std::isfinite(ur8));
  format_guarded(TM_UR8_to_String_ISO_c, ur8);
  // An offset may carry a time just past 2200 or before 1800, which no
  // longer reads; everything else reads back within the UR8's own step
  // (1.3 us in 2200).
  reads_back(TM_UR8_to_String_ISO_c, TM_UR8_from_Text_c, ur8, 2e-6);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Failures look up the error database; an absent one keeps that cheap.
  setenv("KORVEL_Brova_Client_Home", "/nonexistent/brova-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  // An exactly sized copy: reading past its NUL is an AddressSanitizer finding.
  auto text = std::make_unique<char[]>(size + 1);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  check_parser(TM_UR8_from_String_Absolute_c, "%d-%b-%Y:%H:%M:%S", text.get());
  check_parser(TM_UR8_from_String_Comparison_c, "%Y-%m-%d %H:%M:%S", text.get());
  check_strict(text.get());
  return 0;
}
