// The bus viewer: a quar at the centre reads the edges' streams instead of
// running radars of its own. One ordered consumer of its own per stream
// and site pattern (ephemeral: nothing is left in the cluster when it
// goes), each starting where the picture needs it: the events of the last
// moments (what the track time-out would keep), each device's last state,
// the alarm changes of the last day. The library delivers into a bounded
// queue; the thread "quar-bus-view" hands each message to the handler and
// keeps, per site, when the last one came and how late. Requests to a
// site (an operator's action) go as core NATS requests with a time-out.
// Private to libquar; exported for its tests.
#ifndef QUAR_HOST_BUS_BUS_VIEW_H
#define QUAR_HOST_BUS_BUS_VIEW_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus/bus_sink.h"
#include "quar/api.h"

namespace quar_bus {

struct ViewConfig {
  BusConfig link;                  // the servers and the secrets (its files unused)
  std::vector<std::string> sites;  // the sites read; empty: every site
  int64_t events_back_ms = 60000;  // the events read from this far back
  int64_t alarms_back_ms = 86400000;  // the alarm changes read from this far back
  size_t queue_limit = 65536;      // messages waiting for the viewer's thread
};

// One message from a site.
struct ViewMessage {
  std::string kind;    // "events", "status" or "alarms"
  std::string site;
  std::string device;  // events and status: the device of the subject
  std::string data;
  int64_t stored_ms = 0;  // when the stream took it
};

struct ViewSite {
  std::string site;
  int64_t last_ms = 0;     // wall time the last message was taken
  int64_t lag_ms = 0;      // how long after the stream took it the last message was taken
  uint64_t messages = 0;
};

struct ViewStatus {
  bool running = false;
  std::string state;  // "connecting", "connected", "waiting for streams", "unreachable", "stopped"
  uint64_t received = 0, dropped = 0;  // dropped: messages that found the queue full
  uint64_t pending = 0;                // messages the streams still hold for the consumers
  std::vector<ViewSite> sites;         // in name order
  std::string last_error;
};

using ViewHandler = std::function<void(const ViewMessage &)>;

// Starts the viewer (one per process); handler runs on its thread.
QUAR_API bool bus_view_start(const ViewConfig &config, ViewHandler handler, std::string &error);
QUAR_API void bus_view_stop();
QUAR_API bool bus_view_running();
QUAR_API ViewStatus bus_view_status();

enum class RequestOutcome { answered, no_site, timed_out, failed };

// Sends body to quar.SITE.actions and waits timeout_ms for the answer.
QUAR_API RequestOutcome bus_view_request(const std::string &site, const std::string &body, int timeout_ms,
                                         std::string &reply, std::string &why);

// The subject a site takes actions on.
QUAR_API std::string actions_subject(const std::string &site);

} // namespace quar_bus

#endif // QUAR_HOST_BUS_BUS_VIEW_H
