/*
 * Texts known not to change, so that what was learned about the text at an
 * address holds without comparing it again:
 *  - a text in the read-only part of a loaded program or library (where
 *    string literals are), until code is loaded or unloaded again;
 *  - a text the calling thread holds (the strings of the JSON values it
 *    keeps loaded, the name of the device it runs), until it drops it.
 * Private to libquar.
 */
#ifndef QUAR_HOST_CORE_LOADED_TEXT_H
#define QUAR_HOST_CORE_LOADED_TEXT_H

#include <atomic>
#include <cstddef>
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

// A thread's texts held unchanged: hold_text says the text at that
// address stays as it is until the thread calls drop_held_text for it
// (before the text may change or go). Each drop ends what was learned of
// every held text of the thread. May throw std::bad_alloc.
QUAR_API void hold_text(const char *text);
QUAR_API void drop_held_text(const char *text);

// Drops so far on the calling thread.
QUAR_API extern __thread uint64_t t_held_drops;

// What is known of the text at address, as a mark to keep beside what was
// learned of it: 0 when it may change; else a stamp that text_unchanged
// accepts while it cannot have (read-only loaded memory: code_changes() + 1;
// held by this thread: kHeldMark | (t_held_drops + 1)).
constexpr uint64_t kHeldMark = uint64_t{1} << 63;
QUAR_API uint64_t fixed_mark(const void *address);

// Whether a text marked fixed (by fixed_mark, on this thread) cannot have
// changed since.
inline bool text_unchanged(uint64_t fixed)
{
  if (fixed & kHeldMark)
    return fixed == (kHeldMark | (t_held_drops + 1));
  return fixed != 0 && fixed == code_changes() + 1;
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_LOADED_TEXT_H
