// One tmserver for every test of a GoogleTest suite: started before the
// suite's first test and stopped after its last, so that a test pays for no
// start of its own.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "tmserver_fixture.h"

namespace brova::test {

// The suite's fixture derives from this, with the GoogleTest base it needs
// (::testing::Test, or ::testing::TestWithParam<T> for a parameterised one).
template <class Base = ::testing::Test>
class TmServerSuite : public Base {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TmServer>(TmServerOptions().silent()); }
  static void TearDownTestSuite() { server_.reset(); }
  static TmServer &server() { return *server_; }

 private:
  static inline std::unique_ptr<TmServer> server_;
};

}  // namespace brova::test
