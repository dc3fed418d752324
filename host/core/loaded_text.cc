// Read-only segments of the loaded objects and the texts threads hold (see
// loaded_text.h).
#include "core/loaded_text.h"

#include <link.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quar_core {

std::atomic<uint64_t> g_code_changes{0};

namespace {

using Range = std::pair<uintptr_t, uintptr_t>;  // [first, last)

std::vector<Range> read_only_segments()
{
  std::vector<Range> ranges;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *out = static_cast<std::vector<Range> *>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) == 0 && ph.p_memsz > 0) {
            const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            out->emplace_back(start, start + ph.p_memsz);
          }
        }
        return 0;
      },
      &ranges);
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

} // namespace

bool in_loaded_read_only(const void *address)
{
  struct Known {
    uint64_t at_change = ~uint64_t{0};
    std::vector<Range> ranges;
  };
  thread_local Known known;
  const uint64_t change = code_changes();
  if (known.at_change != change) {
    try {
      known.ranges = read_only_segments();
    } catch (...) {  // out of memory: nothing is known to be read-only
      known.ranges.clear();
    }
    known.at_change = change;
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  auto after = std::upper_bound(known.ranges.begin(), known.ranges.end(), Range{at, ~uintptr_t{0}});
  return after != known.ranges.begin() && at < std::prev(after)->second;
}

__thread uint64_t t_held_drops = 0;

namespace {

// The texts this thread holds: a few (its device's name, the strings of the
// values its JSON cache keeps), so a list. Other thread-local objects may
// drop theirs when the thread ends, after this list is gone.
struct HeldTexts {
  std::vector<const char *> texts;
  ~HeldTexts();
};
thread_local HeldTexts t_held;
__thread bool t_held_gone = false;

HeldTexts::~HeldTexts() { t_held_gone = true; }

} // namespace

void hold_text(const char *text)
{
  if (text && !t_held_gone)
    t_held.texts.push_back(text);
}

void drop_held_text(const char *text)
{
  if (t_held_gone) {
    ++t_held_drops;
    return;
  }
  auto &texts = t_held.texts;
  auto at = std::find(texts.begin(), texts.end(), text);
  if (at == texts.end())
    return;
  *at = texts.back();
  texts.pop_back();
  ++t_held_drops;
}

uint64_t fixed_mark(const void *address)
{
  if (!address)
    return 0;
  const uint64_t change = code_changes();
  if (in_loaded_read_only(address))
    return change + 1;
  if (!t_held_gone && std::find(t_held.texts.begin(), t_held.texts.end(), address) != t_held.texts.end())
    return kHeldMark | (t_held_drops + 1);
  return 0;
}

} // namespace quar_core
