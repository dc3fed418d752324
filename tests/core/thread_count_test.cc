// Thread counts: every thread adds to its own slot; a read sees the sum of
// the live threads' slots and of what ended threads left.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread_count.h"

namespace {

TEST(ThreadCount, SumsLiveAndEndedThreads)
{
  static quar_core::ThreadCount count;  // counts live as long as the process
  const long before = count.total();
  constexpr int kThreads = 8, kAdds = 20000;
  std::mutex m;
  std::condition_variable cv;
  int added = 0;
  bool go_on = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i)
        count.add(1);
      for (int i = 0; i < kAdds / 4; ++i)
        count.add(-1);
      std::unique_lock lock(m);
      ++added;
      cv.notify_all();
      cv.wait(lock, [&] { return go_on; });
    });
  {
    // All threads alive, their slots not yet folded: the read sums them.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return added == kThreads; });
    EXPECT_EQ(count.total() - before, long{kThreads} * (kAdds - kAdds / 4));
    go_on = true;
    cv.notify_all();
  }
  for (std::thread &t : threads)
    t.join();
  // Ended: their slots are folded into the count, nothing lost or doubled.
  EXPECT_EQ(count.total() - before, long{kThreads} * (kAdds - kAdds / 4));
  count.add(-long{kThreads} * (kAdds - kAdds / 4));
  EXPECT_EQ(count.total(), before);
}

// A thread may be made and freed on different threads; the sum holds while
// threads come and go.
TEST(ThreadCount, AddsAndTakesAwayAcrossThreads)
{
  static quar_core::ThreadCount count;
  const long before = count.total();
  for (int round = 0; round < 50; ++round) {
    std::thread maker([&] { count.add(3); });
    maker.join();
    std::thread freer([&] { count.add(-3); });
    freer.join();
  }
  EXPECT_EQ(count.total(), before);
}

} // namespace
