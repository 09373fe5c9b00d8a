// read_stream: reads a stream through the C++ API and prints, for each
// event, its time and the values of some R8 items; then reads the stream
// again from its start into columns and sums them up.
//
//   read_stream [mission spacecraft instrument event stream [events [item...]]]
//
// The server and port come from KORVEL_Server and KORVEL_TM (or the default
// site of ~/.brovarc). Without arguments it reads the first five events of
// the sample data's magnetometer survey.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "brova/brova.hpp"

namespace {

// Values an item may have per event; a larger one is reported, not printed.
constexpr int CAPACITY = 16;
// Events summed up from the start of the stream.
constexpr long SUMMED = 600;

std::string values_text(std::span<const double> values) {
  std::string text;
  for (double v : values) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", v);
    text += (text.empty() ? "" : ", ") + std::string(number);
  }
  return values.size() == 1 ? text : "[" + text + "]";
}

int usage() {
  std::fprintf(stderr, "usage: read_stream [mission spacecraft instrument event stream [events [item...]]]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  brova::Domain domain{"demo", "sc1", "mag", "survey"};
  std::string stream = "MAG_SURVEY_2024_061_0000.tmd";
  long events = 5;
  std::vector<std::string> names = {"Bx", "By", "Bz"};
  if (argc > 1 && argc < 6) return usage();
  if (argc >= 6) {
    domain = {argv[1], argv[2], argv[3], argv[4]};
    stream = argv[5];
  }
  if (argc >= 7) {
    char *end = nullptr;
    events = std::strtol(argv[6], &end, 10);
    if (*end != '\0' || events < 0) return usage();
  }
  if (argc >= 8) names.assign(argv + 7, argv + argc);

  std::vector<brova::Item> items;
  for (const std::string &name : names) items.push_back({name, brova::Type::R8, CAPACITY});

  try {
    brova::Connection connection = brova::Connection::open_env(domain);
    connection.select_stream(stream);

    // Event by event, with many requests in flight.
    for (const brova::Event &e : connection.reader(items, {.max_events = events})) {
      std::string line = brova::format_comparison(e.time());
      for (std::size_t i = 0; i < items.size(); ++i) {
        line += "  " + names[i] + " = ";
        line += e.status(i) == 0 ? values_text(e.values<double>(i)) : "(status " + std::to_string(e.status(i)) + ")";
      }
      std::puts(line.c_str());
    }

    // The same items again from the start, into columns.
    connection.select_stream(stream);
    const brova::Table table = connection.read_table(items, SUMMED);
    std::printf("%zu events from %s:\n", table.size(), stream.c_str());
    for (const brova::Column &column : table.columns) {
      double low = 0, high = 0, sum = 0;
      long count = 0;
      for (std::size_t e = 0; e < table.size(); ++e) {
        for (double v : column.cell<double>(e)) {
          low = count == 0 ? v : std::min(low, v);
          high = count == 0 ? v : std::max(high, v);
          sum += v;
          ++count;
        }
      }
      std::printf("  %s: %ld values from %g to %g, mean %g\n", column.name.c_str(), count, low, high,
                  count ? sum / count : 0.0);
    }
  } catch (const brova::Error &e) {
    std::fprintf(stderr, "read_stream: %s\n", e.what());
    return 1;
  }
  return 0;
}
