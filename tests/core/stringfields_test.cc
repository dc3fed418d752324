// String-field pools and discovery items.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "log_capture.h"
#include "quar/category.h"
#include "quar/discovery.h"
#include "quar/memory.h"
#include "quar/refobj.h"
#include "quar/stringfields.h"

namespace {

// A record with string fields, like the host's own.
struct Record {
  // The manager keeps the pools that the texts in f live in, so each set or release call takes
  // this manager along with the field it belongs to.
  quar_string_field_mgr field_mgr;
  quar_string_field f[3];
};

// Owns one Record for the length of a test: the constructor sets up the manager and points it at
// the fields, the destructor gives back the pool memory. A text pointer from get() is therefore
// dead once the object goes out of scope, and a later set() may move it before that.
class Fields {
 public:
  explicit Fields(size_t initial = 64)
  {
    // Zero means success. The result is kept in ok_ because a constructor can't return it, and
    // SetCases asserts on it before the first set.
    ok_ = __quar_string_field_init(&rec_.field_mgr, initial, rec_.f, 3, QUAR_LOCATION) == 0;
  }
  ~Fields() { __quar_string_field_free_memory(&rec_.field_mgr); }
  bool ok() const { return ok_; }
  int set(int i, const char *value)
  {
    return __quar_string_field_set(&rec_.field_mgr, &rec_.f[i], value, QUAR_LOCATION);
  }
  quar_string_field get(int i) const { return rec_.f[i]; }
  Record &record() { return rec_; }

 private:
  // The braces zero the record before the constructor body hands it to the init call.
  Record rec_{};
  bool ok_ = false;
};

enum class Where { in_place, moved, any };

// One set call and what it should do to the field's pointer. Steps of a case share one record, so
// the result of a step depends on the storages left by those before it.
struct Step {
  int field;
  const char *value;  // nullptr sets the empty text
  Where where;        // where the text went, compared with the field's storage before
};

struct FieldCase {
  const char *name;
  // Size asked for the first pool; 0 starts without one, so the first set has to make a pool.
  size_t initial;
  std::vector<Step> steps;
};

// These two must stay above kFieldCases: the table stores their c_str() pointers, and globals in
// one file are initialised in the order they are defined.
const std::string k300(300, 'L');
const std::string k5000(5000, 'M');

// Example, "an older storage moves": field 0 takes space for "ab", then field 1 takes the space
// behind it. Field 0 can no longer stretch over its neighbour, so its 16 letters go to new
// storage. Without the middle step, as in "the last storage grows in place", the same text keeps
// its address.
const std::vector<FieldCase> kFieldCases = {
    {"first set takes space", 64, {{0, "abc", Where::moved}}},
    {"shorter text is written in place", 64, {{0, "abcdef", Where::moved}, {0, "xy", Where::in_place}}},
    {"same length in place", 64, {{0, "abcd", Where::moved}, {0, "wxyz", Where::in_place}}},
    {"the last storage grows in place", 64, {{0, "ab", Where::moved}, {0, "abcdefghijklmnop", Where::in_place}}},
    {"an older storage moves", 64,
     {{0, "ab", Where::moved}, {1, "cd", Where::moved}, {0, "abcdefghijklmnop", Where::moved}}},
    {"no room to grow: moves to a new pool", 16, {{0, "abc", Where::moved}, {0, "abcdefghijklmnopqrstuvwxyz", Where::moved}}},
    {"empty text in place", 64, {{0, "abc", Where::moved}, {0, "", Where::in_place}}},
    {"null reads as empty", 64, {{0, "abc", Where::moved}, {0, nullptr, Where::in_place}}},
    {"empty on an unset field needs space", 64, {{0, "", Where::moved}}},
    {"long texts", 64, {{0, k300.c_str(), Where::moved}, {1, k5000.c_str(), Where::moved}, {0, "s", Where::in_place}}},
    {"no initial pool", 0, {{0, "abc", Where::moved}, {1, "def", Where::moved}, {2, k300.c_str(), Where::moved}}},
    {"many updates", 64,
     {{0, "a", Where::moved}, {1, "bb", Where::moved}, {2, "ccc", Where::moved}, {0, "aaaaaaaa", Where::moved},
      {1, "bbbbbbbbbbbbbbbbbbbbbb", Where::moved}, {1, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", Where::in_place},
      {2, "c", Where::in_place}, {0, k300.c_str(), Where::moved}, {2, k300.c_str(), Where::moved}}},
};

TEST(StringFields, SetCases)
{
  for (const auto &c : kFieldCases) {
    SCOPED_TRACE(c.name);
    // Taken before the inner block and compared after it, so the destructor of Fields has already
    // run when leaks are counted.
    quartest::LiveCounts counts;
    {
      Fields fields(c.initial);
      ASSERT_TRUE(fields.ok());
      // A model of the three texts, kept beside the real fields and updated with each step.
      std::string expect[3];
      for (int i = 0; i < 3; ++i) {
        // Compares addresses, not characters: unset fields all point at the one shared empty text,
        // whose capacity of 0 makes the first set take storage.
        EXPECT_EQ(fields.get(i), __quar_string_field_empty);
        EXPECT_EQ(quar_string_field_capacity(fields.get(i)), 0u);
      }
      for (size_t s = 0; s < c.steps.size(); ++s) {
        const Step &step = c.steps[s];
        // A null value is expected to read back as "", but the set call below still receives the
        // null itself.
        const std::string value = step.value ? step.value : "";
        // Must be read before the set, as the old address is what tells an in-place write from a
        // move.
        const quar_string_field before = fields.get(step.field);
        ASSERT_EQ(fields.set(step.field, step.value), 0) << "step " << s << " value: " << value;
        expect[step.field] = value;
        const quar_string_field after = fields.get(step.field);
        if (step.where == Where::in_place) {
          EXPECT_EQ(after, before) << "step " << s << " value: " << value;
        } else if (step.where == Where::moved) {
          EXPECT_NE(after, before) << "step " << s << " value: " << value;
        }
        // Text addresses are multiples of 4 wherever the storage came from, whether first pool,
        // later pool or grown in place.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(after) % 4, 0u) << "step " << s;
        // The extra byte is the terminator: "abc" needs a capacity of at least 4.
        EXPECT_GE(quar_string_field_capacity(after), value.size() + 1) << "step " << s << " value: " << value;
        // Checks the untouched fields too, so a write that runs into a neighbour's storage, or a
        // pool freed while still in use, shows up at the step that caused it.
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(std::string(fields.get(i)), expect[i]) << "after step " << s << ", field " << i;
      }
    }
    EXPECT_NO_LEAKS(counts);
  }
}

TEST(StringFields, SettingAFieldToItsOwnTextKeepsIt)
{
  Fields fields;
  ASSERT_EQ(fields.set(0, "self"), 0);
  // Source and destination are the same storage here, so the text must survive being copied onto
  // itself.
  ASSERT_EQ(fields.set(0, fields.get(0)), 0);
  EXPECT_STREQ(fields.get(0), "self");
  ASSERT_EQ(fields.set(1, "other"), 0);
  // Source and destination overlap by an offset of one: "elf" is read from the second byte of
  // "self" and written from the first. It fits the old capacity, so the copy has to cope with
  // overlapping ranges.
  ASSERT_EQ(fields.set(0, fields.get(0) + 1), 0);  // a tail of its own text
  EXPECT_STREQ(fields.get(0), "elf");
}

TEST(StringFields, PoolsNoFieldUsesAreFreed)
{
  quartest::LiveCounts counts;
  Fields fields(16);
  // Taken after construction, so it already counts the first pool; the later figures are relative
  // to that.
  const long base = quar_memory_live_count();
  ASSERT_EQ(fields.set(0, "abcdefgh"), 0);   // fills the first pool
  ASSERT_EQ(fields.set(1, k300.c_str()), 0);  // a second pool
  EXPECT_EQ(quar_memory_live_count(), base + 1);
  // The count is unchanged because one pool comes and one goes: base held the first pool, base + 1
  // the first and second, and now base + 1 is the second and third.
  ASSERT_EQ(fields.set(0, k5000.c_str()), 0);  // a third; the first is now unused
  EXPECT_EQ(quar_memory_live_count(), base + 1) << "the first pool must be freed once unused";
  // One letter fits the storage that held 300, so field 1 keeps its pool alive although newer
  // texts live in the third.
  ASSERT_EQ(fields.set(1, "x"), 0);  // in place: the second pool stays
  EXPECT_EQ(quar_memory_live_count(), base + 1);
  EXPECT_STREQ(fields.get(0), k5000.c_str());
  EXPECT_STREQ(fields.get(1), "x");
}

TEST(StringFields, ReleaseNeverFreesTheCurrentPool)
{
  Fields fields(64);
  ASSERT_EQ(fields.set(0, "abc"), 0);
  const long base = quar_memory_live_count();
  // This was the pool's one text, so nothing uses the pool any more. It is still the one new texts
  // are taken from, and must survive.
  __quar_string_field_release_active(&fields.record().field_mgr, fields.get(0));
  // The release call gets just the text pointer and can't reset the field, so the caller has to
  // point it back at the empty text.
  fields.record().f[0] = __quar_string_field_empty;
  EXPECT_EQ(quar_memory_live_count(), base) << "the current pool stays";
  ASSERT_EQ(fields.set(1, "def"), 0);
  EXPECT_STREQ(fields.get(1), "def");
  // An unchanged count shows that "def" went into the pool that was kept and no new one was made.
  EXPECT_EQ(quar_memory_live_count(), base);
  // The empty text and null are ignored.
  __quar_string_field_release_active(&fields.record().field_mgr, __quar_string_field_empty);
  // There is no value to check; getting past both calls is the result.
  __quar_string_field_release_active(&fields.record().field_mgr, nullptr);
}

TEST(StringFields, GrowOnlyForTheLastStorage)
{
  // Large enough that growing to 40 bytes is a matter of position and not of room.
  Fields fields(256);
  quar_string_field_mgr *mgr = &fields.record().field_mgr;
  ASSERT_EQ(fields.set(0, "ab"), 0);
  ASSERT_EQ(fields.set(1, "cd"), 0);
  // Copies of the pointers, because grow takes the address of a pointer; the fields themselves
  // stay as they were for the last two checks.
  quar_string_field f0 = fields.get(0), f1 = fields.get(1);
  EXPECT_EQ(__quar_string_field_ptr_grow(mgr, 40, &f0), -1) << "not the last storage";
  EXPECT_EQ(__quar_string_field_ptr_grow(mgr, 40, &f1), 0);
  EXPECT_GE(quar_string_field_capacity(f1), 40u);
  // Position is right this time, but 100000 bytes don't fit a pool made for 256. A refused grow
  // leaves the text alone, and the set path then has to find new storage.
  EXPECT_EQ(__quar_string_field_ptr_grow(mgr, 100000, &f1), -1) << "no room in the pool";
  // The shared empty text belongs to no pool, so even 4 bytes can't be grown there.
  quar_string_field empty = __quar_string_field_empty;
  EXPECT_EQ(__quar_string_field_ptr_grow(mgr, 4, &empty), -1);
  EXPECT_STREQ(fields.get(0), "ab");
  EXPECT_STREQ(fields.get(1), "cd");
}

TEST(StringFields, NoSpaceKeepsTheOldText)
{
  quartest::LogCapture log;
  Fields fields(16);
  ASSERT_EQ(fields.set(0, "keep"), 0);
  // With 0 the next allocation fails, and -1 switches the failing off again. It is switched off
  // before the checks so that a failed one can't leave it on for later tests.
  quar_memory_fail_after(0);
  // 300 letters can't fit the 16-byte pool, so this needs a new pool and meets the failure. The
  // old text must be let go after the new space is there, not before.
  int result = fields.set(0, k300.c_str());
  quar_memory_fail_after(-1);
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(fields.get(0), "keep");
}

TEST(StringFields, EmptyTextHasCapacityZero)
{
  EXPECT_STREQ(__quar_string_field_empty, "");
  // Capacity 0 means not even a terminator may be written here, which protects the text shared by
  // all unset fields.
  EXPECT_EQ(quar_string_field_capacity(__quar_string_field_empty), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(__quar_string_field_empty) % 4, 0u);
}

TEST(DiscoveryItem, StartsEmptyAndReleasesEverything)
{
  quartest::LiveCounts counts;
  quar_discovery_item *item = quar_discovery_item_alloc();
  ASSERT_NE(item, nullptr);
  // The caller starts with the one reference and has to drop it.
  EXPECT_EQ(quar_refo_count(item), 1);
  for (quar_string_field f : {item->interface_name, item->model, item->firmware, item->serial}) {
    EXPECT_STREQ(f, "");
    EXPECT_EQ(quar_string_field_capacity(f), 0u);
  }
  ASSERT_NE(item->attrs, nullptr);
  EXPECT_EQ(quar_category_first(item->attrs), nullptr);
  // The macro takes the bare member name of the item, not a string.
  EXPECT_EQ(quar_string_field_set(item, interface_name, "Pathfinder"), 0);
  EXPECT_EQ(quar_string_field_set(item, model, "PF-2"), 0);
  EXPECT_EQ(quar_string_field_set(item, serial, std::string(1000, 's').c_str()), 0);
  // Longer than "PF-2", and the serial was stored in between, so the model has to move while the
  // other texts stay readable.
  EXPECT_EQ(quar_string_field_set(item, model, "PF-2000 long model name"), 0);
  EXPECT_STREQ(item->interface_name, "Pathfinder");
  EXPECT_STREQ(item->model, "PF-2000 long model name");
  EXPECT_STREQ(item->firmware, "");
  EXPECT_EQ(std::string(item->serial), std::string(1000, 's'));
  // The variable is handed over to the list: the test doesn't free it, and the leak check at the
  // end still has to balance.
  quar_variable_append(item->attrs, quar_variable_new("mac", "00:11", ""));
  ASSERT_NE(quar_category_first(item->attrs), nullptr);
  EXPECT_STREQ(quar_category_first(item->attrs)->value, "00:11");
  // Drops the last reference, which must free the item with its texts, its attribute list and the
  // variable in it. The item can't be touched after this.
  __refo_ref(item, -1, "", QUAR_LOCATION);
  EXPECT_NO_LEAKS(counts);
}

TEST(DiscoveryItem, AllocationFailuresLeakNothing)
{
  quartest::LiveCounts counts;
  quartest::LogCapture log;
  int failures = 0;
  // Lets n allocations succeed and fails the next, so each round breaks the build-up of an item
  // one step later. Once n covers all it needs, the item comes back whole.
  for (long n = 0; n < 10; ++n) {
    quar_memory_fail_after(n);
    quar_discovery_item *item = quar_discovery_item_alloc();
    quar_memory_fail_after(-1);
    if (!item) {
      ++failures;
    } else {
      // An item that is returned must be complete: a failed attribute list has to give null, not
      // an item without one.
      EXPECT_NE(item->attrs, nullptr) << "succeeded after " << n << " allocations";
      __refo_ref(item, -1, "", QUAR_LOCATION);
    }
    EXPECT_NO_LEAKS(counts) << "failing after " << n << " allocations";
  }
  // Guards the test itself: if no round failed, the loop would have proved nothing about cleaning
  // up.
  EXPECT_GT(failures, 0);
}

} // namespace
