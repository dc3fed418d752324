// The object pool (see refo_pool.h): a shared list of free blocks under a
// mutex, and per thread a cache of blocks to hand out and one of blocks
// given back, each moved to or from the shared list a batch at a time.
#include "core/refo_pool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "core/host_log.h"
#include "core/memory_counts.h"
#include "core/refo_header.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quar_core {

class RefoPool {
 public:
  RefoPool(size_t object_size, size_t keep_max) : block_size_(sizeof(RefoHeader) + object_size), keep_max_(keep_max)
  {
    free_.reserve(keep_max);
  }
  size_t block_size() const { return block_size_; }

  // Moves up to n free blocks into out; returns how many.
  size_t take(void **out, size_t n)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t got = 0;
    while (got < n && !free_.empty()) {
      out[got++] = free_.back();
      free_.pop_back();
    }
    return got;
  }
  // Keeps the n blocks while there is room, frees the others.
  void give(void *const *blocks, size_t n)
  {
    if (n == 0)
      return;
    size_t kept = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (kept < n && free_.size() < keep_max_)
        free_.push_back(blocks[kept++]);
    }
    for (size_t i = kept; i < n; ++i)
      std::free(blocks[i]);
  }
  size_t free_blocks()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

 private:
  const size_t block_size_;
  const size_t keep_max_;
  std::mutex mutex_;
  std::vector<void *> free_;
};

namespace {

// Asks for every cache line of the size bytes at block in the state for
// writing: the block was last written (released) on another thread's core.
// A no-op on processors without the instruction.
void prefetch_for_write(const void *block, size_t size)
{
  constexpr uintptr_t kLine = 64;
  const uintptr_t first = reinterpret_cast<uintptr_t>(block) & ~(kLine - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(block) + size;
  for (uintptr_t line = first; line < end; line += kLine) {
    const char *p = reinterpret_cast<const char *>(line);
#if defined(__x86_64__)
    // Written out: the compiler's own prefetch gives no prefetchw for the
    // baseline x86-64 target, and a prefetch alone counts as no effect.
    asm volatile("prefetchw %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 1, 3);
#endif
  }
}

} // namespace

void refo_prefetch_release(const void *obj)
{
  prefetch_for_write(static_cast<const char *>(obj) - sizeof(RefoHeader), sizeof(RefoHeader));
}

namespace {

constexpr size_t kCached = 64;  // blocks given back that a thread holds before it passes them on
// Blocks a thread takes from the shared list at a time. What a thread has
// left when it goes idle goes back (refo_pool_thread_idle), so a thousand
// device threads do not each keep up to this many between their bursts.
constexpr size_t kTaken = 32;

// A thread's caches, for the pool it used last (a thread that switches
// pools hands its blocks back first).
struct ThreadCache {
  RefoPool *pool = nullptr;
  void *out[kTaken];  // blocks to hand out
  size_t n_out = 0;
  void *back[kCached];  // blocks given back
  size_t n_back = 0;

  void hand_back()
  {
    if (!pool)
      return;
    pool->give(out, n_out);
    pool->give(back, n_back);
    n_out = n_back = 0;
  }
  void use(RefoPool *p)
  {
    if (pool != p) {
      hand_back();
      pool = p;
    }
  }
  ~ThreadCache();
};

thread_local ThreadCache t_cache;
thread_local bool t_cache_gone = false;  // set once the thread's cache is destroyed

ThreadCache::~ThreadCache()
{
  hand_back();
  t_cache_gone = true;
}

} // namespace

RefoPool *refo_pool_create(size_t object_size, size_t keep_max)
{
  try {
    return new RefoPool(object_size, keep_max);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void *refo_pool_alloc(RefoPool *pool, refo_destructor_fn destructor, const char *tag, const char *file, int line,
                      const char *function)
{
  if (!memory_count_taken(pool->block_size(), file, line, function))
    return nullptr;
  void *block = nullptr;
  if (!t_cache_gone) {
    ThreadCache &cache = t_cache;
    cache.use(pool);
    if (cache.n_back > 0) {
      block = cache.back[--cache.n_back];  // one this thread gave back: still in its cache
    } else {
      if (cache.n_out == 0)
        cache.n_out = pool->take(cache.out, kTaken);
      if (cache.n_out > 0)
        block = cache.out[--cache.n_out];
      // The next one is fetched while this one is filled.
      if (cache.n_out > 0)
        prefetch_for_write(cache.out[cache.n_out - 1], pool->block_size());
    }
  }
  if (!block)
    block = std::malloc(pool->block_size());
  if (!block) {
    memory_count_given_back();
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function, "Memory allocation failed: pooled block of %zu bytes\n",
                pool->block_size());
    return nullptr;
  }
  POOL_UNPOISON(block, pool->block_size());
  auto *header = new (block) RefoHeader;
  header->count.store(1, std::memory_order_relaxed);
  header->magic = kRefoMagic;
  header->destructor = destructor;
  header->options = 0;
  header->pool = pool;
  header->tag = tag;
  refo_count_object(1);
  return static_cast<char *>(block) + sizeof(RefoHeader);
}

void refo_pool_give_back(RefoPool *pool, void *block)
{
  memory_count_given_back();
  // A use after the release is caught in a sanitized build as it would be
  // after a free.
  POOL_POISON(block, pool->block_size());
  if (t_cache_gone) {
    pool->give(&block, 1);
    return;
  }
  ThreadCache &cache = t_cache;
  cache.use(pool);
  if (cache.n_back == kCached) {
    pool->give(cache.back, cache.n_back);
    cache.n_back = 0;
  }
  cache.back[cache.n_back++] = block;
}

size_t refo_pool_free_blocks(RefoPool *pool) { return pool->free_blocks(); }

void refo_pool_thread_idle()
{
  if (!t_cache_gone)
    t_cache.hand_back();
}

} // namespace quar_core
