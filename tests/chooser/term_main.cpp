// Runs the chooser the way a program does, for the terminal test: connects
// to the server named by the environment, selects the domain given on the
// command line and the stream "chooser", then writes what happened to a
// report file:
//
//   result=<TM_Select_Stream_c's result>
//   message=<the error message: the server's for a status, the record's
//            for a client-side code, empty on success>
//   lastfile=<the stored last file, or (none)>
//
// and prints "chooser_term: result <result>" on standard output.
//
// usage: chooser_term REPORT MISSION SPACECRAFT INSTRUMENT EVENT [STREAM]
#include <cstdio>
#include <cstdlib>

#include "brovaclient.h"

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s REPORT MISSION SPACECRAFT INSTRUMENT EVENT [STREAM]\n", argv[0]);
    return 2;
  }
  FILE *report = std::fopen(argv[1], "w");
  if (!report) return 2;

  int handle = -1;
  int rc = TM_Select_Domain_c(&handle, argv[2], argv[3], argv[4], argv[5]);
  if (rc == 0) rc = TM_Select_Stream_c(handle, argc > 6 ? argv[6] : "chooser");

  char message[4096] = "";
  int length = 0;
  // After a server status tmerrno is 0 and the server tells the details;
  // after a client-side failure the local record does.
  if (rc != 0 && TM_Error_Stack_c(handle, "message", message, sizeof message, &length) != 0) message[0] = '\0';

  char *last = tm_get_parameter(TM_PARAM_LASTFILE);
  std::fprintf(report, "result=%d\nmessage=%s\nlastfile=%s\n", rc, message, last ? last : "(none)");
  // The program's own output, which must stay apart from the chooser's screen.
  std::printf("chooser_term: result %d\n", rc);
  std::free(last);
  std::fclose(report);
  if (handle >= 0) TM_Close_c(handle);
  return 0;
}
