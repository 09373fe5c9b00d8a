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
#define BROVA_VERSION_MINOR 0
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
/* The error record that goes with tmerrno. */
extern TMError tme;

/* Records a failure: sets tmerrno and tme (message formatted as printf
 * does, name and description looked up in the error database) and returns
 * the code it was given. */
int gseerror(int code, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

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
 * number. NULL when the file cannot be read or has no named site. */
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
 * NULL): a new malloc'd text for the caller to free, or NULL. */
char *get_value_for_key(const char *key, const char *site);
/* Writes a new site file without sites, replacing any existing one. 0 or -1. */
int create_config_file(void);

/* ------------------------------------------------------------------------ */
/* Request exchange and byte order                                          */
/* ------------------------------------------------------------------------ */
/* @@core-exchange@@ */

/* ------------------------------------------------------------------------ */
/* Connection, streams, items, help and the error stack                     */
/* ------------------------------------------------------------------------ */
/* @@core-calls@@ */

/* ------------------------------------------------------------------------ */
/* UR8 time conversion                                                      */
/* ------------------------------------------------------------------------ */
/* @@time@@ */

/* ------------------------------------------------------------------------ */
/* Stream chooser                                                           */
/* ------------------------------------------------------------------------ */
/* @@chooser@@ */

/* ------------------------------------------------------------------------ */
/* The same calls without the _c suffix                                     */
/* ------------------------------------------------------------------------ */
/* @@unsuffixed@@ */

#ifdef __cplusplus
}
#endif

#endif /* BROVACLIENT_H */
