// The curses selector of the chooser: three windows on the terminal (the
// directories and DAQ entries, the files, the options line), the key map,
// movement between and inside the windows, and the effect of a choice on the
// chooser URL and the directory stack.
#ifndef BROVA_CHOOSER_SELECTOR_H
#define BROVA_CHOOSER_SELECTOR_H

#ifndef NCURSES_NOMACROS
#define NCURSES_NOMACROS
#endif
#include <curses.h>

#include <cstdint>

#include "chooser/stack.h"

namespace brova {

// The chooser URL lives in the name buffer of stream selection.
inline constexpr int CHOOSER_URL_SIZE = 1024;
// Room for a size text such as "    3G".
inline constexpr int CHOOSER_SIZE_TEXT_SIZE = 16;
// The byte written to standard output when a move hits a boundary.
inline constexpr char CHOOSER_BOUNDARY_SIGNAL = 3;

// How Curses_ToggleWindows places the selection in the window it enters.
enum : int {
  TOGGLE_UP = 1,    // last visible row of the entered window
  TOGGLE_DOWN = 2,  // first row of the entered window
  TOGGLE_TAB = 3,   // the row that window had when it was left by Tab
};

}  // namespace brova

// The selector and its window operations keep the plain names of a C
// interface.
extern "C" {

// State of one window during a selector run.
struct curses_pane {
  WINDOW *win;
  std::int32_t top;          // entry shown on the first entry row
  std::int32_t cursor;       // selected row, 0-based; -1 while not active
  std::int32_t savedCursor;  // cursor kept while the other pane is active
  std::int32_t rows;         // entry rows: window height - 2
  std::int32_t count;        // entries in the pane's list
  std::int32_t active;       // 1 for the pane holding the selection
  std::int32_t width;
  std::int32_t height;
  char scrollMark;  // ' ', '^' (more above) or 'v' (more below)
};

// One run of the interface on the terminal: paints, reads keys until a
// choice, applies it to the URL (CHOOSER_URL_SIZE bytes) and the stack, and
// sets the top node's streamType. 0; TM_ERR_BAD_PARAMETER when the terminal
// cannot be used; TM_ERR_NO_MEMORY when a directory level cannot be pushed.
int curses_gui_selector(char *url, stack_node **top);

// Starts curses and lays out the windows; fills the three panes from the
// top node. 0, or TM_ERR_BAD_PARAMETER (curses ended again) when the
// terminal cannot be started or is too small for the windows.
int Curses_CreateWindows(curses_pane *dir, curses_pane *files, curses_pane *opt, const stack_node *top);
int Curses_PaintDirectoryWindow(curses_pane *dir, const stack_node *top, const char *url);
int Curses_PaintFilesWindow(curses_pane *files, const stack_node *top);
int Curses_PaintOptWindow(curses_pane *opt, const stack_node *top);
// Puts the terminal cursor on the selected row of the active pane.
int Curses_SetCusorSpot(curses_pane *dir, curses_pane *files);
// Blanks width - 3 columns of an entry row from column 1.
int Curses_EraseLine(curses_pane *pane, int row);
// "%5dB", "%5dK", "%5dM" or "%5dG" (thresholds 999, 999999, 999999999,
// divisors powers of 1000) into text, which holds CHOOSER_SIZE_TEXT_SIZE
// bytes; values beyond the range of an int show as its limit.
int Curses_userFriendlyFileSize(char *text, double size);

int Curses_MoveUpOne(curses_pane *pane);
int Curses_MoveDownOne(curses_pane *pane);
// Arrow keys; *flag is set when the selection reaches the end of its window
// or crosses into the other one (page movement stops there).
int Curses_UpArrow(curses_pane *dir, curses_pane *files, int *flag);
int Curses_DownArrow(curses_pane *dir, curses_pane *files, int *flag);
int Curses_PageUp(curses_pane *dir, curses_pane *files);
int Curses_PageDown(curses_pane *dir, curses_pane *files);
// Moves the selection to the other window by TOGGLE_... mode; entering an
// empty files window gives the boundary signal and changes nothing.
int Curses_ToggleWindows(curses_pane *dir, curses_pane *files, int mode);
// Classifies Enter: file, DAQ entry or directory (saving the directory
// window's position in the node).
int Curses_GetStreamType(curses_pane *dir, curses_pane *files, stack_node *top);
// Applies the top node's streamType to the URL and the stack. 0, or
// TM_ERR_NO_MEMORY (URL and stack unchanged) when a level cannot be pushed.
int Curses_modifyChooserURL(curses_pane *dir, curses_pane *files, char *url, stack_node **top);

}  // extern "C"

#endif
