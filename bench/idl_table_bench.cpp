// tm_read_table in GDL against the per-call loop in GDL and against
// TM_Bulk_Read_c, on 1,000 events x 5 items of the magnetometer survey,
// through delay_relay (10 ms round trip) and straight (see mag_bulk.h for
// the frame: sides, turns, checksums, summary).
//
// GDL runs as one child process (bench/idl/bench_idl_table.pro) with the
// brovaidl bundle and two connections of its own, driven one read at a time
// through a pipe. It times each read itself with SYSTIME(/SECONDS) around
// the read alone, and the figures here are those times: GDL's start-up, the
// compiling of the routines (done in the warm-up round) and the pipe are
// not counted.
#include <string>

#include "idl_gdl.h"
#include "mag_bulk.h"

namespace {

using namespace brova::bench;

class GdlSides {
 public:
  GdlSides() {
    if (!gdl_.started())
      error_ = "GDL: could not start " BROVA_GDL;
    else if (gdl_.answer("ready").empty())
      error_ = "GDL: bench_idl_table did not get ready";
  }
  const char* error() const { return error_; }

  bool bulk(int events, double* seconds) { return gdl_.timed_read("table " + std::to_string(events), events, seconds); }
  bool loop(int events, double* seconds) { return gdl_.timed_read("loop " + std::to_string(events), events, seconds); }
  double bulk_checksum(int n) { return checksum("table", n); }
  double loop_checksum(int n) { return checksum("loop", n); }

 private:
  double checksum(const char* of, int n) {
    std::string line = gdl_.ask(std::string("checksum ") + of + " " + std::to_string(n), "checksum ");
    double sum = 0;
    return std::sscanf(line.c_str(), "checksum %lf", &sum) == 1 ? sum : -1;
  }

  GdlProcess gdl_{"bench_idl_table"};
  const char* error_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  return mag::run_main<GdlSides>(argc, argv, {"GDL", "tm_read_table", "gdl"},
                                 {{"through delay_relay, 10 ms round trip", 5, 50, 1000, 7, true},
                                  {"direct, 0 ms (no targets)", 0, 1000, 1000, 15, false}});
}
