/* Reports an error through the installed library and checks that the record
 * was filled from the installed error database. */
#include <brovaclient.h>
#include <stdio.h>
#include <string.h>

#if !defined(BROVA_VERSION_MAJOR) || BROVA_VERSION_MAJOR < 1
#error "brovaclient.h without a version"
#endif

int main(void) {
  if (gseerror(TM_ERR_RECEIVE, "consumer %d", 1) != TM_ERR_RECEIVE || tmerrno != TM_ERR_RECEIVE) {
    fprintf(stderr, "consumer: gseerror did not record the code\n");
    return 1;
  }
  if (!tme.message || strcmp(tme.message, "consumer 1") != 0) {
    fprintf(stderr, "consumer: wrong message\n");
    return 1;
  }
  if (!tme.name || strcmp(tme.name, "TM_ERR_RECEIVE") != 0) {
    fprintf(stderr, "consumer: name \"%s\" not from the installed error database\n", tme.name ? tme.name : "");
    return 1;
  }
  printf("%s %s\n", tme.code, tme.name);
  return 0;
}
