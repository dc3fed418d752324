// The MQTT output: a thread ("quar-mqtt") that publishes the track picture,
// the alarm log and the devices' status to an MQTT broker, never on a radar
// thread:
//
//   PREFIX/tracks/DEVICE/TRACK   a track's GeoJSON feature, QoS 0, at most once a second per track
//   PREFIX/alarms/ALARM          each alarm change, the alarm log's line as it is, QoS 1
//   PREFIX/devices/DEVICE/status a device's state, retained, QoS 1
//   PREFIX/status                "online" retained on connect; the last will (retained) "offline"
//
// The alarm log is followed from a position that moves only on the
// broker's acknowledgement (PUBACK) and is kept beside the log, so a broker
// or quar restart loses no change (one may come twice). Private to libquar;
// exported for its tests.
#ifndef QUAR_HOST_MQTT_MQTT_OUTPUT_H
#define QUAR_HOST_MQTT_MQTT_OUTPUT_H

#include <cstdint>
#include <functional>
#include <string>

#include "picture/track_picture.h"
#include "quar/api.h"

namespace quar_mqtt {

struct MqttConfig {
  std::string url;            // mqtt://HOST:PORT or mqtts://HOST:PORT
  std::string user;           // empty: none
  std::string password_file;  // owner-only file; empty: none
  std::string ca_file;        // mqtts: the CAs trusted; empty: the system's
  std::string prefix;         // empty: quar/SITE
  std::string site;           // empty: the host name
  std::string alarm_log;      // empty: no alarms
  // A track as a GeoJSON feature (the HTTP API's rendering); null: no tracks.
  std::function<std::string(const quar_picture::Track &, int64_t now_ms)> track_feature;
  int max_inflight = 100;     // QoS 1 messages awaiting their acknowledgement at most
};

struct MqttStatus {
  bool running = false;
  std::string state;        // "starting", "connected", "unreachable", "refused", "stopped"
  std::string broker;       // HOST:PORT
  std::string prefix;
  uint64_t alarms_published = 0;   // alarm lines acknowledged in this run
  uint64_t alarms_pending = 0;     // alarm log lines after the acknowledged position
  uint64_t statuses_published = 0; // device states acknowledged in this run
  uint64_t tracks_published = 0;   // track messages sent in this run
  uint64_t connects = 0;           // connections accepted by the broker in this run
  uint64_t refusals = 0;           // connections the broker refused (credentials)
  std::string last_error;
};

// A broker URL split; false with the cause.
struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = false;
};
QUAR_API bool broker_address_parse(const std::string &url, BrokerAddress &out, std::string &error);

// The position file beside the alarm log.
QUAR_API std::string mqtt_state_path(const std::string &alarm_log);

// The prefix in force: the given one, else quar/SITE (SITE escaped as a level).
QUAR_API std::string mqtt_prefix_of(const MqttConfig &config);

// Checks the options (URL, password file, CA file, prefix); false with the cause.
QUAR_API bool mqtt_config_check(const MqttConfig &config, std::string &error);

// The program's output: one per process.
QUAR_API bool mqtt_start(const MqttConfig &config, std::string &error);
// Stops it: while connected it goes on until the alarm log is acknowledged
// or drain_ms have passed, then says "offline" and disconnects.
QUAR_API void mqtt_stop(int drain_ms);
QUAR_API MqttStatus mqtt_status();

} // namespace quar_mqtt

#endif // QUAR_HOST_MQTT_MQTT_OUTPUT_H
