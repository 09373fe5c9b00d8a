// The selector's movement, window switching, classification of a choice and
// its effect on the chooser URL and the stack, without a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "chooser/listing.h"
#include "chooser/node.h"
#include "chooser/selector.h"

namespace brova {
namespace {

using test::NodeStack;

// Value-initialisation zeroes the remaining fields, so savedCursor starts at 0. The cursor is a
// row inside the window, and the selected entry is top + cursor; callers pass cursor -1 for a
// window without the selection.
curses_pane pane(int top, int cursor, int rows, int count, int active = 1) {
  curses_pane p{};
  p.top = top;
  p.cursor = cursor;
  p.rows = rows;
  p.count = count;
  p.active = active;
  p.scrollMark = ' ';
  return p;
}

struct Position {
  int top;
  int cursor;
  char mark;
  // Compares top, cursor and mark together, so one expectation covers the whole visible state.
  bool operator==(const Position &) const = default;
};

// GoogleTest finds this operator when an EXPECT_EQ on positions fails and prints the values
// instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Position &p) {
  return out << "{top " << p.top << ", cursor " << p.cursor << ", mark '" << p.mark << "'}";
}

Position position(const curses_pane &p) { return {p.top, p.cursor, p.scrollMark}; }

// Boundary signals written to standard output while `action` runs.
template <class F>
std::string signals_during(F &&action) {
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

// A string of exactly one signal character: comparing captured output with it also fails when a
// signal is sent twice.
const std::string kSignal(1, CHOOSER_BOUNDARY_SIGNAL);

TEST(ChooserMove, OneEntryUpAndDown) {
  struct Case {
    const char *what;
    bool down;
    int top, cursor, rows, count;
    Position after;
  };
  // Top 4 with cursor 4 is entry 8 of 0..9. One step down keeps the cursor on the last row and
  // scrolls to top 5, which is entry 9, the end, so the mark is blank. A mark appears just on an
  // edge row with more entries beyond it.
  const Case cases[] = {
      {"down inside the rows", true, 0, 1, 5, 10, {0, 2, ' '}},
      {"down onto the last row with more below", true, 0, 3, 5, 10, {0, 4, 'v'}},
      {"down past the last row scrolls", true, 0, 4, 5, 10, {1, 4, 'v'}},
      {"down onto the last entry", true, 4, 4, 5, 10, {5, 4, ' '}},
      {"down at the last entry stays", true, 5, 4, 5, 10, {5, 4, ' '}},
      {"down at the last of few entries stays", true, 0, 2, 5, 3, {0, 2, ' '}},
      {"up inside the rows", false, 3, 2, 5, 10, {3, 1, ' '}},
      {"up onto the first row with more above", false, 3, 1, 5, 10, {3, 0, '^'}},
      {"up past the first row scrolls", false, 3, 0, 5, 10, {2, 0, '^'}},
      {"up onto the first entry", false, 1, 0, 5, 10, {0, 0, ' '}},
      {"up at the first entry stays", false, 0, 0, 5, 10, {0, 0, ' '}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    curses_pane p = pane(c.top, c.cursor, c.rows, c.count);
    // A mark that no case expects shows that the call rewrites it even when the selection stays
    // put.
    p.scrollMark = 'x';
    EXPECT_EQ(c.down ? Curses_MoveDownOne(&p) : Curses_MoveUpOne(&p), 0);
    EXPECT_EQ(position(p), c.after);
  }
}

TEST(ChooserMove, DownFromTheLastDirectoryEntryEntersTheFiles) {
  // Entry 2 + 4 = 6 is the last of 7, so the next Down has to leave this window.
  curses_pane dir = pane(2, 4, 5, 7);
  curses_pane files = pane(3, -1, 10, 20, 0);
  // A saved cursor that the arrow must ignore: entering with Down selects row 0, and restoring row
  // 6 is left to Tab.
  files.savedCursor = 6;
  int flag = 0;
  EXPECT_EQ(signals_during([&] { Curses_DownArrow(&dir, &files, &flag); }), "");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(dir.active, 0);
  EXPECT_EQ(dir.cursor, -1);
  EXPECT_EQ(files.active, 1);
  EXPECT_EQ(files.cursor, 0);
  // Both windows keep their scroll positions.
  EXPECT_EQ(dir.top, 2);
  EXPECT_EQ(files.top, 3);
}

TEST(ChooserMove, UpFromTheFirstFileEntersTheLastVisibleDirectoryRow) {
  // Covers a list shorter than the 5 rows and one longer: 3 entries give row 2, 9 entries give row
  // 4.
  for (int count : {3, 9}) {
    SCOPED_TRACE(count);
    curses_pane dir = pane(0, -1, 5, count, 0);
    curses_pane files = pane(0, 0, 10, 20, 1);
    int flag = 0;
    Curses_UpArrow(&dir, &files, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(dir.active, 1);
    EXPECT_EQ(dir.cursor, std::min(count, 5) - 1);
    EXPECT_EQ(files.active, 0);
    EXPECT_EQ(files.cursor, -1);
  }
}

TEST(ChooserMove, ArrowsInsideAWindowSetTheFlagAtItsEnds) {
  // One step from entry 2 reaches entry 3, the last of 4. The flag is set there although the
  // selection has not changed windows.
  curses_pane dir = pane(0, 2, 5, 4);
  curses_pane files = pane(0, -1, 10, 20, 0);
  int flag = 0;
  Curses_DownArrow(&dir, &files, &flag);
  EXPECT_EQ(flag, 1);  // now on the last directory-window entry
  EXPECT_EQ(dir.cursor, 3);
  EXPECT_EQ(dir.active, 1);

  dir = pane(0, -1, 5, 4, 0);
  files = pane(0, 2, 10, 20, 1);
  flag = 0;
  Curses_UpArrow(&dir, &files, &flag);
  // Row 2 to row 1 is an inner move and leaves the flag at 0; the second Up reaches row 0 and sets
  // it.
  EXPECT_EQ(flag, 0);
  Curses_UpArrow(&dir, &files, &flag);
  EXPECT_EQ(flag, 1);  // now on the first file
  EXPECT_EQ(files.active, 1);
}

TEST(ChooserMove, BoundarySignals) {
  int flag = 0;
  {
    SCOPED_TRACE("up onto the first directory entry");
    curses_pane dir = pane(0, 1, 5, 4), files = pane(0, -1, 10, 3, 0);
    EXPECT_EQ(signals_during([&] { Curses_UpArrow(&dir, &files, &flag); }), kSignal);
    // The selection is already on the first entry, so this press moves nothing and still signals,
    // just as the arrival did.
    EXPECT_EQ(signals_during([&] { Curses_UpArrow(&dir, &files, &flag); }), kSignal);
    EXPECT_EQ(dir.cursor, 0);
  }
  {
    SCOPED_TRACE("up elsewhere in the directory window");
    curses_pane dir = pane(0, 3, 5, 4), files = pane(0, -1, 10, 3, 0);
    EXPECT_EQ(signals_during([&] { Curses_UpArrow(&dir, &files, &flag); }), "");
  }
  {
    SCOPED_TRACE("down onto and at the last file");
    curses_pane dir = pane(0, -1, 5, 4, 0), files = pane(0, 1, 10, 3, 1);
    // From row 1 to row 2, the last of 3 files; the next press cannot move and signals again.
    EXPECT_EQ(signals_during([&] { Curses_DownArrow(&dir, &files, &flag); }), kSignal);
    EXPECT_EQ(signals_during([&] { Curses_DownArrow(&dir, &files, &flag); }), kSignal);
    EXPECT_EQ(files.cursor, 2);
  }
  {
    SCOPED_TRACE("down at the last directory entry without files");
    // With a file count of 0 there is no row to enter, so the selection must stay in the directory
    // window.
    curses_pane dir = pane(0, 3, 5, 4), files = pane(0, -1, 10, 0, 0);
    EXPECT_EQ(signals_during([&] { Curses_DownArrow(&dir, &files, &flag); }), kSignal);
    EXPECT_EQ(dir.active, 1);
    EXPECT_EQ(dir.cursor, 3);
    EXPECT_EQ(files.active, 0);
    EXPECT_EQ(files.cursor, -1);
  }
  {
    SCOPED_TRACE("tab into an empty files window");
    curses_pane dir = pane(0, 2, 5, 4), files = pane(0, -1, 10, 0, 0);
    EXPECT_EQ(signals_during([&] { Curses_ToggleWindows(&dir, &files, TOGGLE_TAB); }), kSignal);
    EXPECT_EQ(dir.active, 1);
    EXPECT_EQ(dir.cursor, 2);
    // A refused Tab must not save the cursor either: it would read 2 here instead of the initial
    // 0.
    EXPECT_EQ(dir.savedCursor, 0);
  }
}

TEST(ChooserMove, DownWithoutDirectoryEntriesGoesToTheFiles) {
  // The cursor is 0 but the list is empty, so no entry is selected and Down crosses at once.
  curses_pane dir = pane(0, 0, 5, 0), files = pane(0, -1, 10, 3, 0);
  int flag = 0;
  Curses_DownArrow(&dir, &files, &flag);
  EXPECT_EQ(files.active, 1);
  EXPECT_EQ(files.cursor, 0);
}

TEST(ChooserMove, PagesStopBeforeCrossingWindows) {
  // 12 directory-window entries in 5 rows, 30 files in 8 rows.
  curses_pane dir = pane(0, 0, 5, 12), files = pane(0, -1, 8, 30, 0);
  // Paging can reach a boundary and signal, so the output is captured and dropped to keep it out
  // of the test log.
  auto page_down = [&] { signals_during([&] { Curses_PageDown(&dir, &files); }); };
  auto page_up = [&] { signals_during([&] { Curses_PageUp(&dir, &files); }); };
  page_down();
  // Five moves, one per row, lead from entry 0 to entry 5, shown as top 1 + cursor 4.
  EXPECT_EQ(position(dir), (Position{1, 4, 'v'}));
  page_down();
  EXPECT_EQ(position(dir), (Position{6, 4, 'v'}));
  page_down();  // stops on the last entry
  // Entry 10 has a single successor, 11 = 7 + 4, so the page ends after one move instead of
  // spending the other four in the files window.
  EXPECT_EQ(position(dir), (Position{7, 4, ' '}));
  EXPECT_EQ(dir.active, 1);
  page_down();  // the next press crosses
  EXPECT_EQ(files.active, 1);
  EXPECT_EQ(files.cursor, 0);
  EXPECT_EQ(dir.cursor, -1);

  page_down();  // all 8 moves in the files window
  EXPECT_EQ(position(files), (Position{1, 7, 'v'}));
  // From entry 8 the pages reach 16, 24 and then 29, the last file. The remaining two presses
  // leave it there.
  for (int i = 0; i < 5; ++i) page_down();
  EXPECT_EQ(position(files), (Position{22, 7, ' '}));  // the last file, never past it
  EXPECT_EQ(files.active, 1);

  page_up();
  // Seven moves bring the cursor from row 7 to row 0, and the eighth scrolls from top 22 to 21.
  EXPECT_EQ(position(files), (Position{21, 0, '^'}));
  page_up();
  page_up();
  // Two more pages of 8 lead from entry 21 to 13 and then 5.
  EXPECT_EQ(position(files), (Position{5, 0, '^'}));
  page_up();  // stops on the first file
  EXPECT_EQ(position(files), (Position{0, 0, ' '}));
  EXPECT_EQ(files.active, 1);
  page_up();  // crosses to the last visible directory row
  EXPECT_EQ(dir.active, 1);
  EXPECT_EQ(files.cursor, -1);
  // The directory window kept top 7 while it was inactive, so its last visible row is entry 11
  // again.
  EXPECT_EQ(position(dir), (Position{7, 4, ' '}));

  page_up();  // all 5 moves
  // Four moves reach row 0 and the fifth scrolls, from entry 11 to entry 6.
  EXPECT_EQ(position(dir), (Position{6, 0, '^'}));
  page_up();
  EXPECT_EQ(position(dir), (Position{1, 0, '^'}));
  page_up();
  EXPECT_EQ(position(dir), (Position{0, 0, ' '}));
  EXPECT_EQ(dir.active, 1);
}

TEST(ChooserToggle, ModesPlaceTheSelection) {
  struct Case {
    const char *what;
    int mode;
    bool from_dir;
    int entered_cursor;
  };
  // Up enters on the last filled row, Down on row 0, and Tab on the entered window's saved cursor,
  // which is set to 1 or 6 below.
  const Case cases[] = {
      {"up into files", TOGGLE_UP, true, 7},          // min(20, 8) - 1
      {"up into the directory window", TOGGLE_UP, false, 2},  // min(3, 5) - 1
      {"down into files", TOGGLE_DOWN, true, 0},
      {"down into the directory window", TOGGLE_DOWN, false, 0},
      {"tab into files", TOGGLE_TAB, true, 6},
      {"tab into the directory window", TOGGLE_TAB, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    curses_pane dir = pane(4, c.from_dir ? 2 : -1, 5, 3, c.from_dir);
    curses_pane files = pane(9, c.from_dir ? -1 : 5, 8, 20, !c.from_dir);
    // The saved values differ from the current cursors 2 and 5, so a mode that saves or restores
    // when it should not gives a different number.
    dir.savedCursor = 1;
    files.savedCursor = 6;
    EXPECT_EQ(Curses_ToggleWindows(&dir, &files, c.mode), 0);
    curses_pane &left = c.from_dir ? dir : files;
    curses_pane &entered = c.from_dir ? files : dir;
    EXPECT_EQ(left.active, 0);
    EXPECT_EQ(left.cursor, -1);
    EXPECT_EQ(entered.active, 1);
    EXPECT_EQ(entered.cursor, c.entered_cursor);
    // Tab alone stores the cursor of the window being left. After Up and Down the earlier saved
    // value, 1 or 6, must still be there.
    EXPECT_EQ(left.savedCursor, c.mode == TOGGLE_TAB ? (c.from_dir ? 2 : 5) : (c.from_dir ? 1 : 6));
    EXPECT_EQ(dir.top, 4);
    EXPECT_EQ(files.top, 9);
  }
  curses_pane dir = pane(0, 2, 5, 3), files = pane(0, -1, 8, 20, 0);
  // A mode that is none of the three changes nothing and still returns 0.
  EXPECT_EQ(Curses_ToggleWindows(&dir, &files, 4), 0);
  EXPECT_EQ(dir.active, 1);
  EXPECT_EQ(dir.cursor, 2);
}

TEST(ChooserToggle, TabBackAndForthRestoresEachCursor) {
  curses_pane dir = pane(0, 0, 5, 10), files = pane(0, -1, 8, 20, 0);
  int flag = 0;
  Curses_DownArrow(&dir, &files, &flag);
  Curses_DownArrow(&dir, &files, &flag);
  Curses_ToggleWindows(&dir, &files, TOGGLE_TAB);
  // The files window has not been visited yet, so Tab restores its initial saved cursor, 0.
  EXPECT_EQ(files.cursor, 0);
  for (int i = 0; i < 3; ++i) Curses_DownArrow(&dir, &files, &flag);
  Curses_ToggleWindows(&dir, &files, TOGGLE_TAB);
  EXPECT_EQ(dir.cursor, 2);
  Curses_ToggleWindows(&dir, &files, TOGGLE_TAB);
  EXPECT_EQ(files.cursor, 3);
  EXPECT_EQ(dir.cursor, -1);
}

// A node with DAQ entries q0.., directories (with ".." first below the root)
// and files.
void fill(stack_node *node, int daqs, int dirs, int files) {
  // The temporary string lives until the end of the full expression, so the pointer from c_str()
  // stays valid during the call.
  for (int i = 0; i < daqs; ++i) setDaqNam(i, ("q" + std::to_string(i)).c_str(), node);
  for (int i = 0; i < dirs; ++i) setDirNam(i, i == 0 ? ".." : ("d" + std::to_string(i)).c_str(), node);
  for (int i = 0; i < files; ++i) setFileNam(i, ("f" + std::to_string(i)).c_str(), node);
  // The name setters do not touch the counts, so they are set by hand once the slots are filled.
  node->daqCount = daqs;
  node->dirCount = dirs;
  node->fileCount = files;
}

TEST(ChooserChoice, EnterClassifiesTheSelection) {
  NodeStack stack;
  fill(stack.top(), 3, 10, 4);
  // Five rows scrolled to top 2: rows show q2, "..", d1, d2, d3.
  curses_pane dir = pane(2, 2, 5, 13), files = pane(0, -1, 8, 4, 0);
  // Row 2 at top 2 is entry 4 of the combined list. The 3 DAQ names come first, so 4 - 3 = 1
  // selects directory d1.
  Curses_GetStreamType(&dir, &files, stack.top());
  EXPECT_EQ(stack->streamType, STREAM_TYPE_DIRECTORY);
  // A directory choice records the position in the node, so that returning to this level can
  // restore it.
  EXPECT_EQ(stack->savedCursor, 2);
  EXPECT_EQ(stack->savedTop, 2);

  stack->savedCursor = stack->savedTop = 0;
  // Entry 2 + 0 = 2 is below the DAQ count of 3. A DAQ choice ends the browsing, so the saved
  // position has to stay 0.
  dir.cursor = 0;  // q2
  Curses_GetStreamType(&dir, &files, stack.top());
  EXPECT_EQ(stack->streamType, STREAM_TYPE_DAQ);
  EXPECT_EQ(stack->savedCursor + stack->savedTop, 0);

  Curses_ToggleWindows(&dir, &files, TOGGLE_DOWN);
  Curses_GetStreamType(&dir, &files, stack.top());
  EXPECT_EQ(stack->streamType, STREAM_TYPE_FILE);
}

TEST(ChooserChoice, DirectoryChoiceGoesDownAndUp) {
  NodeStack stack;
  stack_node *root = stack.top();
  fill(root, 3, 10, 4);
  // Cleared as if the root had been listed. The check at the end then shows that coming back does
  // not ask for a new query.
  root->needsQuery = 0;
  char url[CHOOSER_URL_SIZE] = "brova://chooser/";
  curses_pane dir = pane(2, 2, 5, 13), files = pane(0, -1, 8, 4, 0);
  Curses_GetStreamType(&dir, &files, root);
  ASSERT_EQ(Curses_modifyChooserURL(&dir, &files, url, stack.address()), 0);
  // The double slash is expected: the root URL already ends in one, and the choice appends another
  // before the name.
  EXPECT_STREQ(url, "brova://chooser//d1");
  // The choice pushed a new level, so the stack's top is no longer the root.
  ASSERT_NE(stack.top(), root);
  EXPECT_EQ(stack->next, root);
  EXPECT_EQ(stack->streamType, STREAM_TYPE_DIRECTORY);
  EXPECT_EQ(stack->needsQuery, 1);

  // One level deeper, then back up twice through "..".
  stack_node *first = stack.top();
  fill(first, 0, 3, 0);
  // The rows are "..", d1 and d2, so cursor 2 selects d2.
  dir = pane(0, 2, 5, 3);
  Curses_GetStreamType(&dir, &files, first);
  Curses_modifyChooserURL(&dir, &files, url, stack.address());
  EXPECT_STREQ(url, "brova://chooser//d1/d2");
  fill(stack.top(), 0, 1, 0);
  dir = pane(0, 0, 5, 1);
  Curses_GetStreamType(&dir, &files, stack.top());
  Curses_modifyChooserURL(&dir, &files, url, stack.address());
  // Choosing ".." removes the last "/d2" from the URL and pops one level, so URL and stack stay in
  // step.
  EXPECT_STREQ(url, "brova://chooser//d1");
  EXPECT_EQ(stack.top(), first);

  dir = pane(0, 0, 5, 3);
  Curses_GetStreamType(&dir, &files, first);
  Curses_modifyChooserURL(&dir, &files, url, stack.address());
  // Removing "/d1" gives back the root URL with its own slash intact.
  EXPECT_STREQ(url, "brova://chooser/");
  EXPECT_EQ(stack.top(), root);
  EXPECT_EQ(root->needsQuery, 0);
  EXPECT_EQ(root->streamType, STREAM_TYPE_DIRECTORY);
  // Still the position stored when d1 was chosen; the choices made on deeper levels wrote to their
  // own nodes.
  EXPECT_EQ(root->savedCursor, 2);
  EXPECT_EQ(root->savedTop, 2);
}

TEST(ChooserChoice, FileAndDaqChoicesEndTheUrl) {
  NodeStack stack;
  fill(stack.top(), 3, 2, 4);
  char url[CHOOSER_URL_SIZE] = "brova://chooser//d";
  curses_pane dir = pane(0, 1, 5, 5), files = pane(1, 2, 8, 4, 0);
  // The type is set directly, without the classifying call, to test the URL step alone. Entry 0 +
  // 1 is q1.
  stack->streamType = STREAM_TYPE_DAQ;
  Curses_modifyChooserURL(&dir, &files, url, stack.address());
  EXPECT_STREQ(url, "brova://chooser//d/q1");

  // Each choice appends to the URL, so it is reset before the next one.
  std::snprintf(url, sizeof url, "brova://chooser//d");
  // The files pane is inactive here: the stream type, not the active flag, decides which pane is
  // read. Entry 1 + 2 is f3.
  stack->streamType = STREAM_TYPE_FILE;
  Curses_modifyChooserURL(&dir, &files, url, stack.address());
  EXPECT_STREQ(url, "brova://chooser//d/f3");

  // Neither type names an entry of the listing, so the URL must come back unchanged.
  for (int type : {STREAM_TYPE_LAST_FILE, STREAM_TYPE_EXIT}) {
    std::snprintf(url, sizeof url, "brova://chooser//d");
    stack->streamType = type;
    Curses_modifyChooserURL(&dir, &files, url, stack.address());
    EXPECT_STREQ(url, "brova://chooser//d");
  }
  EXPECT_EQ(stack->next, nullptr);
}

TEST(ChooserChoice, ParentOfTheBottomLevelIsRefused) {
  // A server may list ".." among the root's directories; there is no level
  // to go back to.
  NodeStack stack;
  setDirNam(0, "..", stack.top());
  stack->dirCount = 1;
  char url[CHOOSER_URL_SIZE] = "brova://chooser/";
  curses_pane dir = pane(0, 0, 5, 1), files = pane(0, -1, 8, 0, 0);
  Curses_GetStreamType(&dir, &files, stack.top());
  // The refusal is quiet: the result is 0, and both the URL and the single level stay as they
  // were.
  EXPECT_EQ(Curses_modifyChooserURL(&dir, &files, url, stack.address()), 0);
  EXPECT_STREQ(url, "brova://chooser/");
  ASSERT_NE(stack.top(), nullptr);
  EXPECT_EQ(stack->next, nullptr);
}

TEST(ChooserSizeText, ThresholdsAndUnits) {
  struct Case {
    double size;
    const char *text;
  };
  // Units change at 999, 999999 and 999999999, and the value divided by the power of 1000 is
  // truncated: 1500 gives 1K, while 999 already gives 0K. Numbers are padded to five places.
  // Values beyond the int range are held at its limits, and NaN is expected as 0G.
  const Case cases[] = {
      {0, "    0B"},          {500, "  500B"},         {998.9, "  998B"},
      {999, "    0K"},        {1500, "    1K"},        {999998, "  999K"},
      {999999, "    0M"},     {2500000, "    2M"},     {999999999, "    0G"},
      {3000000000.0, "    3G"}, {123456789012.0, "  123G"}, {-5, "   -5B"},
      {1e300, "2147483647G"}, {-1e300, "-2147483648B"},
      {std::numeric_limits<double>::infinity(), "2147483647G"},
      {std::numeric_limits<double>::quiet_NaN(), "    0G"},
  };
  for (const Case &c : cases) {
    // The longest text in the table, "-2147483648B", takes 12 characters plus the terminator.
    char text[CHOOSER_SIZE_TEXT_SIZE] = {};
    EXPECT_EQ(Curses_userFriendlyFileSize(text, c.size), 0);
    EXPECT_STREQ(text, c.text) << c.size;
  }
}

}  // namespace
}  // namespace brova
