// The object pool: objects made on one thread and released on another come
// back for reuse, counted as live while in use and not after, bounded.
// Pools live as long as the process: each test keeps its own in a static.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/refo_pool.h"
#include "live_counts.h"
#include "log_capture.h"
#include "quar/memory.h"
#include "quar/refobj.h"

namespace {

struct Payload {
  std::atomic<int> *destroyed;
  char bytes[200];
};

void payload_destroy(void *obj) { static_cast<Payload *>(obj)->destroyed->fetch_add(1); }

Payload *make(quar_core::RefoPool *pool, std::atomic<int> *destroyed)
{
  auto *p = static_cast<Payload *>(quar_core::refo_pool_alloc(pool, payload_destroy, "pooled", QUAR_LOCATION));
  if (p)
    p->destroyed = destroyed;
  return p;
}

void release(void *obj) { __refo_ref(obj, -1, "", QUAR_LOCATION); }

TEST(RefoPool, ObjectsAreCountedWhileInUseAndDestroyedOnce)
{
  quartest::LiveCounts counts;
  static quar_core::RefoPool *const pool = quar_core::refo_pool_create(sizeof(Payload), 16);
  std::atomic<int> destroyed{0};
  std::vector<Payload *> made;
  for (int i = 0; i < 40; ++i) {
    Payload *p = make(pool, &destroyed);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(quar_refo_count(p), 1);
    made.push_back(p);
  }
  EXPECT_EQ(quar_refo_live_count(), counts.objects_baseline() + 40);
  EXPECT_EQ(quar_memory_live_count(), counts.memory_baseline() + 40);
  __refo_ref(made[0], 1, "", QUAR_LOCATION);
  for (Payload *p : made)
    release(p);
  EXPECT_EQ(destroyed.load(), 39) << "the object with a second reference lives on";
  release(made[0]);
  EXPECT_EQ(destroyed.load(), 40);
  EXPECT_NO_LEAKS(counts);
}

// The usual traffic: one thread makes, another releases. Blocks come back
// to the maker for reuse, and the pool never holds more than it keeps.
TEST(RefoPool, BlocksReleasedOnAnotherThreadAreReused)
{
  quartest::LiveCounts counts;
  constexpr size_t kKeep = 256;
  static quar_core::RefoPool *const pool = quar_core::refo_pool_create(sizeof(Payload), kKeep);
  std::atomic<int> destroyed{0};
  std::set<void *> addresses;
  constexpr int kRounds = 200, kPerRound = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Payload *> batch;
    for (int i = 0; i < kPerRound; ++i) {
      Payload *p = make(pool, &destroyed);
      ASSERT_NE(p, nullptr);
      addresses.insert(p);
      batch.push_back(p);
    }
    std::thread releaser([&] {
      for (Payload *p : batch)
        release(p);
    });
    releaser.join();
    EXPECT_LE(quar_core::refo_pool_free_blocks(pool), kKeep);
  }
  EXPECT_EQ(destroyed.load(), kRounds * kPerRound);
  // Without reuse every object would have a block of its own.
  EXPECT_LT(addresses.size(), size_t{kRounds * kPerRound / 10}) << "distinct blocks";
  EXPECT_NO_LEAKS(counts);
}

TEST(RefoPool, InjectedFailureGivesNullAndCountsNothing)
{
  quartest::LiveCounts counts;
  static quar_core::RefoPool *const pool = quar_core::refo_pool_create(sizeof(Payload), 8);
  std::atomic<int> destroyed{0};
  Payload *warm = make(pool, &destroyed);  // a cached block exists: the failure must still come
  release(warm);
  quartest::LogCapture log;
  quar_memory_fail_after(0);
  EXPECT_EQ(make(pool, &destroyed), nullptr);
  quar_memory_fail_after(-1);
  EXPECT_EQ(log.count("Memory allocation failed"), 1u) << log.dump();
  EXPECT_NO_LEAKS(counts);
}

// A thread about to wait hands the blocks it holds back to the pool, so
// that many threads with bursts of events do not each keep a cache full.
TEST(RefoPool, AThreadThatGoesIdleHandsItsBlocksBack)
{
  static quar_core::RefoPool *const pool = quar_core::refo_pool_create(sizeof(Payload), 256);
  std::atomic<int> destroyed{0};
  std::vector<Payload *> made;
  for (int i = 0; i < 100; ++i)
    made.push_back(make(pool, &destroyed));
  for (Payload *p : made)
    release(p);
  const size_t before = quar_core::refo_pool_free_blocks(pool);
  quar_core::refo_pool_thread_idle();
  EXPECT_GT(quar_core::refo_pool_free_blocks(pool), before) << "the cached blocks are back in the shared list";
  quar_core::refo_pool_thread_idle();  // holding none: nothing changes
  EXPECT_EQ(quar_core::refo_pool_free_blocks(pool), 100u);
}

// A thread that ends hands the blocks in its caches back to the pool.
TEST(RefoPool, AnEndingThreadHandsItsBlocksBack)
{
  static quar_core::RefoPool *const pool = quar_core::refo_pool_create(sizeof(Payload), 64);
  std::atomic<int> destroyed{0};
  std::thread worker([&] {
    std::vector<Payload *> made;
    for (int i = 0; i < 10; ++i)
      made.push_back(make(pool, &destroyed));
    for (Payload *p : made)
      release(p);  // cached by this thread
  });
  worker.join();
  EXPECT_EQ(quar_core::refo_pool_free_blocks(pool), 10u);
}

} // namespace
