// Host log rate limit (private to libquar): repeated messages of one call
// site on one thread (one device) are limited to a number per second; the
// rest are counted and reported in one line when the second is over.
#ifndef QUAR_HOST_CORE_LOG_RATE_H
#define QUAR_HOST_CORE_LOG_RATE_H

#include <cstddef>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_core {

// A report that messages of one call site were suppressed. The texts are
// copies: the site's module may be unloaded by the time it is written.
struct SuppressedReport {
  int level;
  std::string file;
  int line;
  std::string function;
  unsigned long count;
};

// The most call sites (per thread) kept at once: past it, the one that
// logged least recently is forgotten, its pending count reported first.
constexpr size_t kLogRateMaxSites = 4096;

// Messages allowed per call site and thread per second; 0 turns the limit off.
void log_rate_set(unsigned per_second);
unsigned log_rate_get();

// Whether a message of this call site on the calling thread may be written
// now. Reports of windows that have ended with suppressed messages (this
// site's, and those of sites gone quiet) are appended to due: the caller
// writes them before the message.
bool log_rate_admit(int level, const char *file, int line, const char *function, std::vector<SuppressedReport> &due);

// The call sites kept now (for the tests).
QUAR_API size_t log_rate_sites();

// Appends every pending report, whether its second is over or not, and
// forgets them (at shutdown).
void log_rate_take_all(std::vector<SuppressedReport> &due);

} // namespace quar_core

#endif // QUAR_HOST_CORE_LOG_RATE_H
