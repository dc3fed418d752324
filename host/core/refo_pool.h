/*
 * A pool of reference-counted objects of one size, for objects that one
 * thread makes and another drops at a high rate (audit entries: a device
 * thread makes them, the audit writer releases them). Blocks go back to the
 * pool instead of the allocator, a batch at a time, so neither thread pays
 * for a cross-thread free. Objects from it are released like any other
 * (__refo_ref); counts of live objects and blocks are kept as if each were
 * allocated and freed.
 */
#ifndef QUAR_HOST_CORE_REFO_POOL_H
#define QUAR_HOST_CORE_REFO_POOL_H

#include <cstddef>

#include "quar/api.h"
#include "quar/refobj.h"

namespace quar_core {

class RefoPool;

// A pool for objects of object_size bytes that keeps at most keep_max free
// blocks, or nullptr when out of memory. Pools live as long as the process.
QUAR_API RefoPool *refo_pool_create(size_t object_size, size_t keep_max);

// An object of the pool's size with a count of 1, like __refo_alloc, but
// NOT zeroed (the caller constructs it); nullptr when out of memory (or a
// test's failure injection says so).
QUAR_API void *refo_pool_alloc(RefoPool *pool, refo_destructor_fn destructor, const char *tag, const char *file,
                               int line, const char *function);

// The calling thread is about to wait: the blocks it holds go back to its
// pool's shared list. Cheap when it holds none.
QUAR_API void refo_pool_thread_idle();

// Free blocks the pool holds now (not those cached by threads), for tests.
QUAR_API size_t refo_pool_free_blocks(RefoPool *pool);

// Asks for the header of obj (a reference-counted object) in the state for
// writing, ahead of a release on a thread other than the one that wrote it
// last.
void refo_prefetch_release(const void *obj);

// Called by the release that takes an object's count to zero, after its
// destructor: the block goes back to the pool.
void refo_pool_give_back(RefoPool *pool, void *block);

} // namespace quar_core

#endif // QUAR_HOST_CORE_REFO_POOL_H
