/*
 * Follows a file descriptor through moves, explicit closing and release, asking the kernel whether
 * it is still open.
 */
#include "ovek/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// F_GETFD fails on a closed number. The answer holds only while no other open has reused that
// number.
bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverOwnsItLast) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    ovek::UniqueFd first(raw);
    ovek::UniqueFd second = std::move(first);
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_TRUE(open_fd(raw));
    ovek::UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
  }
  EXPECT_FALSE(open_fd(raw));
}

TEST(UniqueFd, CloseReportsAndReleaseHandsOver) {
  ovek::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(fd.close());  // nothing left to close

  ovek::UniqueFd owned(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = owned.release();
  { ovek::UniqueFd gone = std::move(owned); }
  // The object that took over owned is already destroyed here; since release had emptied owned, it
  // had nothing to close.
  EXPECT_TRUE(open_fd(raw));  // released: no longer ours to close
  ::close(raw);
}

}  // namespace
