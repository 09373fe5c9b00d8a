/* The library's named internal functions as a C program sees them: this file
 * is compiled as C, so it links only when each of them has C linkage under its
 * plain name. A few of them are also called, to show the names reach the real
 * code rather than some other definition. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <time.h>

#include <libxml/tree.h>

/* These tags stay incomplete types. The program only passes pointers to them and leaves the making
   of nodes to stack_create, so it does not depend on their layout. */
struct stack_node;
struct curses_pane;
struct TMRequest;

/* The exchange. */
int SendReceive(struct TMRequest *request);
/* With C linkage a symbol carries no parameter types, so the link succeeds even if one of these
   prototypes differs from its definition. A changed signature has to be carried over here by hand. */
int SocketRead(int sock, void *buffer, int size);

/* The directory stack and its accessors. */
int stack_create(struct stack_node **top);
int stack_push(struct stack_node **top);
int stack_pop(struct stack_node **top);
/* Takes the top pointer by value, unlike the three calls above, so the caller's own variable still
   holds the old address afterwards. */
int stack_clear(struct stack_node *top);
int setDirNam(int index, const char *name, struct stack_node *node);
int getDirNam(int index, char *name, const struct stack_node *node);
int setDaqNam(int index, const char *name, struct stack_node *node);
int getDaqNam(int index, char *name, const struct stack_node *node);
int setFileNam(int index, const char *name, struct stack_node *node);
int getFileNam(int index, char *name, const struct stack_node *node);
int setFileMemSz(int index, double size, struct stack_node *node);
int getFileMemSz(int index, double *size, const struct stack_node *node);
int setFileDate(int index, double ur8, struct stack_node *node);
int getFileDate(int index, double *ur8, const struct stack_node *node);
int getFileDateAsString(int index, char *text, const struct stack_node *node);
/* The three arrays are parallel: entry i of each describes the same file. The name array must have
   rows of exactly 768 characters, because the row width is part of the parameter type. */
int sortFilenames(char (*fileNam)[768], double *fileMemSz, double *fileDate, int n);

/* The listing query and the selector. */
int query_Brova_server(int handle, const char *url, struct stack_node *node);
int curses_gui_selector(char *url, struct stack_node **top);
int Curses_CreateWindows(struct curses_pane *dir, struct curses_pane *files, struct curses_pane *opt,
                         const struct stack_node *top);
int Curses_PaintDirectoryWindow(struct curses_pane *dir, const struct stack_node *top, const char *url);
int Curses_PaintFilesWindow(struct curses_pane *files, const struct stack_node *top);
int Curses_PaintOptWindow(struct curses_pane *opt, const struct stack_node *top);
int Curses_SetCusorSpot(struct curses_pane *dir, struct curses_pane *files);
int Curses_EraseLine(struct curses_pane *pane, int row);
int Curses_userFriendlyFileSize(char *text, double size);
int Curses_MoveUpOne(struct curses_pane *pane);
int Curses_MoveDownOne(struct curses_pane *pane);
int Curses_UpArrow(struct curses_pane *dir, struct curses_pane *files, int *flag);
int Curses_DownArrow(struct curses_pane *dir, struct curses_pane *files, int *flag);
int Curses_PageUp(struct curses_pane *dir, struct curses_pane *files);
int Curses_PageDown(struct curses_pane *dir, struct curses_pane *files);
int Curses_ToggleWindows(struct curses_pane *dir, struct curses_pane *files, int mode);
int Curses_GetStreamType(struct curses_pane *dir, struct curses_pane *files, struct stack_node *top);
int Curses_modifyChooserURL(struct curses_pane *dir, struct curses_pane *files, char *url,
                            struct stack_node **top);

/* The time conversions. */
int timeval_to_UR8(const struct timeval *tv, double *ur8);
int UR8_to_timeval(double ur8, struct timeval *tv);
int timeval_to_tm(const struct timeval *tv, struct tm *out);
int tm_to_timeval(struct tm *record, struct timeval *tv);
int get_item_from_tm(const char *format, const struct tm *record, int *value);
int is_leap(int year);
int string_format_to_UR8(const char *text, const char *format, double *ur8);
int UR8_to_string_format(char *buffer, const char *format, double ur8);

/* The site file store. */
char *find_config_file(void);
int open_config_file(xmlDoc **doc, xmlNode **root);
int write_config_file(xmlDoc *doc);
xmlNode *get_node_named(xmlNode *parent, const char *name);
xmlNode *find_site_default(xmlNode *root);
xmlNode *find_site_named(xmlNode *root, const char *name);

/* Only ever counts up; main turns it into the exit status at the end. */
static int failures = 0;

/* Reports a failed check and returns, so one run shows every failed check instead of stopping at
   the first. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "plain_names: %s\n", what);
    ++failures;
  }
}

int main(void) {
  /* Every name is referenced, so a missing or mangled one fails the link. */
  const void *names[] = {
      (const void *)SendReceive, (const void *)SocketRead, (const void *)stack_create, (const void *)stack_push, (const void *)stack_pop,
      (const void *)stack_clear, (const void *)setDirNam, (const void *)getDirNam,
      (const void *)setDaqNam, (const void *)getDaqNam, (const void *)setFileNam,
      (const void *)getFileNam, (const void *)setFileMemSz, (const void *)getFileMemSz,
      (const void *)setFileDate, (const void *)getFileDate, (const void *)getFileDateAsString,
      (const void *)sortFilenames, (const void *)query_Brova_server, (const void *)curses_gui_selector,
      (const void *)Curses_CreateWindows, (const void *)Curses_PaintDirectoryWindow,
      (const void *)Curses_PaintFilesWindow, (const void *)Curses_PaintOptWindow,
      (const void *)Curses_SetCusorSpot, (const void *)Curses_EraseLine,
      (const void *)Curses_userFriendlyFileSize, (const void *)Curses_MoveUpOne,
      (const void *)Curses_MoveDownOne, (const void *)Curses_UpArrow, (const void *)Curses_DownArrow,
      (const void *)Curses_PageUp, (const void *)Curses_PageDown, (const void *)Curses_ToggleWindows,
      (const void *)Curses_GetStreamType, (const void *)Curses_modifyChooserURL,
      (const void *)timeval_to_UR8, (const void *)UR8_to_timeval, (const void *)timeval_to_tm,
      (const void *)tm_to_timeval, (const void *)get_item_from_tm, (const void *)is_leap,
      (const void *)string_format_to_UR8, (const void *)UR8_to_string_format,
      (const void *)find_config_file, (const void *)open_config_file, (const void *)write_config_file,
      (const void *)get_node_named, (const void *)find_site_default, (const void *)find_site_named,
  };
  /* The count comes from the array itself, so a name added to the table is covered without any
     other change. */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) check(names[i] != NULL, "a null function address");

  /* The three years cover the rules for centuries: 2000 divides by 400, 1900 by 100 but not by
     400, and 2024 simply by 4. The result is compared with 1, so another nonzero value would fail. */
  check(is_leap(2000) == 1 && is_leap(1900) == 0 && is_leap(2024) == 1, "is_leap");

  /* 378691200 is 4383 days of 86400 seconds, which is 1 Jan 1982 counted from 1970; one more day
     gives 2 Jan. The extra half second adds 0.5 / 86400, about 0.0000058, so the result must lie
     strictly between 1.0 and 1.00001. A conversion that dropped the microseconds would give
     exactly 1.0 and fail. */
  struct timeval tv = {378691200 + 86400, 500000};
  double ur8 = 0.0;
  check(timeval_to_UR8(&tv, &ur8) == 0 && ur8 > 1.0 && ur8 < 1.00001, "timeval_to_UR8 of 2 Jan 1982");
  char text[40];
  /* 1.5 is a day and a half after the start of 1982, hence noon on 2 January. The format ends at
     the seconds, yet the milliseconds are expected after them, so a buffer needs room for more
     than the format suggests. */
  check(UR8_to_string_format(text, "%Y-%m-%d %H:%M:%S", 1.5) == 0 && strcmp(text, "1982-01-02 12:00:00.000") == 0,
        "UR8_to_string_format");
  /* The way back, from text without milliseconds. Comparing with == is sound because 1.5 has an
     exact binary form. */
  check(string_format_to_UR8("1982-01-02 12:00:00", "%Y-%m-%d %H:%M:%S", &ur8) == 0 && ur8 == 1.5,
        "string_format_to_UR8");

  int pair[2];
  /* A connected pair inside one process lets SocketRead run without a server. The four bytes are
     written before the read, so it has data waiting, and the zeroed fifth byte of got ends the
     string for strcmp. */
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
    char got[5] = {0};
    check(write(pair[1], "abcd", 4) == 4 && SocketRead(pair[0], got, 4) == 4 && strcmp(got, "abcd") == 0,
          "SocketRead reads what was sent");
    close(pair[0]);
    close(pair[1]);
  } else {
    /* A pair that cannot be made counts as a failure, so the SocketRead check is not skipped
       silently. */
    check(0, "socketpair");
  }

  char size[16];
  /* The leading 3.0 makes the product a double; 3221225472 would not fit in a 32-bit int. strstr
     leaves any padding around the number open. */
  check(Curses_userFriendlyFileSize(size, 3.0 * 1024 * 1024 * 1024) == 0 && strstr(size, "3G") != NULL,
        "Curses_userFriendlyFileSize");

  struct stack_node *top = NULL;
  /* getDirNam is given no buffer size, so the caller has to supply enough room. */
  char name[768];
  check(stack_create(&top) == 0 && top != NULL, "stack_create");
  if (top) {
    check(setDirNam(0, "data", top) == 0 && getDirNam(0, name, top) == 0 && strcmp(name, "data") == 0,
          "setDirNam/getDirNam");
    /* After a push and a pop the first node must be on top again with its name intact. The &&
       chain keeps this order and stops at the first call that fails. */
    check(stack_push(&top) == 0 && stack_pop(&top) == 0 && getDirNam(0, name, top) == 0 &&
              strcmp(name, "data") == 0,
          "stack_push/stack_pop");
    /* Comes last because top is not to be used once the stack has been cleared. */
    check(stack_clear(top) == 0, "stack_clear");
  }

  /* The input is in ascending order, so the sort has to move something. Sizes and dates must
     travel with their names: "b" comes first and brings 2.0 and 20.0 with it. */
  char files[2][768] = {"a", "b"};
  double sizes[2] = {1.0, 2.0};
  double dates[2] = {10.0, 20.0};
  check(sortFilenames(files, sizes, dates, 2) == 0 && strcmp(files[0], "b") == 0 && sizes[0] == 2.0 &&
            dates[0] == 20.0,
        "sortFilenames orders names descending");

  if (failures == 0) puts("plain_names: every named function links and answers");
  return failures == 0 ? 0 : 1;
}
