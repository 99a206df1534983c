#pragma once
// Files and programs for the tests that hand their output to peers (qpdf, poppler, openssl,
// NSS): a private folder, whole-file reads and writes, and a shell command's output, from the
// test kit.

#include <filesystem>
#include <string>

#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace pades_test {

using testkit::Ran;
using testkit::read_file;
using testkit::read_text;
using testkit::TempDir;
using testkit::write_file;

inline std::string quoted(const std::filesystem::path& p) { return testkit::shell_quote(p.string()); }

// A shell command; add " 2>&1" to the command to have its errors in the output too.
inline Ran run(const std::string& command) { return testkit::run_shell(command); }

}  // namespace pades_test
