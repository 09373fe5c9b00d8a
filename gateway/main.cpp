// brova-hapi: a HAPI 3.3 server over the streams of a brova telemetry server.
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "brova/brova.hpp"
#include "catalog.h"
#include "gateway.h"
#include "upstream.h"

namespace {

using namespace brova::hapi;

const char usage_text[] =
    "Usage: brova-hapi [--listen ADDR:PORT] (--site NAME | --server HOST --port PORT)\n"
    "                  [--threaded] [--datasets FILE] [--timeout S] [limits]\n"
    "\n"
    "Serves the streams of a telemetry server over HAPI 3.3 (csv, binary, json).\n"
    "\n"
    "  --listen ADDR:PORT   address to listen on (default 127.0.0.1:8080; port 0\n"
    "                       takes a free port)\n"
    "  --site NAME          the telemetry server of this site of the site file\n"
    "  --server HOST        the telemetry server by host name or address,\n"
    "  --port PORT          and port\n"
    "  --threaded           single-connection set-up with the telemetry server\n"
    "  --datasets FILE      the datasets to serve (XML, see docs/hapi.md); default:\n"
    "                       every domain the telemetry server lists\n"
    "  --timeout S          bounds every wait on the telemetry server (default 30)\n"
    "\n"
    "Limits:\n"
    "  --max-days N         longest time range of a data request (default 31)\n"
    "  --max-requests N     requests served at once (default 16)\n"
    "  --max-connections N  telemetry connections open at once (default 8)\n"
    "  --refresh S          seconds before the datasets' dates are looked up again\n"
    "                       (default 60)\n"
    "  --header-timeout S   longest pause while a request arrives (default 10)\n"
    "  --die-with-parent    end when the parent process ends (test harnesses)\n"
    "  --version            the version of brova-hapi (that of its client library)\n"
    "\n"
    "Prints \"brova-hapi listening on http://ADDR:PORT/hapi\" once it serves.\n"
    "SIGINT and SIGTERM stop it. Exit status 2: bad command line or datasets file;\n"
    "1: cannot listen.\n";

// What parse collects from the command line. The two nested structs go on to Gateway and Upstream
// and keep their own defaults where no option sets them; an empty site or server and port 0 mean
// "not given".
struct Options {
  GatewayOptions gateway;
  UpstreamOptions upstream;
  std::string site, server;
  int port = 0;
  bool threaded = false;
  bool die_with_parent = false;
  std::string datasets;
  int refresh = 60;
};

// Callers rely on this not returning: whole and parse_listen go straight on to use the value they
// have just tested.
[[noreturn]] void usage_error(const std::string &message) {
  std::fprintf(stderr, "brova-hapi: %s\n(brova-hapi --help for the options)\n", message.c_str());
  std::exit(2);
}

int whole(const char *text, int min, int max, const char *option) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // Catches what strtol alone lets pass: a number beyond long (errno), no digits at all (end ==
  // text) and trailing text, so 80x is refused and not read as 80. The range is tested on the
  // long, before the cast to int could change the value.
  if (errno || end == text || *end || v < min || v > max)
    usage_error(std::string(option) + " takes a whole number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not \"" + text + "\"");
  return static_cast<int>(v);
}

void parse_listen(Options &o, const std::string &text) {
  // The last colon splits off the port, so colons within the address stay with the host: ::1:8080
  // gives ::1 and 8080. An empty host is refused here, an empty port by whole.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) usage_error("--listen takes ADDR:PORT, not \"" + text + "\"");
  o.gateway.host = text.substr(0, colon);
  o.gateway.port = whole(text.c_str() + colon + 1, 0, 65535, "--listen's port");
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage_text, stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::printf("brova-hapi (brova) %d.%d.%d\n", BROVA_VERSION_MAJOR, BROVA_VERSION_MINOR, BROVA_VERSION_PATCH);
      std::exit(0);
    }
    if (a == "--threaded" || a == "--die-with-parent") {
      (a == "--threaded" ? o.threaded : o.die_with_parent) = true;
      continue;
    }
    // The flags without a value are dealt with above, so whatever is left takes the next argument
    // as its value, even one that begins with dashes. An option given twice keeps the later value.
    if (i + 1 >= argc) usage_error(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument " + a);
    const char *v = argv[++i];
    if (a == "--listen") parse_listen(o, v);
    else if (a == "--site") o.site = v;
    else if (a == "--server") o.server = v;
    else if (a == "--port") o.port = whole(v, 1, 65535, "--port");
    else if (a == "--datasets") o.datasets = v;
    else if (a == "--timeout") o.upstream.timeout = std::chrono::seconds(whole(v, 0, 86400, "--timeout"));
    else if (a == "--max-days") o.gateway.max_request_days = whole(v, 1, 36600, "--max-days");
    else if (a == "--max-requests") o.gateway.max_requests = whole(v, 1, 1024, "--max-requests");
    else if (a == "--max-connections") o.upstream.max_connections = whole(v, 1, 1024, "--max-connections");
    else if (a == "--header-timeout") o.gateway.read_timeout = std::chrono::seconds(whole(v, 1, 3600, "--header-timeout"));
    else if (a == "--refresh") o.refresh = whole(v, 0, 86400 * 365, "--refresh");
    else usage_error("unknown option " + a);
  }
  // Equal emptiness means that both were given or neither, and either is an error.
  if (o.site.empty() == o.server.empty()) usage_error("give --site NAME, or --server HOST with --port PORT");
  if (!o.server.empty() && o.port == 0) usage_error("--server needs --port");
  return o;
}

// Points the client library at the telemetry server, once, before any
// thread opens a connection: the settings live in the process environment.
void select_server(Options &o) {
  int rc = 0;
  if (!o.site.empty()) {
    rc = TM_Select_Site_c(o.site.c_str());
    o.upstream.name = "of site " + o.site;
  } else {
    rc = TM_Select_Server_c(o.server.c_str());
    if (rc == 0) rc = TM_Select_Port_c(o.port);
    o.upstream.name = o.server + ":" + std::to_string(o.port);
  }
  if (rc != 0) usage_error("cannot select the telemetry server " + o.upstream.name);
  if (o.threaded) ::setenv("KORVEL_SERVER_THREADED", "1", 1);
  // The timeout is passed on as seconds with three decimals. Adding 1000 to the remainder and
  // dropping the first digit keeps the leading zeros: 1050 ms leaves 50, which becomes 1050 and
  // then 050, giving 1.050.
  const auto ms = o.upstream.timeout.count();
  ::setenv("KORVEL_TM_TIMEOUT", (std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1)).c_str(), 1);
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  // The parent may have ended before prctl took effect, and then no signal would ever come; a
  // parent id of 1 shows that the process has already passed to init.
  if (o.die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() == 1)) return 1;
  select_server(o);
  std::optional<std::vector<brova::hapi::Dataset>> configured;
  if (!o.datasets.empty()) {
    try {
      configured = read_datasets_file(o.datasets);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "brova-hapi: %s\n", e.what());
      return 2;
    }
  }
  // SIGINT and SIGTERM are taken by one thread, which stops the server;
  // every other thread inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This precedes the objects below because a thread started earlier would keep the signals
  // unblocked, and one delivered to it would end the process without gateway.stop(). sigwait needs
  // them blocked as well.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Upstream upstream(o.upstream);
  Catalog catalog(upstream, std::move(configured), std::chrono::seconds(o.refresh));
  Gateway gateway(upstream, catalog, o.gateway);
  // Binding comes before the dataset lookup below, so an unusable address is reported without
  // waiting for that. The port returned is the one to announce, since the option may be 0.
  const int port = gateway.bind();
  if (port < 0) {
    std::fprintf(stderr, "brova-hapi: cannot listen on %s:%d\n", o.gateway.host.c_str(), o.gateway.port);
    return 1;
  }
  try {
    // The result is dropped: the call brings a failure to light at the start, but the server runs
    // on regardless.
    catalog.datasets();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "brova-hapi: no datasets yet (asked again at each request): %s\n", e.what());
  }
  std::printf("brova-hapi listening on http://%s:%d/hapi\n", o.gateway.host.c_str(), port);
  // Stdout is fully buffered when it is a pipe, so without the flush a program waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    gateway.stop();
  });
  const bool served = gateway.run();
  // A stop that came from elsewhere than a signal still ends the waiting thread.
  pthread_kill(stopper.native_handle(), SIGTERM);
  // The lambda uses gateway and stop_signals by reference, so the thread must be over before they
  // are destroyed. When the stop came from elsewhere, it still calls gateway.stop(), by then after
  // run has returned.
  stopper.join();
  return served ? 0 : 1;
}
