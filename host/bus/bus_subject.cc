// NATS subject tokens from names: see bus_subject.h.
#include "bus/bus_subject.h"

#include <cstdio>

namespace quar_bus {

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

} // namespace quar_bus
