// The sample data's domains and streams, and the fixture of the tests
// against tmserver: one server for a suite; for every test its own home
// without a site file, the error database, and the server's address in the
// environment (two-step set-up).
#pragma once

#include <gtest/gtest.h>

#include "brova/connection.hpp"
#include "core/peer.h"
#include "support.h"
#include "tmserver_suite.h"

namespace brova::test {

inline const Domain ITEMS{"test", "t1", "items", "all"};
inline const Domain MAG{"demo", "sc1", "mag", "survey"};
inline const Domain WAVE{"demo", "sc1", "wave", "survey"};
inline const Domain BENCH{"demo", "sc1", "bench", "blocks"};
inline constexpr char ITEMS_STREAM[] = "TEST_ITEMS_2024_061_0000.tmd";
inline constexpr char MAG_STREAM[] = "MAG_SURVEY_2024_061_0000.tmd";
inline constexpr char WAVE_STREAM[] = "WAV_SPECTR_2024_061_0000.tmd";
inline constexpr char BENCH_STREAM[] = "BNCH_BLOCK_2024_061_0000.tmd";

class CxxServerTest : public TmServerSuite<> {
 protected:

  static Connection open(const Domain &domain, const OpenOptions &options = {}) {
    return Connection::open("127.0.0.1", server().port(), domain, options);
  }
  // Opened, with the stream selected.
  static Connection open(const Domain &domain, const char *stream) {
    Connection c = open(domain);
    c.select_stream(stream);
    return c;
  }

  ErrorDatabase database_;
  ClientScope scope_{server().port()};
};

}  // namespace brova::test
