// Shard indices of the sharded counts: one per thread, round robin.
#include "core/sharded_count.h"

namespace quar_core {

size_t this_thread_shard()
{
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard;
}

} // namespace quar_core
