// A Cursor on Target target as the operator writes it: udp://GROUP:PORT
// (the mesh; udp:// alone is the default group 239.2.3.1:6969), or
// tcp://HOST:PORT and tls://HOST:PORT (a TAK server's streaming input).
#ifndef QUAR_HOST_COT_COT_ADDRESS_H
#define QUAR_HOST_COT_COT_ADDRESS_H

#include <string>

#include "quar/api.h"

namespace quar_cot {

enum class Transport { udp, tcp, tls };

struct CotAddress {
  Transport transport = Transport::udp;
  std::string host;  // without brackets
  int port = 0;
  std::string text;  // as given, for logs, status and metrics
};

constexpr const char *kDefaultGroup = "239.2.3.1";
constexpr int kDefaultPort = 6969;

// False with the cause when text is not one of the forms above (a host
// name, an IPv4 address or an IPv6 address in brackets; a port 1-65535).
QUAR_API bool cot_address_parse(const std::string &text, CotAddress &address, std::string &why);

QUAR_API const char *transport_name(Transport transport);

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_ADDRESS_H
