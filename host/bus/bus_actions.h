// The edge's side of the operators' actions from the centre: a
// subscription to quar.SITE.actions (core NATS, on a connection of its
// own that keeps reconnecting) whose requests are answered by the handler
// on the library's thread. Private to libquar; exported for its tests.
#ifndef QUAR_HOST_BUS_BUS_ACTIONS_H
#define QUAR_HOST_BUS_BUS_ACTIONS_H

#include <functional>
#include <string>

#include "bus/bus_sink.h"
#include "quar/api.h"

namespace quar_bus {

// Takes a request's body, gives the answer's.
using ActionHandler = std::function<std::string(const std::string &request)>;

// Starts answering for config.site (empty: the host name).
QUAR_API bool bus_actions_start(const BusConfig &config, ActionHandler handler, std::string &error);
// Stops: once it returns the handler is not called again.
QUAR_API void bus_actions_stop();
// Requests answered since the start.
QUAR_API uint64_t bus_actions_answered();

} // namespace quar_bus

#endif // QUAR_HOST_BUS_BUS_ACTIONS_H
