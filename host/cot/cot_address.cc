// Cursor on Target targets: udp://, tcp://, tls://.
#include "cot/cot_address.h"

#include <cctype>
#include <cstdlib>

namespace quar_cot {

// Turns an operator's target text into a transport, host and port, or into the cause of its
// refusal. The parser builds each scheme from transport_name, so the words printed and the words
// accepted stay the same. It takes off the scheme, fills in the default group for a bare udp
// target, splits host from port and then checks both.
const char *transport_name(Transport transport)
{
  switch (transport) {
  case Transport::udp: return "udp";
  case Transport::tcp: return "tcp";
  case Transport::tls: return "tls";
  }
  return "?";
}

// Works on a local: address is written only on success, why only on failure.
bool cot_address_parse(const std::string &text, CotAddress &address, std::string &why)
{
  CotAddress a;
  a.text = text;
  std::string rest;
  for (Transport t : {Transport::udp, Transport::tcp, Transport::tls}) {
    const std::string scheme = std::string(transport_name(t)) + "://";
    if (text.compare(0, scheme.size(), scheme) == 0) {
      a.transport = t;
      rest = text.substr(scheme.size());
      break;
    }
    // Reaching tls unmatched means that no scheme fits; one listed after it would never be tried.
    if (t == Transport::tls) {
      why = "'" + text + "' is not udp://GROUP:PORT, tcp://HOST:PORT or tls://HOST:PORT";
      return false;
    }
  }
  if (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  if (rest.empty()) {
    if (a.transport != Transport::udp) {
      why = "'" + text + "' names no host and port";
      return false;
    }
    a.host = kDefaultGroup;
    a.port = kDefaultPort;
    address = a;
    return true;
  }
  std::string port;
  // [::1]:80 gives host ::1 and port 80.
  if (rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      why = "'" + text + "': an IPv6 address goes in brackets, then :PORT";
      return false;
    }
    a.host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || rest.find(':') != colon) {
      why = "'" + text + "' needs HOST:PORT (an IPv6 address in brackets)";
      return false;
    }
    a.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  for (char c : a.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_')) {
      why = "'" + text + "': '" + a.host + "' is not a host name or address";
      return false;
    }
  if (a.host.empty()) {
    why = "'" + text + "' names no host";
    return false;
  }
  char *end = nullptr;
  // strtol would take leading blanks or a sign, so a digit must come first. 80x fails on *end; an
  // overflow gives LONG_MAX, above 65535.
  const long p = port.empty() || !std::isdigit(static_cast<unsigned char>(port[0])) ? -1 : std::strtol(port.c_str(), &end, 10);
  if (p < 1 || p > 65535 || (end && *end != '\0')) {
    why = "'" + text + "': '" + port + "' is not a port (1-65535)";
    return false;
  }
  a.port = static_cast<int>(p);
  address = a;
  return true;
}

} // namespace quar_cot
