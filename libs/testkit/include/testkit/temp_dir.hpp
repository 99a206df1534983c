#pragma once
// A folder of the test's own under the system's temporary folder, removed with everything in
// it when the owner goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

class TempDir {
 public:
  // Aborts the test program when no folder can be made: nothing that follows could run.
  explicit TempDir(std::string_view prefix = "ovek-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  // Removes the folder now (a test that checks what happens without it).
  void remove();

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
