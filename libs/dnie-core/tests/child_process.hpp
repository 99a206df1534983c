#pragma once
// Runs one (disabled) test of this executable in a child process whose environment has one
// variable set to a given value, for checks that depend on process-wide state read once.

#include <gtest/gtest.h>

#include <string>

#include "testkit/process.hpp"

namespace test_support {

inline void run_test_in_child(const std::string& test, const std::string& variable,
                              const std::string& value) {
  const testkit::Ran child = testkit::run_test_alone(test, {variable + "=" + value});
  EXPECT_EQ(child.status, 0) << "the child's checks failed:\n" << child.output;
}

}  // namespace test_support
