// The settings reach the disk before they replace the old file: this test binary puts its
// own fsync and rename in front of the C library's and records the order of the calls.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tarnveil_metrics/store.hpp"
#include "temp_home.hpp"

namespace {

struct Call {
  std::string what;  // "fsync" or "rename"
  std::string path;
  long long size;    // the file's size at the call
};

// Guards every access to calls: both wrappers append under it, and the test holds it to clear and
// to read the list.
std::mutex calls_mutex;
std::vector<Call> calls;

// Answers -1 when fstat fails, so a failure can't pass for an empty file.
long long size_of_fd(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  char target[4096];
  // fsync gets only a descriptor; on Linux its /proc/self/fd link names the open file, which gives
  // a path to compare.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating zero, so the string is built from the length n.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard lock(calls_mutex);
    calls.push_back({"fsync", n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "", size_of_fd(fd)});
  }
  // The direct system call does the real work; calling fsync here would enter this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  struct stat st{};
  // Measured before the system call, since the old name is gone once the rename succeeds.
  const long long size = ::stat(from, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  {
    std::lock_guard lock(calls_mutex);
    calls.push_back({"rename", from, size});
  }
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

using SaveSync = metrics_test::TempHome;

TEST_F(SaveSync, TheTemporaryFileIsFlushedBeforeTheRename) {
  auto store = tarnveil_desktop_lib::metrics::store::MetricsStore::open(data(), true, false);
  {
    std::lock_guard lock(calls_mutex);
    calls.clear();
  }
  ASSERT_TRUE(store.set_enabled(true).has_value());
  const std::string content = metrics_test::read_file(settings_file());
  const std::string temp = (data() / "metrics.json.tmp").string();

  std::lock_guard lock(calls_mutex);
  // calls.size() stands for "not found". With flush, rename and a later folder flush recorded,
  // synced is 0 and renamed is 1.
  std::size_t synced = calls.size(), renamed = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].what == "fsync" && calls[i].path == temp && synced == calls.size()) synced = i;
    if (calls[i].what == "rename" && calls[i].path == temp) renamed = i;
  }
  ASSERT_LT(synced, calls.size()) << "the temporary file was never flushed";
  ASSERT_LT(renamed, calls.size()) << "the temporary file was never renamed";
  EXPECT_LT(synced, renamed);
  EXPECT_EQ(calls[synced].size, static_cast<long long>(content.size()));  // flushed whole
}
