// The directory stack, the accessors of a node and the order of file entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "brovaclient.h"
#include "chooser/node.h"
#include "chooser/stack.h"

namespace brova {
namespace {

using test::NodeStack;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ChooserStack, CreatePushPopKeepTheLevelsInOrder) {
  stack_node *top = nullptr;
  // The first level starts as a directory that needs a query. A pushed level also needs a query,
  // but its stream type starts at 0.
  ASSERT_EQ(stack_create(&top), 0);
  stack_node *first = top;
  EXPECT_EQ(first->needsQuery, 1);
  EXPECT_EQ(first->streamType, STREAM_TYPE_DIRECTORY);
  EXPECT_EQ(first->next, nullptr);

  ASSERT_EQ(stack_push(&top), 0);
  stack_node *second = top;
  EXPECT_EQ(second->next, first);
  EXPECT_EQ(second->needsQuery, 1);
  EXPECT_EQ(second->streamType, 0);
  EXPECT_EQ(second->hasLastFile, 0);

  ASSERT_EQ(stack_push(&top), 0);
  EXPECT_EQ(top->next, second);
  // Popping moves the caller's pointer to the next node. The pointer to the removed level must not
  // be used afterwards.
  ASSERT_EQ(stack_pop(&top), 0);
  EXPECT_EQ(top, second);
  EXPECT_EQ(top->next, first);
  EXPECT_EQ(first->streamType, STREAM_TYPE_DIRECTORY);
  EXPECT_EQ(first->needsQuery, 1);

  // Two levels are left, so the second of these pops empties the stack and must leave the pointer
  // null.
  ASSERT_EQ(stack_pop(&top), 0);
  ASSERT_EQ(stack_pop(&top), 0);
  EXPECT_EQ(top, nullptr);
  // Clearing an empty stack is allowed and reports success.
  EXPECT_EQ(stack_clear(nullptr), 0);
}

TEST(ChooserStack, ClearReleasesEveryLevel) {
  // The leak checker of the sanitizer lane sees a node that is not released.
  stack_node *top = nullptr;
  ASSERT_EQ(stack_create(&top), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(stack_push(&top), 0);
  // The pointer is passed by value, so top still holds the old address after this call and must
  // not be used again.
  EXPECT_EQ(stack_clear(top), 0);
}

TEST(ChooserStack, NewNodeReadsEmpty) {
  NodeStack stack;
  stack_node *node = stack.top();
  EXPECT_EQ(node->dirCount + node->fileCount + node->daqCount, 0);
  EXPECT_EQ(node->atRoot + node->savedCursor + node->savedTop + node->hasLastFile, 0);
  char name[CHOOSER_NAME_SIZE] = "stale";
  // The first slot, one inside and the last valid one.
  for (int index : {0, 17, CHOOSER_MAX_ENTRIES - 1}) {
    getFileNam(index, name, node);
    EXPECT_STREQ(name, "") << index;
    getDirNam(index, name, node);
    EXPECT_STREQ(name, "") << index;
    getDaqNam(index, name, node);
    EXPECT_STREQ(name, "") << index;
    // Starts at a value no empty slot holds, so a getter that writes nothing is noticed.
    double value = -1;
    getFileMemSz(index, &value, node);
    EXPECT_EQ(value, 0.0);
    getFileDate(index, &value, node);
    EXPECT_EQ(value, 0.0);
  }
}

// One row per name list, so the same checks run on all three. The member pointer reaches the array
// in the node directly, which lets a test look at the storage without going through the getter.
struct NameList {
  const char *what;
  int (*set)(int, const char *, stack_node *);
  int (*get)(int, char *, const stack_node *);
  char (stack_node::*slots)[CHOOSER_MAX_ENTRIES][CHOOSER_NAME_SIZE];
};

const NameList kNameLists[] = {
    {"dir", setDirNam, getDirNam, &stack_node::dirNam},
    {"daq", setDaqNam, getDaqNam, &stack_node::daqNam},
    {"file", setFileNam, getFileNam, &stack_node::fileNam},
};

TEST(ChooserStack, NameAccessorsStoreEachListInItsOwnSlots) {
  NodeStack stack;
  stack_node *node = stack.top();
  // The longest name that fits, with one byte left for the terminator.
  const std::string longest(CHOOSER_NAME_SIZE - 1, 'n');
  for (const NameList &list : kNameLists) {
    SCOPED_TRACE(list.what);
    const std::string first = std::string(list.what) + "-first";
    EXPECT_EQ(list.set(0, first.c_str(), node), 0);
    EXPECT_EQ(list.set(CHOOSER_MAX_ENTRIES - 1, longest.c_str(), node), 0);
    char out[CHOOSER_NAME_SIZE];
    EXPECT_EQ(list.get(0, out, node), 0);
    EXPECT_EQ(std::string(out), first);
    list.get(CHOOSER_MAX_ENTRIES - 1, out, node);
    EXPECT_EQ(std::string(out), longest);
    // Reads the slot itself: a setter and getter that both used another list's array would still
    // agree with each other.
    EXPECT_EQ(std::string((node->*list.slots)[0]), first);
  }
  // Writing one list leaves the others alone.
  EXPECT_STREQ(node->dirNam[0], "dir-first");
  EXPECT_STREQ(node->daqNam[0], "daq-first");
  EXPECT_STREQ(node->fileNam[0], "file-first");
}

TEST(ChooserStack, NameAccessorsStayWithinTheNode) {
  NodeStack stack;
  stack_node *node = stack.top();
  const std::string too_long(800, 'x');
  for (const NameList &list : kNameLists) {
    SCOPED_TRACE(list.what);
    list.set(1, too_long.c_str(), node);
    // The 800 characters are cut to the slot size less one, so the stored name stays terminated.
    EXPECT_EQ(std::string((node->*list.slots)[1]), std::string(CHOOSER_NAME_SIZE - 1, 'x'));
    // The neighbouring slot is still empty, so the long name did not run over into it.
    EXPECT_STREQ((node->*list.slots)[2], "");
    // Indexes outside the lists write nothing and read as empty.
    list.set(-1, "outside", node);
    list.set(CHOOSER_MAX_ENTRIES, "outside", node);
    // Filled beforehand to show that a read outside the list writes an empty string instead of
    // leaving the buffer alone.
    char out[CHOOSER_NAME_SIZE] = "stale";
    list.get(CHOOSER_MAX_ENTRIES, out, node);
    EXPECT_STREQ(out, "");
  }
  // Fields outside the name arrays still have their initial values after the writes with bad
  // indexes.
  EXPECT_EQ(node->fileCount, 0);
  EXPECT_EQ(node->daqCount, 0);
  EXPECT_EQ(node->streamType, STREAM_TYPE_DIRECTORY);
}

TEST(ChooserStack, SizeAndDateAccessorsRoundTrip) {
  NodeStack stack;
  stack_node *node = stack.top();
  setFileMemSz(3, 123456.0, node);
  setFileDate(3, 8888.25, node);
  setFileMemSz(CHOOSER_MAX_ENTRIES, 1.0, node);  // ignored
  double value = 0;
  getFileMemSz(3, &value, node);
  EXPECT_EQ(value, 123456.0);
  getFileDate(3, &value, node);
  EXPECT_EQ(value, 8888.25);
  getFileMemSz(2, &value, node);
  EXPECT_EQ(value, 0.0);
  getFileMemSz(CHOOSER_MAX_ENTRIES, &value, node);
  EXPECT_EQ(value, 0.0);
}

TEST(ChooserStack, FileDateTextIsTheAbsoluteTimeText) {
  NodeStack stack;
  stack_node *node = stack.top();
  for (double ur8 : {0.0, 8888.25, 12345.678901}) {
    setFileDate(5, ur8, node);
    char ours[TM_UR8_STRING_SIZE] = {};
    char theirs[TM_UR8_STRING_SIZE] = {};
    // The library's own conversion supplies the expected text and result, so the accessor has to
    // pass both through unchanged.
    int expected = TM_UR8_to_String_Absolute_c(ur8, theirs);
    EXPECT_EQ(getFileDateAsString(5, ours, node), expected);
    EXPECT_STREQ(ours, theirs);
  }
  char text[TM_UR8_STRING_SIZE];
  setFileDate(5, 0.0, node);
  getFileDateAsString(5, text, node);
  // Time 0.0 is the start of 1 January 1982, the day from which these times count.
  EXPECT_STREQ(text, "01-Jan-1982:00:00:00.000");
  // A null buffer is refused by the time call, and that is the result.
  EXPECT_EQ(getFileDateAsString(5, nullptr, node), TM_ERR_TIME_NULL_ARGUMENT);
}

// Sizes double as position tags: {2, 3, 1} means that the entry listed second now comes first,
// then the third, then the first.
struct SortCase {
  const char *what;
  std::vector<std::string> names;
  int n;  // entries to sort; the rest stay where they are
  std::vector<std::string> sorted;
  std::vector<double> sizes;  // sizes after sorting (entry i was given size i + 1)
};

// GoogleTest calls this to describe a parameter, so a failure shows the case's text instead of a
// byte dump.
void PrintTo(const SortCase &c, std::ostream *out) { *out << c.what; }

class ChooserSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(ChooserSort, OrdersNamesAndMovesSizesAndDates) {
  const SortCase &c = GetParam();
  NodeStack stack;
  stack_node *node = stack.top();
  for (int i = 0; i < static_cast<int>(c.names.size()); ++i) {
    setFileNam(i, c.names[i].c_str(), node);
    // Size and date both carry the listing position, i + 1 and 1001 + i, so entries with equal
    // names can still be told apart.
    setFileMemSz(i, i + 1.0, node);
    setFileDate(i, 1000.0 + i + 1.0, node);
  }
  node->fileCount = static_cast<int>(c.names.size());
  // The sort gets c.n, while fileCount covers the whole list. The checks below therefore also see
  // the entries after the first n, which must not move.
  EXPECT_EQ(sortFilenames(node->fileNam, node->fileMemSz, node->fileDate, c.n), 0);

  EXPECT_THAT(test::file_names(node), ElementsAreArray(c.sorted));
  EXPECT_THAT(test::file_sizes(node), ElementsAreArray(c.sizes));
  std::vector<double> dates;
  // An entry's date was its size plus 1000, so this holds just when date and size moved together
  // with the name.
  for (double size : c.sizes) dates.push_back(1000.0 + size);
  EXPECT_THAT(test::file_dates(node), ElementsAreArray(dates));
}

// The order is descending by unsigned byte value. In the first case a, c, b carry sizes 1, 2, 3,
// and sorting gives c, b, a with sizes 2, 3, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooserSort,
    ::testing::Values(
        SortCase{"descending", {"a", "c", "b"}, 3, {"c", "b", "a"}, {2, 3, 1}},
        SortCase{"byte order, not dictionary order", {"Zebra", "apple", "Apple"}, 3, {"apple", "Zebra", "Apple"},
                 {2, 1, 3}},
        SortCase{"equal names keep listing order", {"x", "y", "x", "x"}, 4, {"y", "x", "x", "x"}, {2, 1, 3, 4}},
        SortCase{"bytes above 0x7f are greater", {"z", "\xc3\xa9t\xc3\xa9", "a"}, 3, {"\xc3\xa9t\xc3\xa9", "z", "a"},
                 {2, 1, 3}},
        SortCase{"a longer name after its prefix", {"ab", "abc", "a"}, 3, {"abc", "ab", "a"}, {2, 1, 3}},
        SortCase{"already in order", {"c", "b", "a"}, 3, {"c", "b", "a"}, {1, 2, 3}},
        SortCase{"count 0 leaves the entries", {"a", "b"}, 0, {"a", "b"}, {1, 2}},
        SortCase{"count 1 leaves the entries", {"a", "b"}, 1, {"a", "b"}, {1, 2}},
        SortCase{"only the first n entries", {"a", "b", "c", "d"}, 2, {"b", "a", "c", "d"}, {2, 1, 3, 4}}),
    [](const auto &info) {
      // Test names may hold just letters, digits and underscores, so other characters are
      // replaced: "count 0 leaves the entries" becomes "count_0_leaves_the_entries". The results
      // must stay distinct within the suite.
      std::string name = info.param.what;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
                      '_');
      return name;
    });

// A full list with many duplicates and long permutation cycles, against the
// order a stable sort of (name, size) pairs gives.
TEST(ChooserSortFull, FullListMatchesAStableOrderByName) {
  NodeStack stack;
  stack_node *node = stack.top();
  // A fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 random(20240605);
  std::vector<std::pair<std::string, double>> reference;
  for (int i = 0; i < CHOOSER_MAX_ENTRIES; ++i) {
    std::string name = "f" + std::to_string(random() % 1500);
    // Every 97th entry gets a name that fills its slot, made of one of three letters. That
    // exercises moves of full-width names as well as ties between them.
    if (i % 97 == 0) name = std::string(CHOOSER_NAME_SIZE - 1, static_cast<char>('a' + random() % 3));
    setFileNam(i, name.c_str(), node);
    setFileMemSz(i, i, node);
    // The negated index differs from the size for all entries but the first, so mixing up the two
    // arrays would show.
    setFileDate(i, -i, node);
    reference.emplace_back(name, i);
  }
  // The comparison looks at the name alone, so stability keeps equal names in listing order, which
  // the sort under test must match.
  std::stable_sort(reference.begin(), reference.end(),
                   [](const auto &a, const auto &b) { return a.first > b.first; });

  sortFilenames(node->fileNam, node->fileMemSz, node->fileDate, CHOOSER_MAX_ENTRIES);
  for (int i = 0; i < CHOOSER_MAX_ENTRIES; ++i) {
    // ASSERT stops at the first mismatch; one misplaced entry could otherwise report a failure for
    // each entry after it.
    ASSERT_EQ(node->fileNam[i], reference[i].first) << i;
    ASSERT_EQ(node->fileMemSz[i], reference[i].second) << i;
    ASSERT_EQ(node->fileDate[i], -reference[i].second) << i;
  }
}

}  // namespace
}  // namespace brova
