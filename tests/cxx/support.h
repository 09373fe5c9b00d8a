// Helpers of the C++ API tests: the error database of the source tree, found
// the way the library finds it, what a call threw, and time points by their
// calendar fields.
#pragma once

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "brova/error.hpp"
#include "brova/time.hpp"
#include "siteconfig/scratch.h"

namespace brova::test {

// Points KORVEL_Brova_Client_Home at a folder whose config/ is the source
// tree's error folder, so that errors carry their names and descriptions.
class ErrorDatabase {
 public:
  ErrorDatabase() {
    if (::symlink(BROVA_SOURCE_DIR "/client/error", (home_ / "config").c_str()) != 0)
      throw std::runtime_error("cannot link the error database");
    env_.set("KORVEL_Brova_Client_Home", home_.path());
  }

 private:
  ScratchDir home_;
  ScopedEnv env_;
};

// What a brova::Error said, and whether it was a ServerError.
struct Caught {
  bool thrown = false;
  bool server = false;
  int code = 0;
  std::string name;
  std::string message;
  std::string description;
  std::string detail;
  std::string what;
};

// Runs the call and records the brova::Error it throws; any other exception
// goes on to the test.
template <class Call>
Caught caught(Call &&call) {
  Caught c;
  try {
    call();
  } catch (const brova::Error &e) {
    c.thrown = true;
    c.server = dynamic_cast<const brova::ServerError *>(&e) != nullptr;
    c.code = e.code();
    c.name = e.name();
    c.message = e.message();
    c.description = e.description();
    c.detail = e.detail();
    c.what = e.what();
  }
  return c;
}

// The call threw a client-side brova::Error with this code and name.
template <class Call>
Caught expect_client_error(Call &&call, int code, const std::string &name) {
  Caught c = caught(call);
  EXPECT_TRUE(c.thrown) << "nothing thrown, expected " << name;
  EXPECT_FALSE(c.server) << c.what;
  EXPECT_EQ(c.code, code) << c.what;
  EXPECT_EQ(c.name, name) << c.what;
  EXPECT_EQ(c.what, c.name + " (" + std::to_string(c.code) + "): " + c.message +
                        (c.detail.empty() ? "" : " (" + c.detail + ")"));
  return c;
}

// The time point of a UTC date and time.
inline brova::Time at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  using namespace std::chrono;
  return Time{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

}  // namespace brova::test
