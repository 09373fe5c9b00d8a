// The bulk reader: against tmserver it must give what the loop of single
// calls gives, whatever the window, and leave the connection where the loop
// leaves it; against scripted peers it must survive replies that come late,
// in pieces, cut short or malformed, and never block on full buffers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/frame.h"
#include "error/expect_error.h"
#include "peer.h"
#include "tmserver_suite.h"

namespace brova::test {
namespace {

constexpr int TMS_NO_MORE_EVENTS = 30;

struct ItemAsked {
  const char *name;
  int type;
  int capacity;
};

std::size_t element_size(int type) { return type == TM_ITEM_R8 ? 8 : type == TM_ITEM_CHAR ? 1 : 4; }

// One item of one event: status, length and the bytes the length covers.
struct Cell {
  int status = 0;
  int length = 0;
  Bytes bytes;
  bool operator==(const Cell &) const = default;
};

Cell make_cell(int status, int length, int type, const void *values) {
  Cell c{status, length, {}};
  const std::size_t n = std::size_t(length) * (type == TM_ITEM_CHAR ? 1 : element_size(type));
  const auto *p = static_cast<const std::uint8_t *>(values);
  if (status == 0) c.bytes.assign(p, p + n);
  return c;
}

struct Event {
  double time = 0;
  std::vector<Cell> cells;
  bool operator==(const Event &) const = default;
};

struct Outcome {
  int rc = 0;
  int end_status = 0;
  std::vector<Event> events;
};

// The loop of single calls the bulk reader stands for.
Outcome read_sequentially(int h, const std::vector<ItemAsked> &items, long max_events) {
  Outcome out;
  for (long e = 0; max_events < 0 || e < max_events; ++e) {
    int rc = TM_Find_Event_c(h);
    if (rc != 0) {
      out.end_status = rc;
      break;
    }
    Event ev;
    if ((rc = TM_Get_Position_c(h, &ev.time)) != 0) {
      out.rc = rc;
      break;
    }
    for (const ItemAsked &item : items) {
      std::vector<std::uint8_t> buffer(std::size_t(item.capacity) * element_size(item.type));
      int length = 0;
      switch (item.type) {
        case TM_ITEM_I4: rc = TM_Get_Item_I4_c(h, item.name, reinterpret_cast<int32_t *>(buffer.data()), item.capacity, &length); break;
        case TM_ITEM_R4: rc = TM_Get_Item_R4_c(h, item.name, reinterpret_cast<float *>(buffer.data()), item.capacity, &length); break;
        case TM_ITEM_R8: rc = TM_Get_Item_R8_c(h, item.name, reinterpret_cast<double *>(buffer.data()), item.capacity, &length); break;
        default: rc = TM_Get_Item_Char_c(h, item.name, reinterpret_cast<char *>(buffer.data()), item.capacity, &length); break;
      }
      ev.cells.push_back(make_cell(rc, length, item.type, buffer.data()));
    }
    out.events.push_back(std::move(ev));
  }
  return out;
}

// Events as the bulk reader's callback hands them over, in order.
struct Seen {
  std::vector<Event> events;
  const std::vector<ItemAsked> *items;
};

int collect(void *user, long event, double time, const TMBulkCell *cells, int count) {
  auto *s = static_cast<Seen *>(user);
  if (event != long(s->events.size())) return 1;
  Event ev{time, {}};
  for (int i = 0; i < count; ++i)
    ev.cells.push_back(make_cell(cells[i].status, cells[i].length, (*s->items)[std::size_t(i)].type, cells[i].values));
  s->events.push_back(std::move(ev));
  return 0;
}

// The same through TM_Bulk_Read_c, with columns for every item and the
// times, and a callback whose cells must agree with the columns.
struct BulkRun {
  Outcome outcome;
  long events = 0;
  bool callback_agrees = true;
};

BulkRun read_in_bulk(int h, const std::vector<ItemAsked> &items, long max_events, int window) {
  const std::size_t rows = std::size_t(max_events);
  std::vector<std::vector<std::uint8_t>> values(items.size());
  std::vector<std::vector<int>> lengths(items.size(), std::vector<int>(rows, -1));
  std::vector<std::vector<int>> statuses(items.size(), std::vector<int>(rows, -1));
  std::vector<TMBulkItem> asked;
  for (std::size_t i = 0; i < items.size(); ++i) {
    values[i].resize(rows * std::size_t(items[i].capacity) * element_size(items[i].type));
    asked.push_back({items[i].name, items[i].type, items[i].capacity, values[i].data(), lengths[i].data(),
                    statuses[i].data()});
  }
  std::vector<double> times(rows, -1);
  Seen seen{{}, &items};
  BulkRun run;
  run.outcome.rc = TM_Bulk_Read_c(h, asked.data(), int(asked.size()), max_events, window, times.data(), collect,
                                  &seen, &run.events, &run.outcome.end_status);
  for (long e = 0; e < run.events; ++e) {
    Event ev{times[std::size_t(e)], {}};
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t row = std::size_t(items[i].capacity) * element_size(items[i].type);
      ev.cells.push_back(make_cell(statuses[i][std::size_t(e)], lengths[i][std::size_t(e)], items[i].type,
                                   values[i].data() + std::size_t(e) * row));
    }
    run.outcome.events.push_back(std::move(ev));
  }
  run.callback_agrees = seen.events == run.outcome.events;
  return run;
}

// What the next calls on a connection see.
struct After {
  int noop, position_rc, find_rc, stack_rc;
  double position;
  std::string stack;
  bool operator==(const After &) const = default;
};

After probe(int h) {
  After a{};
  a.noop = TM_Noop_c(h);
  a.position_rc = TM_Get_Position_c(h, &a.position);
  a.find_rc = TM_Find_Event_c(h);
  char text[256] = "";
  int length = 0;
  a.stack_rc = TM_Error_Stack_c(h, "all", text, sizeof text, &length);
  a.stack = text;
  return a;
}

class BulkServerTest : public TmServerSuite<::testing::TestWithParam<int>> {
 protected:
  void SetUp() override { env_ = std::make_unique<ClientEnv>(server(), true); }
  void TearDown() override {
    // TM_Close_c releases the descriptor whatever the server says.
    for (int h : handles_) TM_Close_c(h);
  }
  int open(const char *m, const char *s, const char *i, const char *e) {
    int h = -1;
    EXPECT_EQ(TM_Select_Domain_c(&h, m, s, i, e), 0) << text_or_empty(tme.message);
    if (h >= 0) handles_.push_back(h);
    return h;
  }

  std::unique_ptr<ClientEnv> env_;
  std::vector<int> handles_;
};

// Every kind of cell: arrays, texts, empty values, an unknown item, a
// wrong type and replies larger than the capacity.
const std::vector<ItemAsked> kTestItems = {
    {"I4", TM_ITEM_I4, 4},    {"R4", TM_ITEM_R4, 8},         {"R8", TM_ITEM_R8, 3},
    {"TEXT", TM_ITEM_CHAR, 16}, {"EMPTY_R8", TM_ITEM_R8, 1}, {"EMPTY_TEXT", TM_ITEM_CHAR, 1},
    {"NOPE", TM_ITEM_R8, 2},  {"TEXT", TM_ITEM_R8, 2},       {"R8", TM_ITEM_R8, 2},
    {"TEXT", TM_ITEM_CHAR, 7}, {"I4", TM_ITEM_R8, 4}};

TEST_P(BulkServerTest, EqualsTheLoopOfSingleCallsUpToTheEndOfTheStream) {
  const int window = GetParam();
  int loop = open("test", "t1", "items", "all"), bulk = open("test", "t1", "items", "all");
  for (int h : {loop, bulk}) ASSERT_EQ(TM_Select_Stream_c(h, "TEST_ITEMS_2024_061_0000.tmd"), 0);

  Outcome expected = read_sequentially(loop, kTestItems, -1);
  ASSERT_EQ(expected.events.size(), 5u);
  ASSERT_EQ(expected.end_status, TMS_NO_MORE_EVENTS);
  // The table holds each kind of cell the loop can give.
  std::vector<int> statuses;
  for (const Cell &c : expected.events[0].cells) statuses.push_back(c.status);
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0, 0, 0, 40, 41, TM_ERR_REPLY_TOO_LARGE, TM_ERR_REPLY_TOO_LARGE, 0}));

  BulkRun got = read_in_bulk(bulk, kTestItems, 64, window);
  EXPECT_EQ(got.outcome.rc, 0) << text_or_empty(tme.message);
  EXPECT_EQ(tmerrno, 0);
  EXPECT_EQ(got.events, 5);
  EXPECT_EQ(got.outcome.end_status, expected.end_status);
  EXPECT_TRUE(got.outcome.events == expected.events);
  EXPECT_TRUE(got.callback_agrees);
  EXPECT_EQ(probe(bulk), probe(loop));
}

TEST_P(BulkServerTest, StopsExactlyAtTheMaximumAndStaysInStep) {
  const int window = GetParam();
  int loop = open("demo", "sc1", "mag", "survey"), bulk = open("demo", "sc1", "mag", "survey");
  const double start = 15400.5, end = 15400.5 + 600.0 / 86400;  // the BURST hour, 10 minutes
  for (int h : {loop, bulk}) ASSERT_EQ(TM_Select_Stream_TimeRange_c(h, start, end), 0);
  const std::vector<ItemAsked> items = {{"Bx", TM_ITEM_R8, 1}, {"FRAME", TM_ITEM_I4, 1}, {"MODE", TM_ITEM_CHAR, 32}};

  Outcome expected = read_sequentially(loop, items, 37);
  BulkRun got = read_in_bulk(bulk, items, 37, window);
  EXPECT_EQ(got.outcome.rc, 0);
  EXPECT_EQ(got.events, 37);
  EXPECT_EQ(got.outcome.end_status, 0);
  EXPECT_TRUE(got.outcome.events == expected.events);
  EXPECT_EQ(probe(bulk), probe(loop));
  // A second read goes on from where the first stopped.
  expected = read_sequentially(loop, items, 5);
  got = read_in_bulk(bulk, items, 5, window);
  EXPECT_TRUE(got.outcome.events == expected.events);
}

TEST_P(BulkServerTest, ReadsToTheEndWithoutColumnsThroughTheCallback) {
  const int window = GetParam();
  int loop = open("demo", "sc1", "hk", "status"), bulk = open("demo", "sc1", "hk", "status");
  for (int h : {loop, bulk}) ASSERT_EQ(TM_Select_Stream_c(h, "2024-061/HSK_STATUS_2024_061_0000.tmd"), 0);
  // Skip most of the day so that the end comes soon.
  for (int h : {loop, bulk}) ASSERT_EQ(TM_Set_Position_c(h, 15400.0 + 86000.0 / 86400), 0);
  const std::vector<ItemAsked> items = {{"COUNTERS", TM_ITEM_I4, 8}, {"VOLTS", TM_ITEM_R8, 2}, {"MODE", TM_ITEM_CHAR, 64}};
  Outcome expected = read_sequentially(loop, items, -1);
  ASSERT_GT(expected.events.size(), 10u);

  std::vector<TMBulkItem> asked;
  for (const ItemAsked &i : items) asked.push_back({i.name, i.type, i.capacity, nullptr, nullptr, nullptr});
  Seen seen{{}, &items};
  long events = -1;
  int end_status = -1;
  int rc = TM_Bulk_Read_c(bulk, asked.data(), int(asked.size()), TM_BULK_ALL_EVENTS, window, nullptr, collect,
                          &seen, &events, &end_status);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(events, long(expected.events.size()));
  EXPECT_EQ(end_status, TMS_NO_MORE_EVENTS);
  EXPECT_TRUE(seen.events == expected.events);
  EXPECT_EQ(probe(bulk), probe(loop));
}

INSTANTIATE_TEST_SUITE_P(Windows, BulkServerTest, ::testing::Values(1, 2, 7, 256, 0));

TEST_F(BulkServerTest, AStreamWithoutEventsEndsAtOnceAndLeavesTheEndAsTheLastFailure) {
  int loop = open("demo", "sc1", "mag", "survey"), bulk = open("demo", "sc1", "mag", "survey");
  for (int h : {loop, bulk}) {
    ASSERT_EQ(TM_Select_Stream_c(h, "MAG_SURVEY_2024_061_0000.tmd"), 0);
    ASSERT_EQ(TM_Set_Position_c(h, 15500.0), 0);
  }
  // Item requests sent past the end fail on the server (no event found); the
  // read must not leave that as the connection's last failure.
  const std::vector<ItemAsked> items = {{"Bx", TM_ITEM_R8, 1}, {"MODE", TM_ITEM_CHAR, 8}};
  Outcome expected = read_sequentially(loop, items, -1);
  std::vector<TMBulkItem> asked = {{"Bx", TM_ITEM_R8, 1, nullptr, nullptr, nullptr},
                                  {"MODE", TM_ITEM_CHAR, 8, nullptr, nullptr, nullptr}};
  long events = -1;
  int end_status = 0;
  EXPECT_EQ(TM_Bulk_Read_c(bulk, asked.data(), 2, TM_BULK_ALL_EVENTS, 64, nullptr, nullptr, nullptr, &events, &end_status), 0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(end_status, expected.end_status);
  EXPECT_EQ(probe(bulk), probe(loop));
}

TEST_F(BulkServerTest, ACallbackThatStopsEndsTheReadWithTheConnectionUsable) {
  int h = open("test", "t1", "items", "all");
  ASSERT_EQ(TM_Select_Stream_c(h, "TEST_ITEMS_2024_061_0000.tmd"), 0);
  TMBulkItem item{"I4", TM_ITEM_I4, 4, nullptr, nullptr, nullptr};
  long events = 0;
  int end_status = -1;
  int calls = 0;
  int rc = TM_Bulk_Read_c(h, &item, 1, TM_BULK_ALL_EVENTS, 1, nullptr,
                          [](void *user, long, double, const TMBulkCell *, int) { return ++*static_cast<int *>(user) == 2 ? 1 : 0; },
                          &calls, &events, &end_status);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(end_status, 0);
  // With one request at a time nothing was read ahead: the next event is the third.
  ASSERT_EQ(TM_Find_Event_c(h), 0);
  double t = 0;
  ASSERT_EQ(TM_Get_Position_c(h, &t), 0);
  EXPECT_NEAR(t, 15400.0 + 2.0 / 86400, 1e-9);
}

// ---------------------------------------------------------------------------
// Scripted peers.

const Bytes kFind = request_frame(TM_CMD_FIND_EVENT);
const Bytes kPosition = request_frame(TM_CMD_GET_POSITION);


// The replies of one event with one R8 item of `values` values.
Bytes event_replies(double time, std::size_t values) {
  Bytes data;
  for (std::size_t i = 0; i < values; ++i) data = data + be_double(time + double(i));
  return response(0) + response(0, be_double(time)) + response(0, data);
}

TEST(BulkPeerTest, KeepsTheWholeWindowInFlightBeforeAnyReply) {
  PeerPair pair;
  constexpr int window = 30;  // ten events of three requests
  const Bytes event_requests = kFind + kPosition + request_frame(TM_CMD_GET_ITEM_R8, bytes("B"));
  ScriptThread server([&] {
    // The first event goes alone, to learn the size of its replies.
    if (read_n(pair.peer(), event_requests.size()) != event_requests) return pair.close_peer();
    pair.play(event_replies(100.0, 1));
    // Then nothing is answered until the whole window has arrived.
    Bytes expected;
    for (int e = 0; e < window / 3; ++e) expected = expected + event_requests;
    if (read_n(pair.peer(), expected.size()) != expected) return pair.close_peer();
    for (int e = 1; e < 12; ++e) pair.play(event_replies(100.0 + e, 1));
  });
  TMBulkItem item{"B", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  std::vector<double> values(12), times(12);
  item.values = values.data();
  long events = 0;
  int end_status = 0;
  EXPECT_EQ(TM_Bulk_Read_c(pair.client(), &item, 1, 12, window, times.data(), nullptr, nullptr, &events, &end_status), 0)
      << text_or_empty(tme.message);
  server.join();
  EXPECT_EQ(events, 12);
  for (int e = 0; e < 12; ++e) {
    EXPECT_EQ(times[std::size_t(e)], 100.0 + e);
    EXPECT_EQ(values[std::size_t(e)], 100.0 + e);
  }
}

// Serves requests on the peer end one at a time, as a server does, with
// the reply that `answer` gives for the n-th request and its command; with
// `trickle` each reply goes out one byte at a time. Ends when the client
// stops sending.
class Responder {
 public:
  using Answer = std::function<Bytes(long n, std::uint8_t command)>;
  Responder(PeerPair &pair, Answer answer, bool trickle)
      : thread_([&pair, answer = std::move(answer), trickle] {
          for (long n = 0;; ++n) {
            Bytes head = read_n(pair.peer(), 4, 2000);
            if (head.size() < 4) return;
            const std::uint32_t length = get_be32(head.data());
            Bytes body = read_n(pair.peer(), length);
            if (length == 0 || body.size() != length) return;
            const Bytes reply = answer(n, body[0]);
            if (!trickle) {
              if (!write_all(pair.peer(), reply)) return;
              continue;
            }
            for (std::uint8_t b : reply)
              if (!write_all(pair.peer(), &b, 1)) return;
          }
        }) {}
  void join() { thread_.join(); }

 private:
  ScriptThread thread_;
};

// A stream of `events` events with one R8 item of three values.
Bytes three_values(long events, long n, std::uint8_t command) {
  const long event = n / 3;
  if (command == TM_CMD_FIND_EVENT) return event < events ? response(0) : response(TMS_NO_MORE_EVENTS);
  if (command == TM_CMD_GET_POSITION) return response(0, be_double(7.0 * double(event)));
  return response(0, be_double(7.0 * double(event)) + be_double(7.0 * double(event) + 1) + be_double(7.0 * double(event) + 2));
}

TEST(BulkPeerTest, LargeRepliesKeepFewerEventsInFlight) {
  // Each event answers 1 MiB: the read asks for a few events ahead, not for
  // the whole window, so little is wasted past the end of a stream.
  PeerPair pair;
  constexpr int kValues = 128 * 1024;
  std::vector<long> ahead;  // events requested beyond those answered, at each reply
  Responder server(pair, [&, answered = 0L](long n, std::uint8_t command) mutable {
    if (command == TM_CMD_FIND_EVENT) {
      ahead.push_back(long(unread_bytes(pair.peer()) / 16));
      return n / 3 < 20 ? response(0) : response(TMS_NO_MORE_EVENTS);
    }
    if (command == TM_CMD_GET_POSITION) return response(0, be_double(double(n)));
    ++answered;
    return response(0, Bytes(std::size_t(kValues) * 8, 0));
  }, false);
  TMBulkItem item{"B", TM_ITEM_R8, kValues, nullptr, nullptr, nullptr};
  long events = 0;
  int end_status = 0;
  EXPECT_EQ(TM_Bulk_Read_c(pair.client(), &item, 1, TM_BULK_ALL_EVENTS, 3000, nullptr, nullptr, nullptr, &events,
                           &end_status),
            0);
  EXPECT_EQ(events, 20);
  EXPECT_EQ(end_status, TMS_NO_MORE_EVENTS);
  pair.close_client();
  server.join();
  ASSERT_FALSE(ahead.empty());
  EXPECT_LE(*std::max_element(ahead.begin(), ahead.end()), 5);
}

TEST(BulkPeerTest, RepliesInOneBytePiecesGiveTheSameValues) {
  PeerPair pair;
  std::vector<std::uint8_t> commands;
  Responder server(pair, [&](long n, std::uint8_t command) {
    commands.push_back(command);
    return three_values(6, n, command);
  }, true);
  std::vector<double> values(3 * 10);
  std::vector<int> lengths(10);
  TMBulkItem item{"B", TM_ITEM_R8, 3, values.data(), lengths.data(), nullptr};
  long events = 0;
  int end_status = 0;
  EXPECT_EQ(TM_Bulk_Read_c(pair.client(), &item, 1, 10, 5, nullptr, nullptr, nullptr, &events, &end_status), 0);
  EXPECT_EQ(events, 6);
  EXPECT_EQ(end_status, TMS_NO_MORE_EVENTS);
  for (int e = 0; e < 6; ++e) {
    EXPECT_EQ(lengths[std::size_t(e)], 3);
    EXPECT_EQ(values[std::size_t(e) * 3 + 2], 7.0 * e + 2);
  }
  pair.close_client();
  pair.forget_client();
  server.join();
  // The requests sent past the end are followed by one more event request.
  ASSERT_GE(commands.size(), 19u);
  EXPECT_EQ(commands.back(), TM_CMD_FIND_EVENT);
}

// Replies cut at every byte offset, and a malformed length word after some
// events: the read fails with -1203, counts exactly the events whose replies
// were whole, and shuts the connection down so no later call reads a stale
// reply.
TEST(BulkPeerTest, ACutOrMalformedReplyFailsCleanlyWithTheCompleteEventsCounted) {
  Bytes replies;
  std::vector<std::size_t> event_ends;
  for (int e = 0; e < 4; ++e) {
    replies = replies + event_replies(e, 2);
    event_ends.push_back(replies.size());
  }
  for (std::size_t cut = 0; cut < replies.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    PeerPair pair;
    pair.play(Bytes(replies.begin(), replies.begin() + long(cut)));
    pair.end_output();
    TMBulkItem item{"B", TM_ITEM_R8, 2, nullptr, nullptr, nullptr};
    long events = -1;
    int end_status = -1;
    int rc = TM_Bulk_Read_c(pair.client(), &item, 1, 4, 8, nullptr, nullptr, nullptr, &events, &end_status);
    long whole = 0;
    while (whole < 4 && event_ends[std::size_t(whole)] <= cut) ++whole;
    expect_error(rc, TM_ERR_RECEIVE, "Server closed connection.");
    EXPECT_EQ(events, whole);
    EXPECT_EQ(end_status, 0);
    EXPECT_EQ(TM_Noop_c(pair.client()), TM_ERR_CONNECTION_DOWN);
    EXPECT_EQ(TM_Close_c(pair.client()), 0);
    pair.forget_client();
  }

  PeerPair pair;
  pair.play(event_replies(1, 2) + event_replies(2, 2) + response(0) + be32(2) + be32(0) + event_replies(4, 2));
  TMBulkItem item{"B", TM_ITEM_R8, 2, nullptr, nullptr, nullptr};
  long events = -1;
  int end_status = -1;
  int rc = TM_Bulk_Read_c(pair.client(), &item, 1, 4, 12, nullptr, nullptr, nullptr, &events, &end_status);
  expect_error(rc, TM_ERR_RECEIVE, "Server sent a response length of 2, below the minimum of 4.");
  EXPECT_EQ(events, 2);
  expect_error(TM_Find_Event_c(pair.client()), TM_ERR_CONNECTION_DOWN,
               "Connection [" + std::to_string(pair.client()) +
                   "] was shut down after an earlier failure left it out of step; close it with TM_Close_c");
  // The socket itself was closed: past the requests, the peer sees the end.
  EXPECT_FALSE(pair.sent().empty());
  EXPECT_TRUE(peer_closed(pair.peer()));
}

// A client that wrote its whole window before reading would block for ever
// on one of these: the peer answers one request at a time and blocks while
// its replies are not read, either on 8 KB replies or on many small replies
// to requests that alone overfill the socket buffers.
TEST(BulkPeerTest, AWindowLargerThanTheSocketBuffersCompletes) {
  struct Case {
    std::size_t name_length;
    int values;
  };
  for (const Case c : {Case{1, 1024}, Case{256, 1}}) {
    SCOPED_TRACE("item values " + std::to_string(c.values));
    PeerPair pair;
    constexpr long kEvents = 33334;  // 100,002 requests
    ScriptThread server([&] {
      const Bytes item = response(0, Bytes(std::size_t(c.values) * 8, 0x3F)), found = response(0),
                  when = response(0, be_double(5));
      for (long count = 0; count < kEvents * 3; ++count) {
        Bytes head = read_n(pair.peer(), 4, 30000);
        if (head.size() < 4) return;
        const std::uint32_t n = get_be32(head.data());
        if (n == 0 || n > TM_REQUEST_FRAME_SIZE || read_n(pair.peer(), n, 30000).size() != n) return;
        // Requests come in the order find, position, item.
        if (!write_all(pair.peer(), count % 3 == 0 ? found : count % 3 == 1 ? when : item)) return;
      }
    });
    const std::string name(c.name_length, 'B');
    TMBulkItem asked{name.c_str(), TM_ITEM_R8, c.values, nullptr, nullptr, nullptr};
    struct Sum {
      long events = 0;
      int values = 0;
      bool ok = true;
    } sum{0, c.values, true};
    long events = 0;
    int end_status = -1;
    int rc = TM_Bulk_Read_c(pair.client(), &asked, 1, kEvents, TM_BULK_MAX_WINDOW, nullptr,
                            [](void *user, long, double time, const TMBulkCell *cells, int) {
                              auto *s = static_cast<Sum *>(user);
                              s->ok = s->ok && time == 5 && cells[0].length == s->values && cells[0].status == 0;
                              ++s->events;
                              return 0;
                            },
                            &sum, &events, &end_status);
    server.join();
    EXPECT_EQ(rc, 0) << text_or_empty(tme.message);
    EXPECT_EQ(events, kEvents);
    EXPECT_EQ(sum.events, kEvents);
    EXPECT_TRUE(sum.ok);
  }
}

TEST(BulkPeerTest, AnEventWhoseTimeFailsEndsTheReadWithThatStatus) {
  PeerPair pair;
  pair.play(event_replies(1, 1) + response(0) + response(24) + response(0, be_double(9)));
  TMBulkItem item{"B", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  long events = -1;
  int end_status = -1;
  tmerrno = TM_ERR_RECEIVE;
  EXPECT_EQ(TM_Bulk_Read_c(pair.client(), &item, 1, 2, 16, nullptr, nullptr, nullptr, &events, &end_status), 24);
  EXPECT_EQ(tmerrno, 0);
  EXPECT_EQ(events, 1);
  // Every reply was read: the connection is in step.
  pair.play(response(0));
  EXPECT_EQ(TM_Noop_c(pair.client()), 0);
}

// A maximum too large for its requests to be counted (2^62 events of four
// requests each is 2^64) reads like no maximum, never like a maximum of 0.
TEST(BulkPeerTest, AMaximumBeyondWhatCanBeCountedReadsToTheEnd) {
  for (long most : {1L << 62, std::numeric_limits<long>::max()}) {
    SCOPED_TRACE(most);
    PeerPair pair;
    // Two items: each event is find, position and two item requests.
    pair.play(response(0) + response(0, be_double(1)) + response(0, be_double(5)) + response(0, be_double(6)) +
              response(30));
    std::array<TMBulkItem, 2> items{{{"A", TM_ITEM_R8, 1, nullptr, nullptr, nullptr},
                                     {"B", TM_ITEM_R8, 1, nullptr, nullptr, nullptr}}};
    long events = -1;
    int end_status = -1;
    EXPECT_EQ(TM_Bulk_Read_c(pair.client(), items.data(), 2, most, 1, nullptr, nullptr, nullptr, &events,
                             &end_status),
              0);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(end_status, 30);
  }
}

// A peer that hangs up while requests are still being sent: the read ends
// with the code and message of the loop of single calls, after the events
// that came whole, and closing the connection gives its descriptor back.
TEST(BulkPeerTest, APeerThatHangsUpIsReportedAsTheLoopReportsIt) {
  const int before = open_fd_count();
  PeerPair pair;
  const Bytes event_requests = kFind + kPosition + request_frame(TM_CMD_GET_ITEM_R8, bytes("B"));
  ScriptThread server([&] {
    if (read_n(pair.peer(), event_requests.size()) != event_requests) return pair.close_peer();
    pair.play(event_replies(1, 1));
    pair.close_peer();
  });
  TMBulkItem item{"B", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  long events = -1;
  int end_status = -1;
  const int rc = TM_Bulk_Read_c(pair.client(), &item, 1, TM_BULK_ALL_EVENTS, 0, nullptr, nullptr, nullptr, &events,
                                &end_status);
  server.join();
  expect_error(rc, TM_ERR_RECEIVE, "Server closed connection.");
  EXPECT_EQ(events, 1);
  EXPECT_EQ(TM_Close_c(pair.client()), 0);
  pair.forget_client();
  EXPECT_EQ(open_fd_count(), before);
}

// A capacity taken from a server's claim (an items help that promises 64 Mi
// values an event) costs the read nothing until values come: without
// columns the cells grow with the replies that arrive.
TEST(BulkPeerTest, ACellWithoutAColumnGrowsWithTheRepliesNotTheCapacity) {
  if (!reset_peak()) GTEST_SKIP() << "the peak memory of the process cannot be measured here";
  const long start = peak_kb();
  PeerPair pair;
  // Two events of two items: B with 2 and 3 values, T with a text each.
  auto event = [](double time, std::size_t values, const char *text) {
    Bytes data;
    for (std::size_t i = 0; i < values; ++i) data = data + be_double(time + double(i));
    return response(0) + response(0, be_double(time)) + response(0, data) + response(0, bytes(text));
  };
  pair.play(event(1, 2, "first") + event(2, 3, "second"));
  std::array<TMBulkItem, 2> items{{{"B", TM_ITEM_R8, 64 << 20, nullptr, nullptr, nullptr},
                                   {"T", TM_ITEM_CHAR, 512 << 20, nullptr, nullptr, nullptr}}};
  struct Seen {
    std::vector<double> b;
    std::vector<std::string> t;
  } seen;
  auto on_event = [](void *user, long, double, const TMBulkCell *cells, int) {
    auto *s = static_cast<Seen *>(user);
    for (int i = 0; i < cells[0].length; ++i) s->b.push_back(static_cast<const double *>(cells[0].values)[i]);
    s->t.emplace_back(static_cast<const char *>(cells[1].values));
    return 0;
  };
  long events = -1;
  int end_status = -1;
  EXPECT_EQ(TM_Bulk_Read_c(pair.client(), items.data(), 2, 2, 0, nullptr, on_event, &seen, &events, &end_status), 0);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(seen.b, (std::vector<double>{1, 2, 2, 3, 4}));
  EXPECT_EQ(seen.t, (std::vector<std::string>{"first", "second"}));
  EXPECT_LT(peak_kb() - start, 32 * 1024) << "kB more at the peak than before the read";
}

TEST(BulkPeerTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  PeerPair pair;
  long events = 7;
  int end_status = 7;
  char name257[258];
  std::memset(name257, 'n', 257);
  name257[257] = '\0';
  double column[4];
  struct Case {
    const char *what;
    std::vector<TMBulkItem> items;
    long max_events;
    int window;
    double *times;
    long *events;
    int *end_status;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null events", {}, 1, 0, nullptr, nullptr, &end_status, TM_ERR_NULL_ARGUMENT, "Event count buffer is NULL"},
      {"null end status", {}, 1, 0, nullptr, &events, nullptr, TM_ERR_NULL_ARGUMENT, "End status buffer is NULL"},
      {"null name", {{nullptr, TM_ITEM_R8, 1, nullptr, nullptr, nullptr}}, 1, 0, nullptr, &events, &end_status,
       TM_ERR_NULL_ARGUMENT, "itemname string is NULL"},
      {"bad type", {{"B", 7, 1, nullptr, nullptr, nullptr}}, 1, 0, nullptr, &events, &end_status,
       TM_ERR_BAD_PARAMETER, "Item \"B\" has the unknown type 7"},
      {"no capacity", {{"B", TM_ITEM_I4, 0, nullptr, nullptr, nullptr}}, 1, 0, nullptr, &events, &end_status,
       TM_ERR_BAD_SIZE, "Size of buffer must be a positive integer."},
      {"long name", {{name257, TM_ITEM_I4, 1, nullptr, nullptr, nullptr}}, 1, 0, nullptr, &events, &end_status,
       TM_ERR_BAD_PARAMETER, "Variable length exceeds maximum number of characters."},
      {"column without maximum", {{"B", TM_ITEM_R8, 1, column, nullptr, nullptr}}, TM_BULK_ALL_EVENTS, 0, nullptr,
       &events, &end_status, TM_ERR_BAD_PARAMETER, "Item \"B\" has columns but the read has no maximum of events"},
      {"times without maximum", {}, TM_BULK_ALL_EVENTS, 0, column, &events, &end_status, TM_ERR_BAD_PARAMETER,
       "A column of times needs a maximum of events"},
      {"negative maximum", {}, -2, 0, nullptr, &events, &end_status, TM_ERR_BAD_PARAMETER,
       "Maximum of events -2 is negative"},
      {"negative window", {}, 1, -1, nullptr, &events, &end_status, TM_ERR_BAD_PARAMETER,
       "Window of -1 requests outside 0 to 65536"},
      {"huge window", {}, 1, TM_BULK_MAX_WINDOW + 1, nullptr, &events, &end_status, TM_ERR_BAD_PARAMETER,
       "Window of 65537 requests outside 0 to 65536"},
      {"huge column", {{"B", TM_ITEM_R8, 1 << 30, column, nullptr, nullptr}}, 1L << 40, 0, nullptr, &events,
       &end_status, TM_ERR_BAD_PARAMETER, "Column of item \"B\" is larger than memory can be"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(TM_Bulk_Read_c(pair.client(), c.items.data(), int(c.items.size()), c.max_events, c.window, c.times,
                                nullptr, nullptr, c.events, c.end_status),
                 c.code, c.message);
  }
  expect_error(TM_Bulk_Read_c(pair.client(), nullptr, 1, 1, 0, nullptr, nullptr, nullptr, &events, &end_status),
               TM_ERR_NULL_ARGUMENT, "Item list is NULL");
  TMBulkItem one{"B", TM_ITEM_R8, 1, nullptr, nullptr, nullptr};
  expect_error(TM_Bulk_Read_c(pair.client(), &one, TM_BULK_MAX_ITEMS + 1, 1, 0, nullptr, nullptr, nullptr, &events,
                              &end_status),
               TM_ERR_BAD_PARAMETER, "Number of items 1025 outside 0 to 1024");
  EXPECT_TRUE(pair.sent().empty());
  // No events asked for: nothing is sent and nothing read.
  EXPECT_EQ(TM_Bulk_Read_c(pair.client(), nullptr, 0, 0, 0, nullptr, nullptr, nullptr, &events, &end_status), 0);
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(pair.sent().empty());
}

}  // namespace
}  // namespace brova::test
