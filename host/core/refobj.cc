// Reference-counted objects and hash containers of them.
//
// Each object is one block from __quar_calloc: a hidden header (count,
// destructor, options, tag) followed by the zeroed user data. A container is
// itself such an object whose user data is the refo_container below.
#include "quar/refobj.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <shared_mutex>
#include <vector>

#include "core/host_log.h"
#include "core/refo_header.h"
#include "core/refo_pool.h"
#include "core/thread_count.h"
#include "quar/memory.h"

namespace {

using quar_core::RefoHeader;
constexpr uint32_t kMagic = quar_core::kRefoMagic;
constexpr uint32_t kFreed = quar_core::kRefoFreed;

quar_core::ThreadCount g_live_objects;

RefoHeader *header_of(void *obj) { return quar_core::refo_header_of(obj); }

} // namespace

// A readers-writer lock that lets a waiting writer in before new readers,
// so lookups running back to back on other threads cannot hold a link or
// unlink back for ever (the default lock prefers readers). Not recursive.
class WriterFirstLock {
 public:
  WriterFirstLock()
  {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock &) = delete;
  WriterFirstLock &operator=(const WriterFirstLock &) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// A hash table whose bucket array doubles when it holds more than two
// objects per bucket, so a lookup stays a short scan however many objects
// it holds. Each entry keeps the hash it was linked with, so growing never
// calls back into the owner. One lock guards the table: lookups share it,
// link, unlink and growth take it alone, ahead of waiting lookups.
struct refo_container {
  struct Entry {
    void *obj;
    uint64_t hash;
  };
  using Bucket = std::vector<Entry>;

  static constexpr size_t kObjectsPerBucket = 2;  // growth threshold (average)
  static constexpr size_t kMaxBuckets = size_t{1} << 28;

  refo_hash_fn hash_fn = nullptr;
  refo_sort_fn sort_fn = nullptr;
  refo_callback_fn cmp_fn = nullptr;
  unsigned int object_options = 0;
  unsigned int container_options = 0;
  WriterFirstLock lock;
  size_t n_buckets = 1;
  std::unique_ptr<Bucket[]> buckets;
  std::atomic<size_t> count{0};

  uint64_t hash_of(const void *arg, int flags) const
  {
    return static_cast<uint64_t>(hash_fn ? hash_fn(arg, flags) : 0);
  }

  Bucket &bucket_for(uint64_t hash) { return buckets[hash % n_buckets]; }

  // Doubles the bucket array while the table holds more than
  // kObjectsPerBucket objects per bucket. The caller holds the lock alone.
  // Objects of one hash keep their order. Without memory for a larger
  // array the table simply stays as it is.
  void grow_if_crowded()
  {
    const size_t objects = count.load(std::memory_order_relaxed);
    if (objects <= n_buckets * kObjectsPerBucket || n_buckets >= kMaxBuckets)
      return;
    size_t wanted = n_buckets;
    while (objects > wanted * kObjectsPerBucket && wanted < kMaxBuckets)
      wanted *= 2;
    std::unique_ptr<Bucket[]> grown(new (std::nothrow) Bucket[wanted]);
    if (!grown)
      return;
    try {
      for (size_t i = 0; i < n_buckets; ++i)
        for (const Entry &entry : buckets[i])
          grown[entry.hash % wanted].push_back(entry);
    } catch (...) {
      return;  // out of memory part-way: the old array is untouched
    }
    buckets = std::move(grown);
    n_buckets = wanted;
  }
};

namespace {

// Releases every object the container holds, then its own members. Runs
// when the container's last reference goes, so no other thread uses it.
void container_destroy(void *obj)
{
  auto *container = static_cast<refo_container *>(obj);
  std::unique_ptr<refo_container::Bucket[]> held;
  size_t n_held = 0;
  {
    std::unique_lock lock(container->lock);
    held = std::move(container->buckets);
    n_held = container->n_buckets;
    container->n_buckets = 0;
    container->count.store(0);
  }
  for (size_t i = 0; i < n_held; ++i)
    for (const refo_container::Entry &entry : held[i])
      __refo_ref(entry.obj, -1, "container release", QUAR_LOCATION);
  held.reset();
  container->~refo_container();
}

} // namespace

void *__refo_alloc(size_t size, refo_destructor_fn destructor, unsigned int options, const char *tag,
                   const char *file, int line, const char *function)
{
  if (size > SIZE_MAX - sizeof(RefoHeader)) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Object of %zu bytes is too large\n", size);
    return nullptr;
  }
  void *block = __quar_calloc(1, sizeof(RefoHeader) + size, file, line, function);
  if (!block)
    return nullptr;
  auto *header = new (block) RefoHeader;
  header->count.store(1, std::memory_order_relaxed);
  header->magic = kMagic;
  header->destructor = destructor;
  header->options = options;
  header->pool = nullptr;
  header->tag = tag;
  g_live_objects.add(1);
  return static_cast<char *>(block) + sizeof(RefoHeader);
}

namespace quar_core {

void refo_count_object(long delta) { g_live_objects.add(delta); }

} // namespace quar_core

int __refo_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *function)
{
  if (!obj)
    return -1;
  RefoHeader *header = header_of(obj);
  if (header->magic != kMagic) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Reference change %+d on %p, which is not a live object (%s)\n", delta, obj, tag ? tag : "");
    return -1;
  }
  if (delta == 0)
    return header->count.load(std::memory_order_acquire);
  int before = header->count.fetch_add(delta, std::memory_order_acq_rel);
  int after = before + delta;
  if (after > 0 || delta > 0) {
    if (before <= 0)
      HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
               "Reference added to %p after its count reached %d (%s)\n", obj, before, tag ? tag : "");
    return before;
  }
  if (after < 0) {
    // More releases than references: never run the destructor or free twice.
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Reference count of %p went below zero: %d %+d (%s)\n", obj, before, delta, tag ? tag : "");
    return before;
  }
  // This release took the count to zero: it alone destroys the object.
  header->magic = kFreed;
  if (header->destructor)
    header->destructor(obj);
  quar_core::RefoPool *pool = header->pool;
  header->~RefoHeader();
  if (pool)
    quar_core::refo_pool_give_back(pool, header);
  else
    __quar_free(header, file, line, function);
  g_live_objects.add(-1);
  return before;
}

void __refo_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *function)
{
  if (obj)
    __refo_ref(obj, -1, tag, file, line, function);
}

int quar_refo_count(void *obj)
{
  if (!obj)
    return -1;
  return header_of(obj)->count.load(std::memory_order_acquire);
}

long quar_refo_live_count(void) { return g_live_objects.total(); }

struct refo_container *__refo_container_alloc_hash(unsigned int object_options, unsigned int container_options,
                                                   unsigned int n_buckets, refo_hash_fn hash_fn,
                                                   refo_sort_fn sort_fn, refo_callback_fn cmp_fn, const char *tag,
                                                   const char *file, int line, const char *function)
{
  size_t buckets = n_buckets ? n_buckets : 1;
  // The bucket array is plain C++ memory; only the container object is counted.
  std::unique_ptr<refo_container::Bucket[]> array(new (std::nothrow) refo_container::Bucket[buckets]);
  if (!array) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Cannot allocate %zu container buckets\n", buckets);
    return nullptr;
  }
  void *obj = __refo_alloc(sizeof(refo_container), container_destroy, container_options, tag, file, line, function);
  if (!obj)
    return nullptr;
  auto *container = new (obj) refo_container;
  container->hash_fn = hash_fn;
  container->sort_fn = sort_fn;
  container->cmp_fn = cmp_fn;
  container->object_options = object_options;
  container->container_options = container_options;
  container->n_buckets = buckets;
  container->buckets = std::move(array);
  return container;
}

void *__refo_find(struct refo_container *container, const void *arg, int flags, const char *tag, const char *file,
                  int line, const char *function)
{
  if (!container)
    return nullptr;
  const uint64_t hash = container->hash_of(arg, flags);
  std::shared_lock lock(container->lock);
  for (const refo_container::Entry &entry : container->bucket_for(hash)) {
    void *obj = entry.obj;
    int result = container->cmp_fn ? container->cmp_fn(obj, const_cast<void *>(arg), flags) : QUAR_REFO_CMP_MATCH;
    if (result & QUAR_REFO_CMP_MATCH) {
      // The container's own reference keeps obj alive while the lock is held.
      header_of(obj)->count.fetch_add(1, std::memory_order_acq_rel);
      return obj;
    }
    if (result & QUAR_REFO_CMP_STOP)
      break;
  }
  return nullptr;
}

int __refo_link(struct refo_container *container, void *obj, int flags, const char *tag, const char *file, int line,
                const char *function)
{
  if (!container || !obj) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Cannot link %p into container %p\n", obj, static_cast<void *>(container));
    return -1;
  }
  // The caller holds a reference, so the count is at least 1 and stays so.
  if (header_of(obj)->magic != kMagic || quar_refo_count(obj) < 1) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Cannot link %p: not a live object (%s)\n", obj, tag ? tag : "");
    return -1;
  }
  header_of(obj)->count.fetch_add(1, std::memory_order_relaxed);
  const uint64_t hash = container->hash_of(obj, flags & ~QUAR_REFO_SEARCH_KEY);
  try {
    std::unique_lock lock(container->lock);
    container->bucket_for(hash).push_back({obj, hash});
    container->count.fetch_add(1, std::memory_order_relaxed);
    container->grow_if_crowded();
  } catch (...) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Cannot link %p into container %p: out of memory\n", obj, static_cast<void *>(container));
    __refo_ref(obj, -1, tag, file, line, function);
    return -1;
  }
  return 0;
}

int __refo_unlink(struct refo_container *container, void *obj, int flags, const char *tag, const char *file,
                  int line, const char *function)
{
  if (!container || !obj)
    return -1;
  const uint64_t hash = container->hash_of(obj, flags & ~QUAR_REFO_SEARCH_KEY);
  {
    std::unique_lock lock(container->lock);
    auto &objects = container->bucket_for(hash);
    size_t i = 0;
    while (i < objects.size() && objects[i].obj != obj)
      ++i;
    if (i == objects.size())
      return -1;
    objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(i));
    container->count.fetch_sub(1, std::memory_order_relaxed);
  }
  // Released outside the lock: the destructor may be the last one to run.
  __refo_ref(obj, -1, tag, file, line, function);
  return 0;
}

size_t quar_refo_container_count(struct refo_container *container)
{
  return container ? container->count.load(std::memory_order_relaxed) : 0;
}

void quar_refo_container_foreach(struct refo_container *container, void (*fn)(void *obj, void *data), void *data)
{
  if (!container || !fn)
    return;
  std::shared_lock lock(container->lock);
  for (size_t i = 0; i < container->n_buckets; ++i)
    for (const refo_container::Entry &entry : container->buckets[i])
      fn(entry.obj, data);
}
