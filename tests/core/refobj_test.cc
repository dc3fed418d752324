// Reference-counted objects: zeroing, counts, destructor exactly once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/memory.h"
#include "quar/refobj.h"

namespace {

// The counter lives outside the object, so a test can still read it once the object is gone.
struct Tracked {
  std::atomic<int> *destroyed;
  int payload[16];
};

void tracked_destroy(void *obj)
{
  auto *t = static_cast<Tracked *>(obj);
  // Adding, where a flag would only be set, makes a second run show up as 2. The last release may
  // come from any thread, hence the atomic.
  t->destroyed->fetch_add(1);
}

TEST(Refobj, AllocIsZeroedWithOneReference)
{
  quartest::LiveCounts counts;
  for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{1000}}) {
    auto *p = static_cast<unsigned char *>(refo_alloc(size, nullptr, 0, "zeroed"));
    ASSERT_NE(p, nullptr) << "size " << size;
    // The caller may place any ordinary type in the block, so whatever bookkeeping goes with it
    // must not upset the alignment, even at size 0.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << "size " << size;
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i)
      nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "size " << size;
    EXPECT_EQ(quar_refo_count(p), 1) << "size " << size;
    // Drops the only reference; no destructor was given, so this also covers release without one.
    refo_cleanup(p, "done");
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Refobj, RefReturnsCountBeforeAndLastReleaseDestroysOnce)
{
  quartest::LiveCounts counts;
  std::atomic<int> destroyed{0};
  auto *t = static_cast<Tracked *>(refo_alloc(sizeof(Tracked), tracked_destroy, 0, "tracked"));
  ASSERT_NE(t, nullptr);
  t->destroyed = &destroyed;
  EXPECT_EQ(quar_refo_live_count(), counts.objects_baseline() + 1);
  // Each call returns the count before its change: 1 becomes 2, then 4, the peek leaves 4, then 3,
  // then 1, and the last release returns 1 and reaches 0.
  EXPECT_EQ(refo_ref(t, +1, "a"), 1);
  EXPECT_EQ(refo_ref(t, +2, "b"), 2);
  EXPECT_EQ(refo_ref(t, 0, "peek"), 4);
  EXPECT_EQ(refo_ref(t, -1, "c"), 4);
  EXPECT_EQ(refo_ref(t, -2, "d"), 3);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(refo_ref(t, -1, "last"), 1);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_NO_LEAKS(counts);
}

TEST(Refobj, NullIsHandled)
{
  // For null, -1 stands in for the count before the change, whichever way the change goes.
  EXPECT_EQ(refo_ref(nullptr, -1, "null"), -1);
  EXPECT_EQ(refo_ref(nullptr, +1, "null"), -1);
  refo_cleanup(nullptr, "null"); // no-op
  EXPECT_EQ(quar_refo_count(nullptr), -1);
}

TEST(Refobj, DestructorRunsExactlyOnceUnderConcurrentReleases)
{
  quartest::LiveCounts counts;
  constexpr int kObjects = 200, kThreads = 8, kPerThread = 50;
  std::vector<Tracked *> objects;
  // Sized once and never grown, since the objects keep pointers to its elements.
  std::vector<std::atomic<int>> destroyed(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    auto *t = static_cast<Tracked *>(refo_alloc(sizeof(Tracked), tracked_destroy, 0, "shared"));
    ASSERT_NE(t, nullptr);
    t->destroyed = &destroyed[i];
    // Allocation gave one reference, so 8 * 50 - 1 = 399 more make 400, of which each thread drops
    // 50 per object.
    refo_ref(t, kThreads * kPerThread - 1, "for the threads"); // the threads own every reference
    objects.push_back(t);
  }
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&, th] {
      // Threads wait here until all have been started, so that their releases really overlap.
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < kObjects; ++i) {
        // Each thread starts 17 objects further on, thread 3 at object 51, and wraps round, so all
        // threads visit every object but in shifted order.
        Tracked *t = objects[(i + th * 17) % kObjects];
        for (int k = 0; k < kPerThread; ++k) {
          // Take and drop an extra reference, then drop one of ours.
          refo_ref(t, +1, "extra");
          refo_ref(t, -1, "extra");
          // Only this drop can be the last one: during the pair above, the thread still holds at
          // least one reference of its own.
          refo_ref(t, -1, "ours");
        }
      }
    });
  go = 1;
  for (auto &th : threads)
    th.join();
  // Read after every join, when all 400 references of each object have been dropped.
  for (int i = 0; i < kObjects; ++i)
    EXPECT_EQ(destroyed[i].load(), 1) << "object " << i;
  EXPECT_NO_LEAKS(counts);
}

TEST(Refobj, ReleaseBelowZeroIsLoggedNotDoubleFreed)
{
  quartest::LogCapture log;
  quartest::LiveCounts counts;
  std::atomic<int> destroyed{0};
  auto *t = static_cast<Tracked *>(refo_alloc(sizeof(Tracked), tracked_destroy, 0, "over-released"));
  ASSERT_NE(t, nullptr);
  t->destroyed = &destroyed;
  // 1 - 2 = -1 steps over zero, so the object stays allocated and its count can still be changed
  // below.
  EXPECT_EQ(refo_ref(t, -2, "too many"), 1);
  EXPECT_EQ(destroyed.load(), 0) << "a count below zero never runs the destructor";
  EXPECT_EQ(log.count("below zero"), 1u) << log.dump();
  // Repair the count so the object can go: -1 + 2 = 1, then the last release.
  refo_ref(t, +2, "repair");
  refo_cleanup(t, "last");
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_NO_LEAKS(counts);
}

TEST(Refobj, FailedAllocationReturnsNull)
{
  quartest::LogCapture log;
  quartest::LiveCounts counts;
  quar_memory_fail_after(0);
  void *p = __refo_alloc(16, nullptr, 0, "t", "/x/caller.cc", 5, "caller");
  // Switched off before any check, so that an early return from the test cannot leave injection on
  // for later tests.
  quar_memory_fail_after(-1);
  EXPECT_EQ(p, nullptr);
  ASSERT_FALSE(log.matching("").empty());
  // The location logged must be the one passed to the call, with its directory removed.
  EXPECT_EQ(log.lines()[0].file, "caller.cc") << log.dump();
  EXPECT_NO_LEAKS(counts);
}

} // namespace
