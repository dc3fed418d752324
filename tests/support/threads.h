// The threads of the test process, as /proc/self/task shows them.
#ifndef QUARTEST_THREADS_H
#define QUARTEST_THREADS_H

#include <cstddef>
#include <string>
#include <vector>

namespace quartest {

// The number of threads of this process.
size_t thread_count();

// The name (comm) of every thread of this process, in no set order.
std::vector<std::string> thread_names();

} // namespace quartest

#endif // QUARTEST_THREADS_H
