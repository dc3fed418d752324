/*
 * A count that many threads change often and few read: each thread adds to
 * a shard of its own (on its own cache line), so that threads which allocate
 * and free the same objects (a device thread and the audit writer) do not
 * take one cache line from each other on every change. Reading sums the
 * shards.
 */
#ifndef QUAR_HOST_CORE_SHARDED_COUNT_H
#define QUAR_HOST_CORE_SHARDED_COUNT_H

#include <atomic>
#include <cstddef>

namespace quar_core {

// The calling thread's shard index (assigned on first use, round robin).
size_t this_thread_shard();

class ShardedCount {
 public:
  static constexpr size_t kShards = 16;

  void add(long delta) { shards_[this_thread_shard() % kShards].value.fetch_add(delta, std::memory_order_relaxed); }
  long total() const
  {
    long sum = 0;
    for (const Shard &s : shards_)
      sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Shard {
    std::atomic<long> value{0};
  };
  Shard shards_[kShards];
};

} // namespace quar_core

#endif // QUAR_HOST_CORE_SHARDED_COUNT_H
