// The chooser in a real terminal: tmux runs chooser_term, which selects the
// stream "chooser" against tmserver; the test types keys and reads the screen
// with capture-pane. The terminal is 100 x 30: the directory window has 6
// entry rows (screen rows 1-6), the path on row 7, 19 file rows (8-26) and
// the options on row 28.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sitecfg/run_program.h"
#include "siteconfig/scratch.h"
#include "tmserver_fixture.h"

namespace brova {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kColumns = 100;
constexpr int kLines = 30;
constexpr int kPathRow = 7;
constexpr int kFirstFileRow = 8;
constexpr int kLastFileRow = 26;
constexpr int kOptionsRow = 28;
constexpr auto kPatience = std::chrono::seconds(20);

// The screen as capture-pane shows it: line-drawing characters appear as
// their alternate-charset letters (l q k x t u m j).
struct Screen {
  std::vector<std::string> lines;
  int selected = -1;  // the row shown in standout

  std::string line(int row) const { return row < static_cast<int>(lines.size()) ? lines[row] : ""; }
  // The text of an entry row between the border and the scroll mark.
  std::string entry(int row) const {
    const std::string whole = line(row);
    if (whole.size() < 2) return "";
    std::string text = whole.substr(1, kColumns - 4);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  char mark(int row) const { return line(row).size() > kColumns - 3 ? line(row)[kColumns - 3] : ' '; }
  std::string selection() const { return selected < 0 ? "" : entry(selected); }
  bool shows(const std::string &text) const {
    for (const std::string &l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
      out += (static_cast<int>(i) == selected ? "*" : " ") + std::to_string(i) + "\t" + lines[i] + "\n";
    return out;
  }
};

Screen parse_screen(const std::string &captured) {
  Screen screen;
  std::istringstream in(captured);
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.find("\x1b[7m") != std::string::npos) screen.selected = static_cast<int>(screen.lines.size());
    std::string plain;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x0e' || raw[i] == '\x0f') continue;
      if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
        continue;
      }
      plain += raw[i];
    }
    screen.lines.push_back(plain);
  }
  return screen;
}

// A tmux server of its own (private socket) with one session of fixed size
// running one command; the whole server is killed at the end.
class Terminal {
 public:
  explicit Terminal(const std::string &command, int columns = kColumns, int lines = kLines)
      : socket_("brova-chooser-" + std::to_string(getpid()) + "-" + std::to_string(++sessions_)) {
    auto r = tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(lines), "-s", "chooser",
                   command});
    if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
  }
  ~Terminal() { tmux({"kill-server"}); }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  Screen screen() { return parse_screen(tmux({"capture-pane", "-p", "-e", "-t", "chooser"}).out); }
  void keys(const std::vector<std::string> &keys) {
    std::vector<std::string> args = {"send-keys", "-t", "chooser"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // Polls the screen until it satisfies `ready` or the patience runs out.
  bool wait(const std::function<bool(const Screen &)> &ready, Screen *last = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    Screen s;
    bool ok = false;
    while (!(ok = ready(s = screen())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (last) *last = s;
    return ok;
  }

 private:
  test::ProgramResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return test::run_program(BROVA_TMUX, args);
  }

  static inline int sessions_ = 0;
  std::string socket_;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr char kGoodFile[] = "d02/GOOD_FILE_2024_061_0000.tmd";
// A name longer than a files-window row has room for.
const std::string kLongName = "LONG_NAMED_2024_061_1230" + std::string(52, 'w') + ".tmd";

// The data served to every test: the domain "demo sc1 term view" holds
// a DAQ list, nine directories and two stream files at the top, 25 files and
// a directory in d01, one readable stream file in d02 and a file with a long
// name in d03. The domain
// "demo sc1 term gone" holds one directory that a test removes. All other stream
// files are unreadable, so that the server's answer names the stream it got.
class ChooserTerminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new test::ScratchDir();
    const fs::path domain = fs::path(data_->path()) / "demo/sc1/term/view";
    for (int i = 1; i <= 9; ++i) fs::create_directories(domain / ("d0" + std::to_string(i)));
    write_file(domain / "ROOTFILE_A_2024_061_1230.tmd", std::string(1500, 'a'));
    write_file(domain / "ROOTFILE_B_2024_062_0000.tmd", std::string(500, 'b'));
    write_file(domain / "LIVE.daq", std::string(kGoodFile) + "\n");
    for (int i = 1; i <= 25; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "F%02d_SURVEY_2024_061_%02d00.tmd", i, i % 24);
      write_file(domain / "d01" / name, std::string(i * 50, 'f'));
    }
    write_file(domain / "d01/deep/DEEPFILE_X_2024_063_2359.tmd", "x");
    write_file(domain / "d03" / kLongName, std::string(700, 'w'));
    fs::create_directories(domain / "d02");
    fs::copy_file(fs::path(BROVA_SAMPLE_DATA_DIR) / "test/t1/items/all/TEST_ITEMS_2024_061_0000.tmd",
                  domain / kGoodFile);
    fs::create_directories(fs::path(data_->path()) / "demo/sc1/term/gone/vanishing");
    server_ = new test::TmServer(test::TmServerOptions().data(data_->path()).silent());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
  }

  struct Report {
    int exit_status = -1;
    int result = 0;
    std::string message;
    std::string lastfile;
    std::string tty_modes;  // stty -a after the program ended
  };

  // Starts chooser_term in a terminal, with a site file holding `lastfile`
  // (none when empty) and the terminal type `term` (tmux's when empty).
  std::unique_ptr<Terminal> start(const std::string &lastfile = "", const std::string &stream = "chooser",
                                  int columns = kColumns, int lines = kLines, const std::string &event = "view",
                                  const std::string &term = "") {
    std::string site = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n  <site><name>test</name>"
                       "<server>127.0.0.1</server><default>TRUE</default>";
    if (!lastfile.empty()) site += "<lastfile>" + lastfile + "</lastfile>";
    site += "</site>\n</tmconfig>\n";
    write_file(home_ / ".brovarc", site);
    std::string command = "cd " + home_.path() + " && HOME=" + home_.path() +
                          " KORVEL_Server=127.0.0.1 KORVEL_TM=" + std::to_string(server_->port()) +
                          " KORVEL_SERVER_THREADED=1 " + (term.empty() ? "" : "TERM=" + term + " ") +
                          CHOOSER_TERM_PATH " report demo sc1 term " + event + " '" + stream + "'" + redirect_ +
                          "; echo $? > status.part; stty -a > tty 2>&1; mv status.part status";
    return std::make_unique<Terminal>(command, columns, lines);
  }

  // Waits for the program to end and reads its report.
  Report finish() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(home_ / "status") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Report report;
    if (!fs::exists(home_ / "status")) {
      ADD_FAILURE() << "chooser_term did not end";
      return report;
    }
    report.exit_status = std::stoi(slurp(home_ / "status"));
    std::istringstream in(slurp(home_ / "report"));
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "result") report.result = std::stoi(value);
      if (key == "message") report.message = value;
      if (key == "lastfile") report.lastfile = value;
    }
    report.tty_modes = slurp(home_ / "tty");
    return report;
  }

  static bool at(const Screen &s, const std::string &path) {
    return s.line(kPathRow).find("Path: " + path + "q") == 2 && s.shows("Chooser A");
  }
  static auto showing(const std::string &path) {
    return [path](const Screen &s) { return at(s, path); };
  }
  static auto selected(int row) {
    return [row](const Screen &s) { return s.selected == row; };
  }
  static auto selected(int row, const std::string &text) {
    return [row, text](const Screen &s) { return s.selected == row && s.entry(row) == text; };
  }

  static inline test::ScratchDir *data_ = nullptr;
  static inline test::TmServer *server_ = nullptr;
  test::ScratchDir home_;
  // Appended to the program's command line, e.g. " > out.txt".
  std::string redirect_;
};

#define WAIT_FOR(term, ready)                            \
  do {                                                   \
    Screen last_screen_;                                 \
    ASSERT_TRUE((term).wait((ready), &last_screen_))     \
        << "screen was:\n" << last_screen_.dump();       \
  } while (0)

std::string file_row(const std::string &name, const std::string &date, const std::string &size) {
  std::string row = name;
  row.resize(38, ' ');
  return row + " " + date + " " + size;
}

std::string border(char left, char right) { return left + std::string(kColumns - 3, 'q') + right; }

TEST_F(ChooserTerminal, LayoutAtTheRootAndExit) {
  auto term = start();
  Screen s;
  ASSERT_TRUE(term->wait(showing("/"), &s)) << s.dump();

  EXPECT_EQ(s.line(0), border('l', 'k'));
  const char *entries[] = {"LIVE.daq", "d01/", "d02/", "d03/", "d04/", "d05/"};
  for (int row = 1; row <= 6; ++row) {
    EXPECT_EQ(s.entry(row), entries[row - 1]) << row;
    EXPECT_EQ(s.line(row).size(), static_cast<std::size_t>(kColumns - 1)) << row;
    EXPECT_EQ(s.line(row).front(), 'x');
    EXPECT_EQ(s.line(row).back(), 'x');
  }
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.line(kPathRow), "tqPath: /" + std::string(kColumns - 11, 'q') + "u");
  EXPECT_EQ(s.entry(kFirstFileRow), file_row("ROOTFILE_B_2024_062_0000.tmd", "02-Mar-2024:00:00:00.000", "  500B"));
  EXPECT_EQ(s.entry(kFirstFileRow + 1),
            file_row("ROOTFILE_A_2024_061_1230.tmd", "01-Mar-2024:12:30:00.000", "    1K"));
  for (int row = kFirstFileRow + 2; row <= kLastFileRow; ++row) EXPECT_EQ(s.entry(row), "") << row;
  EXPECT_EQ(s.line(27), border('t', 'u'));
  std::string options = "xOptions:  Next Page | Prev Page | eXit";
  options.resize(86, ' ');
  EXPECT_EQ(s.line(kOptionsRow), options + "Chooser A   x");
  EXPECT_EQ(s.line(29), border('m', 'j'));

  // At the root without a last file, l and u do nothing; X is not x.
  term->keys({"l", "u", "X", "Down"});
  WAIT_FOR(*term, selected(2, "d01/"));
  term->keys({"x"});
  Report r = finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.result, 22);
  EXPECT_EQ(r.message, "\"brova://chooser/\" is a folder, not a stream");
  EXPECT_EQ(r.lastfile, "(none)");
  // The terminal is back in its normal modes.
  EXPECT_THAT(r.tty_modes, HasSubstr(" icanon"));
  EXPECT_THAT(r.tty_modes, HasSubstr(" echo "));
}

TEST_F(ChooserTerminal, ArrowsAndPagesMoveWithinAndBetweenWindows) {
  auto term = start();
  WAIT_FOR(*term, showing("/"));

  term->keys({"Down", "Down", "Down", "Down", "Down"});
  WAIT_FOR(*term, selected(6, "d05/"));
  EXPECT_EQ(term->screen().mark(6), 'v');
  term->keys({"Down", "Down", "Down", "Down"});
  Screen s;
  WAIT_FOR(*term, selected(6, "d09/"));
  s = term->screen();
  EXPECT_EQ(s.entry(1), "d04/");
  EXPECT_EQ(s.mark(6), ' ');

  // Down past the last entry enters the files window on its first row; Up
  // from there comes back to the last visible directory row.
  term->keys({"Down"});
  WAIT_FOR(*term, selected(kFirstFileRow, file_row("ROOTFILE_B_2024_062_0000.tmd", "02-Mar-2024:00:00:00.000",
                                                    "  500B")));
  term->keys({"Down", "Down", "Up"});
  WAIT_FOR(*term, selected(kFirstFileRow));
  term->keys({"Up"});
  WAIT_FOR(*term, selected(6, "d09/"));

  // A page up in the directory window moves six rows and scrolls.
  term->keys({"p"});
  WAIT_FOR(*term, selected(1, "d03/"));
  EXPECT_EQ(term->screen().mark(1), '^');
  // A page down stops on the last entry; the next one crosses.
  term->keys({"n"});
  WAIT_FOR(*term, selected(6, "d09/"));
  term->keys({"N"});
  WAIT_FOR(*term, selected(kFirstFileRow));

  term->keys({"x"});
  EXPECT_EQ(finish().result, 22);
}

TEST_F(ChooserTerminal, TabRestoresTheCursorOfEachWindow) {
  auto term = start();
  WAIT_FOR(*term, showing("/"));
  term->keys({"Down", "Down"});
  WAIT_FOR(*term, selected(3, "d02/"));
  term->keys({"Tab"});
  WAIT_FOR(*term, selected(kFirstFileRow));
  term->keys({"Down"});
  WAIT_FOR(*term, selected(kFirstFileRow + 1));
  term->keys({"Tab"});
  WAIT_FOR(*term, selected(3, "d02/"));
  term->keys({"Tab"});
  WAIT_FOR(*term, selected(kFirstFileRow + 1));
  term->keys({"x"});
  EXPECT_EQ(finish().exit_status, 0);
}

TEST_F(ChooserTerminal, DirectoriesDownAndUpThenAFile) {
  auto term = start();
  WAIT_FOR(*term, showing("/"));
  term->keys({"Down", "Enter"});
  Screen s;
  WAIT_FOR(*term, showing("/d01"));
  s = term->screen();
  EXPECT_EQ(s.entry(1), "..");
  EXPECT_EQ(s.entry(2), "deep/");
  EXPECT_EQ(s.selected, 1);
  EXPECT_THAT(s.line(kOptionsRow), StartsWith("xOptions:  Next Page | Prev Page | Up | eXit "));
  EXPECT_EQ(s.entry(kFirstFileRow), file_row("F25_SURVEY_2024_061_0100.tmd", "01-Mar-2024:01:00:00.000", "    1K"));
  EXPECT_THAT(s.entry(kLastFileRow), StartsWith("F07_SURVEY_2024_061_0700.tmd "));

  // Pages through the 25 files in 19 rows.
  term->keys({"Down", "Down"});
  WAIT_FOR(*term, selected(kFirstFileRow));
  term->keys({"n"});
  WAIT_FOR(*term, [](const Screen &s) {
    return s.selected == kLastFileRow && s.selection().starts_with("F06_") && s.mark(kLastFileRow) == 'v';
  });
  term->keys({"n"});
  WAIT_FOR(*term, [](const Screen &s) {
    return s.selected == kLastFileRow && s.selection().starts_with("F01_") && s.entry(kFirstFileRow).starts_with("F19_");
  });
  term->keys({"p"});
  WAIT_FOR(*term, [](const Screen &s) {
    return s.selected == kFirstFileRow && s.selection().starts_with("F20_") && s.mark(kFirstFileRow) == '^';
  });
  term->keys({"p"});
  WAIT_FOR(*term, [](const Screen &s) { return s.selected == kFirstFileRow && s.selection().starts_with("F25_"); });
  term->keys({"p"});
  WAIT_FOR(*term, selected(2, "deep/"));

  // Into deep and back with the parent key: the cursor is where it was.
  term->keys({"Enter"});
  WAIT_FOR(*term, showing("/d01/deep"));
  EXPECT_THAT(term->screen().entry(kFirstFileRow), StartsWith("DEEPFILE_X_2024_063_2359.tmd"));
  term->keys({"u"});
  WAIT_FOR(*term, [](const Screen &s) { return at(s, "/d01") && s.selected == 2 && s.entry(2) == "deep/"; });

  // ".." goes back to the root with its cursor on d01.
  term->keys({"Up", "Enter"});
  WAIT_FOR(*term, [](const Screen &s) { return at(s, "/") && s.selected == 2 && s.entry(2) == "d01/"; });
  EXPECT_THAT(term->screen().line(kOptionsRow), StartsWith("xOptions:  Next Page | Prev Page | eXit "));

  term->keys({"Enter"});
  WAIT_FOR(*term, showing("/d01"));
  term->keys({"Down", "Down", "Down", "Enter"});
  Report r = finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.result, 23);
  EXPECT_THAT(r.message, StartsWith("Stream \"brova://chooser//d01/F24_SURVEY_2024_061_0000.tmd\" cannot be read"));
  EXPECT_EQ(r.lastfile, "brova://chooser//d01/F24_SURVEY_2024_061_0000.tmd");
}

TEST_F(ChooserTerminal, ReadableFileIsSelectedAndRecorded) {
  auto term = start("brova://chooser//ROOTFILE_A_2024_061_1230.tmd");
  WAIT_FOR(*term, showing("/"));
  term->keys({"Down", "Down", "Enter"});
  WAIT_FOR(*term, showing("/d02"));
  term->keys({"Tab", "Enter"});
  Report r = finish();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.lastfile, std::string("brova://chooser//") + kGoodFile);
}

TEST_F(ChooserTerminal, LastFileKeyHandsBackTheStoredName) {
  const std::string stored = "brova://chooser//ROOTFILE_A_2024_061_1230.tmd";
  auto term = start(stored);
  Screen s;
  ASSERT_TRUE(term->wait(showing("/"), &s)) << s.dump();
  EXPECT_THAT(s.line(kOptionsRow), StartsWith("xOptions:  Next Page | Prev Page | Last File | eXit "));

  // Below the root there is no last-file option, and l does nothing.
  term->keys({"Down", "Enter"});
  WAIT_FOR(*term, showing("/d01"));
  EXPECT_THAT(term->screen().line(kOptionsRow), StartsWith("xOptions:  Next Page | Prev Page | Up | eXit "));
  term->keys({"l", "Down"});
  WAIT_FOR(*term, selected(2, "deep/"));
  term->keys({"U"});
  WAIT_FOR(*term, showing("/"));
  term->keys({"L"});
  Report r = finish();
  EXPECT_EQ(r.result, 23);
  EXPECT_THAT(r.message, StartsWith("Stream \"" + stored + "\" cannot be read"));
  EXPECT_EQ(r.lastfile, stored);
}

TEST_F(ChooserTerminal, DaqAndExitLeaveTheLastFile) {
  {
    auto term = start("keep-me");
    WAIT_FOR(*term, selected(1, "LIVE.daq"));
    term->keys({"Enter"});
    Report r = finish();
    EXPECT_EQ(r.result, 0);  // the DAQ list's member is readable
    EXPECT_EQ(r.lastfile, "keep-me");
  }
  fs::remove(home_ / "status");
  auto term = start("keep-me");
  WAIT_FOR(*term, showing("/"));
  term->keys({"Down", "Enter"});
  WAIT_FOR(*term, showing("/d01"));
  term->keys({"X", "Down"});
  WAIT_FOR(*term, selected(2, "deep/"));
  term->keys({"x"});
  Report r = finish();
  EXPECT_EQ(r.result, 22);
  EXPECT_EQ(r.message, "\"brova://chooser//d01\" is a folder, not a stream");
  EXPECT_EQ(r.lastfile, "keep-me");
}

TEST_F(ChooserTerminal, OnlyTheWholeNameInAnyCaseOpensTheChooser) {
  for (const char *name : {"Chooser", "CHOOSER"}) {
    SCOPED_TRACE(name);
    fs::remove(home_ / "status");
    auto term = start("", name);
    WAIT_FOR(*term, showing("/"));
    term->keys({"x"});
    EXPECT_EQ(finish().result, 22);
  }
  for (const char *name : {"choose", "chooser/x", "chooserx"}) {
    SCOPED_TRACE(name);
    fs::remove(home_ / "status");
    auto term = start("", name);
    Report r = finish();
    EXPECT_EQ(r.result, 20);
    EXPECT_EQ(r.message, std::string("Unknown stream \"") + name + "\"");
  }
}

TEST_F(ChooserTerminal, SmallTerminals) {
  {
    // Too few lines for the windows: the chooser refuses before any choice.
    auto term = start("", "chooser", 40, 4);
    Report r = finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.result, -1100);
    EXPECT_EQ(r.message, "Terminal of 4 lines and 40 columns is too small for the chooser");
    EXPECT_THAT(r.tty_modes, HasSubstr(" icanon"));
  }
  // The smallest usable terminal has no directory rows; every key stays safe.
  fs::remove(home_ / "status");
  auto term = start("", "chooser", 30, 8);
  WAIT_FOR(*term, [](const Screen &s) { return s.shows("Chooser A"); });
  term->keys({"Down", "Down", "n", "p", "Up", "Tab", "Enter", "Up", "Enter", "u", "l", "x"});
  Report r = finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.result, 0);
}

// Standard output sent to a file: the chooser draws on the terminal, and
// the file holds the program's own output only.
TEST_F(ChooserTerminal, RedirectedOutputLeavesTheScreenOnTheTerminal) {
  redirect_ = " > out.txt";
  auto term = start();
  WAIT_FOR(*term, showing("/"));
  term->keys({"Down", "Down", "Enter"});
  WAIT_FOR(*term, showing("/d02"));
  term->keys({"Tab", "Enter"});
  Report r = finish();
  EXPECT_EQ(r.result, 0) << r.message;
  EXPECT_EQ(r.lastfile, std::string("brova://chooser//") + kGoodFile);
  EXPECT_EQ(slurp(home_ / "out.txt"), "chooser_term: result 0\n");
  EXPECT_THAT(r.tty_modes, HasSubstr(" icanon"));
}

// No terminal at all: the chooser fails at once, names the reason, and the
// program writes nothing of it to standard output; tmread exits 1.
TEST_F(ChooserTerminal, WithoutATerminalTheChooserFailsAtOnce) {
  const std::string port = std::to_string(server_->port());
  const std::vector<std::string> env = {"env", "HOME=" + home_.path(), "KORVEL_Server=127.0.0.1", "KORVEL_TM=" + port,
                                        "KORVEL_SERVER_THREADED=1", "setsid", "-w"};
  const std::string why =
      "Chooser needs a terminal: standard output is not one and the controlling terminal cannot be opened "
      "(No such device or address)";
  std::vector<std::string> term_args = env;
  const std::string report = home_ / "report";
  for (const std::string &arg : {std::string(CHOOSER_TERM_PATH), report, std::string("demo"), std::string("sc1"),
                                 std::string("term"), std::string("view"), std::string("chooser")})
    term_args.push_back(arg);
  auto r = test::run_program("/usr/bin/env", term_args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "chooser_term: result -1100\n");
  EXPECT_THAT(slurp(home_ / "report"), HasSubstr("message=" + why + "\n"));

  std::vector<std::string> tmread_args = env;
  for (const char *arg : {TMREAD_PATH, "--domain", "demo", "sc1", "term", "view", "--stream", "chooser", "R8:X"})
    tmread_args.push_back(arg);
  r = test::run_program("/usr/bin/env", tmread_args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tmread: selecting the stream failed (error -1100): " + why + "\n");
}

TEST_F(ChooserTerminal, UnusableTerminalIsAnErrorNotTheEndOfTheProgram) {
  auto term = start("", "chooser", kColumns, kLines, "view", "brova-no-such-terminal");
  Report r = finish();
  // The program goes on after the failed selection and writes its report.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.result, -1100);
  EXPECT_EQ(r.message, "Chooser cannot start the terminal interface (TERM=brova-no-such-terminal)");
  EXPECT_EQ(r.lastfile, "(none)");
}

TEST_F(ChooserTerminal, LongFileRowIsWrittenWhole) {
  auto term = start();
  WAIT_FOR(*term, showing("/"));
  term->keys({"Down", "Down", "Down", "Enter"});
  WAIT_FOR(*term, showing("/d03"));
  const Screen s = term->screen();
  // The row's text runs on past the window's right edge into the next row.
  const std::string row = kLongName + " 01-Mar-2024:12:30:00.000   700B";
  const std::size_t first_part = kColumns - 2;
  ASSERT_GT(row.size(), first_part);
  EXPECT_EQ(s.line(kFirstFileRow), "x" + row.substr(0, first_part)) << s.dump();
  EXPECT_EQ(s.line(kFirstFileRow + 1).substr(0, row.size() - first_part), row.substr(first_part)) << s.dump();
  term->keys({"x"});
  EXPECT_EQ(finish().result, 22);
}

TEST_F(ChooserTerminal, ListingThatFailsEndsTheChooserWithoutAStreamRequest) {
  auto term = start("", "chooser", kColumns, kLines, "gone");
  WAIT_FOR(*term, selected(1, "vanishing/"));
  fs::remove(fs::path(data_->path()) / "demo/sc1/term/gone/vanishing");
  term->keys({"Enter"});
  Report r = finish();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.result, 52);
  // The server's last failure is the listing: no stream request followed.
  EXPECT_EQ(r.message, "Chooser URL \"brova://chooser//vanishing\" names no folder");
  EXPECT_EQ(r.lastfile, "(none)");
  EXPECT_THAT(r.tty_modes, HasSubstr(" icanon"));
}

}  // namespace
}  // namespace brova
