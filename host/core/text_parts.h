/*
 * Small text cuts the host uses in many places: a path's file name, a text
 * without its surrounding blanks.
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

// text without leading and trailing blanks (spaces and tabs).
inline std::string trim(std::string_view text)
{
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return {};
  const size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

} // namespace quar_core

#endif // QUAR_HOST_CORE_TEXT_PARTS_H
