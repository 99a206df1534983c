#pragma once
// Files and programs for the tests that hand their output to peers (qpdf, poppler, openssl,
// NSS): a private folder, whole-file reads and writes, and a shell command's output.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pades/types.hpp"

namespace pades_test {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "pades-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, pades::ByteView data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  write_file(p, pades::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline pades::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return pades::Bytes((std::istreambuf_iterator<char>(in)), {});
}
inline std::string read_text(const std::filesystem::path& p) {
  const pades::Bytes bytes = read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct Ran {
  int status = -1;     // exit status, -1 when the program did not exit normally
  std::string output;  // what it wrote to standard output
};

// A shell command; add " 2>&1" to the command to have its errors in the output too.
inline Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int rc = ::pclose(pipe);
  r.status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

}  // namespace pades_test
