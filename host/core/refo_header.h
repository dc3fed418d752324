/*
 * The header in front of every reference-counted object (private to
 * core/: refobj.cc and the object pool).
 */
#ifndef QUAR_HOST_CORE_REFO_HEADER_H
#define QUAR_HOST_CORE_REFO_HEADER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quar/refobj.h"

namespace quar_core {

constexpr uint32_t kRefoMagic = 0x5245464fu;  // live object
constexpr uint32_t kRefoFreed = 0x44454144u;  // destructor running or done

class RefoPool;

struct alignas(std::max_align_t) RefoHeader {
  std::atomic<int> count;
  uint32_t magic;
  refo_destructor_fn destructor;
  unsigned int options;
  RefoPool *pool;  // the pool the block goes back to, or nullptr: freed
  const char *tag;
};

inline RefoHeader *refo_header_of(void *obj)
{
  return reinterpret_cast<RefoHeader *>(static_cast<char *>(obj) - sizeof(RefoHeader));
}

// Counts an object made or released outside __refo_alloc (the pool).
void refo_count_object(long delta);

} // namespace quar_core

#endif // QUAR_HOST_CORE_REFO_HEADER_H
