// Test helper: the audit log's writer threads of this process, found by the
// name the writer gives itself ("quar-audit").
#ifndef QUARTEST_AUDIT_THREADS_H
#define QUARTEST_AUDIT_THREADS_H

#include <algorithm>
#include <chrono>
#include <thread>

#include "threads.h"

namespace quartest {

inline size_t audit_writer_threads()
{
  const auto names = thread_names();
  return static_cast<size_t>(std::count(names.begin(), names.end(), "quar-audit"));
}

// Waits (bounded) until n writer threads are there; true when they are.
inline bool audit_writers_within(size_t n, std::chrono::milliseconds limit)
{
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (audit_writer_threads() != n) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool no_audit_writer_within(std::chrono::milliseconds limit) { return audit_writers_within(0, limit); }

} // namespace quartest

#endif // QUARTEST_AUDIT_THREADS_H
