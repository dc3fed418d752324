// Small helpers for the JSON the HTTP server writes.
#ifndef QUAR_HOST_HTTP_JSON_H
#define QUAR_HOST_HTTP_JSON_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace quar_http {

inline void json_str(std::string &out, std::string_view text) { quar_core::json_append_string(out, text.data(), text.size()); }

// The shortest text that reads back as the same double; null when not finite.
inline void json_num(std::string &out, double value)
{
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, error] = std::to_chars(buf, buf + sizeof buf, value);
  if (error != std::errc()) {
    out += "null";
    return;
  }
  out.append(buf, static_cast<size_t>(end - buf));
}

inline void json_int(std::string &out, long long value)
{
  char buf[24];
  auto [end, error] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, error == std::errc() ? static_cast<size_t>(end - buf) : 0);
}

} // namespace quar_http

#endif // QUAR_HOST_HTTP_JSON_H
