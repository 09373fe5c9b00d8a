/*
 * tmread - reads events of a telemetry stream and prints them as a table or
 * as CSV.
 *
 * A small program on the public C interface of the brova client library:
 * it names the server (or a site), selects a domain, selects a stream by name
 * or by time range, reads the events with TM_Bulk_Read_c (many requests in
 * flight, one callback per event) until the stream ends, and prints for each
 * event its time and the values of the items asked for. Run `tmread --help`
 * for the options.
 */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "brovaclient.h"

/* Values an item's cell holds at least; more when the first event's item
 * is larger. A bulk read cannot ask again for one event's item, so a cell
 * that is still too small later is reported as a failure. */
#define FIRST_CAPACITY 1024
#define MAX_CAPACITY TM_MAX_CLAIMED_CAPACITY
/* Progress updates on a terminal, at most this many per second. */
#define PROGRESS_PER_SECOND 4
/* Values of one array item shown before the rest is summarised. */
#define SHOWN_VALUES 6
/* Characters of a text item shown before the rest is summarised. */
#define SHOWN_TEXT 40
#define COLUMN_WIDTH 12
#define MAX_ITEMS 64
#define TEXT_SIZE 512

enum item_type { TYPE_UNKNOWN, TYPE_I4, TYPE_R4, TYPE_R8, TYPE_TEXT };

/* How event times are written: ISO 8601 (UTC, "Z", milliseconds or the
 * microseconds a time has), or one of the library's text forms. */
enum time_format { TIME_DEFAULT, TIME_ISO, TIME_ABSOLUTE, TIME_COMPARISON };

/* The status word with which a server ends a stream normally: no more
 * events. Any other end of a stream is a failure. */
#define NORMAL_END_STATUS 30
/* Longest --timeout, in seconds: the library keeps milliseconds in an int. */
#define MAX_TIMEOUT_SECONDS 2000000.0

struct item {
  const char *name;
  enum item_type type;
  int capacity; /* values per event (text: bytes with the NUL) */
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
  double start_ur8, end_ur8; /* the range, read from start and end */
  const char *timeout;       /* seconds, checked */
  enum time_format time_format;
  long max_events; /* -1: all */
  int all;         /* --all given */
  int window;      /* requests in flight; 0: the library's adaptive window */
  int csv;
  struct item items[MAX_ITEMS];
  int item_count;
};

static const char usage_text[] =
    "Usage: tmread [options] --domain MISSION SPACECRAFT INSTRUMENT EVENT\n"
    "              (--stream NAME | --start TIME --end TIME) [ITEM...]\n"
    "\n"
    "Reads the events of a telemetry stream, many requests in flight, and prints\n"
    "one line per event: the event time, then the values of the items named.\n"
    "\n"
    "Server (default: the environment, KORVEL_Server and KORVEL_TM, else the\n"
    "default site of the site file ~/.brovarc; port 5009 when none is given):\n"
    "  --server HOST      server host name or IPv4 address\n"
    "  --port N           server port\n"
    "  --site NAME        use the server, port and time-out of site NAME of the site\n"
    "                     file (the default site stays as it is)\n"
    "  --threaded         single-connection set-up (default: the two-step set-up)\n"
    "  --timeout S        give up on a server that does not answer within S seconds\n"
    "                     (decimals allowed; 0: wait as long as it takes; default:\n"
    "                     KORVEL_TM_TIMEOUT, else the site's timeout)\n"
    "\n"
    "Data:\n"
    "  --domain M S I E   mission, spacecraft, instrument and event (required)\n"
    "  --stream NAME      the stream by name (file name, path or chooser URL)\n"
    "  --start TIME       the stream by time range, with --end; TIME in ISO 8601\n"
    "  --end TIME         (2024-03-01, 2024-03-01T12:00:00.5Z, 2024-061T12:00:00,\n"
    "                     \"2024-03-01 12:00:00\") or the absolute form\n"
    "                     01-Mar-2024:12:00:00.000; UTC unless an offset is given\n"
    "  --max N            stop after N events (default: every event); also --count N\n"
    "  --all              every event to the end of the stream (not with --max)\n"
    "  --window N         requests in flight, 1 to 65536 (1: one at a time);\n"
    "                     default: the library's adaptive window, which grows\n"
    "                     while the rate of replies rises\n"
    "\n"
    "Output:\n"
    "  --csv              CSV (RFC 4180): a header row \"time,ITEM,...\", one row per\n"
    "                     event; an array is one field of its values separated by\n"
    "                     spaces, a text one quoted field; nothing is cut\n"
    "  --time-format F    event times as iso (2024-03-01T12:00:00.000Z, with\n"
    "                     microseconds where a time has them; the default for\n"
    "                     --csv), absolute (01-Mar-2024:12:00:00.000; the default\n"
    "                     for the table) or comparison (2024-03-01 12:00:00.000)\n"
    "  --version          the version of tmread (that of its client library)\n"
    "  --help             this text\n"
    "\n"
    "On a terminal, standard error shows the progress: events read, events per\n"
    "second and, for a time range, the share of it done.\n"
    "\n"
    "ITEM is TYPE:NAME with TYPE one of I4, R4, R8 (numbers) or C (text), for\n"
    "example R8:Bx I4:FRAME C:MODE. A NAME without a type is typed from the\n"
    "server's \"items\" help topic.\n"
    "\n"
    "Exit status: 0 when the stream was read to its end (or --max), 1 when a call\n"
    "failed or the stream ended on a failure (the message goes to standard\n"
    "error), 2 for a bad command line.\n";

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

/* A time of --start or --end, read strictly: a day that does not exist is
 * a bad command line, not a silent roll-over. */
static int parse_time(const char *option, const char *text, double *ur8) {
  if (TM_UR8_from_Text_c(ur8, text) == 0) return 0;
  usage_error("%s: %s", option, tme.message ? tme.message : "not a time");
  return -1;
}

static int parse_count(const char *option, const char *v, struct options *o) {
  char *rest;
  errno = 0;
  long n = strtol(v, &rest, 10);
  int bad = errno != 0 || *v == '\0' || *rest != '\0' || n < 0;
  if (strcmp(option, "--window") == 0) {
    if (bad || n < 1 || n > TM_BULK_MAX_WINDOW) {
      usage_error("--window needs a number of requests from 1 to %d, not \"%s\"", TM_BULK_MAX_WINDOW, v);
      return -1;
    }
    o->window = (int)n;
    return 0;
  }
  if (bad) {
    usage_error("--max needs a number of events, not \"%s\"", v);
    return -1;
  }
  o->max_events = n;
  return 0;
}

static int parse_timeout(const char *v, struct options *o) {
  char *rest;
  errno = 0;
  double seconds = strtod(v, &rest);
  if (errno != 0 || *v == '\0' || *rest != '\0' || !(seconds >= 0 && seconds <= MAX_TIMEOUT_SECONDS)) {
    usage_error("--timeout needs seconds from 0 to %.0f, not \"%s\"", MAX_TIMEOUT_SECONDS, v);
    return -1;
  }
  o->timeout = v;
  return 0;
}

static int parse_time_format(const char *v, struct options *o) {
  static const struct {
    const char *name;
    enum time_format format;
  } formats[] = {{"iso", TIME_ISO}, {"absolute", TIME_ABSOLUTE}, {"comparison", TIME_COMPARISON}};
  for (size_t i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
    if (strcmp(v, formats[i].name) == 0) {
      o->time_format = formats[i].format;
      return 0;
    }
  }
  usage_error("--time-format is iso, absolute or comparison, not \"%s\"", v);
  return -1;
}

static const char *const value_options[] = {"--server", "--port",  "--site",   "--stream",  "--start",      "--end",
                                            "--max",    "--count", "--window", "--timeout", "--time-format"};

static int takes_value(const char *a) {
  for (size_t i = 0; i < sizeof value_options / sizeof value_options[0]; ++i)
    if (strcmp(a, value_options[i]) == 0) return 1;
  return 0;
}

/* An option of value_options with its value; -1 when the value is bad. */
static int parse_value_option(const char *a, const char *v, struct options *o) {
  static const char *const texts[] = {"--server", "--port", "--site", "--stream", "--start", "--end"};
  const char **slots[] = {&o->server, &o->port, &o->site, &o->stream, &o->start, &o->end};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    if (strcmp(a, texts[i]) == 0) {
      *slots[i] = v;
      return 0;
    }
  }
  if (strcmp(a, "--max") == 0 || strcmp(a, "--count") == 0 || strcmp(a, "--window") == 0)
    return parse_count(a, v, o);
  if (strcmp(a, "--timeout") == 0) return parse_timeout(v, o);
  return parse_time_format(v, o);
}

/* The checks across options, once all are read. 0 or -1. */
static int check_options(struct options *o) {
  if (!o->domain[0]) {
    usage_error("--domain MISSION SPACECRAFT INSTRUMENT EVENT is required");
    return -1;
  }
  if (!o->stream == !(o->start || o->end)) {
    usage_error("give either --stream NAME or --start TIME --end TIME");
    return -1;
  }
  if (!o->stream && !(o->start && o->end)) {
    usage_error("a time range needs both --start and --end");
    return -1;
  }
  if (o->start && (parse_time("--start", o->start, &o->start_ur8) != 0 ||
                   parse_time("--end", o->end, &o->end_ur8) != 0))
    return -1;
  if (o->all && o->max_events >= 0) {
    usage_error("--all reads every event; it does not go with --max");
    return -1;
  }
  if (o->time_format == TIME_DEFAULT) o->time_format = o->csv ? TIME_ISO : TIME_ABSOLUTE;
  return 0;
}

/* Returns 0, 1 when --help was given, 3 for --version, or 2 for a bad
 * command line. */
static int parse_options(int argc, char **argv, struct options *o) {
  memset(o, 0, sizeof *o);
  o->max_events = -1;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    int more = argc - i - 1;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) return 1;
    if (strcmp(a, "--version") == 0) return 3;
    if (strcmp(a, "--threaded") == 0) {
      o->threaded = 1;
    } else if (strcmp(a, "--csv") == 0) {
      o->csv = 1;
    } else if (strcmp(a, "--all") == 0) {
      o->all = 1;
    } else if (strcmp(a, "--domain") == 0) {
      if (more < 4) {
        usage_error("%s needs four names: mission, spacecraft, instrument and event", a);
        return 2;
      }
      for (int k = 0; k < 4; ++k) o->domain[k] = argv[++i];
    } else if (a[0] == '-' && a[1] == '-') {
      if (!takes_value(a)) {
        usage_error("unknown option %s", a);
        return 2;
      }
      if (more < 1) {
        usage_error("%s needs a value", a);
        return 2;
      }
      if (parse_value_option(a, argv[++i], o) != 0) return 2;
    } else {
      if (o->item_count == MAX_ITEMS) {
        usage_error("too many items (at most %d)", MAX_ITEMS);
        return 2;
      }
      if (parse_item(a, &o->items[o->item_count]) != 0) return 2;
      o->item_count++;
    }
  }
  return check_options(o) == 0 ? 0 : 2;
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
  if (local) {
    /* The error's name, when the error database was found (a name is one
     * word; the text in its place otherwise is not). */
    if (TM_Error_Stack_c(handle, "name", name, sizeof name, &len) != 0 || strchr(name, ' ')) name[0] = '\0';
    /* A connection that could not be made: the host, the port and why. */
    char detail[512] = "";
    if (TM_Last_Error_Detail_c(detail, sizeof detail, &len) != 0) detail[0] = '\0';
    fprintf(stderr, "tmread: %s failed (error %d%s%s): %s%s%s%s\n", what, rc, name[0] ? " " : "", name, message,
            detail[0] ? " (" : "", detail, detail[0] ? ")" : "");
  } else {
    if (TM_Error_Stack_c(handle, "name", name, sizeof name, &len) != 0) name[0] = '\0';
    fprintf(stderr, "tmread: %s failed (server status %d%s%s): %s\n", what, rc, name[0] ? " " : "", name,
            message);
  }
}

/* Types and capacities of the items from the server's "items" help topic,
 * whose lines read "name type [count]"; the count comes with a current
 * event. So the first event is found for the topic and the position is then
 * set back to its time, where the bulk read starts again. Untyped items
 * need the topic; typed ones do without it (FIRST_CAPACITY values). */
static int learn_items(int handle, struct options *o) {
  int untyped = 0, rc;
  for (int i = 0; i < o->item_count; ++i) {
    untyped += o->items[i].type == TYPE_UNKNOWN;
    o->items[i].capacity = FIRST_CAPACITY;
  }
  double first = 0;
  int found = (rc = TM_Find_Event_c(handle)) == 0;
  if (!found && tmerrno != 0) {
    report(handle, "finding the next event", rc);
    return -1;
  }
  if (found && (rc = TM_Get_Position_c(handle, &first)) != 0) {
    report(handle, "reading the event time", rc);
    return -1;
  }

  int size = 64 * 1024, len = 0;
  char *text = malloc((size_t)size);
  if (!text) {
    fprintf(stderr, "tmread: out of memory\n");
    return -1;
  }
  rc = TM_Help_c(handle, "items", text, size, &len);
  if (rc != 0 && untyped) {
    report(handle, "asking the server for the item types", rc);
    fprintf(stderr, "tmread: give the item types as TYPE:NAME\n");
    free(text);
    return -1;
  }
  for (char *line = rc == 0 ? strtok(text, "\n") : NULL; line; line = strtok(NULL, "\n")) {
    char *space = strchr(line, ' ');
    if (!space) continue;
    *space = '\0';
    char *type = space + 1;
    size_t type_len = strcspn(type, " ");
    long count = type[type_len] == ' ' ? strtol(type + type_len + 1, NULL, 10) : 0;
    for (int i = 0; i < o->item_count; ++i) {
      struct item *item = &o->items[i];
      if (strcmp(item->name, line) != 0) continue;
      if (item->type == TYPE_UNKNOWN) parse_type(type, type_len, &item->type);
      /* Room for the text's NUL; a reply never exceeds MAX_CAPACITY. */
      long need = count + (item->type == TYPE_TEXT);
      if (need > item->capacity) item->capacity = need > MAX_CAPACITY ? MAX_CAPACITY : (int)need;
    }
  }
  free(text);
  for (int i = 0; i < o->item_count; ++i) {
    if (o->items[i].type == TYPE_UNKNOWN) {
      fprintf(stderr, "tmread: the stream has no item \"%s\"\n", o->items[i].name);
      return -1;
    }
  }
  if (found && (rc = TM_Set_Position_c(handle, first)) != 0) {
    report(handle, "going back to the first event", rc);
    return -1;
  }
  return 0;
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
static void format_cell(char *cell, size_t size, const struct item *item, const TMBulkCell *c) {
  cell[0] = '\0';
  if (item->type == TYPE_TEXT) {
    int text_len = c->length - 1;
    if (text_len <= SHOWN_TEXT)
      cell_add(cell, size, "%s", (const char *)c->values);
    else
      cell_add(cell, size, "%.*s... (%d bytes)", SHOWN_TEXT, (const char *)c->values, text_len);
    return;
  }
  if (c->length == 1) {
    format_value(cell, size, item, c->values, 0);
    return;
  }
  cell_add(cell, size, "[");
  for (int i = 0; i < c->length && i < SHOWN_VALUES; ++i) {
    if (i) cell_add(cell, size, ", ");
    format_value(cell, size, item, c->values, i);
  }
  if (c->length > SHOWN_VALUES) cell_add(cell, size, ", ... %d values", c->length);
  cell_add(cell, size, "]");
}

static int column_width(const struct item *item) {
  int n = (int)strlen(item->name);
  return n > COLUMN_WIDTH ? n : COLUMN_WIDTH;
}

/* A CSV field: quoted when asked or when it holds a comma, a quote or a line
 * break, with each quote doubled. */
static void csv_field(FILE *out, const char *text, size_t len, int quote) {
  for (size_t i = 0; !quote && i < len; ++i) quote = strchr(",\"\r\n", text[i]) != NULL && text[i] != '\0';
  if (!quote) {
    fwrite(text, 1, len, out);
    return;
  }
  putc('"', out);
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == '"') putc('"', out);
    putc(text[i], out);
  }
  putc('"', out);
}

/* A real with the fewest digits that read back as the same value. */
static void csv_real(FILE *out, double v, int is_float) {
  char text[40];
  for (int digits = is_float ? 6 : 15; digits <= (is_float ? 9 : 17); ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (!isfinite(v) || (is_float ? strtof(text, NULL) == (float)v : strtod(text, NULL) == v)) break;
  }
  fputs(text, out);
}

/* One value alone; an array as one quoted field of its values separated by
 * spaces (so an empty array is ""); a text as one quoted field. */
static void csv_cell(FILE *out, const struct item *item, const TMBulkCell *c) {
  if (item->type == TYPE_TEXT) {
    csv_field(out, (const char *)c->values, c->length > 0 ? (size_t)c->length - 1 : 0, 1);
    return;
  }
  if (c->length != 1) putc('"', out);
  for (int i = 0; i < c->length; ++i) {
    if (i) putc(' ', out);
    switch (item->type) {
      case TYPE_I4: fprintf(out, "%d", (int)((const int32_t *)c->values)[i]); break;
      case TYPE_R4: csv_real(out, ((const float *)c->values)[i], 1); break;
      default: csv_real(out, ((const double *)c->values)[i], 0); break;
    }
  }
  if (c->length != 1) putc('"', out);
}

/* The settings of one site, for this run only: the environment that the
 * library reads first takes the site's server, port (5009 when the site has
 * none) and time-out (none when it has none), so that the default site's
 * values do not fill in. */
static int use_site(const char *site) {
  int count = 0, found = 0;
  char **names = get_site_list(&count);
  for (int i = 0; i < count; ++i) {
    found = found || strcmp(names[i], site) == 0;
    free(names[i]);
  }
  free(names);
  if (!found) {
    fprintf(stderr, "tmread: site \"%s\" is not in the site file (see sitecfg -l)\n", site);
    return -1;
  }
  static const struct {
    const char *key, *variable, *fallback;
  } settings[] = {{"server", "KORVEL_Server", "127.0.0.1"}, {"port", "KORVEL_TM", "5009"},
                  {"timeout", "KORVEL_TM_TIMEOUT", "0"}};
  for (size_t i = 0; i < sizeof settings / sizeof settings[0]; ++i) {
    char *value = get_value_for_key(settings[i].key, site);
    setenv(settings[i].variable, value && value[0] ? value : settings[i].fallback, 1);
    free(value);
  }
  return 0;
}

static int select_server(const struct options *o) {
  int rc;
  if (o->threaded) setenv("KORVEL_SERVER_THREADED", "1", 1);
  if (o->site && use_site(o->site) != 0) return -1;
  if (o->timeout) setenv("KORVEL_TM_TIMEOUT", o->timeout, 1);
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

static int select_stream(int handle, const struct options *o, double *start, double *end) {
  int rc;
  if (o->stream) {
    rc = TM_Select_Stream_c(handle, o->stream);
    if (rc != 0) report(handle, "selecting the stream", rc);
    return rc;
  }
  *start = o->start_ur8;
  *end = o->end_ur8;
  rc = TM_Select_Stream_TimeRange_c(handle, *start, *end);
  if (rc != 0) report(handle, "selecting the time range", rc);
  return rc;
}

static int format_time(enum time_format format, double ur8, char *text) {
  switch (format) {
    case TIME_ABSOLUTE: return TM_UR8_to_String_Absolute_c(ur8, text);
    case TIME_COMPARISON: return TM_UR8_to_String_Comparison_c(ur8, text);
    default: return TM_UR8_to_String_ISO_c(ur8, text);
  }
}

/* The width of the table's time column: the longest time of the form. */
static int time_width(const struct options *o) { return o->time_format == TIME_ISO ? 27 : 24; }

static void print_header(const struct options *o) {
  if (o->csv) {
    fputs("time", stdout);
    for (int i = 0; i < o->item_count; ++i) {
      putchar(',');
      csv_field(stdout, o->items[i].name, strlen(o->items[i].name), 0);
    }
    putchar('\n');
    return;
  }
  printf("%-*s", time_width(o), "time");
  for (int i = 0; i < o->item_count; ++i) printf("  %-*s", column_width(&o->items[i]), o->items[i].name);
  putchar('\n');
}

/* What the event callback keeps between events. */
struct walk {
  const struct options *o;
  long events;
  int failed_item; /* the first item whose cell failed, or -1 */
  int failed_status;
  /* The progress line, on a terminal only; cleared before each row when
   * the rows go to a terminal too. */
  int progress, rows_on_terminal;
  double range_start, range_end; /* range_end > range_start when known */
  struct timespec began, shown; /* shown starts at 0: the first event is shown at once */
  int shown_width;
};

static double seconds_since(const struct timespec *t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - t->tv_sec) + (double)(now.tv_nsec - t->tv_nsec) / 1e9;
}

static void show_progress(struct walk *w, double when) {
  if (seconds_since(&w->shown) < 1.0 / PROGRESS_PER_SECOND) return;
  clock_gettime(CLOCK_MONOTONIC, &w->shown);
  double elapsed = seconds_since(&w->began);
  char line[160];
  int n = snprintf(line, sizeof line, "tmread: %ld events, %.0f events/s", w->events,
                   elapsed > 0 ? (double)w->events / elapsed : 0.0);
  if (w->range_end > w->range_start && n > 0 && n < (int)sizeof line) {
    double done = (when - w->range_start) / (w->range_end - w->range_start);
    done = done < 0 ? 0 : done > 1 ? 1 : done;
    n += snprintf(line + n, sizeof line - (size_t)n, ", %.0f%% of the time range", done * 100);
  }
  fprintf(stderr, "\r%s%*s", line, w->shown_width > n ? w->shown_width - n : 0, "");
  w->shown_width = n;
}

static void clear_progress(struct walk *w) {
  if (w->shown_width > 0) fprintf(stderr, "\r%*s\r", w->shown_width, "");
  w->shown_width = 0;
}

/* Prints one event; stops the read at the first item that failed, after
 * the table row up to it (a CSV row is written only whole). */
static int on_event(void *user, long event, double when, const TMBulkCell *cells, int item_count) {
  struct walk *w = user;
  const struct options *o = w->o;
  (void)event;
  int failed = -1;
  if (w->rows_on_terminal) clear_progress(w);
  for (int i = 0; i < item_count && failed < 0; ++i)
    if (cells[i].status != 0) failed = i;

  char when_text[TM_UR8_STRING_SIZE] = "?";
  if (format_time(o->time_format, when, when_text) != 0) snprintf(when_text, sizeof when_text, "%.6f", when);
  if (o->csv) {
    if (failed < 0) {
      fputs(when_text, stdout);
      for (int i = 0; i < item_count; ++i) {
        putchar(',');
        csv_cell(stdout, &o->items[i], &cells[i]);
      }
      putchar('\n');
    }
  } else {
    printf("%-*s", time_width(o), when_text);
    for (int i = 0; i < item_count && i != failed; ++i) {
      char cell[512];
      format_cell(cell, sizeof cell, &o->items[i], &cells[i]);
      printf("  %-*s", column_width(&o->items[i]), cell);
    }
    putchar('\n');
  }
  if (failed >= 0) {
    w->failed_item = failed;
    w->failed_status = cells[failed].status;
    return 1;
  }
  ++w->events;
  if (w->progress) show_progress(w, when);
  return 0;
}

/* Reports the cell that stopped the read. The server's own words come from
 * its error stack when its last failure was this status: requests sent
 * ahead after the cell's may have failed since. */
static void report_cell(int handle, const struct item *item, int status) {
  char what[300];
  snprintf(what, sizeof what, "reading item \"%s\"", item->name);
  if (status == TM_ERR_REPLY_TOO_LARGE) {
    fprintf(stderr, "tmread: %s failed (error %d): the event's value is larger than %d %s\n", what, status,
            item->capacity, item->type == TYPE_TEXT ? "bytes" : "values");
    return;
  }
  if (status < 0) {
    fprintf(stderr, "tmread: %s failed (error %d)\n", what, status);
    return;
  }
  char code[32] = "", name[256] = "", message[1024] = "";
  int len = 0;
  if (TM_Error_Stack_c(handle, "code", code, sizeof code, &len) != 0 || atoi(code) != status ||
      TM_Error_Stack_c(handle, "name", name, sizeof name, &len) != 0 ||
      TM_Error_Stack_c(handle, "message", message, sizeof message, &len) != 0) {
    fprintf(stderr, "tmread: %s failed (server status %d)\n", what, status);
    return;
  }
  fprintf(stderr, "tmread: %s failed (server status %d%s%s): %s\n", what, status, name[0] ? " " : "", name, message);
}

/* Reports a stream that ended on a failure, in the server's words. */
static void report_end(int handle, long events, int status) {
  char name[256] = "", message[1024] = "";
  int len = 0;
  if (TM_Error_Stack_c(handle, "name", name, sizeof name, &len) != 0) name[0] = '\0';
  if (TM_Error_Stack_c(handle, "message", message, sizeof message, &len) != 0) message[0] = '\0';
  fprintf(stderr, "tmread: the stream ended on a failure after %ld event%s (server status %d%s%s)%s%s\n", events,
          events == 1 ? "" : "s", status, name[0] ? " " : "", name, message[0] ? ": " : "", message);
}

/* Reads the events; returns 0 when the stream ended normally or --max was
 * reached. */
static int walk_events(int handle, struct options *o, double start, double end) {
  if (learn_items(handle, o) != 0) return 1;
  print_header(o);
  if (o->max_events == 0) return 0;

  TMBulkItem items[MAX_ITEMS];
  static const int bulk_type[] = {[TYPE_I4] = TM_ITEM_I4, [TYPE_R4] = TM_ITEM_R4, [TYPE_R8] = TM_ITEM_R8,
                                  [TYPE_TEXT] = TM_ITEM_CHAR};
  for (int i = 0; i < o->item_count; ++i)
    items[i] = (TMBulkItem){o->items[i].name, bulk_type[o->items[i].type], o->items[i].capacity, NULL, NULL, NULL};

  struct walk w = {o, 0, -1, 0, isatty(STDERR_FILENO), 0, start, end, {0, 0}, {0, 0}, 0};
  w.rows_on_terminal = w.progress && isatty(STDOUT_FILENO);
  clock_gettime(CLOCK_MONOTONIC, &w.began);
  long events = 0;
  int end_status = 0;
  int rc = TM_Bulk_Read_c(handle, items, o->item_count, o->max_events < 0 ? TM_BULK_ALL_EVENTS : o->max_events,
                          o->window, NULL, on_event, &w, &events, &end_status);
  clear_progress(&w);
  if (w.failed_item >= 0) {
    fflush(stdout);
    report_cell(handle, &o->items[w.failed_item], w.failed_status);
    return 1;
  }
  if (rc != 0) {
    fflush(stdout);
    report(handle, tmerrno != 0 ? "reading the events" : "reading the event time", rc);
    return 1;
  }
  if (end_status != 0 && end_status != NORMAL_END_STATUS) {
    fflush(stdout);
    report_end(handle, w.events, end_status);
    return 1;
  }
  if (o->csv) return 0;
  if (end_status != 0) {
    /* The server answers a status when the stream has no further event. */
    char why[256] = "";
    int len = 0;
    TM_Error_Stack_c(handle, "message", why, sizeof why, &len);
    printf("(%ld event%s; the stream ended: %s)\n", w.events, w.events == 1 ? "" : "s",
           len > 1 ? why : "no further event");
  } else if (o->max_events >= 0 && w.events == o->max_events) {
    printf("(%ld event%s, the most asked for)\n", w.events, w.events == 1 ? "" : "s");
  }
  return 0;
}

int main(int argc, char **argv) {
  struct options o;
  int parsed = parse_options(argc, argv, &o);
  if (parsed == 1) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (parsed == 3) {
    printf("tmread (brova) %d.%d.%d\n", BROVA_VERSION_MAJOR, BROVA_VERSION_MINOR, BROVA_VERSION_PATCH);
    return 0;
  }
  if (parsed != 0) return 2;
  if (select_server(&o) != 0) return 1;

  int handle = -1;
  int rc = TM_Select_Domain_c(&handle, o.domain[0], o.domain[1], o.domain[2], o.domain[3]);
  if (rc != 0) {
    report(handle, "selecting the domain", rc);
    if (handle >= 0) TM_Close_c(handle);
    return 1;
  }
  double start = 0, end = 0;
  int status = select_stream(handle, &o, &start, &end) != 0 ? 1 : walk_events(handle, &o, start, end);
  fflush(stdout);
  TM_Close_c(handle);
  return status;
}
