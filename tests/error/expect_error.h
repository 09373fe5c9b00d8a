// Checks that a call failed with the given code and message, recorded in
// tmerrno and tme.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "brovaclient.h"

inline void expect_error(int rc, int code, const std::string &message) {
  EXPECT_EQ(rc, code);
  EXPECT_EQ(tmerrno, code);
  ASSERT_NE(tme.message, nullptr);
  EXPECT_EQ(std::string(tme.message), message);
}
