// Checks that a call failed with the given code and message, recorded in
// tmerrno and tme; reads the detail of the thread's last failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "brovaclient.h"

// What the system said about the calling thread's last failure.
inline std::string last_error_detail() {
  char text[TM_ERROR_TEXT_SIZE];
  int length = 0;
  EXPECT_EQ(TM_Last_Error_Detail_c(text, sizeof text, &length), 0);
  return std::string(text);
}

inline void expect_error(int rc, int code, const std::string &message) {
  EXPECT_EQ(rc, code);
  EXPECT_EQ(tmerrno, code);
  ASSERT_NE(tme.message, nullptr);
  EXPECT_EQ(std::string(tme.message), message);
}
