// The client calls end to end against the reference server tmserver and its
// sample data, once with each set-up protocol.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer.h"
#include "tmserver_suite.h"

namespace brova::test {
namespace {

// Times are days, so one second is about 1.16e-5. This is also the position of the first event in
// the survey stream that starts at midnight.
constexpr double DAY_START = 15400.0;  // 2024-03-01 00:00 UTC
constexpr double SECOND = 1.0 / 86400.0;
// Status words of tmserver.
constexpr int TMS_UNKNOWN_DOMAIN = 11, TMS_UNKNOWN_STREAM = 20, TMS_NO_MORE_EVENTS = 30, TMS_UNKNOWN_ITEM = 40;

// Runs each test once per set-up protocol; the bool parameter goes to ClientEnv. A handle_ of -1
// means that there is nothing to close, so a test that closes the connection itself must reset it.
class ServerTest : public TmServerSuite<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override { env_ = std::make_unique<ClientEnv>(server(), GetParam()); }
  void TearDown() override {
    // Releases the descriptor when a test ended early or never closed it. A stale number left in
    // handle_ could by now belong to another descriptor, which this would close.
    if (handle_ >= 0 && fd_is_open(handle_)) ::close(handle_);
  }

  // Connects and selects a domain; fails the test when that does not work.
  void open(const char *m, const char *s, const char *i, const char *e) {
    // A failed ASSERT here returns from open() alone: the failure is recorded, but the calling
    // test goes on to its next statement.
    ASSERT_EQ(TM_Select_Domain_c(&handle_, m, s, i, e), 0) << text_or_empty(tme.message);
  }

  std::string text_item(const char *name) {
    char text[256];
    int length = 0;
    int rc = TM_Get_Item_Char_c(handle_, name, text, sizeof text, &length);
    EXPECT_EQ(rc, 0) << name;
    // The length includes the NUL, hence the - 1. It is read only after a success, when the
    // server's text has set it.
    return rc == 0 ? std::string(text, std::size_t(length - 1)) : "";
  }

  std::string error_stack(const char *selector) {
    char text[512];
    int length = 0;
    EXPECT_EQ(TM_Error_Stack_c(handle_, selector, text, sizeof text, &length), 0) << selector;
    // With a length of 0 the array may never have been written, so it is not read as a string.
    return length > 0 ? std::string(text) : "";
  }

  std::unique_ptr<ClientEnv> env_;
  int handle_ = -1;
};

TEST_P(ServerTest, StreamByNameEventsPositionsAndItems) {
  open("demo", "sc1", "mag", "survey");
  EXPECT_EQ(TM_Noop_c(handle_), 0);
  ASSERT_EQ(TM_Select_Stream_c(handle_, "MAG_SURVEY_2024_061_0000.tmd"), 0);
  for (int k = 0; k < 3; ++k) {
    // Moves on to the next event; the position and items read below belong to that event.
    ASSERT_EQ(TM_Find_Event_c(handle_), 0);
    double position = 0;
    ASSERT_EQ(TM_Get_Position_c(handle_, &position), 0);
    // The tolerance of 1e-9 days is about 86 microseconds, far below the one-second spacing, so a
    // neighbouring event cannot pass.
    EXPECT_NEAR(position, DAY_START + k * SECOND, 1e-9);
    int32_t frame[4];
    double bx[4];
    int length = 0;
    ASSERT_EQ(TM_Get_Item_I4_c(handle_, "FRAME", frame, 4, &length), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(frame[0], k);
    ASSERT_EQ(TM_Get_Item_R8_c(handle_, "Bx", bx, 4, &length), 0);
    EXPECT_EQ(length, 1);
    EXPECT_TRUE(std::isfinite(bx[0]));
    EXPECT_EQ(text_item("MODE"), "CALIBRATION");
  }

  // Back to the start: the next event found is the first again.
  ASSERT_EQ(TM_Set_Position_c(handle_, DAY_START), 0);
  // Setting the position does not load an event by itself here; the items are read after a new
  // find, and FRAME 0 shows that it went back to the start.
  ASSERT_EQ(TM_Find_Event_c(handle_), 0);
  int32_t frame = -1;
  int length = 0;
  ASSERT_EQ(TM_Get_Item_I4_c(handle_, "FRAME", &frame, 1, &length), 0);
  EXPECT_EQ(frame, 0);

  ASSERT_EQ(TM_Close_c(handle_), 0);
  EXPECT_FALSE(fd_is_open(handle_));
  handle_ = -1;
}

TEST_P(ServerTest, AllFourItemTypesUntilTheStreamEnds) {
  open("test", "t1", "items", "all");
  ASSERT_EQ(TM_Select_Stream_c(handle_, "TEST_ITEMS_2024_061_0000.tmd"), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(TM_Find_Event_c(handle_), 0) << i;
    int32_t i4[8];
    float r4[8];
    double r8[8];
    int length = 0;
    ASSERT_EQ(TM_Get_Item_I4_c(handle_, "I4", i4, 8, &length), 0);
    ASSERT_EQ(length, 4);
    // Event 0 gives {0, -1, INT_MAX, INT_MIN} and event 4 gives {4, -5, INT_MAX, INT_MIN}.
    EXPECT_EQ(std::vector<int32_t>(i4, i4 + 4), (std::vector<int32_t>{i, -i - 1, INT_MAX, INT_MIN}));
    ASSERT_EQ(TM_Get_Item_R4_c(handle_, "R4", r4, 8, &length), 0);
    ASSERT_EQ(length, 2);
    // Halves and quarters this small are exact in binary, so plain equality holds for them.
    EXPECT_EQ(r4[0], i + 0.5f);
    EXPECT_EQ(r4[1], -1.5f);
    ASSERT_EQ(TM_Get_Item_R8_c(handle_, "R8", r8, 8, &length), 0);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(r8[0], i + 0.25);
    EXPECT_EQ(r8[1], -0.5);
    EXPECT_EQ(r8[2], 1e300);
    EXPECT_EQ(text_item("TEXT"), "event " + std::to_string(i));
    ASSERT_EQ(TM_Get_Item_R8_c(handle_, "EMPTY_R8", r8, 8, &length), 0);
    // An item without values succeeds with length 0, whereas an empty text below has length 1, its
    // NUL. The "zzz" put there first proves that the NUL was really written.
    EXPECT_EQ(length, 0);
    char text[4] = "zzz";
    ASSERT_EQ(TM_Get_Item_Char_c(handle_, "EMPTY_TEXT", text, 4, &length), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(text[0], '\0');
  }
  // The end of the stream is a server status; its details come from the
  // server's error stack.
  gseerror(TM_ERR_RECEIVE, "earlier client failure");
  EXPECT_EQ(TM_Find_Event_c(handle_), TMS_NO_MORE_EVENTS);
  EXPECT_EQ(tmerrno, 0);
  EXPECT_EQ(error_stack("code"), "30");
  EXPECT_EQ(error_stack("name"), "TMS_NO_MORE_EVENTS");
  EXPECT_FALSE(error_stack("message").empty());
}

TEST_P(ServerTest, StreamByTimeRange) {
  open("demo", "sc1", "mag", "survey");
  // Starts at noon. Both ends belong to the range, so 4 seconds hold the 5 events at 0, 1, 2, 3
  // and 4 seconds.
  double start = DAY_START + 0.5, end = start + 4 * SECOND;
  ASSERT_EQ(TM_Select_Stream_TimeRange_c(handle_, start, end), 0);
  int events = 0;
  // Any nonzero result ends the loop, a client failure as well; the check of tmerrno after it
  // tells that apart from the server's end of range.
  while (TM_Find_Event_c(handle_) == 0) {
    double position = 0;
    ASSERT_EQ(TM_Get_Position_c(handle_, &position), 0);
    EXPECT_NEAR(position, start + events * SECOND, 1e-9);
    EXPECT_EQ(text_item("MODE"), "BURST");
    ++events;
    // Stops a range that never ends from looping forever.
    ASSERT_LT(events, 10);
  }
  EXPECT_EQ(events, 5);
  EXPECT_EQ(tmerrno, 0) << "the range ends with a server status";
}

TEST_P(ServerTest, LargeItemsAndOversizedReplies) {
  open("demo", "sc1", "bench", "blocks");
  ASSERT_EQ(TM_Select_Stream_c(handle_, "BNCH_BLOCK_2024_061_0000.tmd"), 0);
  ASSERT_EQ(TM_Find_Event_c(handle_), 0);
  std::vector<double> values(1000000);
  int length = 0;
  ASSERT_EQ(TM_Get_Item_R8_c(handle_, "R8_1M", values.data(), int(values.size()), &length), 0);
  ASSERT_EQ(length, 1000000);
  // Samples 201 of the values, the last at index 999800, including both odd and even indexes;
  // index 4999 must hold 2499.5.
  for (int i = 0; i < length; i += 4999) EXPECT_EQ(values[std::size_t(i)], i * 0.5) << i;

  // Too small a buffer: refused, consumed, and the connection goes on.
  EXPECT_EQ(TM_Get_Item_R8_c(handle_, "R8_1K", values.data(), 999, &length), TM_ERR_REPLY_TOO_LARGE);
  // The earlier 1000000 must not survive a refused call, or a caller would take old values for new
  // ones.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(error_stack("code"), "-1207") << "a client-side failure is answered locally";
  float r4[1000];
  // Succeeds only if the refused reply was read to its end; leftover bytes would be taken for this
  // reply's header.
  ASSERT_EQ(TM_Get_Item_R4_c(handle_, "R4_1K", r4, 1000, &length), 0);
  EXPECT_EQ(r4[999], 999 * 0.25f);
}

TEST_P(ServerTest, HelpAndServerFailures) {
  open("demo", "sc1", "mag", "survey");
  std::vector<char> text(64 * 1024);
  int length = 0;
  ASSERT_EQ(TM_Help_c(handle_, "usage", text.data(), int(text.size()), &length), 0);
  EXPECT_GT(length, 1);
  // Ties the reported length to the text: it counts the NUL, and no NUL occurs earlier.
  EXPECT_EQ(std::strlen(text.data()) + 1, std::size_t(length));

  EXPECT_EQ(TM_Select_Stream_c(handle_, "NO_SUCH_STREAM.tmd"), TMS_UNKNOWN_STREAM);
  EXPECT_EQ(error_stack("name"), "TMS_UNKNOWN_STREAM");
  ASSERT_EQ(TM_Select_Stream_c(handle_, "MAG_SURVEY_2024_061_0000.tmd"), 0);
  ASSERT_EQ(TM_Help_c(handle_, "items", text.data(), int(text.size()), &length), 0);
  EXPECT_NE(std::string(text.data()).find("Bx R8"), std::string::npos) << text.data();
  ASSERT_EQ(TM_Find_Event_c(handle_), 0);
  double value;
  EXPECT_EQ(TM_Get_Item_R8_c(handle_, "NO_SUCH_ITEM", &value, 1, &length), TMS_UNKNOWN_ITEM);
  EXPECT_EQ(error_stack("code"), "40");
}

TEST_P(ServerTest, UnknownDomainLeavesAnOpenHandle) {
  int before = open_fd_count();
  // The server refuses the domain after the connection is made, so the call fails and yet hands
  // over a handle that the caller must close.
  EXPECT_EQ(TM_Select_Domain_c(&handle_, "demo", "sc1", "mag", "nothing"), TMS_UNKNOWN_DOMAIN);
  ASSERT_GE(handle_, 0);
  EXPECT_TRUE(fd_is_open(handle_));
  EXPECT_EQ(TM_Close_c(handle_), 0);
  handle_ = -1;
  // Equal counts show that neither set-up protocol leaves a descriptor behind.
  EXPECT_EQ(open_fd_count(), before);
}

// The names replace the index at the end of the test name, as in
// SetUp/ServerTest.StreamByTimeRange/TwoStep for false.
INSTANTIATE_TEST_SUITE_P(SetUp, ServerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "SingleConnection" : "TwoStep";
                         });

}  // namespace
}  // namespace brova::test
