// tmgen: writes the sample data set that tmserver serves (layout and items in
// server/README.md). The data is deterministic: the same command gives the same
// bytes.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "format.h"

namespace fs = std::filesystem;
using brova::server::ItemDef;
using brova::server::ItemType;
using brova::server::StreamWriter;

namespace {

// Builds a sample data set from formulas and a fixed-seed noise source, then puts it in place of
// an earlier one. main parses the arguments and calls one writer per instrument folder. Each
// writer fills a StreamWriter event by event (begin_event, then one put per item in the order of
// the definitions) and passes it to finish, which turns a failed write into an exception.
// Everything goes into a work folder named after the process, which is renamed to the target once
// its last file is there.
constexpr int kYear = 2024;
constexpr int kFirstDoy = 61;  // 2024-03-01
constexpr double kSecondsPerDay = 86400.0;
constexpr double kTwoPi = 6.283185307179586;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so that a leap day ends the
  // counted year and needs no case of its own.
  y -= m <= 2;
  // Integer division truncates towards zero, so a negative year is lowered by 399 first to get the
  // floor: year -1 falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day from 0 of a year that starts on March 1: January 1 gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2024-01-01 the era is 5 and doe 8706, so the result is 730485 + 8706 - 719468 = 19723.
  return era * 146097 + int64_t(doe) - 719468;
}

// UR8 (days since 1982-01-01 00:00 UTC) of a day of year and a second of that day.
double ur8(int year, int doy, double second) {
  // doy counts from 1, hence the - 1: day 61 of 2024 at second 0 is 19723 - 4383 + 61 - 1 = 15400.
  return double(days_from_civil(year, 1, 1) - days_from_civil(1982, 1, 1) + doy - 1) + second / kSecondsPerDay;
}

// A small deterministic noise source.
struct Noise {
  // The state must not be 0, because the shifts and xors would keep it 0 and next() would return
  // -0.5 for ever.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  double next() {  // uniform in [-0.5, 0.5)
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 53 bits fit a double exactly, so the quotient stays below 1 and the result below
    // 0.5.
    return double(s >> 11) / 9007199254740992.0 - 0.5;
  }
};

double milli(double x) { return std::round(x * 1000.0) / 1000.0; }

// File names carry the date at fixed places: 11 characters of product tag,
// then YYYY_DDD_HHMM (year at characters 12-15, day 17-19, hour and minute 21-24).
std::string file_name(const char* tag, int doy, int hour) {
  // The date lands at its fixed places only with a tag of 11 characters: "MAG_SURVEY_", day 61 and
  // hour 6 give MAG_SURVEY_2024_061_0600.tmd. The zero padding makes name order equal time order
  // within a tag.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%04d_%03d_%02d00.tmd", tag, kYear, doy, hour);
  return buf;
}

std::string day_folder(int doy) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%03d", kYear, doy);
  return buf;
}

void finish(StreamWriter& w, const fs::path& path) {
  std::string error;
  if (!w.finish(path.string(), error)) throw std::runtime_error(error);
}

// Small text files; a failed write ends the generation (the data set is then
// not renamed into place).
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes what is still buffered, so the check has to come after it to notice a full
  // disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The ranges are half open: second 599 is CALIBRATION, 600 is NORMAL, and 43200 to 46799 are
// BURST. write_wave repeats the burst hour in COUNTS, so the two must change together.
const char* mode_at(double sec_of_day) {
  if (sec_of_day < 600) return "CALIBRATION";
  if (sec_of_day >= 12 * 3600 && sec_of_day < 13 * 3600) return "BURST";
  return "NORMAL";
}

// One generator runs through all days, so a value depends on the draws before it: three a second,
// for Bx, By and Bz in that order. A larger day count leaves the files of the earlier days
// unchanged.
void write_mag(const fs::path& domain, int days) {
  Noise noise;
  std::string daq = "# every magnetometer file of the survey, in time order\n";
  for (int d = 0; d < days; ++d) {
    const int doy = kFirstDoy + d;
    fs::create_directories(domain / day_folder(doy));
    for (int hour = 0; hour < 24; hour += 6) {
      StreamWriter w({{"Bx", ItemType::R8}, {"By", ItemType::R8}, {"Bz", ItemType::R8},
                      {"FRAME", ItemType::I4}, {"MODE", ItemType::Text}});
      for (int s = hour * 3600; s < (hour + 6) * 3600; ++s) {
        const double t = d * kSecondsPerDay + s;  // seconds since the start of the data set
        const double bx = 12.0 * std::cos(kTwoPi * t / 86400) + 3.0 * std::sin(kTwoPi * t / 5400) + 0.4 * noise.next();
        const double by = -4.0 + 6.0 * std::sin(kTwoPi * t / 86400 + 1.0) + 2.0 * std::cos(kTwoPi * t / 5400) +
                          0.4 * noise.next();
        const double bz = 30.0 + 2.5 * std::sin(kTwoPi * t / 43200) + 0.4 * noise.next();
        const double b[3] = {milli(bx), milli(by), milli(bz)};
        // t is a whole number of at most 30 * 86400 - 1 = 2591999, so the conversion is exact and
        // FRAME runs on across files.
        const int32_t frame = int32_t(t);
        w.begin_event(ur8(kYear, doy, s));
        w.put_r8({&b[0], 1});
        w.put_r8({&b[1], 1});
        w.put_r8({&b[2], 1});
        w.put_i4({&frame, 1});
        w.put_text(mode_at(s));
      }
      const std::string name = file_name("MAG_SURVEY_", doy, hour);
      finish(w, domain / day_folder(doy) / name);
      // The list names each file relative to the domain folder, so it stays valid when the data
      // set is renamed into place.
      daq += day_folder(doy) + "/" + name + "\n";
    }
  }
  write_text(domain / "MAG_LIVE.daq", daq);
}

void write_wave(const fs::path& domain, int days) {
  for (int d = 0; d < days; ++d) {
    const int doy = kFirstDoy + d;
    fs::create_directories(domain / day_folder(doy));
    for (int hour = 0; hour < 24; hour += 12) {
      StreamWriter w({{"SPECTRUM", ItemType::R4}, {"COUNTS", ItemType::I4}, {"TEMP", ItemType::R8},
                      {"MODE", ItemType::Text}});
      for (int s = hour * 3600; s < (hour + 12) * 3600; s += 60) {
        const double t = d * kSecondsPerDay + s;
        float spectrum[256];
        // The power law is taken of k + 1, since a zero base with a negative exponent would give
        // infinity in the first bin.
        for (int k = 0; k < 256; ++k)
          spectrum[k] = float(1e-3 * std::pow(k + 1.0, -1.67) * (1.0 + 0.5 * std::sin(kTwoPi * t / 7200 + k / 40.0)));
        // Minutes since the start, 16 times that, the hour modulo 7, and 3 during the burst hour.
        // At 10:00 on the first day this is {600, 9600, 3, 0}.
        const int32_t counts[4] = {int32_t(t / 60), int32_t(t / 60) * 16, int32_t(std::fmod(t / 3600, 7)),
                                   s >= 12 * 3600 && s < 13 * 3600 ? 3 : 0};
        const double temp = milli(18.5 + 1.5 * std::sin(kTwoPi * t / 86400));
        w.begin_event(ur8(kYear, doy, s));
        w.put_r4(spectrum);
        w.put_i4(counts);
        w.put_r8({&temp, 1});
        w.put_text(mode_at(s));
      }
      finish(w, domain / day_folder(doy) / file_name("WAV_SPECTR_", doy, hour));
    }
  }
}

void write_hk(const fs::path& domain, int days) {
  for (int d = 0; d < days; ++d) {
    const int doy = kFirstDoy + d;
    fs::create_directories(domain / day_folder(doy));
    StreamWriter w({{"COUNTERS", ItemType::I4}, {"TEMPS", ItemType::R4}, {"VOLTS", ItemType::R8},
                    {"MODE", ItemType::Text}});
    for (int s = 0; s < 86400; s += 10) {
      const double t = d * kSecondsPerDay + s;
      const int32_t n = int32_t(t / 10);
      // n counts the 10 s steps since the start and does not restart at midnight. At the start of
      // the second day n is 8640 and the counters are {8640, 34560, 1440, 0, 7, 1, 2, 24}.
      const int32_t counters[8] = {n, n * 4, n / 6, 0, n % 97, 1, 2, n / 360};
      const float temps[4] = {float(20 + std::sin(kTwoPi * t / 86400)), float(-5 + 2 * std::cos(kTwoPi * t / 86400)),
                              21.5f, float(35 + std::sin(kTwoPi * t / 5400))};
      const double volts[2] = {milli(28.0 + 0.1 * std::sin(kTwoPi * t / 5400)), 5.0};
      w.begin_event(ur8(kYear, doy, s));
      w.put_i4(counters);
      w.put_r4(temps);
      w.put_r8(volts);
      w.put_text(mode_at(s));
    }
    finish(w, domain / day_folder(doy) / file_name("HSK_STATUS_", doy, 0));
  }
}

// Large items for throughput measurements: one event.
void write_bench(const fs::path& domain) {
  fs::create_directories(domain);
  StreamWriter w({{"R8_1M", ItemType::R8}, {"R8_1K", ItemType::R8}, {"R4_1K", ItemType::R4},
                  {"I4_1K", ItemType::I4}, {"TEXT_64K", ItemType::Text}});
  std::vector<double> r8(1000000);
  // Steps of 0.5 (and 0.25 below) are exact in binary, so a reader can compare with == instead of
  // a tolerance.
  for (size_t i = 0; i < r8.size(); ++i) r8[i] = double(i) * 0.5;
  std::vector<float> r4(1000);
  std::vector<int32_t> i4(1000);
  for (size_t i = 0; i < 1000; ++i) {
    r4[i] = float(i) * 0.25f;
    i4[i] = int32_t(i) - 500;
  }
  std::string text(65536, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  w.begin_event(ur8(kYear, kFirstDoy, 0));
  w.put_r8(r8);
  // R8_1K repeats the first 1000 values of R8_1M.
  w.put_r8({r8.data(), 1000});
  w.put_r4(r4);
  w.put_i4(i4);
  w.put_text(text);
  finish(w, domain / file_name("BNCH_BLOCK_", kFirstDoy, 0));
}

// Small values that tests can state exactly: event i (0..4) at second i.
void write_test(const fs::path& domain) {
  fs::create_directories(domain);
  StreamWriter w({{"I4", ItemType::I4}, {"R4", ItemType::R4}, {"R8", ItemType::R8}, {"TEXT", ItemType::Text},
                  {"EMPTY_R8", ItemType::R8}, {"EMPTY_TEXT", ItemType::Text}});
  for (int i = 0; i < 5; ++i) {
    // The smallest int32 is written as a difference because 2147483648 does not fit an int
    // literal. Event 2 has {2, -3, 2147483647, -2147483648}.
    const int32_t a[4] = {i, -i - 1, 2147483647, int32_t(-2147483647 - 1)};
    const float b[2] = {float(i) + 0.5f, -1.5f};
    const double c[3] = {i + 0.25, -0.5, 1e300};
    w.begin_event(ur8(kYear, kFirstDoy, i));
    w.put_i4(a);
    w.put_r4(b);
    w.put_r8(c);
    w.put_text("event " + std::to_string(i));
    // The last two items hold no values, but are still put so that each event has an entry for all
    // six definitions.
    w.put_r8({});
    w.put_text("");
  }
  finish(w, domain / file_name("TEST_ITEMS_", kFirstDoy, 0));
}

constexpr const char* kReadme =
    "Sample data of tmserver, written by tmgen. Domains are the folders\n"
    "mission/spacecraft/instrument/event; see server/README.md of the brova sources.\n"
    "\n"
    "  demo sc1 mag survey    MAG_SURVEY_* 1 s magnetometer (Bx By Bz R8, FRAME I4, MODE text),\n"
    "                         4 files a day in day folders, and the DAQ list MAG_LIVE.daq\n"
    "  demo sc1 wave survey   WAV_SPECTR_* 60 s spectra (SPECTRUM R4[256], COUNTS I4[4], TEMP R8, MODE)\n"
    "  demo sc1 hk status     HSK_STATUS_* 10 s housekeeping (COUNTERS I4[8], TEMPS R4[4], VOLTS R8[2], MODE)\n"
    "  demo sc1 bench blocks  BNCH_BLOCK_* one event with large items (R8_1M, R8_1K, R4_1K, I4_1K, TEXT_64K)\n"
    "  test t1 items all      TEST_ITEMS_* five events with exactly known values\n";

}  // namespace

int main(int argc, char** argv) {
  int days = 3;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("usage: tmgen [--days N] OUTDIR\n\nWrites the sample data set (N days, default 3, at most 30)\n"
                  "into OUTDIR, replacing an earlier data set there.\n");
      return 0;
    } else if (a == "--days" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, which the range check then refuses. A --days
      // without a value does not reach this branch and ends as an unexpected argument.
      days = std::atoi(argv[++i]);
      if (days < 1 || days > 30) {
        std::fprintf(stderr, "tmgen: --days wants 1 to 30\n");
        return 2;
      }
    } else if (!a.empty() && a[0] != '-' && out.empty()) {
      out = a;
    } else {
      std::fprintf(stderr, "tmgen: unexpected argument \"%s\" (try --help)\n", a.c_str());
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: tmgen [--days N] OUTDIR\n");
    return 2;
  }
  const fs::path target = fs::absolute(out);
  // With an error code the checks below report no exception; they run before the try block that
  // would catch one.
  std::error_code ec;
  // Never replace a folder that is not an earlier data set of ours.
  if (fs::exists(target, ec) && !fs::exists(target / ".complete", ec) && !fs::is_empty(target, ec)) {
    std::fprintf(stderr, "tmgen: %s exists and is not a tmgen data set; not replacing it\n", target.c_str());
    return 1;
  }
  const fs::path work = target.string() + ".partial-" + std::to_string(::getpid());
  // A folder left by an earlier process with the same id would mix its files into this set. Having
  // nothing to remove is no error.
  fs::remove_all(work, ec);
  try {
    fs::create_directories(work);
    write_mag(work / "demo/sc1/mag/survey", days);
    write_wave(work / "demo/sc1/wave/survey", days);
    write_hk(work / "demo/sc1/hk/status", days);
    write_bench(work / "demo/sc1/bench/blocks");
    write_test(work / "test/t1/items/all");
    write_text(work / "README.txt", kReadme);
    // Written after all the other files: this is the mark by which a later run recognises a data
    // set it may replace.
    write_text(work / ".complete", "tmgen " + std::to_string(days) + " days\n");
    // Swap by renames, so a failure leaves either the old or the new data set whole.
    const fs::path old = target.string() + ".old-" + std::to_string(::getpid());
    const bool had_old = fs::exists(target);
    // The old set has to move away first, since a rename does not replace a folder that has files
    // in it.
    if (had_old) fs::rename(target, old);
    try {
      fs::rename(work, target);
    } catch (...) {
      // Puts the old set back. The error code keeps a second failure from hiding the first, which
      // goes on to the outer handler.
      if (had_old) fs::rename(old, target, ec);
      throw;
    }
    // The new set is in place by now, so a failure to delete the old one does not fail the run.
    if (had_old) fs::remove_all(old, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tmgen: %s\n", e.what());
    fs::remove_all(work, ec);
    return 1;
  }
  std::printf("tmgen: wrote %s\n", target.c_str());
  return 0;
}
