#include "live_counts.h"

#include <thread>

#include "quar/memory.h"
#include "quar/refobj.h"

namespace quartest {

LiveCounts::LiveCounts() : memory_(quar_memory_live_count()), objects_(quar_refo_live_count()) {}

::testing::AssertionResult LiveCounts::back_to_baseline(std::chrono::milliseconds timeout) const
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  long memory = 0, objects = 0;
  for (;;) {
    memory = quar_memory_live_count();
    objects = quar_refo_live_count();
    if (memory == memory_ && objects == objects_)
      return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionFailure() << "live allocations " << memory << " (baseline " << memory_
                                       << "), live objects " << objects << " (baseline " << objects_ << ")";
}

} // namespace quartest
