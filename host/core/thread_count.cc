// Thread counts (see thread_count.h): one block of slots per thread, kept
// in a list for the readers; a thread's slots are folded into each count's
// retired value when the thread ends.
#include "core/thread_count.h"

#include <mutex>
#include <new>

namespace quar_core {

namespace {

struct alignas(64) ThreadSlots {
  std::atomic<long> value[ThreadCount::kMaxCounts] = {};
  ThreadSlots *next = nullptr;
  ThreadSlots *prev = nullptr;
};

// The counts made so far and the live threads' slots. Constant-initialised
// and trivially destroyed: usable from the first allocation of the process
// to the last thread's end, and never allocating (it is used inside the
// allocator, where a throwing allocation would lose the caller's block).
struct Registry {
  std::mutex mutex;
  ThreadCount *counts[ThreadCount::kMaxCounts] = {};
  size_t n_counts = 0;
  ThreadSlots *threads = nullptr;
};

constinit Registry g_registry;

ThreadSlots g_gone;  // slots of a thread whose own are folded: adds go to retired

// Ends this thread's slots: folded into the counts, unlinked.
struct SlotsOwner {
  ThreadSlots *slots = nullptr;
  ~SlotsOwner();
};

thread_local ThreadSlots *t_slots = nullptr;  // nullptr: not yet made; &g_gone: ended
thread_local SlotsOwner t_owner;

SlotsOwner::~SlotsOwner()
{
  if (!slots)
    return;
  Registry &r = g_registry;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < r.n_counts; ++i)
      r.counts[i]->retire(slots->value[i].load(std::memory_order_relaxed));
    if (slots->prev)
      slots->prev->next = slots->next;
    else
      r.threads = slots->next;
    if (slots->next)
      slots->next->prev = slots->prev;
  }
  t_slots = &g_gone;
  delete slots;
  slots = nullptr;
}

ThreadSlots *this_thread_slots()
{
  ThreadSlots *s = t_slots;
  if (s)
    return s;
  s = new (std::nothrow) ThreadSlots;
  if (!s)
    return &g_gone;
  Registry &r = g_registry;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    s->next = r.threads;
    if (r.threads)
      r.threads->prev = s;
    r.threads = s;
  }
  t_owner.slots = s;
  t_slots = s;
  return s;
}

} // namespace

size_t ThreadCount::slot_index() const
{
  size_t index = index_.load(std::memory_order_acquire);
  if (index != kUnassigned)
    return index;
  Registry &r = g_registry;
  std::lock_guard<std::mutex> lock(r.mutex);
  index = index_.load(std::memory_order_relaxed);
  if (index == kUnassigned) {
    // A count beyond the slots adds to its retired value only.
    index = r.n_counts < kMaxCounts ? r.n_counts++ : kMaxCounts;
    if (index < kMaxCounts)
      r.counts[index] = const_cast<ThreadCount *>(this);
    index_.store(index, std::memory_order_release);
  }
  return index;
}

void ThreadCount::add(long delta)
{
  const size_t index = slot_index();
  ThreadSlots *s = this_thread_slots();
  if (s == &g_gone || index >= kMaxCounts) {
    retired_.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  // Only this thread writes its slot: no locked instruction is needed.
  std::atomic<long> &slot = s->value[index];
  slot.store(slot.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

long ThreadCount::total() const
{
  const size_t index = slot_index();
  Registry &r = g_registry;
  std::lock_guard<std::mutex> lock(r.mutex);
  long sum = retired_.load(std::memory_order_relaxed);
  if (index < kMaxCounts)
    for (const ThreadSlots *s = r.threads; s; s = s->next)
      sum += s->value[index].load(std::memory_order_relaxed);
  return sum;
}

} // namespace quar_core
