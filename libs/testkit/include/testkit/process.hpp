#pragma once
// Child processes for tests: a shell line's output, a program run to its end, and a program
// left running that is stopped when its owner goes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct Ran {
  int status = -1;     // exit status; 128 + signal when killed; -1 when it could not run
  std::string output;  // standard output (and standard error where the call says so)
};

// Single quotes for a shell line, with any quote inside escaped.
std::string shell_quote(const std::string& text);

// A shell line, standard input from /dev/null; add " 2>&1" to have its errors in the output.
Ran run_shell(const std::string& line);

// The environment of this process with the given "NAME=value" entries in place of (or added
// to) its own.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

// What a program runs with: argv[0] is its path; env holds "NAME=value" entries, this
// process's environment when there is none.
using Argv = std::vector<std::string>;
using Env = std::optional<std::vector<std::string>>;

// Runs the program to its end; standard input from /dev/null, output captured (standard
// error with it).
Ran run(const Argv& argv, const Env& env = std::nullopt);

// This test program again, running only `test` (a GoogleTest name, disabled ones included)
// with the given "NAME=value" changes to the environment: for checks of process-wide state
// that is read once.
Ran run_test_alone(const std::string& test, const std::vector<std::string>& env_changes);

// A program left running. Destroying or stop() sends SIGTERM, then SIGKILL after the grace
// time, and reaps it.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  enum class Output { Inherited, Discarded };
  // Empty (false running()) when the program could not be started. Standard input is
  // /dev/null.
  static Child start(const Argv& argv, const Env& env = std::nullopt,
                     Output output = Output::Inherited);

  // A server that tells where it listens: started with standard output on a pipe whose first
  // line (without its end) goes to `first_line`, read before this returns; the pipe is closed
  // after it. Standard error is inherited.
  static Child start_reading_line(const Argv& argv, std::string& first_line,
                                  const Env& env = std::nullopt);

  bool running();
  pid_t pid() const { return pid_; }
  // The exit status as run() gives it; waits for the end.
  int wait();
  // Whether it ended within the time; its status then comes from wait().
  bool wait_for(std::chrono::milliseconds limit);
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testkit
