// The host journal: registration events in the order they happen, for tests.
#include "registry/host_journal.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "quar/memory.h"

namespace {

struct Journal {
  std::mutex mutex;
  std::deque<std::string> records;
};

// Never destroyed: modules linked into a program withdraw their
// registrations from destruction steps that run after static destructors.
Journal &journal()
{
  static Journal *instance = new Journal;
  return *instance;
}

} // namespace

void quar_host_journal_clear(void)
{
  Journal &j = journal();
  std::lock_guard lock(j.mutex);
  j.records.clear();
}

size_t quar_host_journal_count(void)
{
  Journal &j = journal();
  std::lock_guard lock(j.mutex);
  return j.records.size();
}

char *quar_host_journal_get(size_t index)
{
  Journal &j = journal();
  std::string copy;
  {
    std::lock_guard lock(j.mutex);
    if (index >= j.records.size())
      return nullptr;
    copy = j.records[index];
  }
  return __quar_strdup(copy.c_str(), QUAR_LOCATION);
}

char *quar_host_journal_dump(void)
{
  Journal &j = journal();
  std::string all;
  {
    std::lock_guard lock(j.mutex);
    for (const std::string &record : j.records) {
      all += record;
      all += '\n';
    }
  }
  return __quar_strdup(all.c_str(), QUAR_LOCATION);
}

void quar_host_journal_add(const char *format, ...)
{
  char small[256];
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  int needed = std::vsnprintf(small, sizeof(small), format, ap);
  va_end(ap);
  std::string record;
  if (needed < 0) {
    record = "(unformattable journal record)";
  } else if (static_cast<size_t>(needed) < sizeof(small)) {
    record.assign(small, static_cast<size_t>(needed));
  } else {
    record.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(record.data(), record.size(), format, again);
    record.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  // One record is one line.
  for (char &c : record)
    if (c == '\n' || c == '\r')
      c = ' ';

  Journal &j = journal();
  std::lock_guard lock(j.mutex);
  if (j.records.size() >= QUAR_HOST_JOURNAL_MAX)
    j.records.pop_front();
  j.records.push_back(std::move(record));
}
