/*
 * A count that many threads change often and few read: each thread adds to
 * a slot of its own (a plain load and store, no locked instruction, on a
 * cache line no other thread writes), so that threads which allocate and
 * free the same objects (a device thread and the audit writer) do not take
 * one cache line from each other on every change. Reading sums the slots of
 * the live threads and what ended threads left. At most kMaxCounts counts
 * exist in the process.
 */
#ifndef QUAR_HOST_CORE_THREAD_COUNT_H
#define QUAR_HOST_CORE_THREAD_COUNT_H

#include <atomic>
#include <cstddef>

#include "quar/api.h"

namespace quar_core {

class QUAR_API ThreadCount {  // exported for the unit tests
 public:
  static constexpr size_t kMaxCounts = 4;

  constexpr ThreadCount() = default;  // constant-initialised: usable before main
  ThreadCount(const ThreadCount &) = delete;
  ThreadCount &operator=(const ThreadCount &) = delete;

  void add(long delta);
  long total() const;

  // For the thread slots: what ended threads added.
  void retire(long value) { retired_.fetch_add(value, std::memory_order_relaxed); }

 private:
  static constexpr size_t kUnassigned = ~size_t{0};
  size_t slot_index() const;  // assigned on first use

  mutable std::atomic<size_t> index_{kUnassigned};
  std::atomic<long> retired_{0};
};

} // namespace quar_core

#endif // QUAR_HOST_CORE_THREAD_COUNT_H
