// The JetStream streams the bus sink publishes into: made when missing,
// compared with the settings wanted when there.
#ifndef QUAR_HOST_BUS_BUS_STREAM_H
#define QUAR_HOST_BUS_BUS_STREAM_H

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quar_bus {

struct StreamWanted {
  std::string name;
  std::vector<std::string> subjects;
  int replicas = 1;
  int64_t max_age_s = 0;    // 0: no limit
  int64_t max_bytes = -1;   // -1: no limit
  int64_t duplicate_window_s = 3600;
};

enum class StreamOutcome { fits, made, differs, failed };

// differs: what differs ("max age 60 s, wanted 604800 s; ..."), or the
// failure.
StreamOutcome stream_ensure(jsCtx *js, const StreamWanted &wanted, std::string &differs);

} // namespace quar_bus

#endif // QUAR_HOST_BUS_BUS_STREAM_H
