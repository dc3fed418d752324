// The stores of lasting texts and formats (see lasting.h).
#include "audit/lasting.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "audit/address_cache.h"
#include "core/json_text.h"

namespace quar_audit {

namespace {

// Texts the store keeps at most, and the longest it takes: keys and device
// names are short and few; texts that vary (built per event) fill it once
// and are copied from then on.
constexpr size_t kLastingTexts = 4096;
constexpr size_t kLastingTextMax = 256;
constexpr size_t kLastingFormats = 256;

// Found without a lock: an open-addressed table at most half full, whose
// slots are set once, under the lock, and never change after. Threads that
// meet a text at a new address (one built per call, say) look it up here
// side by side, reading only.
class TextStore {
 public:
  const LastingText *find_or_add(const char *text, size_t len)
  {
    const size_t hash = hash_of(text, len);
    if (const LastingText *found = find(text, len, hash))
      return found;
    if (full_.load(std::memory_order_relaxed))
      return nullptr;
    std::lock_guard lock(mutex_);
    if (const LastingText *found = find(text, len, hash))  // added meanwhile
      return found;
    if (count_ >= kLastingTexts) {
      full_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    // The record, the text, its NUL, then its JSON string, in one block
    // (never freed: entries on any thread may point into it until the end).
    auto block = std::make_unique<char[]>(sizeof(LastingText) + len + 1 + quar_core::json_string_bound(len));
    char *copy = block.get() + sizeof(LastingText);
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    char *json = copy + len + 1;
    const char *json_end = quar_core::json_write_string(json, text, len);
    auto *kept = new (block.get())
        LastingText{copy, static_cast<uint32_t>(len), json, static_cast<uint32_t>(json_end - json)};
    size_t at = hash % kSlots;
    while (slots_[at].load(std::memory_order_relaxed))
      at = (at + 1) % kSlots;
    slots_[at].store(kept, std::memory_order_release);
    ++count_;
    block.release();
    return kept;
  }

 private:
  static constexpr size_t kSlots = 2 * kLastingTexts;

  static size_t hash_of(const char *text, size_t len)
  {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < len; ++i)
      h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }

  const LastingText *find(const char *text, size_t len, size_t hash) const
  {
    for (size_t at = hash % kSlots;; at = (at + 1) % kSlots) {
      const LastingText *kept = slots_[at].load(std::memory_order_acquire);
      if (!kept)
        return nullptr;
      if (kept->len == len && std::memcmp(kept->text, text, len) == 0)
        return kept;
    }
  }

  std::atomic<const LastingText *> slots_[kSlots] = {};
  std::mutex mutex_;
  size_t count_ = 0;  // under mutex_
  std::atomic<bool> full_{false};
};

TextStore &text_store()
{
  static TextStore *const store = new TextStore;  // never freed, as its texts
  return *store;
}

} // namespace

const LastingText *lasting_text(const char *text, uint64_t *fixed)
{
  using Cache = AddressCache<const LastingText *, 16>;
  thread_local Cache known;
  auto *slot = known.find(text, [&](const LastingText *kept) { return kept && std::strcmp(kept->text, text) == 0; });
  if (!slot) {
    const size_t len = std::strlen(text);
    const LastingText *kept = len <= kLastingTextMax ? text_store().find_or_add(text, len) : nullptr;
    slot = &known.place(text);
    slot->value = kept;
    if (kept)
      Cache::mark(*slot);
  }
  if (fixed)
    *fixed = slot->value ? slot->fixed : 0;
  return slot->value;
}

const quar_core::CompiledFormat *lasting_format(const char *format)
{
  static std::mutex mutex;
  static auto *const known = new std::unordered_map<std::string, std::unique_ptr<quar_core::CompiledFormat>>;
  std::lock_guard lock(mutex);
  auto found = known->find(format);
  if (found != known->end())
    return found->second.get();
  auto compiled = std::make_unique<quar_core::CompiledFormat>();
  if (known->size() >= kLastingFormats || !compiled->compile(format))
    return nullptr;
  return known->emplace(format, std::move(compiled)).first->second.get();
}

} // namespace quar_audit
