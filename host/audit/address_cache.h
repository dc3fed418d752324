/*
 * A small table from a text's address to what was worked out for that
 * text, for a thread that sees the same few literal texts again and again.
 * Four ways per set, so that texts in use seldom push each other out.
 * A text in the read-only memory of a loaded object (a literal) is taken
 * as unchanged until code is loaded or unloaded; any other is compared
 * with what its value was made for on every use. Private to libquar.
 */
#ifndef QUAR_HOST_AUDIT_ADDRESS_CACHE_H
#define QUAR_HOST_AUDIT_ADDRESS_CACHE_H

#include <cstddef>
#include <cstdint>

#include "core/loaded_text.h"

namespace quar_io {

// Whether a text marked fixed (code_changes() + 1 when it was found in
// read-only loaded memory, else 0) cannot have changed since.
inline bool text_unchanged(uint64_t fixed) { return fixed != 0 && fixed == quar_core::code_changes() + 1; }

template <class T, size_t Sets>
class AddressCache {
 public:
  struct Slot {
    const void *address = nullptr;
    uint64_t fixed = 0;  // code_changes() + 1 at the last look when read-only, else 0
    T value{};
  };

  // The slot for address whose text is still the one its value was made
  // for, or nullptr. same(value) compares the text with the value's; it is
  // called unless the text cannot have changed.
  template <class Same>
  Slot *find(const void *address, Same same)
  {
    Slot *slot = in_set(set_of(address), address);
    if (!slot)
      return nullptr;
    if (text_unchanged(slot->fixed))
      return slot;
    if (!same(slot->value))
      return nullptr;
    if (slot->fixed != 0)
      mark(*slot);  // read-only before code changed: look again
    return slot;
  }

  // A slot for address: the one that had it, else the one of its set
  // filled longer ago; its value is as it was left. The caller fills it in,
  // then marks it.
  Slot &place(const void *address)
  {
    Set &set = set_of(address);
    Slot *had = in_set(set, address);
    Slot &slot = had ? *had : set.ways[set.older];
    if (!had)
      set.older = static_cast<uint8_t>((set.older + 1) % kWays);
    slot.address = address;
    slot.fixed = 0;
    return slot;
  }

  // Notes whether the slot's text lies in read-only loaded memory.
  static void mark(Slot &slot)
  {
    const uint64_t change = quar_core::code_changes();
    slot.fixed = slot.address && quar_core::in_loaded_read_only(slot.address) ? change + 1 : 0;
  }

 private:
  static constexpr size_t kWays = 4;
  struct Set {
    Slot ways[kWays];
    uint8_t older = 0;  // the way place fills next, in turn
  };
  static Slot *in_set(Set &set, const void *address)
  {
    for (Slot &slot : set.ways)
      if (slot.address == address)
        return &slot;
    return nullptr;
  }
  Set &set_of(const void *address)
  {
    // Fibonacci hashing of the address: literals sit a few bytes apart.
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ull;
    return sets_[(h >> 32) % Sets];
  }
  static_assert(Sets > 0);
  Set sets_[Sets];
};

} // namespace quar_io

#endif // QUAR_HOST_AUDIT_ADDRESS_CACHE_H
