// String-field pools: the storage of the texts of a record's string fields.
//
// A pool is one allocation: a header, then slots. Each slot is a 4-byte
// storage size followed by that many bytes of text storage (a multiple of
// 4), so every text is 4-aligned with its size just before it. A pool counts
// the slots in use; one that no field uses any more is freed, unless it is
// the current (newest) pool, which is emptied for reuse instead.
#include "quar/stringfields.h"

#include <cstdint>
#include <cstring>

#include "core/host_log.h"
#include "quar/logger.h"
#include "quar/memory.h"

struct quar_string_field_pool {
  quar_string_field_pool *older;  // the pool used before this one
  size_t size;                    // bytes of slot space
  size_t used;                    // bytes of slot space handed out
  size_t active;                  // slots in use
  alignas(8) char data[];
};

namespace {

constexpr size_t kSizeField = sizeof(uint32_t);
constexpr size_t kMinPool = 128;
constexpr size_t kMaxGrowth = 64 * 1024;  // a new pool doubles the last one up to this

// The size recorded before the empty text is 0, so nothing is ever written into it.
struct alignas(4) EmptyText {
  uint32_t size;
  char text[4];
};
constinit const EmptyText kEmpty = {0, {0, 0, 0, 0}};

size_t round4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

void set_capacity(char *text, size_t capacity)
{
  const uint32_t value = static_cast<uint32_t>(capacity);
  std::memcpy(text - kSizeField, &value, sizeof(value));
}

bool in_pool(const quar_string_field_pool *pool, const char *text)
{
  return text >= pool->data && text < pool->data + pool->used;
}

quar_string_field_pool *new_pool(size_t size, const char *file, int line, const char *function)
{
  auto *pool = static_cast<quar_string_field_pool *>(
      __quar_calloc(1, sizeof(quar_string_field_pool) + size, file, line, function));
  if (pool)
    pool->size = size;
  return pool;
}

} // namespace

quar_string_field const __quar_string_field_empty = kEmpty.text;

int __quar_string_field_init(struct quar_string_field_mgr *mgr, size_t initial_size, quar_string_field *first,
                             size_t count, const char *file, int line, const char *function)
{
  if (!mgr)
    return -1;
  mgr->pool = nullptr;
  mgr->last_alloc = nullptr;
  for (size_t i = 0; first && i < count; ++i)
    first[i] = __quar_string_field_empty;
  if (initial_size > 0) {
    mgr->pool = new_pool(round4(initial_size), file, line, function);
    if (!mgr->pool)
      return -1;
  }
  return 0;
}

int __quar_string_field_ptr_grow(struct quar_string_field_mgr *mgr, size_t needed, const quar_string_field *field)
{
  if (!mgr || !field || !*field || *field == __quar_string_field_empty || *field != mgr->last_alloc || !mgr->pool)
    return -1;
  quar_string_field_pool *pool = mgr->pool;
  char *text = const_cast<char *>(*field);
  if (!in_pool(pool, text))
    return -1;
  const size_t capacity = quar_string_field_capacity(text);
  if (needed <= capacity)
    return 0;
  // The last slot ends where the pool's used space ends; grow it into the rest.
  if (text + capacity != pool->data + pool->used)
    return -1;
  const size_t grown = round4(needed);
  if (grown > UINT32_MAX || grown - capacity > pool->size - pool->used)
    return -1;
  pool->used += grown - capacity;
  set_capacity(text, grown);
  return 0;
}

char *__quar_string_field_alloc_space(struct quar_string_field_mgr *mgr, size_t needed, const char *file, int line,
                                      const char *function)
{
  if (!mgr || needed == 0)
    return nullptr;
  const size_t storage = round4(needed);
  if (storage < needed || storage > UINT32_MAX) {
    HOST_LOG_IN(QUAR_LOG_WARNING, function, "String field of %zu bytes is too large\n", needed);
    return nullptr;
  }
  const size_t slot = kSizeField + storage;
  quar_string_field_pool *pool = mgr->pool;
  if (!pool || pool->size - pool->used < slot) {
    size_t size = pool ? pool->size * 2 : kMinPool;
    if (size > kMaxGrowth)
      size = kMaxGrowth;
    if (size < slot)
      size = slot;
    quar_string_field_pool *fresh = new_pool(size, file, line, function);
    if (!fresh)
      return nullptr;
    // An empty current pool serves nothing any more: replace it.
    if (pool && pool->active == 0) {
      fresh->older = pool->older;
      __quar_free(pool, QUAR_LOCATION);
    } else {
      fresh->older = pool;
    }
    mgr->pool = pool = fresh;
  }
  char *text = pool->data + pool->used + kSizeField;
  pool->used += slot;
  ++pool->active;
  set_capacity(text, storage);
  text[0] = '\0';
  mgr->last_alloc = text;
  return text;
}

void __quar_string_field_release_active(struct quar_string_field_mgr *mgr, quar_string_field field)
{
  if (!mgr || !field || field == __quar_string_field_empty)
    return;
  quar_string_field_pool **link = &mgr->pool;
  for (quar_string_field_pool *pool = mgr->pool; pool; link = &pool->older, pool = pool->older) {
    if (!in_pool(pool, field))
      continue;
    if (field == mgr->last_alloc)
      mgr->last_alloc = nullptr;
    if (pool->active > 0)
      --pool->active;
    if (pool->active == 0) {
      if (pool == mgr->pool) {
        pool->used = 0;  // the current pool stays, empty
      } else {
        *link = pool->older;
        __quar_free(pool, QUAR_LOCATION);
      }
    }
    return;
  }
}

void __quar_string_field_free_memory(struct quar_string_field_mgr *mgr)
{
  if (!mgr)
    return;
  quar_string_field_pool *pool = mgr->pool;
  while (pool) {
    quar_string_field_pool *older = pool->older;
    __quar_free(pool, QUAR_LOCATION);
    pool = older;
  }
  mgr->pool = nullptr;
  mgr->last_alloc = nullptr;
}
