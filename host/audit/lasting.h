/*
 * Texts and formats that audit entries point at instead of copying, kept
 * for the life of the process. A driver passes the same few literal keys,
 * device names and formats with every event: each is stored once, with
 * what writing it needs (its JSON string, its compiled format), and every
 * entry refers to the stored one, on whichever thread reads it.
 * Private to libquar.
 */
#ifndef QUAR_HOST_AUDIT_LASTING_H
#define QUAR_HOST_AUDIT_LASTING_H

#include <cstddef>
#include <cstdint>

#include "core/quick_format.h"

namespace quar_audit {

// A text kept for good: its bytes, NUL-terminated, and the same text
// written as a JSON string (quotes included).
struct LastingText {
  const char *text;
  uint32_t len;
  const char *json;
  uint32_t json_len;
};

// The kept copy of text, found first in a small table of the calling
// thread by the text's address (and then compared with it), else in the
// store, where it is added. Nullptr once the store is full (it keeps a few
// thousand short texts): the caller then copies the text. With fixed, also
// whether the text at that address cannot change: its mark (see
// quar_core::fixed_mark), else 0. May throw std::bad_alloc.
const LastingText *lasting_text(const char *text, uint64_t *fixed = nullptr);

// The compiled format of this text, kept for good, or nullptr when the
// quick formatter does not take it or the store of formats is full. May
// throw std::bad_alloc.
const quar_core::CompiledFormat *lasting_format(const char *format);

} // namespace quar_audit

#endif // QUAR_HOST_AUDIT_LASTING_H
