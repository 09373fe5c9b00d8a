// The gateway's parts that need no network: HAPI times, the checks of a
// data request and the records of the three formats.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "isotime.h"
#include "records.h"
#include "request.h"

namespace brova::hapi {
namespace {

using namespace std::chrono;

// Checks the time parser and writer, the validation of a data request and the record writer, with
// no server behind them. Times and requests are table-driven: a row is one test, and its text or
// label is printed when it fails. The request and record tests both build on one_dataset(), so its
// parameter order, sizes and dates decide the statuses, indices and bytes expected further down. A
// change to that dataset therefore has to be carried through to those expectations.
Nanos at(sys_days day, nanoseconds clock = {}) { return Nanos{day} + clock; }

struct TimeCase {
  const char *text;
  Nanos expected;
};

class HapiIsotimeAccepts : public ::testing::TestWithParam<TimeCase> {};

TEST_P(HapiIsotimeAccepts, CalendarAndDayOfYearFormsCutShortAfterAnyField) {
  const auto t = parse_isotime(GetParam().text);
  // Stops the test here on a refused text, since the next line dereferences the result.
  ASSERT_TRUE(t) << GetParam().text;
  EXPECT_EQ(*t, GetParam().expected) << GetParam().text;
}

// 2024 is a leap year, so this day is number 31 + 29 + 1 = 61, which is why "2024-061" must give
// the same time as "2024-03-01".
constexpr sys_days MARCH_1 = sys_days{2024y / March / 1};

// Fields left out take their lowest value, so "2024-03Z" is March 1 and "2024Z" January 1, and the
// final Z may be missing. Hour 24 is accepted as the end of a day: 24:00:00 on February 29 is
// midnight of March 1. Day 366 exists because 2024 is a leap year.
INSTANTIATE_TEST_SUITE_P(
    Forms, HapiIsotimeAccepts,
    ::testing::Values(TimeCase{"2024-03-01T12:34:56.789Z", at(MARCH_1, 12h + 34min + 56s + 789ms)},
                      TimeCase{"2024-061T12:34:56.789Z", at(MARCH_1, 12h + 34min + 56s + 789ms)},
                      TimeCase{"2024-03-01T12:34:56.123456789Z", at(MARCH_1, 12h + 34min + 56s + 123456789ns)},
                      TimeCase{"2024-03-01T12:34:56Z", at(MARCH_1, 12h + 34min + 56s)},
                      TimeCase{"2024-03-01T12:34Z", at(MARCH_1, 12h + 34min)},
                      TimeCase{"2024-03-01T12Z", at(MARCH_1, 12h)}, TimeCase{"2024-03-01Z", at(MARCH_1)},
                      TimeCase{"2024-03-01", at(MARCH_1)}, TimeCase{"2024-061", at(MARCH_1)},
                      TimeCase{"2024-03Z", at(MARCH_1)}, TimeCase{"2024Z", at(sys_days{2024y / January / 1})},
                      TimeCase{"2024-366Z", at(sys_days{2024y / December / 31})},
                      TimeCase{"2024-02-29T24:00:00Z", at(MARCH_1)},
                      TimeCase{"2024-03-01T12:34:56.5", at(MARCH_1, 12h + 34min + 56s + 500ms)}));

class HapiIsotimeRefuses : public ::testing::TestWithParam<const char *> {};

TEST_P(HapiIsotimeRefuses, MalformedOrOutOfRange) { EXPECT_FALSE(parse_isotime(GetParam())) << GetParam(); }

// Several rows sit just past an accepted form: day 366 in a year of 365 days, one second after
// 24:00:00, ten digits of fraction where nine are the most accepted above, and a dot with no digit
// after it. Offsets such as +01:00 are refused even when the rest is well formed.
INSTANTIATE_TEST_SUITE_P(Faults, HapiIsotimeRefuses,
                         ::testing::Values("", "Z", "24-03-01", "2024-3-1", "2024-13-01", "2024-02-30", "2023-366",
                                           "2024-000", "2024-03-01T25Z", "2024-03-01T24:00:01Z", "2024-03-01T12:60Z",
                                           "2024-03-01 12:00", "2024-03-01T12:00:00.Z",
                                           "2024-03-01T12:00:00.1234567890Z", "2024-03-01TZ",
                                           "2024-03-01T12:00:00+01:00", "2024-03-01ZZ", "2024-03-01T1Z",
                                           "2024-03-01T12:00:00.5x"));

TEST(HapiIsotime, WritesTheMillisecondsOfEveryField) {
  EXPECT_EQ(format_isotime(Time{MARCH_1} + 1h + 2min + 3s + 4ms), "2024-03-01T01:02:03.004Z");
  // The highest hour, minute, second and millisecond together, where rounding up would carry into
  // the next year.
  EXPECT_EQ(format_isotime(Time{sys_days{1999y / December / 31}} + 23h + 59min + 59s + 999ms),
            "1999-12-31T23:59:59.999Z");
}

TEST(HapiHalfOpenRange, HoldsTheStartAndNotTheStopAtMillisecondsOfTheRequest) {
  // The start lies half a millisecond after midnight, so the first whole millisecond inside is 1
  // ms; the stop at 2 s is excluded, which leaves 1999 ms as the last.
  const auto r = HalfOpenRange::of(at(MARCH_1, 500us), at(MARCH_1, 2s));
  EXPECT_FALSE(r.contains(Time{MARCH_1}));  // before a start that is not a whole millisecond
  EXPECT_TRUE(r.contains(Time{MARCH_1} + 1ms));
  EXPECT_TRUE(r.contains(Time{MARCH_1} + 1999ms));
  EXPECT_FALSE(r.contains(Time{MARCH_1} + 2s));
  // No whole millisecond lies between 1 us and 2 us, so the range is empty although its start is
  // before its stop.
  EXPECT_TRUE(HalfOpenRange::of(at(MARCH_1, 1us), at(MARCH_1, 2us)).empty());
}

// A dataset of two days with a scalar, an array and a text.
Catalog::Snapshot one_dataset() {
  Dataset d;
  d.id = "m/s/i/e";
  d.domain = {"m", "s", "i", "e"};
  // The order here is the order a request must keep, and the positions 0, 1 and 2 are what
  // choose_parameters returns. C has 3 values; MODE is a text of 8 bytes.
  d.parameters = {{"Bx", Type::R8, 1, 0, "nT", ""}, {"C", Type::I4, 3, 0, "", ""}, {"MODE", Type::Text, 1, 8, "", ""}};
  d.start_date = Time{MARCH_1};
  // The last second of March 2, so a request starting on March 3 is outside the dataset.
  d.stop_date = Time{MARCH_1} + days(2) - 1s;
  return std::make_shared<const std::vector<Dataset>>(std::vector<Dataset>{d});
}

struct RequestCase {
  const char *what;
  Query query;
  Status expected;  // Ok: accepted
};

class HapiDataRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HapiDataRequest, GivesTheStatusOfTheFirstFault) {
  const RequestCase &c = GetParam();
  // Stays Ok when parse_data_request returns without throwing, which is how an accepted request is
  // recognised.
  Status got = Status::Ok;
  try {
    parse_data_request(c.query, one_dataset(), 7);
  } catch (const Failure &f) {
    got = f.status();
    EXPECT_EQ(f.http(), http_status(f.status()));
  }
  // Compared as integers so that a mismatch prints the two status numbers.
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected)) << c.what;
}

const Query base = {{"dataset", "m/s/i/e"}, {"start", "2024-03-01T00Z"}, {"stop", "2024-03-01T01Z"}};

// Works on a copy, so base stays valid for the next case. An existing name gets the new value and
// any other name is appended: with(base, "id", ...) therefore keeps "dataset" and names the
// dataset twice.
Query with(Query q, const std::string &name, const std::string &value) {
  for (auto &[n, v] : q)
    if (n == name) {
      v = value;
      return q;
    }
  q.emplace_back(name, value);
  return q;
}

Query without(Query q, const std::string &name) {
  std::erase_if(q, [&](const auto &p) { return p.first == name; });
  return q;
}

// Rows with two faults fix the order of the checks. "before the dataset" spans 29 days but expects
// OutsideDates, so the dates are checked before the length. "too long" stops 1 ms into March 1 to
// overlap the dataset by that much; without it the range would end where the dataset starts and
// give OutsideDates instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, HapiDataRequest,
    ::testing::Values(
        RequestCase{"plain", base, Status::Ok},
        RequestCase{"older names", {{"id", "m/s/i/e"}, {"time.min", "2024-061"}, {"time.max", "2024-062"}}, Status::Ok},
        RequestCase{"subset in order, time named", with(base, "parameters", "Time,Bx,MODE"), Status::Ok},
        RequestCase{"empty parameters: all", with(base, "parameters", ""), Status::Ok},
        RequestCase{"every format", with(with(base, "format", "binary"), "include", "header"), Status::Ok},
        RequestCase{"range overlapping the end", with(base, "stop", "2024-03-05Z"), Status::Ok},
        RequestCase{"no dataset", without(base, "dataset"), Status::BadRequest},
        RequestCase{"no start", without(base, "start"), Status::BadRequest},
        RequestCase{"name twice", with(base, "id", "m/s/i/e"), Status::BadRequest},
        RequestCase{"unknown request parameter", with(base, "averagingInterval", "5s"),
                    Status::UnknownRequestParameter},
        RequestCase{"bad start", with(base, "start", "2024-03-01T00:00:00+01"), Status::BadStart},
        RequestCase{"bad stop", with(base, "stop", "yesterday"), Status::BadStop},
        RequestCase{"start equal to stop", with(base, "stop", "2024-03-01T00Z"), Status::StartNotBeforeStop},
        RequestCase{"start after stop", with(base, "start", "2024-03-01T02Z"), Status::StartNotBeforeStop},
        RequestCase{"before the dataset", with(with(base, "start", "2024-02-01Z"), "stop", "2024-03-01Z"),
                    Status::OutsideDates},
        RequestCase{"after the dataset", with(with(base, "start", "2024-03-03Z"), "stop", "2024-03-04Z"),
                    Status::OutsideDates},
        RequestCase{"unknown dataset", with(base, "dataset", "m/s/i"), Status::UnknownDataset},
        RequestCase{"unknown parameter", with(base, "parameters", "Bx,By"), Status::UnknownParameter},
        RequestCase{"too long", with(with(base, "start", "2024-02-20Z"), "stop", "2024-03-01T00:00:00.001Z"),
                    Status::TooMuchTime},
        RequestCase{"format", with(base, "format", "xml"), Status::UnsupportedFormat},
        RequestCase{"include", with(base, "include", "all"), Status::UnsupportedInclude},
        RequestCase{"out of order", with(base, "parameters", "MODE,Bx"), Status::ParametersOutOfOrder},
        RequestCase{"twice", with(base, "parameters", "Bx,Bx"), Status::ParametersOutOfOrder},
        RequestCase{"time after an item", with(base, "parameters", "Bx,Time"), Status::ParametersOutOfOrder}));

TEST(HapiChooseParameters, TheTimeAloneChoosesNoItem) {
  // Keeps the snapshot alive for as long as d refers into it.
  const auto catalog = one_dataset();
  const Dataset &d = catalog->front();
  // An empty result means no item besides the time, unlike an empty request text, which chooses
  // all three.
  EXPECT_TRUE(choose_parameters(d, "Time").empty());
  EXPECT_EQ(choose_parameters(d, "C"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(choose_parameters(d, ""), (std::vector<std::size_t>{0, 1, 2}));
}

// One event of the dataset's three items at 2024-03-01T00:00:01.5Z: Bx failed
// for it, C has two of its three values, MODE is "a,\"b\"".
struct OneEvent {
  // The text column is 9 wide, one more than the dataset's length of 8; the text below is stored
  // with its closing NUL.
  Table table = detail::make_table({{"Bx", Type::R8, 1}, {"C", Type::I4, 3}, {"MODE", Type::Text, 9}});
  OneEvent() {
    table.times.push_back(0);
    // No values and a nonzero status: the item failed for this event, and the writer must put the
    // fill value in its place.
    table.columns[0].append(nullptr, 0, 40);
    const std::int32_t c[] = {7, -8};
    // Two values where the dataset declares three, so the third has to be filled.
    table.columns[1].append(c, 2, 0);
    const char mode[] = "a,\"b\"";
    table.columns[2].append(mode, sizeof mode, 0);
  }
  std::string write(Format format) {
    const auto catalog = one_dataset();
    RecordWriter writer(catalog->front(), {0, 1, 2}, format);
    std::string out;
    // The record's time comes from this argument, not from the 0 stored in the table, hence 01.500
    // in the output.
    writer.record(table[0], Time{MARCH_1} + 1500ms, out);
    return out;
  }
};

TEST(HapiRecords, CsvFillsMissingValuesAndQuotesTexts) {
  // The array is spread over three fields, and a quote inside the text is doubled.
  EXPECT_EQ(OneEvent().write(Format::Csv), "2024-03-01T00:00:01.500Z,-1e+31,7,-8,-2147483648,\"a,\"\"b\"\"\"\n");
}

TEST(HapiRecords, JsonPutsArraysInBrackets) {
  // Unlike a CSV record, this one ends without a line break or separator.
  EXPECT_EQ(OneEvent().write(Format::Json), "[\"2024-03-01T00:00:01.500Z\",-1e+31,[7,-8,-2147483648],\"a,\\\"b\\\"\"]");
}

TEST(HapiRecords, BinaryIsLittleEndianWithTextsPaddedToTheirLength) {
  const std::string out = OneEvent().write(Format::Binary);
  // Time 24, Bx 8, C three times 4 and MODE 8 make 52 bytes, so the parts start at 0, 24, 32 and
  // 44.
  ASSERT_EQ(out.size(), 24u + 8 + 3 * 4 + 8);
  EXPECT_EQ(out.substr(0, 24), "2024-03-01T00:00:01.500Z");
  const unsigned char fill[8] = {0x24, 0xb0, 0x08, 0x88, 0xef, 0x8d, 0x5f, 0xc6};  // -1e31
  double expected_fill = 0;
  std::memcpy(&expected_fill, fill, 8);
  // Proves that the byte literal really is the fill value before the output is compared with it;
  // this holds on a little-endian host.
  ASSERT_EQ(expected_fill, DOUBLE_FILL);
  EXPECT_EQ(std::memcmp(out.data() + 24, fill, 8), 0);
  // The explicit length 12 is needed because the literal contains NUL bytes, at which the string
  // would otherwise end. The values are 7, -8 and the fill -2147483648.
  EXPECT_EQ(out.substr(32, 12), std::string("\x07\0\0\0\xf8\xff\xff\xff\0\0\0\x80", 12));
  // Five characters and three NULs make up the declared 8 bytes.
  EXPECT_EQ(out.substr(44), std::string("a,\"b\"\0\0\0", 8));
}

}  // namespace
}  // namespace brova::hapi
