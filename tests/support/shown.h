// Bytes in a printable form for assertion messages: CR and LF as \r and \n,
// a backslash as \\, every other control or non-ASCII byte as \xNN.
#ifndef QUAR_TEST_SHOWN_H
#define QUAR_TEST_SHOWN_H

#include <cstdio>
#include <string>
#include <string_view>

namespace quartest {

inline std::string shown(std::string_view bytes)
{
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace quartest

#endif // QUAR_TEST_SHOWN_H
