// The --http... options of the quar program (declared in program/options.h).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "program/options.h"

namespace quar_program {

namespace {

// Parses the whole of text as a decimal from low to high, both included. out is written only on
// success, so a refused value leaves the caller's field as it was.
bool whole_number(const std::string &text, long low, long high, int &out)
{
  // strtol turns an empty string into 0 with end at the terminator, which would pass wherever low
  // is 0.
  if (text.empty())
    return false;
  // strtol sets errno on overflow but never clears it, so a stale value would refuse a good
  // number.
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // A stop before the terminator means trailing text: "20s" leaves end at the "s" and is refused.
  if (errno != 0 || *end != '\0' || v < low || v > high)
    return false;
  out = static_cast<int>(v);
  return true;
}

} // namespace

// name picks the option, while shown only words the messages. On false, error is set and http is
// unchanged.
bool apply_http_option(const char *name, const std::string &shown, const std::string &value,
                       quar_http::HttpOptions &http, std::string &error)
{
  const std::string n = name;
  if (n == "http") {
    if (value.empty()) {
      error = "option " + shown + " wants ADDR:PORT";
      return false;
    }
    http.listen = value;
  } else if (n == "http-token-file") {
    http.token_file = value;
  } else if (n == "http-open-loopback") {
    // A switch: value is not looked at.
    http.open_loopback = true;
  } else if (n == "http-tiles") {
    // All three placeholders are needed, in any order; "/tiles/{z}/{x}/{y}.png" passes through its
    // leading slash. An empty value already fails the first find.
    if (value.find("{z}") == std::string::npos || value.find("{x}") == std::string::npos ||
        value.find("{y}") == std::string::npos ||
        (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0 && value[0] != '/')) {
      error = "option " + shown + ": '" + value + "' is not a tile URL template (http(s)://.../{z}/{x}/{y}.png)";
      return false;
    }
    http.tiles = value;
  } else if (n == "http-trail") {
    if (!whole_number(value, 2, 1000, http.trail)) {
      error = "option " + shown + ": '" + value + "' is not a number of positions from 2 to 1000";
      return false;
    }
  } else if (n == "http-track-timeout") {
    if (!whole_number(value, 1, 86400, http.track_timeout_s)) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds from 1 to 86400";
      return false;
    }
  } else if (n == "http-max-connections") {
    if (!whole_number(value, 16, 100000, http.max_connections)) {
      error = "option " + shown + ": '" + value + "' is not a number of connections from 16 to 100000";
      return false;
    }
  } else if (n == "http-max-connections-per-address") {
    // Unlike the other counts here, 0 is accepted and means no cap.
    if (!whole_number(value, 0, 100000, http.max_per_address)) {
      error = "option " + shown + ": '" + value + "' is not a number of connections from 0 (no cap) to 100000";
      return false;
    }
  } else if (n == "http-header-timeout") {
    if (!whole_number(value, 1, 3600, http.header_timeout_s)) {
      error = "option " + shown + ": '" + value + "' is not a number of seconds from 1 to 3600";
      return false;
    }
  } else if (n == "http-root") {
    if (value.empty() || value[0] != '/') {
      error = "option " + shown + ": '" + value + "' is not an absolute folder";
      return false;
    }
    http.root = value;
  } else {
    error = "unknown option " + shown;
    return false;
  }
  return true;
}

} // namespace quar_program
