/*
 * brovaclient.h - the public interface of the brova telemetry client library.
 *
 * Every call returns an int status (0 on success) unless stated otherwise and
 * passes results through out-parameters that the caller owns. Texts handed
 * out by the library are allocated with malloc and released by the caller
 * with free, unless a call says otherwise.
 */
#ifndef BROVACLIENT_H
#define BROVACLIENT_H

#include <stdint.h>

#define BROVA_VERSION_MAJOR 1
#define BROVA_VERSION_MINOR 1
#define BROVA_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Error reporting                                                          */
/* ------------------------------------------------------------------------ */

/* Codes of the failures that the library reports itself. */
#define TM_ERR_NULL_ARGUMENT        (-1001)
#define TM_ERR_BAD_PARAMETER        (-1100)
#define TM_ERR_HOST_NOT_FOUND       (-1101)
#define TM_ERR_NO_MEMORY            (-1102)
#define TM_ERR_SOCKET               (-1200)
#define TM_ERR_CONNECT              (-1201)
#define TM_ERR_SEND                 (-1202)
#define TM_ERR_RECEIVE              (-1203)
#define TM_ERR_INCOMPLETE           (-1205)
#define TM_ERR_REPLY_TOO_LARGE      (-1207)
#define TM_ERR_NO_DATA              (-1208)
#define TM_ERR_BAD_SIZE             (-1209)
#define TM_ERR_TIMEOUT              (-1210)
#define TM_ERR_CONNECTION_DOWN      (-1211)
#define TM_JAVA_NO_MEMORY           (-1300)
#define TM_JAVA_EXCEPTION           (-1301)
#define TM_JAVA_LOOKUP_FAILED       (-1303)
#define TM_ERR_TIME_PARSE           (-1400)
#define TM_ERR_TIME_RANGE           (-1401)
#define TM_ERR_TIME_INTERNAL        (-1402)
#define TM_ERR_TIME_NULL_ARGUMENT   (-1403)
#define TM_ERR_TIME_OVERFLOW        (-1404)

/* The record of the last client-side failure. Each text is owned by the
 * library and stays valid until the next report; a null field has no text. */
typedef struct TMError {
  char *code;        /* the code as decimal text, e.g. "-1203" */
  char *name;        /* the error's name from the error database */
  char *description; /* the error's description from the error database */
  char *message;     /* the message of the failing call */
} TMError;

/* The code of the last client-side failure; 0 after a server-reported one. */
extern int tmerrno;
/* The error record that goes with tmerrno.
 *
 * Threads: threads may call the library at once as long as each stream
 * handle (connection) is used by one thread at a time. Set the environment
 * (TM_Select_Server_c, TM_Select_Port_c) before other threads start: a
 * process may not change its environment while another thread reads it.
 * tmerrno and tme are one record for the whole process. Each report
 * replaces the record whole under a lock, so the last failure in any thread
 * wins. The texts of tme are freed when the record is replaced: reading tme
 * while another thread may fail a call is a race the caller must avoid;
 * TM_Error_Stack_c copies a field under the same lock and is safe from any
 * thread (the field may then describe another thread's failure). A thread
 * reads its own last failure with TM_Last_Error_c. */
extern TMError tme;

/* Records a failure: sets tmerrno and tme (message formatted as printf
 * does, name and description looked up in the error database) and returns
 * the code it was given. */
int gseerror(int code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Bytes of each text of a TMLastError, its NUL included; longer texts are
 * cut. */
#define TM_ERROR_TEXT_SIZE 4096

/* The last failure of one thread. Every failure is recorded for the thread
 * whose call met it, as well as in tmerrno and tme: a client-side code with
 * the texts of its report, or a server's status word. */
typedef struct TMLastError {
  int code;   /* the failure's code; 0 when the thread has had none */
  int server; /* 1: code is the server's status word, and the texts are
               * empty (TM_Error_Stack_Server_c asks the server for them);
               * 0: a client-side code (TM_ERR_...) */
  char name[TM_ERROR_TEXT_SIZE];        /* from the error database */
  char message[TM_ERROR_TEXT_SIZE];     /* the message of the failing call */
  char description[TM_ERROR_TEXT_SIZE]; /* from the error database */
} TMLastError;

/* Copies the calling thread's last failure into *error in one piece,
 * without a request: other threads' failures never show in it. Successful
 * calls leave it as it is. 0, or TM_ERR_NULL_ARGUMENT for a null error. */
int TM_Last_Error_c(TMLastError *error);

/* Where the calling thread's last failure happened, when a connection could
 * not be made or set up: the host, the port and the system's reason, e.g.
 * "cannot connect to 127.0.0.1 port 9: Connection refused", or "the server
 * at 127.0.0.1 port 5009 did not complete the set-up" (the message says
 * how). Other failures have none (an empty text). Copies at most size - 1
 * characters and a NUL into buffer and sets *length to the copied length
 * + 1. 0; TM_ERR_NULL_ARGUMENT for a null buffer or length,
 * TM_ERR_BAD_PARAMETER for a size below 1. */
int TM_Last_Error_Detail_c(char *buffer, int size, int *length);

/* ------------------------------------------------------------------------ */
/* Site configuration store and parameter service                           */
/* ------------------------------------------------------------------------ */

/* Parameter ids of tm_get_parameter and tm_set_parameter. */
#define TM_PARAM_HOME        0u
#define TM_PARAM_CLIENT_HOME 1u
#define TM_PARAM_SITE        2u
#define TM_PARAM_SERVER      3u
#define TM_PARAM_PORT        4u
#define TM_PARAM_THREADED    5u
#define TM_PARAM_LASTFILE    6u

/* The value of a parameter, environment first, then the site file: a new
 * malloc'd text for the caller to free, or NULL when it has no value. */
char *tm_get_parameter(unsigned int id);
/* Records a parameter (site: in the site file; server and port: in the
 * process environment). 0, or -1 when the parameter cannot be written. */
int tm_set_parameter(unsigned int id, const char *value);

/* The names of all sites of the site file in file order, as a malloc'd array
 * of malloc'd texts (free each, then the array); *count receives their
 * number. NULL when the file (or any name in it) cannot be read, or it has
 * no named site. */
char **get_site_list(int *count);
/* Makes the site of exactly this name the default site. 0 or -1. */
int set_default_site(const char *name);
/* Adds a site of this name with server 127.0.0.1. 0 or -1. */
int add_site(const char *name);
/* Removes the site of exactly this name. 0 or -1. */
int del_site(const char *name);
/* Sets a key of the named site, or of the default site when site is NULL.
 * 0 or -1. */
int set_value_for_key(const char *key, const char *value, const char *site);
/* The value of a key of the named site (or the default site when site is
 * NULL): a new malloc'd text for the caller to free, or NULL: with errno 0
 * when the site or the key is not there or has no text, with errno set when
 * the file could not be read (no HOME or file, not a site file, out of
 * memory). */
char *get_value_for_key(const char *key, const char *site);
/* Writes a new site file without sites, replacing any existing one. 0 or -1. */
int create_config_file(void);

/* ------------------------------------------------------------------------ */
/* Request exchange and byte order                                          */
/* ------------------------------------------------------------------------ */

/* 1 when this build stores multi-byte numbers least significant byte first,
 * else 0. */
int archIsLittleEndian(void);
/* A 64-bit real with its 8 bytes in reverse order on a little-endian host,
 * unchanged on a big-endian one: host to network order and back. */
double htond(double value);
/* The same for a 32-bit real and its 4 bytes. */
float htonf(float value);

/* Sends a no-op request on the stream. 0, a negative client-side code (see
 * tmerrno), or the server's non-zero status word with tmerrno set to 0. */
int TM_Noop_c(int stream);
/* Asks the server to end the stream, then closes the socket in every case:
 * the result is 0 when the server agreed, else the failure of the request
 * (a negative code or the server's status word), but the descriptor is
 * released all the same and must not be closed again. A connection the
 * library shut down after a failure is closed without a request (result
 * 0). */
int TM_Close_c(int stream);

/* ------------------------------------------------------------------------ */
/* Connection, streams, items, help and the error stack                     */
/* ------------------------------------------------------------------------ */

/* Every call below returns 0 on success, a negative client-side code (also
 * in tmerrno and tme), or the server's non-zero status word (tmerrno is then
 * 0). Texts sent to the server (names, topics, selectors, the domain string)
 * may be at most 256 bytes long; a longer one is refused with -1100. */

/* Makes the named site the default site of the site file; -1 (nothing
 * reported) when the site is unknown or the file cannot be written. */
int TM_Select_Site_c(const char *site);
/* Records the server host name or dotted address for the next
 * TM_Select_Domain_c (process environment). At most 254 characters. */
int TM_Select_Server_c(const char *server);
/* Records the server port (1 to 65534) for the next TM_Select_Domain_c. */
int TM_Select_Port_c(int port);
/* Connects to the recorded server, stores the connected socket in *stream
 * as the stream handle and selects the domain. *stream is written only once
 * a connection stands; the caller ends it with TM_Close_c. */
int TM_Select_Domain_c(int *stream, const char *mission, const char *spacecraft,
                       const char *instrument, const char *event);

/* Settings of a connection opened with TM_Connect_c; every field is the
 * caller's and is read only during the call. */
typedef struct TMConnectSettings {
  const char *server;     /* host name or dotted IPv4 address, at most 255
                           * characters */
  int port;               /* TCP port, 1 to 65535; 0: 5009 */
  int threaded;           /* non-zero: one connection serves set-up and data
                           * (a threaded server); 0: a set-up connection
                           * names the data connection (two-step) */
  int timeout_ms;         /* bound on the whole set-up, then kept by the
                           * connection for each later call (as
                           * KORVEL_TM_TIMEOUT, in ms); 0: no limit */
  const char *mission;    /* the domain, as for TM_Select_Domain_c */
  const char *spacecraft;
  const char *instrument;
  const char *event;
} TMConnectSettings;

/* Opens a connection as TM_Select_Domain_c does, to the server, port and
 * set-up that *settings names, and selects its domain. It neither reads
 * nor writes the process environment or the site file for its settings,
 * so threads may open connections to different servers at once (a failure
 * is still reported as every failure is, its texts looked up in the error
 * database). *stream is written only once a
 * connection stands; the caller ends it with TM_Close_c. A negative port or
 * time-out, a port above 65535 or a server name over 255 characters gives
 * TM_ERR_BAD_PARAMETER. */
int TM_Connect_c(int *stream, const TMConnectSettings *settings);

/* Selects a stream by name; the name "chooser" (any letter case) lets the
 * user pick the stream in the terminal chooser. */
int TM_Select_Stream_c(int stream, const char *name);
/* Selects the stream covering the UR8 time range from start to end. */
int TM_Select_Stream_TimeRange_c(int stream, double start, double end);
/* Selects the events with start <= time < end: adjacent ranges (the end of
 * one the start of the next) give every event exactly once. It asks for the
 * range from start to the largest UR8 below end, so it counts on a server
 * that compares times as values (the reference server does). A range
 * without a time (end <= start, or a bound not finite) gives -1100 without
 * a request. */
int TM_Select_Stream_TimeRange_HalfOpen_c(int stream, double start, double end);
/* Moves to the next event of the selected stream; items then refer to it. */
int TM_Find_Event_c(int stream);
/* Stores the stream position (UR8) in *position. */
int TM_Get_Position_c(int stream, double *position);
/* Moves the stream to the UR8 position. */
int TM_Set_Position_c(int stream, double position);

/* Read the named item of the current event into data, which holds `size`
 * values; *length receives the number of values (0 on failure). A reply
 * larger than the buffer gives -1207 and is consumed. */
int TM_Get_Item_I4_c(int stream, const char *item, int32_t *data, int size, int *length);
int TM_Get_Item_R4_c(int stream, const char *item, float *data, int size, int *length);
int TM_Get_Item_R8_c(int stream, const char *item, double *data, int size, int *length);
/* The item as text of at most size - 1 bytes and a NUL; *length receives the
 * text length + 1. */
int TM_Get_Item_Char_c(int stream, const char *item, char *data, int size, int *length);

/* The server's answer to a help request (or a chooser URL) as text with a
 * NUL in buffer (size bytes); *length receives the text length + 1. */
int TM_Help_c(int stream, const char *request, char *buffer, int size, int *length);
/* One field of the last error: after a client-side failure (tmerrno != 0)
 * a copy from tme without a request, taken under the record's lock,
 * selector "name", "message", "code" or "description" (a longer text is cut
 * to size - 1 and *length is size; any other selector gives length 0);
 * otherwise the server's answer to the selector. *length is the text
 * length + 1, or 0 when there is no text. */
int TM_Error_Stack_c(int stream, const char *request, char *buffer, int size, int *length);
/* The server's answer to an error-stack selector ("name", "message",
 * "code", "description": of this connection's last failed request), asked
 * whatever tmerrno holds; otherwise as TM_Error_Stack_c. */
int TM_Error_Stack_Server_c(int stream, const char *request, char *buffer, int size, int *length);

/* ------------------------------------------------------------------------ */
/* Bulk reads: many events and items with requests kept in flight           */
/* ------------------------------------------------------------------------ */
/* A bulk read steps through the events of the selected stream from its
 * current position and reads, for each event, its time and a list of items,
 * with up to `window` requests sent ahead of their replies. It speaks the
 * same requests as the loop TM_Find_Event_c, TM_Get_Position_c and one item
 * call per item, and gives the same results, but pays the round trip to the
 * server once per window instead of once per value. */

/* Item types of a bulk read. */
#define TM_ITEM_I4   1
#define TM_ITEM_R4   2
#define TM_ITEM_R8   3
#define TM_ITEM_CHAR 4

/* max_events of TM_Bulk_Read_c: every event to the end of the stream. */
#define TM_BULK_ALL_EVENTS (-1L)
/* The default window of TM_Bulk_Read_c: adaptive. It starts at one event's
 * requests and lets one more request in per reply (until eight events are in
 * it never has more in flight than have been answered: a short stream is not
 * asked a window past its end), then, on a link whose round trips after the
 * first event took 20 ms or more, seven per reply up to 16,384, and measures
 * the rate of replies each round trip; once the rate stops rising it
 * stays, up to TM_BULK_MAX_WINDOW. TM_Bulk_Read_Window_c starts it from what an earlier
 * read learned. Any other window (1 to TM_BULK_MAX_WINDOW) is kept as given.
 * Either way the replies asked for ahead stay below 4 MiB at the size of the
 * last event's replies: when replies grow large, fewer requests are in
 * flight. */
#define TM_BULK_DEFAULT_WINDOW 0
/* Largest window and largest number of items of one bulk read. */
#define TM_BULK_MAX_WINDOW 65536
#define TM_BULK_MAX_ITEMS 1024
/* Largest capacity (values per event; bytes for text) that a program takes
 * from a server's word, such as the counts of the "items" help topic: a
 * larger claim is cut to it, so that a server cannot decide how much memory
 * a client sets aside. The bulk read itself sets nothing aside for a cell
 * without a column: its memory grows with the replies that arrive. */
#define TM_MAX_CLAIMED_CAPACITY (1 << 20)

/* One item of a bulk read. The columns are optional (NULL): `values` holds
 * max_events rows of `capacity` values (bytes for text), `lengths` and
 * `statuses` max_events ints; row e belongs to the e-th event read. */
typedef struct TMBulkItem {
  const char *name; /* item name, at most 256 bytes */
  int type;         /* TM_ITEM_I4, TM_ITEM_R4, TM_ITEM_R8 or TM_ITEM_CHAR */
  int capacity;     /* values per event (text: bytes with the NUL), >= 1 */
  void *values;     /* column of values in host order, or NULL */
  int *lengths;     /* column of lengths, or NULL */
  int *statuses;    /* column of cell statuses, or NULL */
} TMBulkItem;

/* One item of one event as the callback sees it: what the item call would
 * have left. `values` points at the cell's row (in the column, or in memory
 * of the read that is valid only during the callback). */
typedef struct TMBulkCell {
  const void *values; /* capacity values in host order, or text with its NUL */
  int length;         /* number of values, or text length + 1; 0 on failure */
  int status;         /* 0, -1205, -1207, or the server's status word */
} TMBulkCell;

/* Called once per complete event, in stream order; `event` counts from 0
 * within this read. A non-zero return ends the read after this event (the
 * events already requested beyond it are read and dropped, so the stream
 * stands up to a window of events further on). */
typedef int (*TMBulkCallback)(void *user, long event, double time, const TMBulkCell *cells, int item_count);

/* Reads up to max_events events (TM_BULK_ALL_EVENTS: to the end of the
 * stream; columns then must be NULL) with `window` requests in flight
 * (TM_BULK_DEFAULT_WINDOW, 0: adaptive; 1: one request at a time). Event times go into
 * `times` (max_events doubles, or NULL); cells into the items' columns and
 * to `callback` (or NULL). *events receives the number of complete events;
 * *end_status the status word with which the server ended the stream (e.g.
 * 30, no more events; tmerrno is then 0, as after TM_Find_Event_c), or 0
 * when max_events were read or the callback stopped. An item that fails
 * gives its status in its cell and the read goes on. Returns 0 when the
 * read ended so; the server's status word when an event's time was refused;
 * or a negative code (recorded in tmerrno and tme). After a failure of the
 * connection itself (lost, malformed reply, time-out) the connection is
 * shut down: later calls give TM_ERR_CONNECTION_DOWN, TM_Close_c releases
 * it. With a time-out on the connection, each reply must be complete within
 * it of the one before (or of the start): a read during which no complete
 * reply arrives within the limit fails with TM_ERR_TIMEOUT, however slowly
 * bytes may still trickle in. A max_events too large for its requests to be
 * counted reads to the end of the stream. Events read ahead past the end of the stream are dropped;
 * a stream that grows during the read may lose the events that arrive in
 * its last window. */
int TM_Bulk_Read_c(int stream, const TMBulkItem *items, int item_count, long max_events, int window,
                   double *times, TMBulkCallback callback, void *user, long *events, int *end_status);

/* What an adaptive window has learned: a read in pieces (one call per chunk
 * of events) passes it from one call to the next, so that each piece starts
 * where the last one's window stood instead of at one event. Start with
 * {0, 1} (or all zero): nothing learned. */
typedef struct TMBulkWindow {
  int size;    /* requests in flight, 0 to TM_BULK_MAX_WINDOW; 0: start from one event */
  int growing; /* non-zero while the window is still looking for its size */
} TMBulkWindow;

/* TM_Bulk_Read_c with the adaptive window, starting from what *window holds
 * (NULL: from nothing, as TM_Bulk_Read_c with TM_BULK_DEFAULT_WINDOW). Once
 * the read has run, *window holds what its window learned, also when the
 * read failed; a size outside 0 to TM_BULK_MAX_WINDOW is refused
 * (TM_ERR_BAD_PARAMETER) and *window left as it was. The first event of
 * every read still goes alone, as its replies set the read-ahead; after it,
 * a learned window is as large at once, so a read that meets the end of the
 * stream may ask up to that window past it, as a fixed window does. */
int TM_Bulk_Read_Window_c(int stream, const TMBulkItem *items, int item_count, long max_events,
                          TMBulkWindow *window, double *times, TMBulkCallback callback, void *user, long *events,
                          int *end_status);

/* ------------------------------------------------------------------------ */
/* Time-outs                                                                */
/* ------------------------------------------------------------------------ */
/* Without a setting the library waits for the server as long as it takes.
 * KORVEL_TM_TIMEOUT (seconds, decimals allowed), else the default site's
 * `timeout` key, read at each TM_Select_Domain_c, bounds the set-up as a
 * whole (host lookup, connects, both set-up exchanges and the domain
 * request) and is kept by the connection for each later call; unset, empty
 * or 0 means no limit. The limit bounds a whole call (its request and its
 * whole reply), not each wait in it, so neither a peer that trickles its
 * reply nor signals that interrupt the waits stretch a call past it; a bulk
 * read is bounded per reply (see TM_Bulk_Read_c). A call that times out
 * returns TM_ERR_TIMEOUT, its message naming the step and the limit (as the
 * system keeps it, in its clock ticks). A time-out inside an
 * exchange shuts the connection down: later calls give
 * TM_ERR_CONNECTION_DOWN at once, and TM_Close_c releases it (result 0). */

/* Sets the time-out of each later call on this connection, in milliseconds
 * (0: wait without limit); it is kept by the socket itself. */
int TM_Set_Timeout_c(int stream, int milliseconds);

/* ------------------------------------------------------------------------ */
/* UR8 time conversion                                                      */
/* ------------------------------------------------------------------------ */
/* UR8: days of 86400 s since 1982-01-01T00:00:00 UTC, the fraction being the
 * time of day; proleptic Gregorian calendar, no leap seconds. Every call
 * returns 0 or a negative TM_ERR_TIME_... code recorded through gseerror. */

/* Seconds from 1970-01-01T00:00:00 UTC to the UR8 epoch. */
extern const int32_t DeltaEpoch1970_1982sec;
/* Seconds from 0000-01-01T00:00:00 (proleptic Gregorian) to 1970-01-01. */
extern const double DeltaEpoch1970_0000sec;
/* Seconds in one UR8 day. */
extern const double secInDay;
/* Month abbreviations, January first: "jan".."dec", and the French forms
 * "Jan", "Fev", "Mar", "Avr", "Mai", "Jun", "Jul", "Aou", "Sep", "Oct",
 * "Nov", "Dec" (ASCII, no accents). */
extern const char *const Month_ThreeChar[12];
extern const char *const Month_ThreeCharFr[12];

/* Smallest caller buffer that holds every text form of a UR8 with its NUL. */
#define TM_UR8_STRING_SIZE 36

/* Stores the current time of the local clock (the zone the system reports
 * for now, daylight saving included) read as if it were UTC. */
int TM_UR8_from_Local_Time_c(double *ur8);
/* Stores the UR8 of a UTC instant. Fields are checked by a date parse;
 * dates that do not exist roll over (29 Feb 2005 is 1 Mar 2005) and the
 * millisecond may lie outside 0-999. */
int TM_UR8_from_YMD_c(double *ur8, int year, int month, int day, int hour,
                      int minute, int second, int millisecond);
/* Splits a UR8 into UTC calendar fields (month 1-12). The millisecond is
 * truncated, not rounded; on failure the fields already written keep their
 * new values. */
int TM_UR8_to_YMD_c(double ur8, int *year, int *month, int *day, int *hour,
                    int *minute, int *second, int *millisecond);
/* Splits a UR8 into year, day of year (1-366) and the millisecond of that
 * day (truncated). */
int TM_UR8_to_YDOY_c(double ur8, int *year, int *doy, int *msec);
/* Stores the UR8 of a year (1982 or later), day of year and millisecond of
 * day; milliseconds beyond the day move into the next or previous days. */
int TM_UR8_from_YDOY_c(double *ur8, int year, int doy, int msec);

/* Parses the absolute form "01-Feb-2005:12:34:56.789" (month name in any
 * letter case, fraction optional, at most 31 characters, year 1800-2200).
 * A failure leaves *ur8 unchanged. */
int TM_UR8_from_String_Absolute_c(double *ur8, const char *text);
/* Parses the comparison form "2005-02-01 12:34:56.789" under the same rules
 * as the absolute form. */
int TM_UR8_from_String_Comparison_c(double *ur8, const char *text);
/* Writes "01-Feb-2005:12:34:56.789" (nearest millisecond) into text, which
 * must hold TM_UR8_STRING_SIZE bytes. */
int TM_UR8_to_String_Absolute_c(double ur8, char *text);
/* Writes "2005-02-01 12:34:56.789" into text (TM_UR8_STRING_SIZE bytes). */
int TM_UR8_to_String_Comparison_c(double ur8, char *text);
/* Writes "01-Feb-2005, 12:34:56.789" into text (TM_UR8_STRING_SIZE bytes). */
int TM_UR8_to_String_c(double ur8, char *text);
/* Writes the French form "01.Fev.2005, 12:34:56.789" into text
 * (TM_UR8_STRING_SIZE bytes). */
int TM_UR8_to_String_Fr_c(double ur8, char *text);

/* Reads a time as a person writes it, UTC unless an offset says otherwise:
 * ISO 8601 "2024-03-01", "2024-03-01T12:00:00", "2024-03-01 12:00:00.25Z",
 * "2024-061T12:00:00" (day of year), "2024-03-01T13:00+01:00", or the
 * absolute form "01-Mar-2024:12:00:00.250"; years 1800-2200, at most 64
 * characters, fractions to the microsecond. Unlike the two parsers above it
 * refuses fields that do not exist (30 February, hour 25, 24:00:01) with
 * TM_ERR_TIME_PARSE (a year outside 1800-2200: TM_ERR_TIME_RANGE) and a
 * message quoting the text; nothing rolls over.
 * A failure leaves *ur8 unchanged. */
int TM_UR8_from_Text_c(double *ur8, const char *text);
/* Writes ISO 8601 in UTC, "2024-03-01T12:34:56.789Z", with six digits of
 * the second ("...56.789250Z") when the nearest microsecond is not a whole
 * millisecond, into text (TM_UR8_STRING_SIZE bytes). */
int TM_UR8_to_String_ISO_c(double ur8, char *text);

/* ------------------------------------------------------------------------ */
/* Stream chooser                                                           */
/* ------------------------------------------------------------------------ */

/* Runs the stream chooser on the process's terminal: lists the server's
 * directories over the open stream handle (help requests with chooser URLs
 * such as "brova://chooser//dir") and lets the user pick a file, a DAQ entry
 * or the last file chosen before. The chosen chooser URL is written into
 * name, which must hold 1024 bytes; a chosen file is also recorded as the
 * last file (TM_PARAM_LASTFILE). Returns 0 when the user chose or left with
 * x (name then holds the directory shown), or the non-zero result of the
 * failing listing (-1 when a listing is not XML); TM_ERR_NULL_ARGUMENT for
 * a null name, TM_ERR_BAD_PARAMETER when the terminal is unknown or too
 * small, TM_ERR_NO_MEMORY when a directory level cannot be allocated.
 * TM_Select_Stream_c calls it for the stream name "chooser" in any letter
 * case. */
int curses_chooserA(int handle, char *name);

/* ------------------------------------------------------------------------ */
/* The same calls without the _c suffix                                     */
/* ------------------------------------------------------------------------ */
/* Each forwards to its _c twin unchanged (same arguments, same result). */
int TM_Select_Site(const char *site);
int TM_Select_Server(const char *server);
int TM_Select_Port(int port);
int TM_Select_Domain(int *stream, const char *mission, const char *spacecraft,
                     const char *instrument, const char *event);
int TM_Select_Stream(int stream, const char *name);
int TM_Select_Stream_TimeRange(int stream, double start, double end);
int TM_Find_Event(int stream);
int TM_Get_Position(int stream, double *position);
int TM_Set_Position(int stream, double position);
int TM_Get_Item_I4(int stream, const char *item, int32_t *data, int size, int *length);
int TM_Get_Item_R4(int stream, const char *item, float *data, int size, int *length);
int TM_Get_Item_R8(int stream, const char *item, double *data, int size, int *length);
int TM_Get_Item_Char(int stream, const char *item, char *data, int size, int *length);
int TM_Noop(int stream);
int TM_Close(int stream);
int TM_Help(int stream, const char *request, char *buffer, int size, int *length);
int TM_Error_Stack(int stream, const char *request, char *buffer, int size, int *length);
int TM_UR8_from_Local_Time(double *ur8);
int TM_UR8_from_YMD(double *ur8, int year, int month, int day, int hour, int minute, int second,
                    int msec);
int TM_UR8_to_YMD(double ur8, int *year, int *month, int *day, int *hour, int *minute, int *second,
                  int *msec);
int TM_UR8_from_YDOY(double *ur8, int year, int doy, int msec);
int TM_UR8_to_YDOY(double ur8, int *year, int *doy, int *msec);
int TM_UR8_from_String_Absolute(double *ur8, const char *text);
int TM_UR8_to_String_Absolute(double ur8, char *text);
int TM_UR8_from_String_Comparison(double *ur8, const char *text);
int TM_UR8_to_String_Comparison(double ur8, char *text);
int TM_UR8_to_String(double ur8, char *text);
int TM_UR8_to_String_Fr(double ur8, char *text);
int TM_UR8_from_Text(double *ur8, const char *text);
int TM_UR8_to_String_ISO(double ur8, char *text);
int TM_Bulk_Read(int stream, const TMBulkItem *items, int item_count, long max_events, int window,
                 double *times, TMBulkCallback callback, void *user, long *events, int *end_status);
int TM_Bulk_Read_Window(int stream, const TMBulkItem *items, int item_count, long max_events,
                        TMBulkWindow *window, double *times, TMBulkCallback callback, void *user, long *events,
                        int *end_status);
int TM_Set_Timeout(int stream, int milliseconds);
int TM_Last_Error(TMLastError *error);
int TM_Last_Error_Detail(char *buffer, int size, int *length);
int TM_Connect(int *stream, const TMConnectSettings *settings);
int TM_Select_Stream_TimeRange_HalfOpen(int stream, double start, double end);
int TM_Error_Stack_Server(int stream, const char *request, char *buffer, int size, int *length);

#ifdef __cplusplus
}
#endif

#endif /* BROVACLIENT_H */
