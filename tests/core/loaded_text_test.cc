// Texts in read-only loaded memory and texts a thread holds, and the
// per-thread table that trusts them while they cannot change.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audit/address_cache.h"
#include "core/loaded_text.h"

namespace {

const char kLiteral[] = "a literal of this program";

TEST(LoadedText, LiteralsAreReadOnlyAndBuffersAreNot)
{
  EXPECT_TRUE(quar_core::in_loaded_read_only(kLiteral));
  EXPECT_TRUE(quar_core::in_loaded_read_only("another literal"));
  char stack[16] = "on the stack";
  EXPECT_FALSE(quar_core::in_loaded_read_only(stack));
  auto heap = std::make_unique<char[]>(16);
  EXPECT_FALSE(quar_core::in_loaded_read_only(heap.get()));
  static char writable[] = "writable data";
  EXPECT_FALSE(quar_core::in_loaded_read_only(writable));
  EXPECT_FALSE(quar_core::in_loaded_read_only(nullptr));
}

// A library opened after a thread first asked is seen once the change is
// noted, and its memory is not read-only memory of a loaded object once it
// is closed (here: the driver module, which nothing else holds).
TEST(LoadedText, OpenedAndClosedLibrariesAreSeenAfterTheChange)
{
  EXPECT_TRUE(quar_core::in_loaded_read_only(kLiteral));  // the thread's list is made
  const std::string path = std::string(QUAR_BINARY_DIR) + "/modules/mod_sensor_pathfinder.so";
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const void *code = dlsym(library, "nmea_validate");  // in its read-only code segment
  ASSERT_NE(code, nullptr);
  EXPECT_FALSE(quar_core::in_loaded_read_only(code)) << "not seen before the change is noted";
  quar_core::note_code_changed();
  EXPECT_TRUE(quar_core::in_loaded_read_only(code));
  ASSERT_EQ(dlclose(library), 0);
  quar_core::note_code_changed();
  EXPECT_FALSE(quar_core::in_loaded_read_only(code));
  EXPECT_TRUE(quar_core::in_loaded_read_only(kLiteral));
}

// The table compares a text that can change on every use, and a literal
// only after code changed.
TEST(AddressCache, ComparesWhatCanChange)
{
  using Cache = quar_audit::AddressCache<std::string, 4>;
  Cache cache;
  int compared = 0;
  auto same_as = [&](const char *text) {
    return [&compared, text](const std::string &value) {
      ++compared;
      return value == text;
    };
  };
  char buffer[32] = "first";
  for (const char *text : {static_cast<const char *>(kLiteral), static_cast<const char *>(buffer)}) {
    auto &slot = cache.place(text);
    slot.value = text;
    Cache::mark(slot);
  }
  compared = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(cache.find(kLiteral, same_as(kLiteral)), nullptr);
    ASSERT_NE(cache.find(buffer, same_as(buffer)), nullptr);
  }
  EXPECT_EQ(compared, 3) << "the buffer each time, the literal never";
  std::strcpy(buffer, "second");
  EXPECT_EQ(cache.find(buffer, same_as(buffer)), nullptr) << "a buffer with a new text is a miss";
  compared = 0;
  quar_core::note_code_changed();
  ASSERT_NE(cache.find(kLiteral, same_as(kLiteral)), nullptr);
  ASSERT_NE(cache.find(kLiteral, same_as(kLiteral)), nullptr);
  EXPECT_EQ(compared, 1) << "after a change the literal is compared once, then trusted again";
  // A new text at an address in the table takes that address's slot.
  auto &again = cache.place(buffer);
  again.value = buffer;
  Cache::mark(again);
  EXPECT_NE(cache.find(buffer, same_as(buffer)), nullptr);
  EXPECT_NE(cache.find(kLiteral, same_as(kLiteral)), nullptr);
}

// A held text is fixed for its thread only, until a drop: any drop ends
// what the thread learned of its held texts, which are then looked at again.
TEST(HeldText, TrustedOnItsThreadUntilADrop)
{
  auto name = std::make_unique<char[]>(16);
  auto other = std::make_unique<char[]>(16);
  std::strcpy(name.get(), "cam-north");
  std::strcpy(other.get(), "cam-east");
  EXPECT_EQ(quar_core::fixed_mark(name.get()), 0u) << "heap text not held";
  quar_core::hold_text(name.get());
  quar_core::hold_text(other.get());
  const uint64_t mark = quar_core::fixed_mark(name.get());
  EXPECT_NE(mark, 0u);
  EXPECT_TRUE(quar_core::text_unchanged(mark));
  quar_core::note_code_changed();
  EXPECT_TRUE(quar_core::text_unchanged(mark)) << "a code change is no drop";
  uint64_t on_other_thread = 1;
  std::thread([&] { on_other_thread = quar_core::fixed_mark(name.get()); }).join();
  EXPECT_EQ(on_other_thread, 0u) << "held by one thread, not by another";

  quar_core::drop_held_text(other.get());
  EXPECT_FALSE(quar_core::text_unchanged(mark)) << "any drop ends the marks made before it";
  const uint64_t again = quar_core::fixed_mark(name.get());
  EXPECT_NE(again, 0u) << "still held";
  EXPECT_TRUE(quar_core::text_unchanged(again));
  quar_core::drop_held_text(name.get());
  EXPECT_FALSE(quar_core::text_unchanged(again));
  EXPECT_EQ(quar_core::fixed_mark(name.get()), 0u);
  quar_core::drop_held_text(name.get());  // not held: nothing happens
  const uint64_t literal = quar_core::fixed_mark(kLiteral);
  quar_core::drop_held_text(name.get());
  EXPECT_TRUE(quar_core::text_unchanged(literal)) << "a literal's mark outlives a drop";
}

// The table trusts a held text without comparing it, and compares it again
// once it is dropped (when it may have changed).
TEST(AddressCache, TrustsAHeldTextUntilItIsDropped)
{
  using Cache = quar_audit::AddressCache<std::string, 4>;
  Cache cache;
  int compared = 0;
  char buffer[32] = "cam-north";
  auto same = [&](const std::string &value) {
    ++compared;
    return value == buffer;
  };
  quar_core::hold_text(buffer);
  auto &slot = cache.place(buffer);
  slot.value = buffer;
  Cache::mark(slot);
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(cache.find(buffer, same), nullptr);
  EXPECT_EQ(compared, 0);
  quar_core::drop_held_text(buffer);
  std::strcpy(buffer, "cam-east");
  EXPECT_EQ(cache.find(buffer, same), nullptr) << "dropped, changed: a miss";
  EXPECT_EQ(compared, 1);
}

} // namespace
