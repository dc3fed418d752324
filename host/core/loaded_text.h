/*
 * Whether a text lies in the read-only part of a loaded program or library
 * (where string literals are): such bytes cannot change while the object
 * stays loaded, so what was learned about the text at that address holds
 * until code is loaded or unloaded again. Private to libquar.
 */
#ifndef QUAR_HOST_CORE_LOADED_TEXT_H
#define QUAR_HOST_CORE_LOADED_TEXT_H

#include <atomic>
#include <cstdint>

#include "quar/api.h"

namespace quar_core {

// Changes of the loaded code so far, as the module loader reports them.
QUAR_API extern std::atomic<uint64_t> g_code_changes;
inline uint64_t code_changes() { return g_code_changes.load(std::memory_order_acquire); }

// Called after a library is opened or closed (a library a module may have
// passed texts from).
inline void note_code_changed() { g_code_changes.fetch_add(1, std::memory_order_acq_rel); }

// Whether address lies in a read-only segment of an object that was loaded
// at the last code change. Looks in the calling thread's list of those
// segments, which it makes again after a change (exported for the tests).
QUAR_API bool in_loaded_read_only(const void *address);

} // namespace quar_core

#endif // QUAR_HOST_CORE_LOADED_TEXT_H
