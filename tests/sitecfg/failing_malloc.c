/* Preloaded into a program under test: one allocation fails, every other
 * one is served by the C library's allocator.
 *
 *   BROVA_FAIL_ALLOCATION=N            the Nth allocation (malloc, calloc or
 *                                      realloc) fails, counted from the
 *                                      program's first request for HOME
 *   BROVA_FAIL_ALLOCATION_REPORT=path  created when that allocation failed
 *
 * Counting starts where the site store starts (it asks for HOME first), so
 * that the program's own start-up, which is not under test, always runs. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

static int counting = 0;
static long fail_at = 0; /* 0: nothing fails */
static long counted = 0;

/* getenv without allocating, as getenv itself is replaced. */
static const char *find_env(const char *name) {
  size_t length = strlen(name);
  for (char **entry = environ; entry && *entry; ++entry) {
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  }
  return NULL;
}

static int fail_now(void) {
  if (!counting || fail_at <= 0 || ++counted != fail_at) return 0;
  const char *report = find_env("BROVA_FAIL_ALLOCATION_REPORT");
  if (report) {
    int fd = open(report, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t size) { return fail_now() ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return fail_now() ? NULL : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return fail_now() ? NULL : __libc_realloc(block, size); }

char *getenv(const char *name) {
  if (!counting && strcmp(name, "HOME") == 0) {
    const char *n = find_env("BROVA_FAIL_ALLOCATION");
    fail_at = n ? strtol(n, NULL, 10) : 0;
    counting = 1;
  }
  return (char *)find_env(name);
}
