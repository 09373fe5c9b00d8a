// Half-open time ranges partition a stream: adjacent ranges, split on an
// event's exact time, between two events and where one stream file ends and
// the next begins, give every event exactly once, the same as one read of
// the whole. Against tmserver's magnetometer survey (events each second,
// one file each six hours).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brova/brova.hpp"
#include "brovaclient.h"
#include "error/expect_error.h"
#include "tmserver_suite.h"

namespace brova::test {
namespace {

constexpr double SECOND = 1.0 / 86400.0;
constexpr int TMS_BAD_TIME_RANGE = 25;

class HalfOpen : public TmServerSuite<> {
 protected:
  void SetUp() override {
    TMConnectSettings at{"127.0.0.1", server().port(), 1, 30000, "demo", "sc1", "mag", "survey"};
    ASSERT_EQ(TM_Connect_c(&handle_, &at), 0);
  }
  void TearDown() override { EXPECT_EQ(TM_Close_c(handle_), 0); }

  // The times of the events a selection made by `select` gives.
  std::vector<double> times(int select_rc) {
    EXPECT_EQ(select_rc, 0);
    std::vector<double> out;
    long events = 0;
    int end_status = 0;
    auto keep = [](void *user, long, double time, const TMBulkCell *, int) {
      static_cast<std::vector<double> *>(user)->push_back(time);
      return 0;
    };
    EXPECT_EQ(TM_Bulk_Read_c(handle_, nullptr, 0, TM_BULK_ALL_EVENTS, 0, nullptr, keep, &out, &events, &end_status),
              0);
    return out;
  }
  std::vector<double> inclusive(double start, double end) {
    return times(TM_Select_Stream_TimeRange_c(handle_, start, end));
  }
  std::vector<double> half_open(double start, double end) {
    return times(TM_Select_Stream_TimeRange_HalfOpen_c(handle_, start, end));
  }

  int handle_ = -1;
};

TEST_F(HalfOpen, AdjacentRangesGiveEveryEventOnceAcrossAFileBoundary) {
  // Around 06:00:00 on 2024-03-01, where the file of 00:00 ends.
  double six = 0;
  ASSERT_EQ(TM_UR8_from_YMD_c(&six, 2024, 3, 1, 6, 0, 0, 0), 0);
  const std::vector<double> around = inclusive(six - 20 * SECOND, six + 20 * SECOND);
  ASSERT_GE(around.size(), 40u);
  // The event times themselves, as the server holds them.
  const double first = around.front(), last = around.back();
  std::size_t boundary = 0;
  while (boundary < around.size() && around[boundary] < six - SECOND / 2) ++boundary;
  ASSERT_LT(boundary + 3, around.size());

  const std::vector<double> cuts = {
      first,
      around[5],                                    // on an event
      (around[9] + around[10]) / 2,                 // between two events
      around[boundary],                             // the first event of the next file
      std::nextafter(around[boundary + 2], 0.0),    // just before an event
      last,
  };
  std::vector<double> pieces;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    std::vector<double> piece = half_open(cuts[i], cuts[i + 1]);
    for (double t : piece) {
      EXPECT_GE(t, cuts[i]);
      EXPECT_LT(t, cuts[i + 1]);
    }
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  }
  // Every event from the first up to (not including) the last, once each.
  const std::vector<double> whole(around.begin(), around.end() - 1);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(half_open(first, last), whole);
}

TEST_F(HalfOpen, ARangeOfOneEventHoldsItAndARangeEndingOnItDoesNot) {
  double noon = 0;
  ASSERT_EQ(TM_UR8_from_YMD_c(&noon, 2024, 3, 1, 12, 0, 0, 0), 0);
  const std::vector<double> near = inclusive(noon - 2 * SECOND, noon + 2 * SECOND);
  ASSERT_GE(near.size(), 3u);
  const double t = near[1];
  EXPECT_EQ(half_open(t, std::nextafter(t, INFINITY)), std::vector<double>{t});
  EXPECT_EQ(half_open(near[0], t), std::vector<double>{near[0]});
}

TEST_F(HalfOpen, RangesWithoutATimeAreRefusedBeforeAnythingIsSent) {
  struct Case {
    double start, end;
  };
  for (const Case c : {Case{15400.5, 15400.5}, Case{15401.0, 15400.0}, Case{NAN, 15400.0}, Case{15400.0, INFINITY}}) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end));
    EXPECT_EQ(TM_Select_Stream_TimeRange_HalfOpen_c(handle_, c.start, c.end), TM_ERR_BAD_PARAMETER);
    EXPECT_EQ(tmerrno, TM_ERR_BAD_PARAMETER);
  }
  // The connection stayed in step; the inclusive call still sends what it
  // is given.
  EXPECT_EQ(TM_Noop_c(handle_), 0);
  EXPECT_EQ(TM_Select_Stream_TimeRange_c(handle_, 15401.0, 15400.0), TMS_BAD_TIME_RANGE);
}

TEST_F(HalfOpen, TheCxxApiSelectsEitherClosure) {
  Connection c = Connection::connect({"127.0.0.1", server().port(), true, std::chrono::seconds(30)},
                                     {"demo", "sc1", "mag", "survey"});
  const std::vector<Item> none;
  c.select_time_range(Ur8{15400.25 - 3 * SECOND}, Ur8{15400.25 + 3 * SECOND});
  const Table both = c.read_table(none);
  ASSERT_GE(both.times.size(), 6u);
  c.select_time_range(Ur8{both.times.front()}, Ur8{both.times.back()}, Closed::Left);
  const Table left = c.read_table(none);
  EXPECT_EQ(left.times, std::vector<double>(both.times.begin(), both.times.end() - 1));
  try {
    c.select_time_range(Ur8{15400.0}, Ur8{15400.0}, Closed::Left);
    ADD_FAILURE() << "an empty range was selected";
  } catch (const Error &e) {
    EXPECT_EQ(e.code(), TM_ERR_BAD_PARAMETER);
  }
}

}  // namespace
}  // namespace brova::test
