// A GDL process for the IDL benchmarks: it runs one procedure of bench/idl
// with the IDL routines of this build on its path and the brovaidl bundle of
// this build, and talks over pipes, one line a command and one line an
// answer. The procedures time their reads themselves (SYSTIME), so neither
// GDL's start-up nor the pipe is counted; they answer a read with
// "read <status> <count> <seconds>".
//
// The process inherits the environment as it is when it starts (the server
// and port of the benchmark). The destructor sends "quit" and reaps it
// (SIGKILL after 5 s).
#ifndef BROVA_BENCH_IDL_GDL_H
#define BROVA_BENCH_IDL_GDL_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace brova::bench {

class GdlProcess {
 public:
  explicit GdlProcess(const std::string& procedure) {
    ::setenv("BROVA_IDL_LIB", BROVA_IDL_BUNDLE, 1);
    int to_gdl[2], from_gdl[2];
    if (::pipe(to_gdl) != 0) return;
    if (::pipe(from_gdl) != 0) {
      ::close(to_gdl[0]);
      ::close(to_gdl[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_gdl[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_gdl[1], 1);
    // GDL's complaints about the missing display come on standard error;
    // they are skipped like any line that is not an answer.
    posix_spawn_file_actions_adddup2(&actions, from_gdl[1], 2);
    for (int fd : {to_gdl[0], to_gdl[1], from_gdl[0], from_gdl[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string statement = std::string("!quiet=1 & !path='") + BROVA_IDL_PRO_PATH + "'+':'+!path & " + procedure;
    std::vector<char*> argv = {const_cast<char*>(BROVA_GDL), const_cast<char*>("--no-use-wx"),
                               const_cast<char*>("-quiet"), const_cast<char*>("-e"), statement.data(), nullptr};
    if (posix_spawn(&pid_, BROVA_GDL, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_gdl[0]);
    ::close(from_gdl[1]);
    to_ = ::fdopen(to_gdl[1], "w");
    from_ = ::fdopen(from_gdl[0], "r");
  }
  ~GdlProcess() {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  GdlProcess(const GdlProcess&) = delete;
  GdlProcess& operator=(const GdlProcess&) = delete;

  // False when GDL could not be started.
  bool started() const { return pid_ > 0 && to_ != nullptr && from_ != nullptr; }

  // Sends one command and gives the first answer line that starts with
  // `prefix` (empty when GDL ends or reports an error first).
  std::string ask(const std::string& command, const std::string& prefix) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    return answer(prefix);
  }

  // The next line that starts with `prefix` (without its newline); empty
  // when GDL ends or reports an error first.
  std::string answer(const std::string& prefix) {
    char* line = nullptr;
    size_t size = 0;
    std::string found;
    while (::getline(&line, &size, from_) > 0) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind(prefix, 0) == 0) {
        found = text;
        break;
      }
      if (text.rfind("error", 0) == 0) {
        std::fprintf(stderr, "GDL: %s\n", text.c_str());
        break;
      }
    }
    std::free(line);
    return found;
  }

  // A timed read: sends `command`, reads "read <status> <count> <seconds>",
  // and gives true when the status is 0 and `count` values or events were
  // read; *seconds is the time GDL measured.
  bool timed_read(const std::string& command, long count, double* seconds) {
    std::string line = ask(command, "read ");
    int status = -1;
    long got = 0;
    return !line.empty() && std::sscanf(line.c_str(), "read %d %ld %lf", &status, &got, seconds) == 3 &&
           status == 0 && got == count;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace brova::bench

#endif
