// Splitting an operator's command line into words.
#ifndef QUAR_HOST_CLI_WORDS_H
#define QUAR_HOST_CLI_WORDS_H

#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_registry {

// Words of a command line: blanks (space, tab, CR, LF, VT, FF) separate
// them; a double-quoted part belongs to one word (so "" is an empty word),
// and inside quotes a backslash makes the next character literal. An
// unterminated quote ends at the end of the line.
std::vector<std::string> cli_split_words(const char *line);

// The words joined by single blanks.
std::string cli_join_words(const std::vector<std::string> &words, size_t first = 0);

// Text an operator typed, made safe to echo back to a terminal: control
// bytes (ESC, CR, ...) as \xNN or \r, \n, \t, a backslash doubled.
QUAR_API std::string cli_shown(const std::string &typed);

} // namespace quar_registry

struct quar_cli_entry;

namespace quar_registry {

// The command of a registered entry as the registry matches it (its words
// joined by single blanks).
std::string cli_entry_text(const quar_cli_entry *entry);

// Completion of the word being typed: line holds what was typed before the
// cursor. The candidates for its last word (empty when the line ends in a
// blank) are the next words of the registered commands that the earlier
// words lead to, and, once a whole command is typed, what its handler
// offers for QUAR_CLI_GENERATE. Sorted, without duplicates.
QUAR_API std::vector<std::string> cli_complete(const std::string &line);

} // namespace quar_registry

#endif // QUAR_HOST_CLI_WORDS_H
