// The host journal: registration events in the order they happen, for tests.
#include "registry/host_journal.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "core/formatted_text.h"
#include "core/no_throw.h"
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
  return quar_core::guarded(__func__, static_cast<char *>(nullptr), [&]() -> char * {
    Journal &j = journal();
    std::string copy;
    {
      std::lock_guard lock(j.mutex);
      if (index >= j.records.size())
        return nullptr;
      copy = j.records[index];
    }
    return __quar_strdup(copy.c_str(), QUAR_LOCATION);
  });
}

char *quar_host_journal_dump(void)
{
  return quar_core::guarded(__func__, static_cast<char *>(nullptr), [&]() -> char * {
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
  });
}

namespace {

// A record the journal cannot keep (no memory) is left out.
void journal_add(const char *format, va_list ap)
{
  std::string record;
  if (!quar_core::with_formatted<256>(format, ap, [&](const char *text, size_t length) { record.assign(text, length); }))
    record = "(unformattable journal record)";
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

} // namespace

void quar_host_journal_add(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  quar_core::guarded_void(__func__, [&] { journal_add(format, ap); });
  va_end(ap);
}
