// Host memory: zeroed, counted allocations with the caller's location in
// every failure message, and per-thread failure injection for tests.
#include "quar/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/host_log.h"
#include "core/memory_counts.h"
#include "core/thread_count.h"

namespace {

// Each allocating call asks injected_failure before it goes to the C allocator, and adds one to
// this shared count only once it holds a block; __quar_free takes one off. The count is of blocks,
// not bytes. Pool blocks join the same count and the same injection through memory_count_taken and
// memory_count_given_back, which allocate nothing themselves.
quar_core::ThreadCount g_live_blocks;

// -1: off; n >= 0: n more allocations of this thread succeed, then all fail.
thread_local long t_fail_after = -1;

// True when failure injection says this allocation must fail.
bool injected_failure()
{
  if (t_fail_after < 0)
    return false;
  // Zero is never decremented, so failure lasts until the setting changes: after 2, two calls pass
  // (leaving 1, then 0) and the third and later ones fail.
  if (t_fail_after == 0)
    return true;
  --t_fail_after;
  return false;
}

void log_failure(const char *what, size_t bytes, const char *file, int line, const char *function)
{
  HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
           "Memory allocation failed: %s of %zu bytes\n", what, bytes);
}

} // namespace

void *__quar_calloc(size_t nmemb, size_t size, const char *file, int line, const char *function)
{
  size_t bytes = 0;
  // Checked before the injection, so an overflowing request does not use up one of its remaining
  // successes.
  if (__builtin_mul_overflow(nmemb, size, &bytes)) {
    HOST_LOG_AT(QUAR_LOG_ERROR, file, line, function,
             "Memory allocation failed: %zu elements of %zu bytes overflow\n", nmemb, size);
    return nullptr;
  }
  if (bytes == 0)
    bytes = 1; // a unique pointer that __quar_free accepts
  if (injected_failure()) {
    log_failure("calloc", bytes, file, line, function);
    return nullptr;
  }
  void *ptr = std::calloc(1, bytes);
  if (!ptr) {
    log_failure("calloc", bytes, file, line, function);
    return nullptr;
  }
  g_live_blocks.add(1);
  return ptr;
}

void *__quar_realloc(void *ptr, size_t size, const char *file, int line, const char *function)
{
  if (size == 0)
    size = 1; // keep the block: freeing goes through __quar_free only
  if (injected_failure()) {
    log_failure("realloc", size, file, line, function);
    return nullptr;
  }
  // On failure the old block stays valid, counted and owned by the caller. Bytes gained by growing
  // are not zeroed.
  void *moved = std::realloc(ptr, size);
  if (!moved) {
    log_failure("realloc", size, file, line, function);
    return nullptr;
  }
  // Only a null ptr makes a new block; resizing replaces one already counted.
  if (!ptr)
    g_live_blocks.add(1);
  return moved;
}

void __quar_free(void *ptr, const char *file, int line, const char *function)
{
  if (!ptr)
    return;
  std::free(ptr);
  g_live_blocks.add(-1);
}

char *__quar_strdup(const char *text, const char *file, int line, const char *function)
{
  // A null text is not a failure: nothing is logged or counted.
  if (!text)
    return nullptr;
  size_t length = std::strlen(text);
  if (injected_failure()) {
    log_failure("strdup", length + 1, file, line, function);
    return nullptr;
  }
  char *copy = static_cast<char *>(std::malloc(length + 1));
  if (!copy) {
    log_failure("strdup", length + 1, file, line, function);
    return nullptr;
  }
  std::memcpy(copy, text, length + 1);
  g_live_blocks.add(1);
  return copy;
}

long quar_memory_live_count(void) { return g_live_blocks.total(); }

void quar_memory_fail_after(long n) { t_fail_after = n < 0 ? -1 : n; }

namespace quar_core {

bool memory_count_taken(size_t bytes, const char *file, int line, const char *function)
{
  if (injected_failure()) {
    log_failure("pooled block", bytes, file, line, function);
    return false;
  }
  // Counted before the caller has its memory, so a caller whose own allocation then fails must
  // call memory_count_given_back, as refo_pool_alloc does.
  g_live_blocks.add(1);
  return true;
}

void memory_count_given_back() { g_live_blocks.add(-1); }

} // namespace quar_core
