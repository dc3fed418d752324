/*
 * A small table from a text's address to what was worked out for that
 * text, for a thread that sees the same few literal texts again and again.
 * Four ways per set, so that texts in use seldom push each other out.
 * A text known not to change (a literal, one the thread holds: see
 * core/loaded_text.h) is taken as unchanged while that holds; any other is
 * compared with what its value was made for on every use. Private to
 * libquar.
 */
#ifndef QUAR_HOST_AUDIT_ADDRESS_CACHE_H
#define QUAR_HOST_AUDIT_ADDRESS_CACHE_H

#include <cstddef>
#include <cstdint>

#include "core/loaded_text.h"

namespace quar_audit {

template <class T, size_t Sets>
class AddressCache {
 public:
  struct Slot {
    const void *address = nullptr;
    uint64_t fixed = 0;  // quar_core::fixed_mark at the last look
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
    if (quar_core::text_unchanged(slot->fixed))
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

  // Notes whether the slot's text cannot change (see fixed_mark).
  static void mark(Slot &slot) { slot.fixed = quar_core::fixed_mark(slot.address); }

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

} // namespace quar_audit

#endif // QUAR_HOST_AUDIT_ADDRESS_CACHE_H
