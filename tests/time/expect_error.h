// Checks that a time call failed with the given code and message, recorded
// in tmerrno and tme, or with an internal error.
#ifndef BROVA_TESTS_TIME_EXPECT_ERROR_H
#define BROVA_TESTS_TIME_EXPECT_ERROR_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "brovaclient.h"
#include "error/expect_error.h"

// Internal errors carry the source line, which the tests do not pin.
inline void expect_internal_error(int rc, const std::string &function) {
  EXPECT_EQ(rc, TM_ERR_TIME_INTERNAL);
  EXPECT_EQ(tmerrno, TM_ERR_TIME_INTERNAL);
  ASSERT_NE(tme.message, nullptr);
  EXPECT_THAT(std::string(tme.message),
              ::testing::MatchesRegex("Internal error: file: timeconv function: " + function + " line: [0-9]+"));
}

#endif
