// Splitting an operator's command line into words.
#include "registry/command_words.h"

#include "quar/logger.h"

namespace quar_registry {

namespace {

bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

std::vector<std::string> cli_split_words(const char *line)
{
  std::vector<std::string> words;
  if (!line)
    return words;
  const char *p = line;
  while (*p) {
    while (*p && is_blank(*p))
      ++p;
    if (!*p)
      break;
    std::string word;
    bool quoted = false;
    // Quotes only toggle the state and are dropped, so a"b c"d is the one word ab cd. Outside
    // quotes a backslash is an ordinary character.
    while (*p && (quoted || !is_blank(*p))) {
      if (*p == '"') {
        quoted = !quoted;
        ++p;
      } else if (quoted && *p == '\\' && p[1] != '\0') {
        word += p[1];
        p += 2;
      } else {
        word += *p++;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Quoting is not restored, so splitting the result again may give different words.
std::string cli_join_words(const std::vector<std::string> &words, size_t first)
{
  std::string text;
  for (size_t i = first; i < words.size(); ++i) {
    if (i > first)
      text += ' ';
    text += words[i];
  }
  return text;
}

std::string cli_shown(const std::string &typed)
{
  // The first call, without a buffer, only measures; the extra byte holds the terminator that the
  // second call writes and pop_back then removes.
  std::string out(quar_log_escape(typed.data(), typed.size(), nullptr, 0) + 1, '\0');
  quar_log_escape(typed.data(), typed.size(), out.data(), out.size());
  out.pop_back();
  return out;
}

} // namespace quar_registry
