// tmserver: the reference telemetry server.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server.h"

namespace {

constexpr const char* kHelp =
    "usage: tmserver [options]\n"
    "\n"
    "Serves the stream files of a data folder over the telemetry protocol.\n"
    "\n"
    "Options:\n"
    "  --data DIR          data folder to serve (default: current folder)\n"
    "  --host ADDR         IPv4 address or host name to listen on (default 127.0.0.1)\n"
    "  --port N            main port (default 5009; 0 picks a free port)\n"
    "  --data-port N       data port of the two-step set-up (default 0: a free port)\n"
    "  --port-file PATH    once listening, write \"<port> <data port>\" to PATH\n"
    "  --max-clients N     connections served at once (default 128); more are closed\n"
    "                      unless one not yet in use makes room, the oldest first;\n"
    "                      lowered at the start to what the descriptor limit holds\n"
    "  --max-pending N     of those, connections not yet in use, i.e. without a\n"
    "                      domain (default 64, or N of --max-clients when smaller);\n"
    "                      a new one takes the place of the oldest\n"
    "  --setup-timeout S   seconds a connection has to set up and select a domain\n"
    "                      (default 10)\n"
    "  --idle-timeout S    seconds a set-up connection may stay silent (default 3600;\n"
    "                      0: no limit)\n"
    "  --stats FILE        keep counts of connections and requests in FILE, for\n"
    "                      tests (replaced whole as they change; SIGUSR1: now)\n"
    "  --quiet             no connection log on standard error\n"
    "  --die-with-parent   end when the parent process ends (for test harnesses)\n"
    "  --help              this text\n"
    "  --version           the version of tmserver\n"
    "\n"
    "Stops cleanly on SIGINT and SIGTERM. See server/README.md for the data format\n"
    "and the status words.\n";

// Accepts a decimal number from lo to hi, both included, and leaves out untouched on failure.
// strtol skips leading spaces and takes a sign, so " 80" and "+80" give 80, while "80x" and an
// empty text fail.
bool parse_int(const char* text, int lo, int hi, int& out) {
  // strtol reports overflow through errno and never clears it, so a value left from an earlier
  // call would reject a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // end equal to text means no digit was read; anything but the terminator at end is trailing
  // text. The bounds are checked on the long, so the cast to int cannot cut the value.
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = int(v);
  return true;
}

}  // namespace

// Takes the arguments from left to right, so a repeated option keeps its last value and --help or
// --version ends with 0 before later arguments are looked at. A wrong option or value gives status
// 2; otherwise run_server decides the status.
int main(int argc, char** argv) {
  brova::server::ServerConfig cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the option's value, so the loop does not take it for an option. Whatever comes
    // next is used, dashes or not: "--host --quiet" sets the host to "--quiet".
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tmserver: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    // Fetches the text through value(), so it too moves i and may end the process.
    auto number = [&](const char* name, int lo, int hi) {
      const char* v = value(name);
      int n = 0;
      if (!parse_int(v, lo, hi, n)) {
        std::fprintf(stderr, "tmserver: %s wants a number from %d to %d, not \"%s\"\n", name, lo, hi, v);
        std::exit(2);
      }
      return n;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("tmserver (brova) " TMSERVER_VERSION);
      return 0;
    } else if (a == "--data") {
      cfg.data_dir = value("--data");
    } else if (a == "--host") {
      cfg.host = value("--host");
    } else if (a == "--port") {
      // Port numbers have 16 bits, so the bounds let make_listener narrow the value without loss.
      cfg.port = number("--port", 0, 65535);
    } else if (a == "--data-port") {
      cfg.data_port = number("--data-port", 0, 65535);
    } else if (a == "--port-file") {
      cfg.port_file = value("--port-file");
    } else if (a == "--max-clients") {
      cfg.max_clients = number("--max-clients", 1, 4096);
    } else if (a == "--max-pending") {
      cfg.max_pending = number("--max-pending", 1, 4096);
    } else if (a == "--setup-timeout") {
      cfg.setup_timeout = number("--setup-timeout", 1, 86400);
    } else if (a == "--idle-timeout") {
      // The upper bound is 30 days, 2592000 seconds.
      cfg.idle_timeout = number("--idle-timeout", 0, 30 * 86400);
    } else if (a == "--stats") {
      cfg.stats_file = value("--stats");
    } else if (a == "--quiet") {
      cfg.quiet = true;
    } else if (a == "--die-with-parent") {
      cfg.die_with_parent = true;
    } else {
      std::fprintf(stderr, "tmserver: unknown option \"%s\" (try --help)\n", a.c_str());
      return 2;
    }
  }
  return brova::server::run_server(cfg);
}
