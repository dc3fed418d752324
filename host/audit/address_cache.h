/*
 * A small table from a text's address to what was worked out for that
 * text, for a thread that sees the same few literal texts again and again.
 * Two ways per set, so that two texts in use never push each other out.
 * The caller checks that the text at the address is still the one the
 * value was made for. Private to libquar.
 */
#ifndef QUAR_HOST_AUDIT_ADDRESS_CACHE_H
#define QUAR_HOST_AUDIT_ADDRESS_CACHE_H

#include <cstddef>
#include <cstdint>

namespace quar_io {

template <class T, size_t Sets>
class AddressCache {
 public:
  struct Slot {
    const void *address = nullptr;
    T value{};
  };

  // The slot holding address, or nullptr.
  Slot *find(const void *address)
  {
    Set &set = set_of(address);
    if (set.ways[0].address == address)
      return &set.ways[0];
    if (set.ways[1].address == address)
      return &set.ways[1];
    return nullptr;
  }

  // A slot for address, in place of the one of its set filled longer ago;
  // its value is as that one left it (the caller refills it).
  Slot &place(const void *address)
  {
    Set &set = set_of(address);
    Slot &slot = set.ways[set.older];
    set.older ^= 1;
    slot.address = address;
    return slot;
  }

 private:
  struct Set {
    Slot ways[2];
    uint8_t older = 0;  // the way place fills next
  };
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
