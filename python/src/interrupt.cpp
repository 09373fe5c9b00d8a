/*
 * Lets SIGINT end a blocking call made on Python's main thread. The InterruptibleCall constructor
 * records the connection's socket and installs on_sigint; while `capturing` is set, the wrapped
 * socket() and close() keep the slot table in step with what the call opens and closes. The
 * handler shuts those sockets down, then passes the signal on to the saved Python handler.
 * finish() puts that handler back and closes the connection if a signal came. This state is
 * global, so it serves one captured call at a time.
 */
#include "interrupt.h"

#include <pythread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// The library's own calls of socket() and close() come here (the extension
// links with --wrap=socket,--wrap=close), so that the sockets a call opens
// can be shut down by SIGINT too.
extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_close(int fd);

namespace brova::python {

namespace py = pybind11;

namespace {

// The state the signal handler reads: plain atomics, written by the main
// thread only, around its call.
constexpr int MAX_SOCKETS = 8;
std::atomic<int> sockets[MAX_SOCKETS];
std::atomic<int> socket_count{0};
std::atomic<bool> capturing{false};
volatile sig_atomic_t interrupted = 0;
struct sigaction python_handler;
unsigned long main_thread = 0;

extern "C" void on_sigint(int signal, siginfo_t *info, void *context) {
  // shutdown may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  interrupted = 1;
  for (int i = 0, n = socket_count.load(); i < n; ++i)
    if (const int fd = sockets[i].load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  errno = saved;
  if (python_handler.sa_flags & SA_SIGINFO)
    python_handler.sa_sigaction(signal, info, context);
  else
    python_handler.sa_handler(signal);
}

void add_socket(int fd) {
  const int n = socket_count.load();
  // A slot freed by remove_socket (-1) is used again before the table grows.
  for (int i = 0; i < n; ++i)
    if (sockets[i].load() < 0) {
      sockets[i].store(fd);
      return;
    }
  if (n < MAX_SOCKETS) {
    // The slot is filled before the count grows, so a signal between the two never makes the
    // handler read a stale slot.
    sockets[n].store(fd);
    socket_count.store(n + 1);
  }
}

void remove_socket(int fd) {
  for (int i = 0, n = socket_count.load(); i < n; ++i)
    if (sockets[i].load() == fd) sockets[i].store(-1);
}

bool is_handler(const struct sigaction &action) {
  // The flag is tested first: it tells which of the two handler fields is the valid one.
  return (action.sa_flags & SA_SIGINFO) ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

}  // namespace

void note_main_thread() {
  main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

InterruptibleCall::InterruptibleCall(brova::Connection &connection) : connection_(connection) {
  if (PyThread_get_thread_ident() != main_thread) return;
  struct sigaction current;
  if (::sigaction(SIGINT, nullptr, &current) != 0 || !is_handler(current)) return;
  python_handler = current;
  interrupted = 0;
  // The state is reset before on_sigint is installed, since a signal may arrive right after that.
  socket_count.store(0);
  if (connection_) add_socket(connection_.handle());
  capturing.store(true);
  struct sigaction ours = {};
  ours.sa_sigaction = on_sigint;
  ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
  sigemptyset(&ours.sa_mask);
  if (::sigaction(SIGINT, &ours, nullptr) != 0) {
    capturing.store(false);
    return;
  }
  active_ = true;
}

void InterruptibleCall::finish() {
  if (!active_) return;
  // Cleared first, so the destructor does nothing after raise_if_interrupted has already finished
  // the call.
  active_ = false;
  ::sigaction(SIGINT, &python_handler, nullptr);
  capturing.store(false);
  socket_count.store(0);
  // Its socket is shut down: the connection is of no more use.
  if (interrupted && connection_) ::close(connection_.release());
}

InterruptibleCall::~InterruptibleCall() { finish(); }

void InterruptibleCall::raise_if_interrupted() {
  // Read before finish(), which clears active_.
  const bool was_interrupted = active_ && interrupted;
  finish();
  // PyErr_CheckSignals runs Python's own handler; if that raises nothing, this returns and the
  // caller's first error stands.
  if (was_interrupted && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace brova::python

extern "C" int __wrap_socket(int domain, int type, int protocol) {
  const int fd = __real_socket(domain, type, protocol);
  if (fd >= 0 && brova::python::capturing.load() && PyThread_get_thread_ident() == brova::python::main_thread)
    brova::python::add_socket(fd);
  return fd;
}

extern "C" int __wrap_close(int fd) {
  // The slot goes before the descriptor does: the system may give the number out again at once,
  // and the handler would then shut down another socket.
  if (brova::python::capturing.load()) brova::python::remove_socket(fd);
  return __real_close(fd);
}
