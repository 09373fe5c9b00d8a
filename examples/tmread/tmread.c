/*
 * tmread - reads events of a telemetry stream and prints them as a table.
 *
 * A small program on the public C interface of the brova client library:
 * it names the server (or a site), selects a domain, selects a stream by name
 * or by time range, walks the events with TM_Find_Event_c until the stream
 * ends, and prints for each event its time and the values of the items asked
 * for. Run `tmread --help` for the options.
 */
#include <errno.h>
#include <stdarg.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brovaclient.h"

/* Item buffers start this large and grow when a reply does not fit. */
#define FIRST_CAPACITY 1024
#define MAX_CAPACITY (64 * 1024 * 1024)
/* Values of one array item shown before the rest is summarised. */
#define SHOWN_VALUES 6
/* Characters of a text item shown before the rest is summarised. */
#define SHOWN_TEXT 40
#define COLUMN_WIDTH 12
#define MAX_ITEMS 64
#define TEXT_SIZE 512

enum item_type { TYPE_UNKNOWN, TYPE_I4, TYPE_R4, TYPE_R8, TYPE_TEXT };

struct item {
  const char *name;
  enum item_type type;
};

struct options {
  const char *server;
  const char *port;
  const char *site;
  int threaded;
  const char *domain[4];
  const char *stream;
  const char *start;
  const char *end;
  long max_events; /* -1: all */
  struct item items[MAX_ITEMS];
  int item_count;
};

static const char usage_text[] =
    "Usage: tmread [options] --domain MISSION SPACECRAFT INSTRUMENT EVENT\n"
    "              (--stream NAME | --start TIME --end TIME) [ITEM...]\n"
    "\n"
    "Reads the events of a telemetry stream and prints one line per event: the\n"
    "event time, then the values of the items named.\n"
    "\n"
    "Server (default: the environment, KORVEL_Server and KORVEL_TM, else the\n"
    "default site of the site file ~/.brovarc; port 5009 when none is given):\n"
    "  --server HOST      server host name or IPv4 address\n"
    "  --port N           server port\n"
    "  --site NAME        make NAME the default site of the site file and use it\n"
    "  --threaded         single-connection set-up (default: the two-step set-up)\n"
    "\n"
    "Data:\n"
    "  --domain M S I E   mission, spacecraft, instrument and event (required)\n"
    "  --stream NAME      the stream by name (file name, path or chooser URL)\n"
    "  --start TIME       the stream by time range, with --end; TIME in the form\n"
    "  --end TIME         \"YYYY-MM-DD hh:mm:ss\" with optional fraction, UTC\n"
    "  --max N            stop after N events (default: every event); also --count N\n"
    "  --help             this text\n"
    "\n"
    "ITEM is TYPE:NAME with TYPE one of I4, R4, R8 (numbers) or C (text), for\n"
    "example R8:Bx I4:FRAME C:MODE. A NAME without a type is typed from the\n"
    "server's \"items\" help topic.\n"
    "\n"
    "Exit status: 0 when the stream was read, 1 when a call failed (its message\n"
    "goes to standard error), 2 for a bad command line.\n";

static void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void usage_error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, "tmread: ");
  vfprintf(stderr, fmt, args);
  fprintf(stderr, "\nRun 'tmread --help' for the options.\n");
  va_end(args);
}

static int parse_type(const char *text, size_t len, enum item_type *type) {
  static const struct {
    const char *name;
    enum item_type type;
  } names[] = {{"I4", TYPE_I4}, {"R4", TYPE_R4}, {"R8", TYPE_R8}, {"C", TYPE_TEXT},
               {"CHAR", TYPE_TEXT}, {"TEXT", TYPE_TEXT}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strlen(names[i].name) == len && strncasecmp(names[i].name, text, len) == 0) {
      *type = names[i].type;
      return 0;
    }
  }
  return -1;
}

static int parse_item(const char *arg, struct item *item) {
  const char *colon = strchr(arg, ':');
  item->type = TYPE_UNKNOWN;
  item->name = arg;
  if (colon) {
    if (parse_type(arg, (size_t)(colon - arg), &item->type) != 0) {
      usage_error("unknown item type in \"%s\" (I4, R4, R8 or C)", arg);
      return -1;
    }
    item->name = colon + 1;
  }
  if (item->name[0] == '\0') {
    usage_error("item \"%s\" has no name", arg);
    return -1;
  }
  return 0;
}

/* Returns 0, 1 when --help was given, or 2 for a bad command line. */
static int parse_options(int argc, char **argv, struct options *o) {
  memset(o, 0, sizeof *o);
  o->max_events = -1;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    int more = argc - i - 1;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) return 1;
    if (strcmp(a, "--threaded") == 0) {
      o->threaded = 1;
    } else if (strcmp(a, "--domain") == 0) {
      if (more < 4) {
        usage_error("%s needs four names: mission, spacecraft, instrument and event", a);
        return 2;
      }
      for (int k = 0; k < 4; ++k) o->domain[k] = argv[++i];
    } else if (strcmp(a, "--server") == 0 || strcmp(a, "--port") == 0 || strcmp(a, "--site") == 0 ||
               strcmp(a, "--stream") == 0 || strcmp(a, "--start") == 0 || strcmp(a, "--end") == 0 ||
               strcmp(a, "--max") == 0 || strcmp(a, "--count") == 0) {
      if (more < 1) {
        usage_error("%s needs a value", a);
        return 2;
      }
      const char *v = argv[++i];
      if (strcmp(a, "--server") == 0) o->server = v;
      else if (strcmp(a, "--port") == 0) o->port = v;
      else if (strcmp(a, "--site") == 0) o->site = v;
      else if (strcmp(a, "--stream") == 0) o->stream = v;
      else if (strcmp(a, "--start") == 0) o->start = v;
      else if (strcmp(a, "--end") == 0) o->end = v;
      else {
        char *rest;
        errno = 0;
        long n = strtol(v, &rest, 10);
        if (errno != 0 || *v == '\0' || *rest != '\0' || n < 0) {
          usage_error("--max needs a number of events, not \"%s\"", v);
          return 2;
        }
        o->max_events = n;
      }
    } else if (a[0] == '-' && a[1] == '-') {
      usage_error("unknown option %s", a);
      return 2;
    } else {
      if (o->item_count == MAX_ITEMS) {
        usage_error("too many items (at most %d)", MAX_ITEMS);
        return 2;
      }
      if (parse_item(a, &o->items[o->item_count]) != 0) return 2;
      o->item_count++;
    }
  }
  if (!o->domain[0]) {
    usage_error("--domain MISSION SPACECRAFT INSTRUMENT EVENT is required");
    return 2;
  }
  if (!o->stream == !(o->start || o->end)) {
    usage_error("give either --stream NAME or --start TIME --end TIME");
    return 2;
  }
  if (!o->stream && !(o->start && o->end)) {
    usage_error("a time range needs both --start and --end");
    return 2;
  }
  return 0;
}

/* Prints why a call failed: the client's own record after a client-side
 * failure, else the server's error stack. */
static void report(int handle, const char *what, int rc) {
  char message[1024] = "";
  char name[256] = "";
  int len = 0;
  int local = tmerrno != 0;
  if (TM_Error_Stack_c(handle, "message", message, sizeof message, &len) != 0 || len == 0)
    snprintf(message, sizeof message, "%s", local && tme.message ? tme.message : "no details");
  if (local)
    fprintf(stderr, "tmread: %s failed (error %d): %s\n", what, rc, message);
  else {
    if (TM_Error_Stack_c(handle, "name", name, sizeof name, &len) != 0) name[0] = '\0';
    fprintf(stderr, "tmread: %s failed (server status %d%s%s): %s\n", what, rc, name[0] ? " " : "", name,
            message);
  }
}

/* The types of untyped items, from the server's "items" help topic, whose
 * lines read "name type [count]". */
static int type_items_from_server(int handle, struct options *o) {
  int untyped = 0;
  for (int i = 0; i < o->item_count; ++i) untyped += o->items[i].type == TYPE_UNKNOWN;
  if (!untyped) return 0;

  int size = 64 * 1024, len = 0, rc;
  char *text = malloc((size_t)size);
  if (!text) return -1;
  rc = TM_Help_c(handle, "items", text, size, &len);
  if (rc != 0) {
    report(handle, "asking the server for the item types", rc);
    fprintf(stderr, "tmread: give the item types as TYPE:NAME\n");
    free(text);
    return -1;
  }
  for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
    char *space = strchr(line, ' ');
    if (!space) continue;
    *space = '\0';
    char *type = space + 1;
    size_t type_len = strcspn(type, " ");
    for (int i = 0; i < o->item_count; ++i) {
      if (o->items[i].type == TYPE_UNKNOWN && strcmp(o->items[i].name, line) == 0)
        parse_type(type, type_len, &o->items[i].type);
    }
  }
  free(text);
  for (int i = 0; i < o->item_count; ++i) {
    if (o->items[i].type == TYPE_UNKNOWN) {
      fprintf(stderr, "tmread: the stream has no item \"%s\"\n", o->items[i].name);
      return -1;
    }
  }
  return 0;
}

/* A buffer for item values that grows when a reply does not fit. */
struct buffer {
  void *data;
  int capacity; /* in values (bytes for text) */
};

static int element_size(enum item_type t) { return t == TYPE_R8 ? 8 : t == TYPE_TEXT ? 1 : 4; }

static int read_item(int handle, const struct item *item, struct buffer *b, int *count) {
  for (;;) {
    int rc;
    switch (item->type) {
      case TYPE_I4: rc = TM_Get_Item_I4_c(handle, item->name, b->data, b->capacity, count); break;
      case TYPE_R4: rc = TM_Get_Item_R4_c(handle, item->name, b->data, b->capacity, count); break;
      case TYPE_R8: rc = TM_Get_Item_R8_c(handle, item->name, b->data, b->capacity, count); break;
      default: rc = TM_Get_Item_Char_c(handle, item->name, b->data, b->capacity, count); break;
    }
    if (rc != TM_ERR_REPLY_TOO_LARGE || b->capacity >= MAX_CAPACITY) return rc;
    /* The item is still the current event's: ask again with more room. */
    int grown = b->capacity * 16 > MAX_CAPACITY ? MAX_CAPACITY : b->capacity * 16;
    void *more = realloc(b->data, (size_t)grown * (size_t)element_size(item->type));
    if (!more) return rc;
    b->data = more;
    b->capacity = grown;
  }
}

/* Appends formatted text to a cell, never past its end. */
static void cell_add(char *cell, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void cell_add(char *cell, size_t size, const char *fmt, ...) {
  size_t used = strlen(cell);
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(cell + used, size - used, fmt, args);
  va_end(args);
}

static void format_value(char *cell, size_t size, const struct item *item, const void *data, int i) {
  switch (item->type) {
    case TYPE_I4: cell_add(cell, size, "%d", (int)((const int32_t *)data)[i]); break;
    case TYPE_R4: cell_add(cell, size, "%.7g", (double)((const float *)data)[i]); break;
    default: cell_add(cell, size, "%.10g", ((const double *)data)[i]); break;
  }
}

/* One value alone, an array as its first values and its length, a long
 * text cut with its length. */
static void format_cell(char *cell, size_t size, const struct item *item, const struct buffer *b, int count) {
  cell[0] = '\0';
  if (item->type == TYPE_TEXT) {
    int text_len = count - 1;
    if (text_len <= SHOWN_TEXT)
      cell_add(cell, size, "%s", (const char *)b->data);
    else
      cell_add(cell, size, "%.*s... (%d bytes)", SHOWN_TEXT, (const char *)b->data, text_len);
    return;
  }
  if (count == 1) {
    format_value(cell, size, item, b->data, 0);
    return;
  }
  cell_add(cell, size, "[");
  for (int i = 0; i < count && i < SHOWN_VALUES; ++i) {
    if (i) cell_add(cell, size, ", ");
    format_value(cell, size, item, b->data, i);
  }
  if (count > SHOWN_VALUES) cell_add(cell, size, ", ... %d values", count);
  cell_add(cell, size, "]");
}

static int column_width(const struct item *item) {
  int n = (int)strlen(item->name);
  return n > COLUMN_WIDTH ? n : COLUMN_WIDTH;
}

static int select_server(const struct options *o) {
  int rc;
  if (o->threaded) setenv("KORVEL_SERVER_THREADED", "1", 1);
  if (o->site && (rc = TM_Select_Site_c(o->site)) != 0) {
    if (rc == -1)
      fprintf(stderr, "tmread: site \"%s\" is not in the site file (see sitecfg -l)\n", o->site);
    else
      fprintf(stderr, "tmread: selecting site \"%s\" failed: %s\n", o->site, tme.message ? tme.message : "");
    return -1;
  }
  if (o->server && (rc = TM_Select_Server_c(o->server)) != 0) {
    fprintf(stderr, "tmread: --server %s: %s\n", o->server, tme.message ? tme.message : "");
    return -1;
  }
  if (o->port) {
    char *rest;
    long port = strtol(o->port, &rest, 10);
    if (*o->port == '\0' || *rest != '\0' || port < INT_MIN || port > INT_MAX ||
        (rc = TM_Select_Port_c((int)port)) != 0) {
      fprintf(stderr, "tmread: --port %s: %s\n", o->port, "Port number outside valid range.");
      return -1;
    }
  }
  return 0;
}

static int select_stream(int handle, const struct options *o) {
  int rc;
  if (o->stream) {
    rc = TM_Select_Stream_c(handle, o->stream);
    if (rc != 0) report(handle, "selecting the stream", rc);
    return rc;
  }
  double start, end;
  if ((rc = TM_UR8_from_String_Comparison_c(&start, o->start)) != 0) {
    fprintf(stderr, "tmread: --start \"%s\": %s\n", o->start, tme.message ? tme.message : "");
    return rc;
  }
  if ((rc = TM_UR8_from_String_Comparison_c(&end, o->end)) != 0) {
    fprintf(stderr, "tmread: --end \"%s\": %s\n", o->end, tme.message ? tme.message : "");
    return rc;
  }
  rc = TM_Select_Stream_TimeRange_c(handle, start, end);
  if (rc != 0) report(handle, "selecting the time range", rc);
  return rc;
}

static void print_header(const struct options *o) {
  printf("%-24s", "time");
  for (int i = 0; i < o->item_count; ++i) printf("  %-*s", column_width(&o->items[i]), o->items[i].name);
  putchar('\n');
}

/* Walks the events; returns 0 when the stream ended or --max was reached. */
static int walk_events(int handle, struct options *o) {
  struct buffer buffers[MAX_ITEMS];
  int status = 0;
  long events = 0;
  for (int i = 0; i < o->item_count; ++i) {
    buffers[i].capacity = FIRST_CAPACITY;
    buffers[i].data = malloc((size_t)FIRST_CAPACITY * 8);
    if (!buffers[i].data) {
      for (int k = 0; k < i; ++k) free(buffers[k].data);
      fprintf(stderr, "tmread: out of memory\n");
      return 1;
    }
  }

  if (type_items_from_server(handle, o) != 0) status = 1;
  else print_header(o);
  while (status == 0 && (o->max_events < 0 || events < o->max_events)) {
    int rc = TM_Find_Event_c(handle);
    if (rc != 0) {
      /* The server answers a status when the stream has no further event. */
      if (tmerrno != 0) {
        report(handle, "finding the next event", rc);
        status = 1;
      } else {
        char why[256] = "";
        int len = 0;
        TM_Error_Stack_c(handle, "message", why, sizeof why, &len);
        printf("(%ld event%s; the stream ended: %s)\n", events, events == 1 ? "" : "s",
               len > 1 ? why : "no further event");
      }
      break;
    }
    double when = 0;
    char when_text[TM_UR8_STRING_SIZE] = "?";
    if ((rc = TM_Get_Position_c(handle, &when)) != 0) {
      report(handle, "reading the event time", rc);
      status = 1;
      break;
    }
    if (TM_UR8_to_String_Absolute_c(when, when_text) != 0) snprintf(when_text, sizeof when_text, "%.6f", when);
    printf("%-24s", when_text);
    for (int i = 0; i < o->item_count && status == 0; ++i) {
      int count = 0;
      rc = read_item(handle, &o->items[i], &buffers[i], &count);
      if (rc != 0) {
        putchar('\n');
        char what[300];
        snprintf(what, sizeof what, "reading item \"%s\"", o->items[i].name);
        report(handle, what, rc);
        status = 1;
        break;
      }
      char cell[512];
      format_cell(cell, sizeof cell, &o->items[i], &buffers[i], count);
      printf("  %-*s", column_width(&o->items[i]), cell);
    }
    if (status != 0) break;
    putchar('\n');
    ++events;
    if (o->max_events >= 0 && events == o->max_events)
      printf("(%ld event%s, the most asked for)\n", events, events == 1 ? "" : "s");
  }
  for (int i = 0; i < o->item_count; ++i) free(buffers[i].data);
  return status;
}

int main(int argc, char **argv) {
  struct options o;
  int parsed = parse_options(argc, argv, &o);
  if (parsed == 1) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (parsed != 0) return 2;
  if (select_server(&o) != 0) return 1;

  int handle = -1;
  int rc = TM_Select_Domain_c(&handle, o.domain[0], o.domain[1], o.domain[2], o.domain[3]);
  if (rc != 0) {
    report(handle, "selecting the domain", rc);
    if (handle >= 0 && TM_Close_c(handle) != 0) close(handle);
    return 1;
  }
  int status = select_stream(handle, &o) != 0 ? 1 : walk_events(handle, &o);
  fflush(stdout);
  if (TM_Close_c(handle) != 0) close(handle);
  return status;
}
