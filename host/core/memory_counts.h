/*
 * The host's count of live memory blocks, for allocators of its own (the
 * object pool): a block taken into use counts as an allocation, one kept
 * back for reuse as a free. Private to core/.
 */
#ifndef QUAR_HOST_CORE_MEMORY_COUNTS_H
#define QUAR_HOST_CORE_MEMORY_COUNTS_H

#include <cstddef>

namespace quar_core {

// Counts a block of bytes taken into use; false (logged, nothing counted)
// when a test's failure injection says this allocation must fail.
bool memory_count_taken(size_t bytes, const char *file, int line, const char *function);

// Counts a block given back (kept for reuse or freed by its owner).
void memory_count_given_back();

} // namespace quar_core

#endif // QUAR_HOST_CORE_MEMORY_COUNTS_H
