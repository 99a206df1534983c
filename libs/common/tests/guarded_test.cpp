/*
 * Checks when a lock counts as broken and what later holders then see. A hold lasts as long as the
 * object lock() returns, so scopes and temporaries end one hold before the next begins.
 */
#include "ovek/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

TEST(Guarded, AHolderThatEndsAbnormallyBreaksTheLockForEveryLaterHolder) {
  ovek::Guarded<int> value(1);
  EXPECT_FALSE(value.lock().was_broken());
  try {
    auto held = value.lock();
    *held = 2;
    // Unwinding destroys held before the handler runs, so the exception leaves through the hold
    // while the written 2 stays.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto after = value.lock();
  EXPECT_TRUE(after.was_broken());
  EXPECT_EQ(*after, 2);  // the value stays usable for callers that choose to
}

TEST(Guarded, AHolderThatCaughtItsOwnFailureCanBreakTheLock) {
  ovek::Guarded<int> value(1);
  {
    auto held = value.lock();
    try {
      throw std::runtime_error("caught by the holder");
    } catch (const std::runtime_error&) {
      held.mark_broken();
    }
    EXPECT_FALSE(held.was_broken());  // this holder took it whole
  }
  EXPECT_TRUE(value.lock().was_broken());
}

TEST(Guarded, ALockTakenWhileUnwindingDoesNotBreakOnItsOwn) {
  ovek::Guarded<int> value(0);
  struct TakesLockInDestructor {
    ovek::Guarded<int>& v;
    // The exception is in flight before this hold begins, so it must not count as the holder's own
    // failure.
    ~TakesLockInDestructor() { *v.lock() += 1; }
  };
  try {
    TakesLockInDestructor t{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto held = value.lock();
  EXPECT_FALSE(held.was_broken());
  EXPECT_EQ(*held, 1);
}

TEST(Guarded, SerialisesHolders) {
  ovek::Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary holder lives until the end of the statement, so the read and the write share
      // one hold and 8 threads times 10000 gives 80000.
      for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 80000);
}
