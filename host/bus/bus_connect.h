// A connection to the bus from the bus options: the servers, the
// credentials (creds, NKey or token file, read when connecting and never
// logged), TLS with a CA file, reconnecting for ever.
#ifndef QUAR_HOST_BUS_BUS_CONNECT_H
#define QUAR_HOST_BUS_BUS_CONNECT_H

#include <nats/nats.h>

#include <string>

#include "bus/bus_sink.h"

namespace quar_bus {

// The connection, named name; null with why (refused: the bus or the
// secret files said no, rather than the servers being away). With
// in_background a first connect that finds no server goes on trying in
// the library (the connection is returned, not connected yet).
natsConnection *bus_connect(const BusConfig &config, const std::string &name, bool in_background, std::string &why,
                            bool &refused);

} // namespace quar_bus

#endif // QUAR_HOST_BUS_BUS_CONNECT_H
