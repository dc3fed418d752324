// MQTT topic levels from names: see mqtt_topic.h.
#include "mqtt/mqtt_topic.h"

#include <cstdio>

namespace quar_mqtt {

// Escapes a name into a single topic level, and checks a prefix as a whole: a bad prefix is
// refused with its cause, not escaped.
std::string topic_level(const std::string &name)
{
  if (name.empty())
    return "_";
  std::string out;
  out.reserve(name.size());
  // Unsigned, so bytes from 0x80 up are not taken for control bytes and UTF-8 names pass
  // unchanged.
  for (unsigned char c : name) {
    if (c == '/' || c == '+' || c == '#' || c == '%' || c <= ' ' || c == 0x7f) {
      char hex[4];
      // '/' becomes "%2F"; three characters and the NUL just fill hex.
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool topic_prefix_check(const std::string &prefix, std::string &error)
{
  if (prefix.empty()) {
    error = "the topic prefix is empty";
    return false;
  }
  // Without the length 3 the set would end before its NUL.
  if (prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    error = "the topic prefix '" + prefix + "' holds a wildcard ('+' or '#') or a NUL";
    return false;
  }
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    error = "the topic prefix '" + prefix + "' has an empty level";
    return false;
  }
  if (prefix.front() == '$') {
    error = "the topic prefix '" + prefix + "' starts with '$' (the broker's own topics)";
    return false;
  }
  return true;
}

} // namespace quar_mqtt
