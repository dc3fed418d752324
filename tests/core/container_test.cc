// Hash containers: lookup by key and by object, unlink, release of
// contents, and concurrent use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/refobj.h"

namespace {

// Tests a hash container of reference-counted objects, using items whose key is also their hash.
// An allocation gives the caller one reference, linking adds one for the container and a find
// hands out another; the caller's and the found ones are dropped with refo_cleanup. Item
// destructors bump a shared counter, so a test can tell when the last reference went. The later
// tests add a destructor that calls back into the container, threads that link and search
// together, and growth to thousands of objects.
struct Item {
  int64_t key;
  // May be null when a test does not count. Otherwise the counter must outlive the item, because
  // the destructor writes to it.
  std::atomic<int> *destroyed;
  // A plain pointer that holds no reference; new_item does not set it.
  struct refo_container *container; // for destructors that use the container
};


// Runs when the last reference goes, on whichever thread drops it, hence the atomic counter. It
// does not free the item itself.
void item_destroy(void *obj)
{
  auto *item = static_cast<Item *>(obj);
  if (item->destroyed)
    item->destroyed->fetch_add(1);
}

// The key is the hash itself, so tests choose negative and huge hashes.
int64_t item_hash(const void *arg, int flags)
{
  // The flag tells what arg points at: a bare int64_t for a key search, otherwise a whole Item.
  // item_cmp must read it the same way, or hash and compare would disagree.
  if (flags & QUAR_REFO_SEARCH_KEY)
    return *static_cast<const int64_t *>(arg);
  return static_cast<const Item *>(arg)->key;
}

// Returns MATCH together with STOP, so a search ends at the first item with the key; 0 lets it go
// on to the next one.
int item_cmp(void *obj, void *arg, int flags)
{
  int64_t key = (flags & QUAR_REFO_SEARCH_KEY) ? *static_cast<int64_t *>(arg) : static_cast<Item *>(arg)->key;
  return static_cast<Item *>(obj)->key == key ? (QUAR_REFO_CMP_MATCH | QUAR_REFO_CMP_STOP) : 0;
}

// The caller owns the one reference of the returned item and must drop it, even after linking.
// Gives null if the allocation fails.
Item *new_item(int64_t key, std::atomic<int> *destroyed = nullptr)
{
  auto *item = static_cast<Item *>(refo_alloc(sizeof(Item), item_destroy, 0, "item"));
  if (item) {
    item->key = key;
    item->destroyed = destroyed;
  }
  return item;
}

// A null cmp is allowed and makes every object match. The hash is item_hash in all cases, so the
// key alone decides where an item goes.
struct refo_container *new_container(unsigned int buckets, refo_callback_fn cmp = item_cmp)
{
  return __refo_container_alloc_hash(0, 0, buckets, item_hash, nullptr, cmp, "items", QUAR_LOCATION);
}

// Values that break careless bucket arithmetic. In C++ -1 % 7 is -1, a negative index; the
// smallest int64_t has no positive counterpart, so abs cannot help; and 1 << 40 has 32 zero low
// bits, so cutting it to an int would make it equal to 0.
const int64_t kKeys[] = {0,
                         1,
                         -1,
                         255,
                         256,
                         -256,
                         int64_t{1} << 40,
                         -(int64_t{1} << 40),
                         std::numeric_limits<int64_t>::max(),
                         std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::min() + 1,
                         0x7fffffff,
                         -0x80000000LL};

TEST(Container, FindByKeyWithNegativeAndHugeKeys)
{
  quartest::LiveCounts counts;
  // Zero is a valid request too, and a single bucket puts all the keys together, so that compare
  // alone must tell them apart.
  for (unsigned int buckets : {0u, 1u, 7u, 256u, 4096u}) {
    struct refo_container *c = new_container(buckets);
    ASSERT_NE(c, nullptr) << "buckets " << buckets;
    for (int64_t key : kKeys) {
      Item *item = new_item(key);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(__refo_link(c, item, 0, "link", QUAR_LOCATION), 0) << "buckets " << buckets << " key " << key;
      EXPECT_EQ(quar_refo_count(item), 2) << "the container holds its own reference";
      // From here the container's reference is the sole one, which is why the count after a find
      // below is 2 again.
      refo_cleanup(item, "caller's");
    }
    EXPECT_EQ(quar_refo_container_count(c), std::size(kKeys)) << "buckets " << buckets;
    for (int64_t key : kKeys) {
      auto *found = static_cast<Item *>(__refo_find(c, &key, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION));
      ASSERT_NE(found, nullptr) << "buckets " << buckets << " key " << key;
      EXPECT_EQ(found->key, key) << "buckets " << buckets;
      EXPECT_EQ(quar_refo_count(found), 2) << "find hands out a new reference; key " << key;
      refo_cleanup(found, "found");
    }
    // Near neighbours of stored keys, such as 257 beside 256, none of them in kKeys.
    for (int64_t missing : {int64_t{2}, int64_t{-2}, int64_t{257}, std::numeric_limits<int64_t>::max() - 1}) {
      EXPECT_EQ(__refo_find(c, &missing, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION), nullptr)
          << "buckets " << buckets << " key " << missing;
    }
    refo_cleanup(c, "container");
  }
  EXPECT_NO_LEAKS(counts);
}

TEST(Container, FindByObjectUsesTheObjectsHash)
{
  quartest::LiveCounts counts;
  struct refo_container *c = new_container(16);
  ASSERT_NE(c, nullptr);
  Item *stored = new_item(-12345);
  ASSERT_EQ(__refo_link(c, stored, 0, "link", QUAR_LOCATION), 0);
  // The probe lies on the stack and has no reference count, so it may serve as a search argument
  // but must never be linked or released. Finding the stored item through it shows that equal keys
  // are enough.
  Item probe{-12345, nullptr, nullptr};
  auto *found = static_cast<Item *>(__refo_find(c, &probe, QUAR_REFO_SEARCH_OBJECT, "find", QUAR_LOCATION));
  EXPECT_EQ(found, stored);
  refo_cleanup(found, "found");
  refo_cleanup(stored, "caller's");
  refo_cleanup(c, "container");
  EXPECT_NO_LEAKS(counts);
}

TEST(Container, NullCompareMatchesAnyAndStopEndsTheSearch)
{
  quartest::LiveCounts counts;
  // One bucket is needed here: the search key 99 differs from the stored 5, and with more buckets
  // the search could look where the item is not.
  struct refo_container *any = new_container(1, nullptr);
  ASSERT_NE(any, nullptr);
  Item *a = new_item(5);
  __refo_link(any, a, 0, "link", QUAR_LOCATION);
  int64_t other = 99;
  auto *found = static_cast<Item *>(__refo_find(any, &other, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION));
  EXPECT_EQ(found, a) << "a NULL compare matches every object";
  refo_cleanup(found, "found");

  // STOP without MATCH ends the search before the matching object.
  struct refo_container *stopper = new_container(1, [](void *obj, void *arg, int) {
    return static_cast<Item *>(obj)->key == 1 ? QUAR_REFO_CMP_STOP : QUAR_REFO_CMP_MATCH;
  });
  // The item with key 1 is linked first and so is met first; its STOP must hide the second one,
  // which would match.
  Item *first = new_item(1), *second = new_item(2);
  __refo_link(stopper, first, 0, "link", QUAR_LOCATION);
  __refo_link(stopper, second, 0, "link", QUAR_LOCATION);
  EXPECT_EQ(__refo_find(stopper, &other, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION), nullptr);

  for (Item *item : {a, first, second})
    refo_cleanup(item, "caller's");
  refo_cleanup(any, "container");
  refo_cleanup(stopper, "container");
  EXPECT_NO_LEAKS(counts);
}

TEST(Container, UnlinkReleasesTheContainersReference)
{
  quartest::LiveCounts counts;
  std::atomic<int> destroyed{0};
  struct refo_container *c = new_container(8);
  struct refo_container *elsewhere = new_container(8);
  Item *item = new_item(42, &destroyed);
  ASSERT_EQ(__refo_link(c, item, 0, "link", QUAR_LOCATION), 0);
  // Unlinking from a container that does not hold the item fails and must leave its count alone;
  // the count of 1 after the real unlink depends on that.
  EXPECT_EQ(__refo_unlink(elsewhere, item, 0, "not there", QUAR_LOCATION), -1);
  EXPECT_EQ(__refo_unlink(c, item, 0, "unlink", QUAR_LOCATION), 0);
  EXPECT_EQ(quar_refo_count(item), 1);
  EXPECT_EQ(quar_refo_container_count(c), 0u);
  // The pointer is still valid because the caller's reference keeps the item alive.
  EXPECT_EQ(__refo_unlink(c, item, 0, "again", QUAR_LOCATION), -1);
  int64_t key = 42;
  EXPECT_EQ(__refo_find(c, &key, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION), nullptr);
  EXPECT_EQ(destroyed.load(), 0);
  refo_cleanup(item, "caller's");
  EXPECT_EQ(destroyed.load(), 1);
  // The last reference held by a container: unlink destroys the object.
  item = new_item(43, &destroyed);
  __refo_link(c, item, 0, "link", QUAR_LOCATION);
  refo_cleanup(item, "caller's");
  EXPECT_EQ(__refo_unlink(c, item, 0, "unlink", QUAR_LOCATION), 0);
  EXPECT_EQ(destroyed.load(), 2);
  {
    quartest::LogCapture log;
    EXPECT_EQ(__refo_link(nullptr, item, 0, "bad", QUAR_LOCATION), -1);
    EXPECT_EQ(log.count("Cannot link"), 1u) << log.dump();
  }
  refo_cleanup(c, "container");
  refo_cleanup(elsewhere, "container");
  EXPECT_NO_LEAKS(counts);
}

TEST(Container, ReleasingTheContainerReleasesItsObjects)
{
  quartest::LiveCounts counts;
  constexpr int kItems = 300;
  std::atomic<int> destroyed{0};
  struct refo_container *c = new_container(32);
  ASSERT_NE(c, nullptr);
  Item *kept = nullptr;
  for (int i = 0; i < kItems; ++i) {
    // The step of 7919 keeps the 300 keys distinct, from -100000 up to 2267781, so negative hashes
    // are covered as well.
    Item *item = new_item(i * 7919 - 100000, &destroyed);
    ASSERT_EQ(__refo_link(c, item, 0, "link", QUAR_LOCATION), 0);
    if (i == 0)
      kept = item; // the caller keeps one reference of this one
    else
      refo_cleanup(item, "caller's");
  }
  std::vector<int64_t> seen;
  // The callback is a plain function pointer, so the lambda cannot capture; the vector reaches it
  // through the data argument.
  quar_refo_container_foreach(
      c, [](void *obj, void *data) { static_cast<std::vector<int64_t> *>(data)->push_back(static_cast<Item *>(obj)->key); },
      &seen);
  EXPECT_EQ(seen.size(), size_t{kItems});
  // The extra one is the container, itself a counted object.
  EXPECT_EQ(quar_refo_live_count(), counts.objects_baseline() + kItems + 1);
  refo_cleanup(c, "container");
  // 299 of the 300 items had the container as their last owner and go with it; the kept one does
  // not.
  EXPECT_EQ(destroyed.load(), kItems - 1);
  EXPECT_EQ(quar_refo_count(kept), 1) << "the caller's own reference survives the container";
  refo_cleanup(kept, "caller's");
  EXPECT_EQ(destroyed.load(), kItems);
  EXPECT_NO_LEAKS(counts);
}

// A destructor that looks into the container would deadlock if the
// container released objects while holding its lock.
void reentrant_destroy(void *obj)
{
  auto *item = static_cast<Item *>(obj);
  int64_t key = item->key;
  // The container is read through the item here, so it has to outlive the item.
  void *found = __refo_find(item->container, &key, QUAR_REFO_SEARCH_KEY, "from destructor", QUAR_LOCATION);
  refo_cleanup(found, "from destructor");
  item->destroyed->fetch_add(1);
}

TEST(Container, DestructorMayUseTheContainer)
{
  quartest::LiveCounts counts;
  std::atomic<int> destroyed{0};
  struct refo_container *c = new_container(4);
  // Allocated directly because new_item always installs item_destroy.
  auto *item = static_cast<Item *>(refo_alloc(sizeof(Item), reentrant_destroy, 0, "reentrant"));
  item->key = 3;
  item->destroyed = &destroyed;
  item->container = c;
  __refo_link(c, item, 0, "link", QUAR_LOCATION);
  // Leaves the container with the last reference, so the unlink below runs the destructor inside
  // the call.
  refo_cleanup(item, "caller's");
  // The unlink gets its own thread so that a deadlock shows up as a timeout here instead of
  // hanging the test.
  auto done = std::async(std::launch::async, [&] { return __refo_unlink(c, item, 0, "unlink", QUAR_LOCATION); });
  // Returning early would not help on a timeout: the destructor of a future from std::async waits
  // for its thread.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "unlink deadlocked: the destructor ran under the container's lock";
    std::abort(); // the blocked thread cannot be joined
  }
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(destroyed.load(), 1);
  refo_cleanup(c, "container");
  EXPECT_NO_LEAKS(counts);
}

TEST(Container, ConcurrentFindLinkUnlink)
{
  quartest::LiveCounts counts;
  constexpr int kWriters = 4, kReaders = 4, kRounds = 300, kKeysPerWriter = 32;
  std::atomic<int> destroyed{0};
  struct refo_container *c = new_container(64);
  ASSERT_NE(c, nullptr);
  // Keys every reader finds at all times.
  std::vector<Item *> fixed;
  // Keys -1000 to -1015. The writers' keys are zero or above, so no writer can touch these items.
  for (int i = 0; i < 16; ++i) {
    Item *item = new_item(-1000 - i, &destroyed);
    __refo_link(c, item, 0, "fixed", QUAR_LOCATION);
    fixed.push_back(item);
  }
  // Readers run until this reaches kWriters, so a writer has to count itself when its rounds are
  // over.
  std::atomic<int> writers_done{0};
  std::atomic<long> wrong{0}, missing_fixed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Item *> mine;
        for (int k = 0; k < kKeysPerWriter; ++k) {
          // The writer's number sits above bit 40 and the item's number below it, so writers never
          // share a key, though the low 32 bits repeat between them. Each round uses the same keys
          // again, after the previous round has unlinked its items.
          Item *item = new_item(int64_t{w} << 40 | k, &destroyed);
          if (__refo_link(c, item, 0, "writer", QUAR_LOCATION) != 0)
            wrong++;
          mine.push_back(item);
        }
        for (Item *item : mine) {
          if (__refo_unlink(c, item, 0, "writer", QUAR_LOCATION) != 0)
            wrong++;
          // A reader may still hold a found item at this point. Its cleanup is then the last one,
          // and the destructor runs on the reader's thread.
          refo_cleanup(item, "writer");
        }
      }
      writers_done++;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      int64_t i = r;
      while (writers_done.load() < kWriters) {
        // Every third step asks for a fixed key, the others for a writer's key. For example, i = 6
        // gives -1006, while i = 5 gives item 5 of writer 1.
        int64_t key = (i % 3 == 0) ? -1000 - (i % 16) : (int64_t{i % kWriters} << 40 | (i % kKeysPerWriter));
        auto *found = static_cast<Item *>(__refo_find(c, &key, QUAR_REFO_SEARCH_KEY, "reader", QUAR_LOCATION));
        if (found) {
          // Reading the key is valid even if a writer has unlinked the item meanwhile, since the
          // find gave this thread its own reference.
          if (found->key != key)
            wrong++;
          refo_cleanup(found, "reader");
        } else if (key <= -1000) {
          missing_fixed++;
        }
        ++i;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missing_fixed.load(), 0);
  EXPECT_EQ(quar_refo_container_count(c), fixed.size());
  // 4 writers, 300 rounds and 32 keys make 38400. The count is final because the joined readers
  // have dropped their references as well.
  EXPECT_EQ(destroyed.load(), kWriters * kRounds * kKeysPerWriter);
  for (Item *item : fixed)
    refo_cleanup(item, "fixed");
  refo_cleanup(c, "container");
  EXPECT_EQ(destroyed.load(), kWriters * kRounds * kKeysPerWriter + 16);
  EXPECT_NO_LEAKS(counts);
}

// A container outgrows its starting bucket count many times over: every
// object stays findable by key and by object, objects of one hash keep the
// order they were linked in (the first one linked is found), unlink and
// foreach see the grown table, and releasing it releases everything.
TEST(Container, GrowsPastItsStartingBucketsAndKeepsEveryObject)
{
  for (unsigned int buckets : {1u, 7u, 256u}) {
    quartest::LiveCounts counts;
    std::atomic<int> destroyed{0};
    struct refo_container *c = new_container(buckets);
    ASSERT_NE(c, nullptr);
    constexpr int64_t kObjects = 20000;
    std::vector<Item *> firsts, seconds;
    for (int64_t i = 0; i < kObjects; ++i) {
      // Keys spread over negative and huge hashes; every tenth key twice.
      const int64_t key = (i % 2 ? -i : i) * 1000003;
      Item *item = new_item(key, &destroyed);
      ASSERT_EQ(__refo_link(c, item, 0, "link", QUAR_LOCATION), 0);
      firsts.push_back(item);
      if (i % 10 == 0) {
        Item *twin = new_item(key, &destroyed);
        ASSERT_EQ(__refo_link(c, twin, 0, "link", QUAR_LOCATION), 0);
        // Twin number j belongs to firsts[j * 10], which the unlink loop relies on. There are 2000
        // twins beside the 20000 firsts.
        seconds.push_back(twin);
      }
    }
    EXPECT_EQ(quar_refo_container_count(c), firsts.size() + seconds.size());
    for (Item *item : firsts) {
      auto *found = static_cast<Item *>(__refo_find(c, &item->key, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION));
      ASSERT_EQ(found, item) << "buckets " << buckets << " key " << item->key;
      refo_cleanup(found, "found");
      // The twin has an equal key, so this search would also accept it; getting the item itself
      // back shows that the link order survived the growth.
      found = static_cast<Item *>(__refo_find(c, item, QUAR_REFO_SEARCH_OBJECT, "find", QUAR_LOCATION));
      ASSERT_EQ(found, item) << "buckets " << buckets << " key " << item->key;
      refo_cleanup(found, "found");
    }
    // Unlinking the first of a pair leaves its twin to be found.
    for (size_t i = 0; i < seconds.size(); ++i) {
      Item *first = firsts[i * 10];
      ASSERT_EQ(__refo_unlink(c, first, 0, "unlink", QUAR_LOCATION), 0);
      // The twin with the same key is still linked, so the second unlink must fail: unlinking goes
      // by the object, not by its key.
      EXPECT_EQ(__refo_unlink(c, first, 0, "unlink", QUAR_LOCATION), -1);
      auto *found = static_cast<Item *>(__refo_find(c, &first->key, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION));
      ASSERT_EQ(found, seconds[i]);
      refo_cleanup(found, "found");
    }
    size_t visited = 0;
    quar_refo_container_foreach(c, [](void *, void *data) { ++*static_cast<size_t *>(data); }, &visited);
    // 22000 linked less 2000 unlinked leaves 20000, which happens to be the number of firsts.
    EXPECT_EQ(visited, firsts.size());
    EXPECT_EQ(quar_refo_container_count(c), firsts.size());
    int64_t missing = 7;  // no key is 7
    EXPECT_EQ(__refo_find(c, &missing, QUAR_REFO_SEARCH_KEY, "find", QUAR_LOCATION), nullptr);

    for (Item *item : firsts)
      refo_cleanup(item, "caller's");
    for (Item *item : seconds)
      refo_cleanup(item, "caller's");
    // The 2000 unlinked firsts had the caller as their last owner. The other 18000 and the twins
    // still belong to the container and go when it is released.
    EXPECT_EQ(destroyed.load(), static_cast<int>(seconds.size())) << "only the unlinked ones are gone";
    refo_cleanup(c, "container");
    EXPECT_EQ(destroyed.load(), static_cast<int>(firsts.size() + seconds.size()));
    EXPECT_NO_LEAKS(counts);
  }
}

} // namespace
