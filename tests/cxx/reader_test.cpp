// brova::Reader and brova::read_table against tmserver: the events they give
// are those of the loop of single calls on the same stream (times, values,
// lengths, statuses), whatever the chunk and the window; a loop left early
// leaves the stream right after the chunk it read; and the accessors of
// text and array cells, of cells that failed, and of the wrong type.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_test.h"

namespace brova::test {
namespace {

using ::testing::ElementsAre;

const std::vector<Item> MAG_ITEMS = {
    {"Bx", Type::R8, 1}, {"By", Type::R8, 1}, {"Bz", Type::R8, 1}, {"FRAME", Type::I4, 1}, {"MODE", Type::Text, 16}};
const std::vector<Item> WAVE_ITEMS = {
    {"SPECTRUM", Type::R4, 256}, {"COUNTS", Type::I4, 4}, {"TEMP", Type::R8, 1}, {"MODE", Type::Text, 16}};
// Every kind of cell: arrays, texts, empty ones, a text and an array larger
// than their capacity, and an item the stream does not have.
const std::vector<Item> TEST_ITEMS = {
    {"I4", Type::I4, 4},         {"R4", Type::R4, 2},       {"R8", Type::R8, 3},       {"TEXT", Type::Text, 16},
    {"EMPTY_R8", Type::R8, 1},   {"EMPTY_TEXT", Type::Text, 4}, {"R8", Type::R8, 2}, {"TEXT", Type::Text, 4},
    {"Nope", Type::R8, 1}};

// One item of one event, as a single call or a bulk read gives it.
struct Cell {
  int status = 0;
  int length = 0;
  std::vector<double> numbers;
  std::string text;
  bool operator==(const Cell &) const = default;
};

struct Row {
  double ur8 = 0;
  std::vector<Cell> cells;
  bool operator==(const Row &) const = default;
};

void PrintTo(const Row &row, std::ostream *out) {
  *out << "event at " << format_comparison(row.ur8) << ":";
  for (const Cell &c : row.cells) {
    *out << " [status " << c.status << ", length " << c.length << ", " << c.numbers.size() << " values, \"" << c.text
         << "\"]";
  }
}

template <class T>
Cell single_numbers(int (*call)(int, const char *, T *, int, int *), int handle, const Item &item) {
  std::vector<T> values(static_cast<std::size_t>(item.capacity));
  Cell c;
  c.status = call(handle, item.name.c_str(), values.data(), item.capacity, &c.length);
  c.numbers.assign(values.begin(), values.begin() + c.length);
  return c;
}

Cell single_cell(int handle, const Item &item) {
  switch (item.type) {
    case Type::I4: return single_numbers(TM_Get_Item_I4_c, handle, item);
    case Type::R4: return single_numbers(TM_Get_Item_R4_c, handle, item);
    case Type::R8: return single_numbers(TM_Get_Item_R8_c, handle, item);
    case Type::Text: break;
  }
  std::string text(static_cast<std::size_t>(item.capacity), '\0');
  Cell c;
  c.status = TM_Get_Item_Char_c(handle, item.name.c_str(), text.data(), item.capacity, &c.length);
  if (c.length > 0) c.text = text.substr(0, static_cast<std::size_t>(c.length - 1));
  return c;
}

// The events of the selected stream by single calls, up to `most` of them
// (all when negative).
std::vector<Row> single_calls(Connection &c, const std::vector<Item> &items, long most = -1) {
  std::vector<Row> rows;
  while ((most < 0 || static_cast<long>(rows.size()) < most) && c.find_event()) {
    Row row{c.position_ur8(), {}};
    for (const Item &item : items) row.cells.push_back(single_cell(c.handle(), item));
    rows.push_back(std::move(row));
  }
  return rows;
}

template <class T>
std::vector<double> as_numbers(std::span<const T> values) {
  return std::vector<double>(values.begin(), values.end());
}

Row row_of(const Event &e, const std::vector<Item> &items) {
  Row row{e.ur8(), {}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Cell c{e.status(i), e.length(i), {}, {}};
    switch (items[i].type) {
      case Type::I4: c.numbers = as_numbers(e.values<std::int32_t>(i)); break;
      case Type::R4: c.numbers = as_numbers(e.values<float>(i)); break;
      case Type::R8: c.numbers = as_numbers(e.values<double>(i)); break;
      case Type::Text: c.text = e.text(i); break;
    }
    row.cells.push_back(std::move(c));
  }
  return row;
}

class CxxReader : public CxxServerTest {};

struct Plan {
  const char *what;
  const Domain *domain;
  const char *stream;
  const std::vector<Item> *items;
  ReaderOptions options;
};

TEST_F(CxxReader, RangeGivesTheEventsOfTheSingleCalls) {
  const Plan plans[] = {
      {"arrays, chunks of 100", &WAVE, WAVE_STREAM, &WAVE_ITEMS, {.chunk = 100}},
      {"one request at a time", &MAG, MAG_STREAM, &MAG_ITEMS, {.max_events = 2500, .chunk = 1000, .window = 1}},
      {"window 64", &MAG, MAG_STREAM, &MAG_ITEMS, {.max_events = 2500, .chunk = 1000, .window = 64}},
      {"every kind of cell", &ITEMS, ITEMS_STREAM, &TEST_ITEMS, {.chunk = 2}},
  };
  for (const Plan &plan : plans) {
    SCOPED_TRACE(plan.what);
    Connection single = open(*plan.domain, plan.stream);
    const std::vector<Row> expected = single_calls(single, *plan.items, plan.options.max_events);
    ASSERT_GT(expected.size(), 4u);

    Connection bulk = open(*plan.domain, plan.stream);
    Reader reader = bulk.reader(*plan.items, plan.options);
    std::vector<Row> got;
    for (const Event &e : reader) {
      ASSERT_EQ(e.index(), static_cast<long>(got.size()));
      ASSERT_EQ(e.time(), from_ur8(e.ur8()));
      got.push_back(row_of(e, *plan.items));
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t e = 0; e < got.size(); ++e) ASSERT_EQ(got[e], expected[e]) << "event " << e;
    EXPECT_EQ(reader.events_read(), static_cast<long>(got.size()));
    EXPECT_EQ(reader.end_status(), plan.options.max_events < 0 ? 30 : 0);
    // Both stand at the same place afterwards.
    EXPECT_EQ(bulk.find_event(), single.find_event());
  }
}

// A loop left early leaves the stream right after the last event read, the
// end of its chunk, with nothing in flight: the next calls are in step.
// Chunks double from the first: 100, 200, 400, ... and 1, 2, 4, ...
TEST_F(CxxReader, LeavingTheLoopEarlyLeavesTheConnectionInStep) {
  struct Case {
    const char *what;
    ReaderOptions options;
    long leave_after;  // events taken before the loop is left
    long next;         // the event the next find gives
  };
  const Case cases[] = {
      {"within the first chunk", {.chunk = 100, .window = 64}, 50, 100},
      {"within the second chunk", {.chunk = 100, .window = 64}, 150, 300},
      {"at a chunk's end", {.chunk = 100, .window = 64}, 100, 100},
      {"chunks from one event", {.chunk = 1}, 150, 255},
      {"at the maximum", {.max_events = 250, .chunk = 100}, 1000, 250},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    Connection c = open(MAG, MAG_STREAM);
    Reader reader = c.reader(MAG_ITEMS, t.options);
    long taken = 0;
    for (const Event &e : reader) {
      EXPECT_EQ(e.values<std::int32_t>(3)[0], e.index());
      if (++taken == t.leave_after) break;
    }
    EXPECT_EQ(reader.events_read(), t.next);

    Connection single = open(MAG, MAG_STREAM);
    single_calls(single, {}, t.next);
    const std::vector<Row> after = single_calls(c, MAG_ITEMS, 3);
    EXPECT_EQ(after, single_calls(single, MAG_ITEMS, 3));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(from_ur8(after[0].ur8), at(2024, 3, 1) + std::chrono::seconds(t.next));
    c.noop();
  }
}

// The chunks a read asks for: the first as asked, each later one twice the
// one before up to LAST_CHUNK, and never more events than CHUNK_BYTES of
// rows hold, nor fewer than one.
TEST(CxxReaderChunks, NextChunkDoublesUpToItsBounds) {
  constexpr std::size_t SMALL = 16, MIB = std::size_t{1} << 20;
  struct Case {
    const char *what;
    long previous;
    std::size_t row;
    long first;
    long expected;
  };
  const Case cases[] = {
      {"the first, by default", 0, SMALL, FIRST_CHUNK, FIRST_CHUNK},
      {"the first, as asked", 0, SMALL, 7, 7},
      {"twice the one before", 7, SMALL, 7, 14},
      {"up to the last", LAST_CHUNK / 2 + 1, SMALL, FIRST_CHUNK, LAST_CHUNK},
      {"the last stays", LAST_CHUNK, 8, FIRST_CHUNK, LAST_CHUNK},
      {"a first one above the last stays", 3 * LAST_CHUNK, 8, FIRST_CHUNK, 3 * LAST_CHUNK},
      {"a first one cut to the bytes", 0, MIB, FIRST_CHUNK, long(CHUNK_BYTES / MIB)},
      {"growth cut to the bytes", long(CHUNK_BYTES / MIB), MIB, FIRST_CHUNK, long(CHUNK_BYTES / MIB)},
      {"one event however large", 0, CHUNK_BYTES + 1, FIRST_CHUNK, 1},
      {"one event of a huge row, later", 1, CHUNK_BYTES * 4, FIRST_CHUNK, 1},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(next_chunk(t.previous, t.row, t.first), t.expected);
  }
  // A row: its time, and per item its values, length and status.
  EXPECT_EQ(row_bytes({{"B", Type::R8, 3}, {"T", Type::Text, 5}, {"C", Type::I4, 2}, {"F", Type::R4, 1}}),
            8u + (24 + 8) + (5 + 8) + (8 + 8) + (4 + 8));
}

// A ChunkReader's chunks grow as next_chunk says, the maximum cutting the
// last; the events are those of one read.
TEST_F(CxxReader, ChunksGrowFromTheFirst) {
  Connection c = open(MAG, MAG_STREAM);
  ChunkReader chunks(c.handle(), MAG_ITEMS, {.max_events = 1000, .chunk = 100});
  Table table = chunks.make_table();
  std::vector<long> sizes;
  long frame = 0;
  while (long rows = chunks.next(table)) {
    sizes.push_back(rows);
    ASSERT_EQ(table.size(), static_cast<std::size_t>(rows));
    for (long e = 0; e < rows; ++e) ASSERT_EQ(table.columns[3].cell<std::int32_t>(e)[0], frame++);
  }
  EXPECT_THAT(sizes, ElementsAre(100, 200, 400, 300));
  EXPECT_EQ(chunks.events_read(), 1000);
}

TEST_F(CxxReader, TableHoldsTheEventsOfTheSingleCalls) {
  Connection single = open(WAVE, WAVE_STREAM);
  const std::vector<Row> expected = single_calls(single, WAVE_ITEMS);
  Connection bulk = open(WAVE, WAVE_STREAM);
  const Table table = bulk.read_table(WAVE_ITEMS);
  ASSERT_EQ(table.size(), expected.size());
  EXPECT_EQ(table.end_status, 30);
  for (std::size_t e = 0; e < table.size(); ++e) ASSERT_EQ(row_of(table[e], WAVE_ITEMS), expected[e]) << e;
  ASSERT_EQ(table.columns.size(), WAVE_ITEMS.size());
  EXPECT_EQ(table.column("COUNTS").values_as<std::int32_t>().size(), 4 * table.size());
  EXPECT_EQ(table.column("MODE").text(0), expected[0].cells[3].text);
}

// The whole file takes several bulk calls, each larger than the last.
TEST_F(CxxReader, TableGrowsToTheWholeStreamAndMovesOutWithoutACopy) {
  Connection c = open(MAG, MAG_STREAM);
  Table table = c.read_table(MAG_ITEMS);
  ASSERT_EQ(table.size(), 21600u);
  EXPECT_EQ(table.end_status, 30);
  const std::vector<std::int32_t> &frames = table.column("FRAME").values_as<std::int32_t>();
  for (std::size_t e = 0; e < table.size(); ++e) {
    ASSERT_EQ(frames[e], static_cast<std::int32_t>(e));
    ASSERT_EQ(table[e].time(), at(2024, 3, 1) + std::chrono::seconds(e));
    ASSERT_EQ(table.columns[4].statuses[e], 0);
  }
  const double *bx = table.columns[0].values_as<double>().data();
  std::vector<double> moved = std::move(table.columns[0].values_as<double>());
  EXPECT_EQ(moved.data(), bx);
  std::vector<double> times = std::move(table.times);
  EXPECT_EQ(times.size(), 21600u);
  EXPECT_FALSE(c.find_event());
}

TEST_F(CxxReader, TableStopsExactlyAtItsMaximum) {
  Connection c = open(MAG, MAG_STREAM);
  const Table table = c.read_table(MAG_ITEMS, 5);
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table.end_status, 0);
  EXPECT_EQ(table.column("FRAME").values_as<std::int32_t>(), std::vector<std::int32_t>({0, 1, 2, 3, 4}));
  EXPECT_EQ(table.column("MODE").text(4), "CALIBRATION");
  ASSERT_TRUE(c.find_event());
  EXPECT_THAT(c.values<std::int32_t>("FRAME"), ElementsAre(5));
  EXPECT_EQ(c.read_table(MAG_ITEMS, 0).size(), 0u);
  EXPECT_TRUE(c.find_event());
  EXPECT_THAT(c.values<std::int32_t>("FRAME"), ElementsAre(6));
}

TEST_F(CxxReader, SpansOfTextArrayAndFailedCells) {
  Connection c = open(ITEMS, ITEMS_STREAM);
  int i = 0;
  for (const Event &e : c.reader(TEST_ITEMS)) {
    SCOPED_TRACE(i);
    EXPECT_THAT(e.values<std::int32_t>(0), ElementsAre(i, -i - 1, INT32_MAX, INT32_MIN));
    EXPECT_THAT(e.values<float>(1), ElementsAre(i + 0.5f, -1.5f));
    EXPECT_THAT(e.values<double>(2), ElementsAre(i + 0.25, -0.5, 1e300));
    const std::string text = "event " + std::to_string(i);
    EXPECT_EQ(e.text(3), text);
    EXPECT_EQ(e.length(3), 8);
    // The text's values are its bytes with the NUL.
    EXPECT_EQ(std::string(e.values<char>(3).begin(), e.values<char>(3).end()), text + '\0');
    EXPECT_EQ(e.values<double>(4).size(), 0u);
    EXPECT_EQ(e.status(4), 0);
    EXPECT_EQ(e.text(5), "");
    EXPECT_EQ(e.length(5), 1);
    // Larger than their capacity: the cell fails, the read goes on.
    for (std::size_t cut : {6u, 7u}) {
      EXPECT_EQ(e.status(cut), TM_ERR_REPLY_TOO_LARGE);
      EXPECT_EQ(e.length(cut), 0);
    }
    EXPECT_TRUE(e.values<double>(6).empty());
    EXPECT_EQ(e.text(7), "");
    EXPECT_EQ(e.status(8), 40);
    ++i;
  }
  EXPECT_EQ(i, 5);
}

TEST_F(CxxReader, BadRequestsThrowBeforeAnythingIsSent) {
  struct Case {
    const char *what;
    std::function<void(Connection &)> call;
    int code;
  };
  const Case cases[] = {
      {"capacity 0", [](Connection &c) { c.reader({{"Bx", Type::R8, 0}}); }, TM_ERR_BAD_SIZE},
      {"unknown type", [](Connection &c) { c.read_table({{"Bx", static_cast<Type>(9), 1}}); }, TM_ERR_BAD_PARAMETER},
      {"NUL in a name", [](Connection &c) { c.read_table({{std::string("B\0x", 3), Type::R8, 1}}); },
       TM_ERR_BAD_PARAMETER},
      {"negative maximum", [](Connection &c) { c.reader(MAG_ITEMS, {.max_events = -5}); }, TM_ERR_BAD_PARAMETER},
      {"negative table maximum", [](Connection &c) { c.read_table(MAG_ITEMS, -5); }, TM_ERR_BAD_PARAMETER},
      {"chunk of nothing", [](Connection &c) { c.reader(MAG_ITEMS, {.chunk = 0}); }, TM_ERR_BAD_PARAMETER},
      {"too many items",
       [](Connection &c) { c.read_table(std::vector<Item>(TM_BULK_MAX_ITEMS + 1, {"Bx", Type::R8, 1}), 1); },
       TM_ERR_BAD_PARAMETER},
      {"window too large", [](Connection &c) { c.read_table(MAG_ITEMS, 1, TM_BULK_MAX_WINDOW + 1); },
       TM_ERR_BAD_PARAMETER},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    Connection c = open(MAG, MAG_STREAM);
    Caught e = caught([&] { t.call(c); });
    EXPECT_TRUE(e.thrown);
    EXPECT_FALSE(e.server) << e.what;
    EXPECT_EQ(e.code, t.code) << e.what;
    // Nothing was read.
    ASSERT_TRUE(c.find_event());
    EXPECT_THAT(c.values<std::int32_t>("FRAME"), ElementsAre(0));
  }
}

TEST_F(CxxReader, WrongAccessThrows) {
  Connection c = open(MAG, MAG_STREAM);
  const Table table = c.read_table(MAG_ITEMS, 2);
  struct Case {
    const char *what;
    std::function<void()> call;
    const char *message;
  };
  const Case cases[] = {
      {"wrong type", [&] { table[0].values<float>(0); }, "Item \"Bx\" holds R8 values, not R4"},
      {"text of numbers", [&] { table[0].text(3); }, "Item \"FRAME\" holds I4 values, not text"},
      {"item beyond the list", [&] { table[0].values<double>(5); }, "Item 5 beyond the 5 items read"},
      {"event beyond the table", [&] { table.columns[0].cell<double>(2); }, "Event 2 beyond the 2 events read"},
      {"unknown column", [&] { table.column("Nope"); }, "The table has no item \"Nope\""},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    Caught e = expect_client_error(t.call, TM_ERR_BAD_PARAMETER, "TM_ERR_BAD_PARAMETER");
    EXPECT_EQ(e.message, t.message);
  }
}

// A read that the server ends with another status than the end of the
// stream fails with it.
TEST_F(CxxReader, AReadTheServerRefusesThrowsItsStatus) {
  Connection c = open(MAG);
  Caught range = caught([&] {
    for (const Event &e : c.reader(MAG_ITEMS)) ADD_FAILURE() << "event " << e.index();
  });
  EXPECT_TRUE(range.server);
  EXPECT_EQ(range.code, 24);
  EXPECT_EQ(range.name, "TMS_NO_STREAM");
  Caught table = caught([&] { c.read_table(MAG_ITEMS); });
  EXPECT_TRUE(table.server);
  EXPECT_EQ(table.code, 24);
  c.noop();
}

// A peer that promises huge items (a capacity taken from an items help
// that claims 64 Mi values, 512 MiB of text) and sends short ones: the
// table and the range cost the values that came, not the capacities, and
// give what the loop of single calls gives for the same replies. Its cells
// grow, shrink, fail and overflow, so that rows are widened while the read
// goes on.
TEST(CxxReaderPeer, HugeCapacitiesCostTheValuesThatCome) {
  const std::vector<Item> claimed = {{"B", Type::R8, 64 << 20}, {"T", Type::Text, 512 << 20}, {"C", Type::I4, 4}};
  const std::vector<Item> fitting = {{"B", Type::R8, 8}, {"T", Type::Text, 64}, {"C", Type::I4, 4}};
  auto values = [](std::initializer_list<double> list) {
    Bytes data;
    for (double v : list) data = data + be_double(v);
    return data;
  };
  auto ints = [](std::initializer_list<std::uint32_t> list) {
    Bytes data;
    for (std::uint32_t v : list) data = data + be32(v);
    return data;
  };
  const std::vector<Bytes> replies = {
      response(0) + response(0, be_double(1)) + response(0, values({1.5})) + response(0, bytes("a")) + response(40),
      response(0) + response(0, be_double(2)) + response(0, values({2, -2, 2e300})) +
          response(0, bytes("a longer text")) + response(0, ints({7, 8})),
      response(0) + response(0, be_double(3)) + response(0, values({3, 4})) + response(0, bytes("")) +
          response(0, ints({1, 2, 3, 4, 5}))};
  const Bytes script = replies[0] + replies[1] + replies[2];
  constexpr long EVENTS = 3;

  std::vector<Row> expected;
  {
    PeerPair pair;
    pair.play(script);
    for (long e = 0; e < EVENTS; ++e) {
      ASSERT_EQ(TM_Find_Event_c(pair.client()), 0);
      Row row;
      ASSERT_EQ(TM_Get_Position_c(pair.client(), &row.ur8), 0);
      for (const Item &item : fitting) row.cells.push_back(single_cell(pair.client(), item));
      expected.push_back(std::move(row));
    }
  }
  ASSERT_EQ(expected[2].cells[2].status, TM_ERR_REPLY_TOO_LARGE);

  if (!reset_peak()) GTEST_SKIP() << "the peak memory of the process cannot be measured here";
  const long start = peak_kb();
  PeerPair table_pair;
  TM_Set_Timeout_c(table_pair.client(), 10000);  // a read that waits for more fails rather than hangs
  table_pair.play(script);
  const Table table = read_table(table_pair.client(), claimed, EVENTS);
  ASSERT_EQ(table.size(), static_cast<std::size_t>(EVENTS));
  for (std::size_t e = 0; e < table.size(); ++e) EXPECT_EQ(row_of(table[e], claimed), expected[e]) << "event " << e;
  for (const Column &c : table.columns) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(c.width, 16);
    EXPECT_EQ(std::visit([](const auto &v) { return v.size(); }, c.values), table.size() * std::size_t(c.width));
  }

  // The range reads a chunk of one event at a time (at these capacities);
  // each event's replies go out once it asked for them.
  PeerPair range_pair;
  TM_Set_Timeout_c(range_pair.client(), 10000);
  range_pair.play(replies[0]);
  std::vector<Row> got;
  for (const Event &e : Reader(range_pair.client(), claimed, {.max_events = EVENTS})) {
    got.push_back(row_of(e, claimed));
    if (got.size() < replies.size()) range_pair.play(replies[got.size()]);
  }
  EXPECT_EQ(got, expected);
  EXPECT_LT(peak_kb() - start, 32 * 1024) << "kB more at the peak than before the reads";
}

// A read that fails part way through a chunk gives the events read before
// the failure first; the next call throws it, and the one after ends.
TEST(CxxReaderPeer, EventsBeforeAFailureComeBeforeIt) {
  const std::vector<Item> items = {{"B", Type::R8, 1}};
  Bytes script;
  for (int e = 0; e < 3; ++e) script = script + response(0) + response(0, be_double(e)) + response(0, be_double(10 * e));

  PeerPair range_pair;
  TM_Set_Timeout_c(range_pair.client(), 10000);
  range_pair.play(script);
  range_pair.end_output();
  std::vector<double> got;
  const Caught range = caught([&] {
    for (const Event &e : Reader(range_pair.client(), items, {.chunk = 10})) got.push_back(e.values<double>(0)[0]);
  });
  EXPECT_EQ(got, (std::vector<double>{0, 10, 20}));
  EXPECT_EQ(range.code, TM_ERR_RECEIVE);

  PeerPair chunk_pair;
  TM_Set_Timeout_c(chunk_pair.client(), 10000);
  chunk_pair.play(script);
  chunk_pair.end_output();
  ChunkReader chunks(chunk_pair.client(), items, {.chunk = 10});
  Table table = chunks.make_table();
  ASSERT_EQ(chunks.next(table), 3);
  EXPECT_THAT(table.times, ElementsAre(0, 1, 2));
  EXPECT_EQ(caught([&] { chunks.next(table); }).code, TM_ERR_RECEIVE);
  EXPECT_EQ(chunks.next(table), 0);
  EXPECT_EQ(chunks.events_read(), 3);
}

// Rows are as wide as their longest cell until widen() lays them out wider:
// widen(capacity) gives the rows of the item's capacity, zeros past each
// cell, and never goes past the capacity.
TEST(CxxReaderPeer, WidenLaysTheRowsOutWithZerosPastEachCell) {
  Column column;
  column.name = "C";
  column.type = Type::I4;
  column.capacity = 4;
  column.values.emplace<std::vector<std::int32_t>>();
  const std::int32_t one[] = {5}, three[] = {6, 7, 8};
  column.append(one, 1, 0);
  column.append(nullptr, 0, 40);
  EXPECT_EQ(column.width, 1);
  column.append(three, 3, 0);
  EXPECT_EQ(column.width, 3);
  EXPECT_EQ(column.values_as<std::int32_t>(), (std::vector<std::int32_t>{5, 0, 0, 0, 0, 0, 6, 7, 8}));
  column.widen(9);
  EXPECT_EQ(column.width, 4);
  EXPECT_EQ(column.values_as<std::int32_t>(), (std::vector<std::int32_t>{5, 0, 0, 0, 0, 0, 0, 0, 6, 7, 8, 0}));
  EXPECT_THAT(column.cell<std::int32_t>(2), ElementsAre(6, 7, 8));
  EXPECT_TRUE(column.cell<std::int32_t>(1).empty());
  column.widen(2);
  EXPECT_EQ(column.width, 4);
}

}  // namespace
}  // namespace brova::test
