#pragma once
// Runs one (disabled) test of this executable in a child process whose environment has one
// variable set to a given value, for checks that depend on process-wide state read once.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

inline void run_test_in_child(const std::string& test, const std::string& variable,
                              const std::string& value) {
  const std::string prefix = variable + "=";
  std::vector<std::string> env_strings = {prefix + value};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env_strings.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

}  // namespace test_support
