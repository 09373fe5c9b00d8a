// brova-hapi against tmserver: the data of every format equals read_table
// of the same half-open range, and a telemetry server that stops
// mid-stream cuts the answer off while the gateway goes on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "brova/brova.hpp"
#include "gateway/hapi_process.h"
#include "support/tmserver_suite.h"

namespace brova::test {
namespace {

// The item of a parameter, with the text length the gateway gives texts
// (32) and room for more in the read_table it is compared with.
struct Param {
  const char *name;
  Type type;
  int size;  // values, or text bytes without the NUL
};

struct RangeCase {
  const char *what;
  Domain domain;
  const char *start;
  const char *stop;
  std::vector<Param> params;
  std::size_t events;  // in the half-open range
};

std::string dataset_id(const Domain &d) { return d.mission + "/" + d.spacecraft + "/" + d.instrument + "/" + d.event; }

// A HAPI time of the form yyyy-mm-ddThh:mm:ss.sssZ from the library's own
// text form.
std::string hapi_time(double ur8) {
  std::string s = format_comparison(ur8);
  s[10] = 'T';
  return s + "Z";
}

// read_table of the half-open range, as HAPI's start and stop mean it.
Table expected_table(int port, const RangeCase &c) {
  auto connection = Connection::open("127.0.0.1", port, c.domain);
  const Time start = parse_comparison(std::string(c.start).replace(10, 1, " ").substr(0, 23));
  const Time stop = parse_comparison(std::string(c.stop).replace(10, 1, " ").substr(0, 23));
  connection.select_time_range(start, stop, Closed::Left);
  std::vector<Item> items;
  for (const Param &p : c.params) items.push_back({p.name, p.type, p.type == Type::Text ? 256 : p.size});
  return connection.read_table(items);
}

std::string query(const RangeCase &c, const char *format) {
  std::string q = std::string("/hapi/data?dataset=") + dataset_id(c.domain) + "&start=" + c.start + "&stop=" + c.stop +
                  "&format=" + format + "&parameters=";
  for (std::size_t i = 0; i < c.params.size(); ++i) q += (i ? "," : "") + std::string(c.params[i].name);
  return q;
}

// The numbers of cell (row, column) as doubles: the fill where the item
// has fewer values.
std::vector<double> numbers(const Table &t, std::size_t row, std::size_t col, int size) {
  const Column &c = t.columns[col];
  std::vector<double> out(static_cast<std::size_t>(size), c.type == Type::I4 ? double(INT32_MIN) : -1e31);
  for (int j = 0; j < std::min(size, c.lengths[row]); ++j) {
    const auto k = static_cast<std::size_t>(j);
    if (c.type == Type::I4) out[k] = c.cell<std::int32_t>(row)[k];
    if (c.type == Type::R4) out[k] = c.cell<float>(row)[k];
    if (c.type == Type::R8) out[k] = c.cell<double>(row)[k];
  }
  return out;
}

class HapiData : public TmServerSuite<::testing::TestWithParam<RangeCase>> {
 protected:
  static void SetUpTestSuite() {
    TmServerSuite::SetUpTestSuite();
    hapi_ = std::make_unique<HapiProcess>(server().port());
  }
  static void TearDownTestSuite() {
    hapi_.reset();
    TmServerSuite::TearDownTestSuite();
  }
  std::string get(const std::string &target) {
    httplib::Client client("127.0.0.1", hapi_->port());
    client.set_read_timeout(60);
    auto r = client.Get(target.c_str());
    if (!r) ADD_FAILURE() << target << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r ? r->status : 0, 200) << target << (r ? r->body.substr(0, 300) : "");
    return r ? r->body : "";
  }
  static inline std::unique_ptr<HapiProcess> hapi_;
};

TEST_P(HapiData, CsvEqualsReadTableOfTheHalfOpenRange) {
  const RangeCase &c = GetParam();
  const Table t = expected_table(server().port(), c);
  ASSERT_EQ(t.size(), c.events);
  std::istringstream lines(get(query(c, "csv")));
  std::size_t row = 0;
  for (std::string line; std::getline(lines, line); ++row) {
    ASSERT_LT(row, t.size()) << line;
    // Every field, the empty last one too (the sample texts hold no comma).
    std::vector<std::string> fields(1);
    for (const char ch : line) {
      if (ch == ',')
        fields.emplace_back();
      else
        fields.back().push_back(ch);
    }
    std::size_t at = 0;
    EXPECT_EQ(fields.at(at++), hapi_time(t.times[row]));
    for (std::size_t col = 0; col < c.params.size(); ++col) {
      if (c.params[col].type == Type::Text) {
        EXPECT_EQ(fields.at(at++), t.columns[col].text(row)) << line;
        continue;
      }
      for (const double v : numbers(t, row, col, c.params[col].size))
        EXPECT_EQ(std::strtod(fields.at(at++).c_str(), nullptr), v) << line;
    }
    EXPECT_EQ(at, fields.size()) << line;
  }
  EXPECT_EQ(row, t.size());
}

template <class T>
T little_endian(const char *p) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  std::uint64_t bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) bits = bits << 8 | b[i];
  if constexpr (sizeof(T) == 4) {
    const auto small = static_cast<std::uint32_t>(bits);
    T v;
    std::memcpy(&v, &small, 4);
    return v;
  } else {
    T v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
}

TEST_P(HapiData, BinaryEqualsReadTableOfTheHalfOpenRange) {
  const RangeCase &c = GetParam();
  const Table t = expected_table(server().port(), c);
  const std::string body = get(query(c, "binary"));
  std::size_t at = 0, row = 0;
  for (; at < body.size(); ++row) {
    ASSERT_LT(row, t.size());
    ASSERT_LE(at + 24, body.size());
    EXPECT_EQ(body.substr(at, 24), hapi_time(t.times[row]));
    at += 24;
    for (std::size_t col = 0; col < c.params.size(); ++col) {
      const Param &p = c.params[col];
      if (p.type == Type::Text) {
        const std::string padded = body.substr(at, 32);
        ASSERT_EQ(padded.size(), 32u);
        EXPECT_EQ(padded.c_str(), t.columns[col].text(row));
        EXPECT_EQ(padded.find_first_not_of('\0', t.columns[col].text(row).size()), std::string::npos);
        at += 32;
        continue;
      }
      for (const double v : numbers(t, row, col, p.size)) {
        ASSERT_LE(at + (p.type == Type::I4 ? 4 : 8), body.size());
        if (p.type == Type::I4) {
          EXPECT_EQ(little_endian<std::int32_t>(body.data() + at), v);
          at += 4;
        } else {
          EXPECT_EQ(little_endian<double>(body.data() + at), v);
          at += 8;
        }
      }
    }
  }
  EXPECT_EQ(row, t.size());
}

const Domain MAG{"demo", "sc1", "mag", "survey"};

INSTANTIATE_TEST_SUITE_P(
    Datasets, HapiData,
    ::testing::Values(
        // The stop falls on an event, which is left out; the range spans
        // two files of the survey.
        RangeCase{"scalars and a text across files",
                  MAG,
                  "2024-03-01T05:59:30Z",
                  "2024-03-01T06:00:30Z",
                  {{"Bx", Type::R8, 1}, {"By", Type::R8, 1}, {"FRAME", Type::I4, 1}, {"MODE", Type::Text, 32}},
                  60},
        RangeCase{"arrays, texts and empty items",
                  {"test", "t1", "items", "all"},
                  "2024-03-01T00:00:01Z",
                  "2024-03-01T00:00:04Z",
                  {{"I4", Type::I4, 4},
                   {"R4", Type::R4, 2},
                   {"R8", Type::R8, 3},
                   {"TEXT", Type::Text, 32},
                   {"EMPTY_R8", Type::R8, 1},
                   {"EMPTY_TEXT", Type::Text, 32}},
                  3},
        RangeCase{"arrays of every type",
                  {"demo", "sc1", "hk", "status"},
                  "2024-03-01T11:55:00.000Z",
                  "2024-03-01T12:05:00.000Z",
                  {{"COUNTERS", Type::I4, 8}, {"TEMPS", Type::R4, 4}, {"VOLTS", Type::R8, 2}},
                  60}),
    [](const auto &info) { return std::to_string(info.index); });

// The telemetry server stops while a long answer streams: the answer ends
// cut off (no last chunk), and the gateway serves on, with 1501 for data
// while the telemetry server is away.
TEST(HapiMidStream, TelemetryServerStoppedCutsTheAnswerAndTheGatewayGoesOn) {
  auto tm = std::make_unique<TmServer>(TmServerOptions().silent());
  HapiProcess hapi(tm->port(), {"--timeout", "5"});
  httplib::Client client("127.0.0.1", hapi.port());
  client.set_read_timeout(60);
  std::size_t received = 0;
  bool stopped = false;
  auto r = client.Get("/hapi/data?dataset=demo/sc1/mag/survey&start=2024-061Z&stop=2024-064Z",
                      [&](const char *, std::size_t n) {
                        received += n;
                        if (!stopped) {
                          tm->stop();
                          stopped = true;
                        }
                        return true;
                      });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(r) << "a cut-off answer read as complete (" << received << " bytes)";
  // Three days of five items are about 16 MB as CSV.
  EXPECT_LT(received, 12u << 20);
  ASSERT_TRUE(hapi.running());
  auto caps = client.Get("/hapi/capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  auto data = client.Get("/hapi/data?dataset=demo/sc1/mag/survey&start=2024-061Z&stop=2024-061T01Z");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, 500);
  EXPECT_NE(data->body.find("\"code\": 1501"), std::string::npos) << data->body;
}

}  // namespace
}  // namespace brova::test
