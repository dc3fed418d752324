// The Prometheus text format's pieces: a family's HELP and TYPE lines, and
// a sample with its labels (values escaped as the format wants).
#ifndef QUAR_HOST_HTTP_METRICS_TEXT_H
#define QUAR_HOST_HTTP_METRICS_TEXT_H

#include <initializer_list>
#include <string>
#include <utility>

#include "http/http_json.h"

namespace quar_http {

inline void label_value(std::string &out, const std::string &v)
{
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

inline void family(std::string &out, const char *name, const char *type, const char *help)
{
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A sample with labels (name, value pairs) and a value.
inline void labelled(std::string &out, const char *name,
                     std::initializer_list<std::pair<const char *, std::string>> labels, double value)
{
  out += name;
  if (labels.size() > 0) {
    out += '{';
    bool first = true;
    for (const auto &[label, text] : labels) {
      if (!first)
        out += ',';
      first = false;
      out += label;
      out += "=\"";
      label_value(out, text);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  json_num(out, value);
  out += '\n';
}

} // namespace quar_http

#endif // QUAR_HOST_HTTP_METRICS_TEXT_H
