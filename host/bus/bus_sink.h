// The bus sink: a thread that follows the audit file (and any other JSON
// Lines file given, such as the alarm log) and publishes every line to a
// NATS JetStream stream, plus the devices' state changes. Each message
// carries a Nats-Msg-Id made of its source and its line number, so the
// stream drops a copy sent again; the position kept beside each file moves
// only on the stream's acknowledgement. Private to libquar; exported for
// its tests.
#ifndef QUAR_HOST_BUS_BUS_SINK_H
#define QUAR_HOST_BUS_BUS_SINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_bus {

// A followed file and what its lines become: kind "events" publishes on
// quar.SITE.events.DEVICE (DEVICE from the line's "device") into stream
// QUAR_EVENTS; any other kind K on quar.SITE.K into stream QUAR_<K>.
struct BusFile {
  std::string path;
  std::string kind = "events";
};

struct BusConfig {
  std::vector<std::string> urls;  // nats:// or tls:// URLs
  std::string site;               // empty: the host name
  std::string creds_file, nkey_file, token_file, ca_file;  // secrets: owner-only files
  std::vector<BusFile> files;
  int64_t max_age_s = 7 * 86400;       // stream retention by age; 0: none
  int64_t max_bytes = -1;              // stream retention by size; -1: none
  int64_t duplicate_window_s = 3600;   // how long the stream remembers message ids
  int max_pending = 4096;              // publishes awaiting their acknowledgement at most
  int ack_wait_ms = 10000;             // a publish not acknowledged by then is sent again
};

struct BusStatus {
  bool running = false;
  std::string state;       // "starting", "connected", "unreachable", "refused", "stream-mismatch", "stream-full", "stopped"
  std::string site;
  uint64_t published = 0;  // messages acknowledged in this run
  uint64_t pending = 0;    // whole lines of the files after their acknowledged positions
  uint64_t last_stream_seq = 0;  // the stream sequence of the last acknowledgement
  uint64_t status_pending = 0;   // device state changes not acknowledged yet
  uint64_t status_dropped = 0;   // device state changes dropped (their queue was full)
  int64_t last_ack_ms = 0;       // wall time of the last acknowledgement; 0: none yet
  std::string last_error;
};

// The site's name: site, or the host name when it is empty.
QUAR_API std::string bus_site_name(const std::string &site);

// The position file beside a followed file.
QUAR_API std::string bus_state_path(const std::string &path);

// Checks the options (URLs, secret files, site); false with the cause.
QUAR_API bool bus_config_check(const BusConfig &config, std::string &error);

// The program's sink: one per process.
QUAR_API bool bus_start(const BusConfig &config, std::string &error);
// Stops it: it goes on publishing while connected until it has caught up or
// drain_ms have passed.
QUAR_API void bus_stop(int drain_ms);
QUAR_API BusStatus bus_status();

// A device's state changed: queued for the sink thread (never blocks; a
// no-op without a sink). position: its latitude and longitude when known,
// sent with the state (null: none).
QUAR_API void bus_note_device_state(const std::string &device, const char *state, const double *position = nullptr);

} // namespace quar_bus

#endif // QUAR_HOST_BUS_BUS_SINK_H
