// One run of the chooser's curses interface.
#include "chooser/selector.h"

#include <fcntl.h>
#include <term.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "brovaclient.h"
#include "chooser/listing.h"

namespace brova {
namespace {

constexpr int NEWLINES_BEFORE_RUN = 90;
// Room for an entry row: a name of 767 characters with its decorations.
constexpr int ROW_TEXT_SIZE = 1024;
constexpr char PARENT_NAME[] = "..";

// Written straight to standard output, past curses.
void boundary_signal() {
  ssize_t written = write(STDOUT_FILENO, &CHOOSER_BOUNDARY_SIGNAL, 1);
  (void)written;
}

int selected(const curses_pane *pane) { return pane->top + pane->cursor; }

// Row k of the directory window, padded to 32 columns: DAQ entries first,
// then the directories with a "/" (".." as it is).
void directory_line(const stack_node *node, int k, char (&line)[ROW_TEXT_SIZE]) {
  char text[ROW_TEXT_SIZE];
  if (k < node->daqCount) {
    std::snprintf(text, sizeof text, "%s", node->daqNam[k]);
  } else {
    const char *name = node->dirNam[k - node->daqCount];
    if (std::strcmp(name, PARENT_NAME) == 0)
      std::snprintf(text, sizeof text, "%s", name);
    else
      std::snprintf(text, sizeof text, "%s/", name);
  }
  std::snprintf(line, sizeof line, "%-32s", text);
}

void blank_row(curses_pane *pane, int row) {
  Curses_EraseLine(pane, row);
  waddch(pane->win, ' ');
}

// The selected row in standout: blanks, the scroll mark, then the text.
void paint_selection(curses_pane *pane, const char *text) {
  if (pane->cursor < 0 || pane->cursor >= pane->rows) return;
  int row = pane->cursor + 1;
  wattron(pane->win, A_STANDOUT);
  Curses_EraseLine(pane, row);
  waddch(pane->win, static_cast<unsigned char>(pane->scrollMark));
  if (text) mvwaddstr(pane->win, row, 1, text);
  wattroff(pane->win, A_STANDOUT);
}

void put_bold(WINDOW *win, const char *text) {
  wattron(win, A_BOLD);
  waddstr(win, text);
  wattroff(win, A_BOLD);
}

bool fits_url(const char *url, const char *name) {
  return strnlen(url, CHOOSER_URL_SIZE) + 1 + std::strlen(name) < static_cast<std::size_t>(CHOOSER_URL_SIZE);
}

void append_to_url(char *url, const char *name) {
  std::size_t length = strnlen(url, CHOOSER_URL_SIZE - 1);
  std::snprintf(url + length, CHOOSER_URL_SIZE - length, "/%s", name);
}

// Whether Enter can take the current selection: it must name an entry, a
// ".." needs a level to go back to, and the URL must keep within its buffer.
bool enter_takes_selection(const curses_pane *dir, const curses_pane *files, const stack_node *node,
                           const char *url) {
  if (files->active) {
    int k = selected(files);
    return k >= 0 && k < node->fileCount && fits_url(url, node->fileNam[k]);
  }
  int k = selected(dir);
  if (k < 0 || k >= node->daqCount + node->dirCount) return false;
  if (k < node->daqCount) return fits_url(url, node->daqNam[k]);
  const char *name = node->dirNam[k - node->daqCount];
  if (std::strcmp(name, PARENT_NAME) == 0) return node->next != nullptr;
  return fits_url(url, name);
}

void delete_windows(curses_pane *dir, curses_pane *files, curses_pane *opt) {
  for (curses_pane *pane : {opt, files, dir}) {
    if (pane->win) delwin(pane->win);
    pane->win = nullptr;
  }
}

// The terminal the chooser draws on and reads keys from: standard output
// and input when both are one, else the process's controlling terminal, so
// that output sent to a file or a pipe holds the program's own data only.
// Opened once and kept for the process, as the curses screen on it is.
struct ChooserTty {
  FILE *out = nullptr;
  FILE *in = nullptr;
};

ChooserTty &chooser_tty() {
  static ChooserTty tty;
  return tty;
}

// 0, or the errno of the failed open of /dev/tty.
int open_chooser_tty() {
  ChooserTty &tty = chooser_tty();
  if (tty.out) return 0;
  if (isatty(STDOUT_FILENO) && isatty(STDIN_FILENO)) {
    tty.out = stdout;
    tty.in = stdin;
    return 0;
  }
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  FILE *file = ::fdopen(fd, "r+");
  if (!file) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  tty.out = tty.in = file;
  return 0;
}

// Hands the terminal back: saved modes, a blank screen, curses ended, and
// standard output line-buffered again when curses drew on it.
void end_run(curses_pane *dir, curses_pane *files, curses_pane *opt) {
  resetty();
  werase(stdscr);
  endwin();
  FILE *out = chooser_tty().out ? chooser_tty().out : stdout;
  std::fflush(out);
  if (out == stdout) std::setvbuf(stdout, nullptr, _IOLBF, 1024);
  delete_windows(dir, files, opt);
}

// Curses is started once per process and resumed by later runs, as
// initscr does; unlike initscr, a terminal that cannot be used is an error
// for the caller instead of the end of the process. The terminal type is
// looked up first because newterm keeps a block of its own behind when it
// refuses the type.
bool start_curses() {
  if (stdscr) return true;
  const ChooserTty &tty = chooser_tty();
  FILE *out = tty.out ? tty.out : stdout;
  FILE *in = tty.in ? tty.in : stdin;
  int status = 0;
  if (setupterm(nullptr, fileno(out), &status) != OK) return false;
  del_curterm(cur_term);
  return newterm(nullptr, out, in) != nullptr;
}

}  // namespace
}  // namespace brova

using namespace brova;

int Curses_EraseLine(curses_pane *pane, int row) {
  wmove(pane->win, row, 1);
  for (int i = 0; i < pane->width - 3; ++i) waddch(pane->win, ' ');
  return 0;
}

int Curses_CreateWindows(curses_pane *dir, curses_pane *files, curses_pane *opt, const stack_node *top) {
  if (!start_curses())
    return gseerror(TM_ERR_BAD_PARAMETER, "Chooser cannot start the terminal interface (TERM=%s)",
                    getenv("TERM") ? getenv("TERM") : "");
  savetty();
  noecho();
  cbreak();
  keypad(stdscr, TRUE);

  int H = LINES - 1;
  int W = COLS - 1;
  int h1 = static_cast<int>(H * 0.28);
  int h2 = H - h1;
  if (h1 >= 1 && W >= 1) {
    dir->win = subwin(stdscr, h1, W, 0, 0);
    files->win = subwin(stdscr, h2, W, h1 - 1, 0);
    opt->win = subwin(stdscr, 3, W, H - 2, 0);
  }
  if (!dir->win || !files->win || !opt->win) {
    end_run(dir, files, opt);
    return gseerror(TM_ERR_BAD_PARAMETER, "Terminal of %d lines and %d columns is too small for the chooser",
                    H + 1, W + 1);
  }
  keypad(dir->win, TRUE);

  box(dir->win, 0, 0);
  box(files->win, 0, 0);
  box(opt->win, 0, 0);
  // The separators join the sides.
  mvwaddch(dir->win, h1 - 1, 0, ACS_LTEE);
  mvwaddch(dir->win, h1 - 1, W - 1, ACS_RTEE);
  mvwaddch(files->win, h2 - 1, 0, ACS_LTEE);
  mvwaddch(files->win, h2 - 1, W - 1, ACS_RTEE);
  wrefresh(files->win);
  wrefresh(dir->win);
  wrefresh(opt->win);

  dir->width = W;
  dir->height = h1;
  dir->rows = h1 - 2;
  dir->count = top->dirCount + top->daqCount;
  dir->top = top->savedTop;
  dir->cursor = top->savedCursor;
  dir->savedCursor = 0;
  dir->scrollMark = ' ';
  dir->active = 1;

  files->width = W;
  files->height = h2;
  files->rows = h2 - 2;
  files->count = top->fileCount;
  files->top = 0;
  files->cursor = -1;
  files->savedCursor = 0;
  files->scrollMark = ' ';
  files->active = 0;

  opt->width = W;
  return 0;
}

int Curses_PaintDirectoryWindow(curses_pane *dir, const stack_node *top, const char *url) {
  char line[ROW_TEXT_SIZE];
  for (int r = 1; r <= dir->rows; ++r) blank_row(dir, r);
  for (int r = 1; r <= dir->rows; ++r) {
    int k = dir->top + r - 1;
    if (k >= dir->count) break;
    directory_line(top, k, line);
    mvwaddstr(dir->win, r, 1, line);
  }
  int k = selected(dir);
  if (k >= 0 && k < dir->count) {
    directory_line(top, k, line);
    paint_selection(dir, line);
  } else {
    paint_selection(dir, nullptr);
  }

  // The path below the root URL, on the separator above the files window.
  std::size_t root_length = sizeof CHOOSER_ROOT_URL - 1;
  const char *path = strnlen(url, root_length + 1) > root_length ? url + root_length : "/";
  mvwprintw(dir->win, dir->height - 1, 2, "Path: %s", path);
  wrefresh(dir->win);
  return 0;
}

int Curses_PaintFilesWindow(curses_pane *files, const stack_node *top) {
  char line[ROW_TEXT_SIZE];
  char date[TM_UR8_STRING_SIZE];
  char size[CHOOSER_SIZE_TEXT_SIZE];
  auto file_line = [&](int k) {
    if (getFileDateAsString(k, date, top) != 0) date[0] = '\0';
    Curses_userFriendlyFileSize(size, top->fileMemSz[k]);
    std::snprintf(line, sizeof line, "%-38s %-20s %-5s", top->fileNam[k], date, size);
  };

  for (int r = 1; r <= files->rows; ++r) blank_row(files, r);
  for (int r = 1; r <= files->rows; ++r) {
    int k = files->top + r - 1;
    if (k >= top->fileCount) break;
    if (top->fileNam[k][0] == '\0') continue;
    file_line(k);
    mvwaddstr(files->win, r, 1, line);
  }
  int k = selected(files);
  if (files->cursor >= 0 && k >= 0 && k < top->fileCount && top->fileNam[k][0] != '\0') {
    file_line(k);
    paint_selection(files, line);
  } else {
    paint_selection(files, nullptr);
  }
  wrefresh(files->win);
  return 0;
}

int Curses_PaintOptWindow(curses_pane *opt, const stack_node *top) {
  WINDOW *win = opt->win;
  mvwaddstr(win, 1, 1, "Options:  ");
  put_bold(win, "N");
  waddstr(win, "ext Page");
  waddstr(win, " | ");
  put_bold(win, "P");
  waddstr(win, "rev Page");
  if (top->hasLastFile == 1) {
    waddstr(win, " | ");
    put_bold(win, "L");
    waddstr(win, "ast File");
  }
  if (top->atRoot == 0) {
    waddstr(win, " | ");
    put_bold(win, "U");
    waddstr(win, "p");
  }
  wprintw(win, "%se", " | ");
  put_bold(win, "X");
  waddstr(win, "it");
  wattron(win, A_BOLD);
  mvwaddstr(win, 1, opt->width - 13, "Chooser A");
  wattroff(win, A_BOLD);
  wrefresh(win);
  return 0;
}

int Curses_SetCusorSpot(curses_pane *dir, curses_pane *files) {
  curses_pane *pane = dir->active ? dir : files;
  wmove(pane->win, pane->cursor + 1, 1);
  wrefresh(pane->win);
  return 0;
}

int Curses_userFriendlyFileSize(char *text, double size) {
  // Sizes come from the server; the shown number is kept within an int.
  auto shown = [](double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
  };
  if (size < 999)
    std::snprintf(text, CHOOSER_SIZE_TEXT_SIZE, "%5dB", shown(size));
  else if (size < 999999)
    std::snprintf(text, CHOOSER_SIZE_TEXT_SIZE, "%5dK", shown(size / 1000));
  else if (size < 999999999)
    std::snprintf(text, CHOOSER_SIZE_TEXT_SIZE, "%5dM", shown(size / 1000000));
  else
    std::snprintf(text, CHOOSER_SIZE_TEXT_SIZE, "%5dG", shown(size / 1000000000));
  return 0;
}

int Curses_MoveUpOne(curses_pane *pane) {
  pane->scrollMark = ' ';
  if (pane->cursor > 0)
    --pane->cursor;
  else if (pane->top > 0)
    --pane->top;
  if (pane->cursor == 0 && pane->top != 0) pane->scrollMark = '^';
  return 0;
}

int Curses_MoveDownOne(curses_pane *pane) {
  pane->scrollMark = ' ';
  if (pane->cursor < pane->rows - 1 && pane->cursor != pane->count - 1)
    ++pane->cursor;
  else if (pane->top + pane->rows < pane->count)
    ++pane->top;
  if (pane->cursor == pane->rows - 1 && pane->top + pane->rows - 1 != pane->count - 1) pane->scrollMark = 'v';
  return 0;
}

int Curses_UpArrow(curses_pane *dir, curses_pane *files, int *flag) {
  if (dir->active) {
    Curses_MoveUpOne(dir);
    if (selected(dir) == 0) boundary_signal();
  } else if (files->top == 0 && files->cursor == 0) {
    Curses_ToggleWindows(dir, files, TOGGLE_UP);
    *flag = 1;
  } else {
    Curses_MoveUpOne(files);
    if (files->top == 0 && files->cursor == 0) *flag = 1;
  }
  return 0;
}

int Curses_DownArrow(curses_pane *dir, curses_pane *files, int *flag) {
  if (files->active) {
    Curses_MoveDownOne(files);
    if (selected(files) == files->count - 1) boundary_signal();
  } else if (selected(dir) >= dir->count - 1) {
    // Also taken when the window has no entries at all.
    Curses_ToggleWindows(dir, files, TOGGLE_DOWN);
    *flag = 1;
  } else {
    Curses_MoveDownOne(dir);
    if (selected(dir) == dir->count - 1) *flag = 1;
  }
  return 0;
}

int Curses_PageUp(curses_pane *dir, curses_pane *files) {
  int flag = 0;
  if (dir->active) {
    for (int i = 0, n = dir->rows; i < n; ++i) Curses_UpArrow(dir, files, &flag);
  } else {
    for (int i = 0, n = files->rows; i < n && !flag; ++i) Curses_UpArrow(dir, files, &flag);
  }
  return 0;
}

int Curses_PageDown(curses_pane *dir, curses_pane *files) {
  int flag = 0;
  if (files->active) {
    for (int i = 0, n = files->rows; i < n; ++i) Curses_DownArrow(dir, files, &flag);
  } else {
    for (int i = 0, n = dir->rows; i < n && !flag; ++i) Curses_DownArrow(dir, files, &flag);
  }
  return 0;
}

int Curses_ToggleWindows(curses_pane *dir, curses_pane *files, int mode) {
  if (mode != TOGGLE_UP && mode != TOGGLE_DOWN && mode != TOGGLE_TAB) return 0;
  bool to_files = dir->active != 0;
  if (to_files && files->count == 0) {
    boundary_signal();
    return 0;
  }
  curses_pane *from = to_files ? dir : files;
  curses_pane *to = to_files ? files : dir;
  switch (mode) {
    case TOGGLE_UP:
      from->cursor = -1;
      to->cursor = std::min(to->count, to->rows) - 1;
      break;
    case TOGGLE_DOWN:
      from->cursor = -1;
      to->cursor = 0;
      break;
    case TOGGLE_TAB:
      from->savedCursor = from->cursor;
      from->cursor = -1;
      to->cursor = to->savedCursor;
      break;
  }
  from->active = 0;
  to->active = 1;
  return 0;
}

int Curses_GetStreamType(curses_pane *dir, curses_pane *files, stack_node *top) {
  if (files->active) {
    top->streamType = STREAM_TYPE_FILE;
    return 0;
  }
  if (selected(dir) < top->daqCount) {
    top->streamType = STREAM_TYPE_DAQ;
    return 0;
  }
  top->streamType = STREAM_TYPE_DIRECTORY;
  top->savedCursor = dir->cursor;
  top->savedTop = dir->top;
  return 0;
}

int Curses_modifyChooserURL(curses_pane *dir, curses_pane *files, char *url, stack_node **top) {
  stack_node *node = *top;
  switch (node->streamType) {
    case STREAM_TYPE_DIRECTORY: {
      int entry = selected(dir) - node->daqCount;
      if (entry < 0 || entry >= node->dirCount) return 0;
      const char *name = node->dirNam[entry];
      if (std::strcmp(name, PARENT_NAME) == 0) {
        // The bottom level has nothing to go back to.
        if (!node->next) return 0;
        if (char *slash = std::strrchr(url, '/')) *slash = '\0';
        stack_pop(top);
        return 0;
      }
      if (int rc = stack_push(top); rc != 0) return rc;
      append_to_url(url, name);
      (*top)->streamType = STREAM_TYPE_DIRECTORY;
      return 0;
    }
    case STREAM_TYPE_FILE: {
      int k = selected(files);
      if (k >= 0 && k < node->fileCount) append_to_url(url, node->fileNam[k]);
      return 0;
    }
    case STREAM_TYPE_DAQ: {
      int k = selected(dir);
      if (k >= 0 && k < node->daqCount) append_to_url(url, node->daqNam[k]);
      return 0;
    }
    default:
      return 0;
  }
}

// The screen goes to the terminal, never to a redirected standard output;
// without one the run fails before anything is drawn.
static int begin_on_terminal() {
  if (int error = open_chooser_tty(); error != 0)
    return gseerror(TM_ERR_BAD_PARAMETER,
                    "Chooser needs a terminal: standard output is not one and the controlling terminal "
                    "cannot be opened (%s)",
                    std::strerror(error));
  FILE *out = chooser_tty().out;
  for (int i = 0; i < NEWLINES_BEFORE_RUN; ++i) std::fputc('\n', out);
  std::fflush(out);
  return 0;
}

int curses_gui_selector(char *url, stack_node **top) {
  curses_pane dir{}, files{}, opt{};
  stack_node *node = *top;

  if (int rc = begin_on_terminal(); rc != 0) return rc;
  if (int rc = Curses_CreateWindows(&dir, &files, &opt, node); rc != 0) return rc;

  for (bool running = true; running;) {
    Curses_PaintDirectoryWindow(&dir, node, url);
    Curses_PaintFilesWindow(&files, node);
    Curses_PaintOptWindow(&opt, node);
    Curses_SetCusorSpot(&dir, &files);
    int flag = 0;
    errno = 0;
    int key = wgetch(dir.win);
    switch (key) {
      case ERR:
        // Input that can no longer be read ends the run without a choice.
        if (errno != EINTR) {
          node->streamType = STREAM_TYPE_EXIT;
          running = false;
        }
        break;
      case KEY_DOWN:
        Curses_DownArrow(&dir, &files, &flag);
        break;
      case KEY_UP:
        Curses_UpArrow(&dir, &files, &flag);
        break;
      case 'n':
      case 'N':
        Curses_PageDown(&dir, &files);
        break;
      case 'p':
      case 'P':
        Curses_PageUp(&dir, &files);
        break;
      case '\t':
        Curses_ToggleWindows(&dir, &files, TOGGLE_TAB);
        break;
      case '\n':
        if (enter_takes_selection(&dir, &files, node, url)) {
          Curses_GetStreamType(&dir, &files, node);
          running = false;
        } else {
          boundary_signal();
        }
        break;
      case 'l':
      case 'L':
        if (node->hasLastFile == 1) {
          node->streamType = STREAM_TYPE_LAST_FILE;
          running = false;
        }
        break;
      case 'u':
      case 'U':
        // Directory entry 0 is always ".." below the root.
        if (node->atRoot == 0 && node->next) {
          node->streamType = STREAM_TYPE_DIRECTORY;
          dir.top = node->daqCount;
          dir.cursor = 0;
          running = false;
        }
        break;
      case 'x':
        node->streamType = STREAM_TYPE_EXIT;
        running = false;
        break;
      default:
        break;
    }
  }

  int rc = Curses_modifyChooserURL(&dir, &files, url, top);
  end_run(&dir, &files, &opt);
  return rc;
}
