// Read-only segments of the loaded objects (see loaded_text.h).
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

} // namespace quar_core
