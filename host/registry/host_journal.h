/*
 * quar host journal: a record of the registration events the host sees, in
 * the order they happen, so that tests can check what a module does at load
 * and unload. Each record is one text line without newline:
 *
 *   module_register NAME               module_unregister NAME
 *   optional_api_use SYMBOL MODULE     optional_api_unuse SYMBOL MODULE
 *   device_interface_register NAME     device_interface_unregister NAME
 *   cli_register COMMAND WORDS         cli_unregister COMMAND WORDS
 *   module_load NAME                   module_unload NAME
 *   device_init ID                     device_destroy ID
 *
 * Usable from C and C++. The journal is always on; it keeps at most
 * QUAR_HOST_JOURNAL_MAX records (older ones are dropped first).
 */
#ifndef QUAR_HOST_JOURNAL_H
#define QUAR_HOST_JOURNAL_H

#include <stddef.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

#define QUAR_HOST_JOURNAL_MAX 4096

/* Forgets every record. */
QUAR_API void quar_host_journal_clear(void);

/* The number of records kept. */
QUAR_API size_t quar_host_journal_count(void);

/* A copy of record index (0 = oldest kept), freed with __quar_free; NULL
 * when index is out of range. */
QUAR_API char *quar_host_journal_get(size_t index);

/* Every record kept, each followed by a newline, freed with __quar_free. */
QUAR_API char *quar_host_journal_dump(void);

/* Appends a record (used by the host's registries). */
QUAR_API void quar_host_journal_add(const char *format, ...) QUAR_PRINTF(1, 2);

QUAR_END_DECLS

#ifdef __cplusplus
#include <string>
#include <vector>

#include "quar/memory.h"

/* Every record kept, oldest first (C++ callers). */
inline std::vector<std::string> quar_host_journal_lines()
{
  std::vector<std::string> lines;
  char *text = quar_host_journal_dump();
  if (!text)
    return lines;
  std::string all(text);
  __quar_free(text, __FILE__, __LINE__, __func__);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos)
      end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
#endif

#endif /* QUAR_HOST_JOURNAL_H */
