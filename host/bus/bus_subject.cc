// NATS subject tokens from names: see bus_subject.h.
#include "bus/bus_subject.h"

#include <cstdio>

namespace quar_bus {

// Escapes names into single subject tokens and turns tokens back into names. '%' is escaped too,
// so one found in a token starts an escape: "a.b" becomes "a%2Eb" and is read back as "a.b".
std::string subject_token(const std::string &name)
{
  if (name.empty())
    return "_";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c == '.' || c == '*' || c == '>' || c == '%' || c <= ' ' || c == 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

int hex_digit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

} // namespace

std::string subject_name(const std::string &token)
{
  if (token == "_")
    return "";
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    // Both digits must lie inside the token: a trailing "%4" is copied unchanged, while "%2E"
    // gives 2 * 16 + 14 = 46, a dot.
    if (token[i] == '%' && i + 2 < token.size() && hex_digit(token[i + 1]) >= 0 && hex_digit(token[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(token[i + 1]) * 16 + hex_digit(token[i + 2]));
      i += 2;
    } else {
      out += token[i];
    }
  }
  return out;
}

} // namespace quar_bus
