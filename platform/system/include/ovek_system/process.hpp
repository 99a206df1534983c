#pragma once
// Running a system tool as a child process: no shell, the arguments passed as they are.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ovek_system::process {

struct Finished {
  int exit_code = 0;     // meaningful when !signalled
  int signal = 0;        // the signal that ended it, when signalled
  bool signalled = false;
  std::string out;       // captured standard output (run_captured only)
  std::string err;       // captured standard error (run_captured only)
  bool success() const noexcept { return !signalled && exit_code == 0; }
  // "exit status: N" or "signal: N", for messages.
  std::string status_text() const;
};

// The system's error text when the tool could not be started.
using StartError = std::string;

// Runs `program` with `args`, sharing this process's standard input, output and error, and
// waits for it to end.
std::expected<Finished, StartError> run(const std::filesystem::path& program,
                                        const std::vector<std::string>& args);

// Runs `program` with `args`, standard input from /dev/null, capturing its standard output
// and error, and waits for it to end.
std::expected<Finished, StartError> run_captured(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

}  // namespace ovek_system::process
