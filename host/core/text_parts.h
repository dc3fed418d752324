/*
 * Small text cuts the host uses in many places: a path's file name, a text
 * without its surrounding blanks, a library's message as one line.
 */
#ifndef QUAR_HOST_CORE_TEXT_PARTS_H
#define QUAR_HOST_CORE_TEXT_PARTS_H

#include <cstring>
#include <string>
#include <string_view>

namespace quar_core {

// The file name part of a source path, as log lines show it; "?" for none.
inline const char *base_name(const char *path)
{
  if (!path)
    return "?";
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// text without leading and trailing blanks (spaces and tabs, or the bytes
// of blanks).
inline std::string trim(std::string_view text, std::string_view blanks = " \t")
{
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos)
    return {};
  const size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

// A message of a library (libpq, say) as one line of a log or a status:
// trailing newlines and spaces cut, inner newlines made spaces; NULL gives "".
inline std::string one_line_message(const char *text)
{
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  for (char &c : s)
    if (c == '\n')
      c = ' ';
  return s;
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_TEXT_PARTS_H
