// The MQTT output: one thread that owns the broker connection (libmosquitto
// driven by mosquitto_loop, so every callback runs here) and reads its
// sources itself: the alarm log through a line follower, the devices'
// status and the track picture by polling, so a radar thread never waits
// for it.
//
// The alarm log's position: the alarm lines go out in order, each awaiting
// its PUBACK; the position moves over the leading run of acknowledged lines
// and is written beside the log. A lost connection drops everything in
// flight with its client and sends it again from that position.
#include "mqtt/mqtt_output.h"

#include <fcntl.h>
#include <jansson.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "audit/file_follow.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/json_text.h"
#include "core/secret_file.h"
#include "core/thread_name.h"
#include "mqtt/mqtt_topic.h"
#include "quar/logger.h"
#include "runtime/device_status.h"
#include "runtime/status_lines.h"
#include "picture/picture.h"

namespace quar_mqtt {

namespace {

// After each failed attempt the pause doubles up to the cap: 1, 2, 4, 8, 16, then 30 s. A
// successful connect sets it back to the first value.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 30000;
// Bounds only the wait for the broker's CONNACK in connect(), counted from when mosquitto_connect
// has returned.
constexpr int kConnackWaitMs = 10000;
constexpr int kLoopMs = 10;
// Least time between two position writes in the running loop. A crash in between loses only the
// newest position, so those alarm lines go out again at the next start: a subscriber may see a
// line twice.
constexpr int kStateWriteMs = 1000;
constexpr int kDevicePollMs = 250;
constexpr int kTrackPollMs = 100;
constexpr int64_t kTrackEveryMs = 1000;
constexpr int kKeepaliveS = 30;

// For intervals and deadlines: setting the system clock does not move it. wall_ms is for track
// times only.
long long steady_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long long wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string host_name()
{
  // Zero-filled and offered one byte short, so that a cut-off host name still ends in a NUL.
  char host[256] = "";
  if (::gethostname(host, sizeof(host) - 1) != 0 || !host[0])
    return "localhost";
  return host;
}

// The first line of the password file, without its line end.
std::string first_line(const std::string &text)
{
  // Without a line feed find gives npos and the whole text is taken. "abc\r\nxyz" gives "abc".
  std::string s = text.substr(0, text.find('\n'));
  if (!s.empty() && s.back() == '\r')
    s.pop_back();
  return s;
}

void wipe(std::string &s) { std::fill(s.begin(), s.end(), '\0'); }

// The "alarm" of an alarm log line; empty for the other lines (zones armed,
// crossings).
std::string alarm_of(const std::string &line)
{
  json_error_t err;
  json_t *root = json_loadb(line.data(), line.size(), 0, &err);
  if (!root)
    return "";
  // Null when the key is missing or not a string. The text belongs to root, so it is copied before
  // root is released.
  const char *a = json_string_value(json_object_get(root, "alarm"));
  std::string out = a ? a : "";
  json_decref(root);
  return out;
}

std::once_flag lib_once;

// One line read from the alarm log whose position is not settled yet. Lines that need no PUBACK
// get an entry too, so that the position can move over them in file order.
struct Flight {
  int mid = -1;  // -1: a line that is not published (not an alarm change)
  // The follower's position just after this line; it becomes acked once this line and those before
  // it are done.
  quar_audit::LineFollower::Position end;
  bool done = false;
};

} // namespace

// start, stop and snapshot are called from other threads; the rest runs on the output's own
// thread. The two sides share only status (under mutex) and the atomic flags draining and
// stopping.
class MqttOutput {
public:
  explicit MqttOutput(MqttConfig c) : config(std::move(c)) {}
  // A std::thread destroyed while joinable ends the program, so a running output is stopped here,
  // without time to drain.
  ~MqttOutput()
  {
    if (thread.joinable())
      stop(0);
  }
  bool start(std::string &error);
  void stop(int drain_ms);
  MqttStatus snapshot()
  {
    std::lock_guard lock(mutex);
    return status;
  }

private:
  // What a step tells run(): go on with the next step, begin the pass again, or leave the loop for
  // finish().
  enum class Turn { go_on, again, stop };
  void run();
  Turn open_connection();
  Turn exchange();
  void follow_rotation();
  Turn drain_step();
  void finish();
  bool connect(std::string &why, bool &refused);
  void drop();
  void set_state(const std::string &s, const std::string &error);
  void publish_snapshot();
  bool wait_ms(int ms);
  bool loop_once(int ms);
  bool publish(const std::string &topic, const std::string &payload, int qos, bool retain, int *mid);
  bool send_alarms();
  bool send_devices(bool force);
  bool send_tracks();
  void settle();
  void load_state();
  void write_state(bool now);
  void scan_pending();
  static void on_connect(struct mosquitto *, void *self, int rc);
  static void on_publish(struct mosquitto *, void *self, int mid);

  MqttConfig config;
  BrokerAddress address;
  std::string prefix, client_id;
  std::thread thread;
  // draining asks the thread to send what is left and then end; stopping makes it leave at its
  // next check. stop() sets them in that order.
  std::atomic<bool> draining{false}, stopping{false};
  std::mutex wait_mutex;
  std::condition_variable wake;

  std::mutex mutex;  // status
  MqttStatus status;

  // Owned by the output's thread.
  struct mosquitto *mosq = nullptr;
  // Set by on_connect from within mosquitto_loop, and polled by connect() on the same thread, so
  // it needs no lock.
  bool connack = false;
  int connack_rc = -1;
  std::string state = "starting";
  int backoff_ms = kBackoffFirstMs;
  std::unique_ptr<quar_audit::LineFollower> follower;
  // The position after the last settled line. Each new connection starts reading here, and this is
  // what the state file holds.
  quar_audit::LineFollower::Position acked;
  std::deque<Flight> flights;
  std::unordered_map<int, size_t> flight_of;  // mid -> index from flights_base
  // Goes back to 0 in drop() together with flights and flight_of; the three must change together
  // or a mid finds the wrong entry.
  uint64_t flights_base = 0;                  // the count of flights ever settled
  std::string state_path;
  bool dirty = false;
  long long last_state_write = 0;
  // A cursor of its own for counting the log's lines; it leaves the follower's reading position
  // alone.
  uint64_t scan_offset = 0, scan_lines = 0;
  std::string scan_id;
  std::map<std::string, std::string> device_sent;  // device -> the state sent on this connection
  std::unordered_map<int, bool> device_mids;       // status publishes awaiting their PUBACK
  long long last_device_poll = 0, last_track_poll = 0;
  // The picture version already taken over, from which the next changes are asked for.
  uint64_t picture_version = 0;
  bool picture_seen = false;
  std::unordered_map<std::string, quar_picture::Track> track_waiting;  // changed, not sent yet
  std::unordered_map<std::string, int64_t> track_sent_ms;
  int offline_mid = -1;
  bool offline_acked = false;
  bool last_states_sent = false;
  uint64_t alarms_published = 0, statuses_published = 0, tracks_published = 0, connects = 0, refusals = 0;
};

// Fills host and port only when the whole URL is accepted, but tls as soon as the scheme is known:
// use out only after a true result.
bool broker_address_parse(const std::string &url, BrokerAddress &out, std::string &error)
{
  std::string rest;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (url.rfind("mqtt://", 0) == 0) {
    out.tls = false;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    out.tls = true;
    rest = url.substr(8);
  } else {
    error = "'" + url + "' is not an mqtt:// or mqtts:// URL";
    return false;
  }
  if (rest.find('@') != std::string::npos) {
    error = "the URL '" + url.substr(0, url.find("//") + 2) +
            "...' holds credentials: give them with --mqtt-user and --mqtt-password-file instead";
    return false;
  }
  // One trailing slash is tolerated. A second one stays in the host or the port and fails the
  // checks below.
  if (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  std::string host, port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "'" + url + "': an IPv6 address without its ']'";
      return false;
    }
    // For "[::1]:1883" close is 4: the host is the 3 characters "::1", and the port starts at
    // index 6, after "]:".
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        error = "'" + url + "' is not mqtt[s]://HOST:PORT";
        return false;
      }
      port = rest.substr(close + 2);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is not accepted: "::1"
    // leaves an empty host, and "fe80::1" leaves the port ":1".
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos)
      port = rest.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/?# ") != std::string::npos) {
    error = "'" + url + "' is not mqtt[s]://HOST:PORT";
    return false;
  }
  out.host = host;
  // The default for the scheme; it also holds for a URL that ends in a bare colon, whose port text
  // is empty.
  out.port = out.tls ? 8883 : 1883;
  if (!port.empty()) {
    char *end = nullptr;
    // strtol reports overflow only through errno, which it does not clear itself. The test of *end
    // turns away text after the digits, such as "18x".
    errno = 0;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || p < 1 || p > 65535) {
      error = "'" + url + "': the port '" + port + "' is not a number from 1 to 65535";
      return false;
    }
    out.port = static_cast<int>(p);
  }
  return true;
}

std::string mqtt_state_path(const std::string &alarm_log) { return alarm_log + ".mqttstate"; }

std::string mqtt_prefix_of(const MqttConfig &config)
{
  // A configured prefix is used as it stands and may have several levels; only the site or host
  // name goes through topic_level to become one level.
  if (!config.prefix.empty())
    return config.prefix;
  return "quar/" + topic_level(config.site.empty() ? host_name() : config.site);
}

// Finds configuration errors before a thread exists, so that they reach the caller as text instead
// of showing up later as failed connects. start() runs it as well.
bool mqtt_config_check(const MqttConfig &config, std::string &error)
{
  BrokerAddress a;
  if (!broker_address_parse(config.url, a, error))
    return false;
  if (!config.password_file.empty()) {
    if (config.user.empty()) {
      error = "a password file without a user (--mqtt-user)";
      return false;
    }
    // Read only to see that it can be read, then discarded. connect() reads the file again for
    // each client it makes, so a changed password is used from the next connect on.
    std::string text;
    if (!quar_core::secret_file_read(config.password_file, "the MQTT password file", 1u << 16, text, error))
      return false;
    wipe(text);
  }
  if (!config.ca_file.empty()) {
    if (!a.tls) {
      error = "a CA file for an mqtt:// URL (TLS is mqtts://)";
      return false;
    }
    if (::access(config.ca_file.c_str(), R_OK) != 0) {
      error = "cannot read the MQTT CA file '" + config.ca_file + "': " + std::strerror(errno);
      return false;
    }
  }
  return topic_prefix_check(mqtt_prefix_of(config), error);
}

// Logs only when the state changes, so repeated failures in the same state stay quiet while
// last_error still follows the newest reason.
void MqttOutput::set_state(const std::string &s, const std::string &error)
{
  const bool changed = s != state;
  state = s;
  const std::string where = address.host + ":" + std::to_string(address.port);
  if (changed) {
    if (s == "connected")
      HOST_LOG(QUAR_LOG_NOTICE, "MQTT: connected to %s; topics under %s/\n", where.c_str(), prefix.c_str());
    else if (s == "unreachable")
      HOST_LOG(QUAR_LOG_WARNING, "MQTT: %s unreachable (%s); the alarm log keeps every change, retrying\n",
               where.c_str(), error.c_str());
    else if (s == "refused")
      HOST_LOG(QUAR_LOG_ERROR, "MQTT: %s refused the connection (%s); retrying with backoff\n", where.c_str(),
               error.c_str());
  }
  std::lock_guard lock(mutex);
  status.state = s;
  // An empty error keeps the last reason, so "stopped" still shows why the connection was missing;
  // "connected" clears it.
  if (!error.empty() || s == "connected")
    status.last_error = error;
}

// Counts the finished lines of the log, going on from where the last scan ended, so that
// publish_snapshot can tell how many lie beyond acked.
void MqttOutput::scan_pending()
{
  if (!follower)
    return;
  // The count starts again from acked when the log is another file or when acked has overtaken the
  // scan; otherwise the two line numbers could not be compared.
  if (scan_id != acked.file_id || scan_offset < acked.offset || scan_lines < acked.line) {
    scan_id = acked.file_id;
    scan_offset = acked.offset;
    scan_lines = acked.line;
  }
  int f = ::open(follower->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0)
    return;
  std::string buf;
  // The limit of 16 rounds keeps a long backlog from holding up the connection; later calls count
  // the rest.
  for (int i = 0; i < 16 && quar_audit::pread_all(f, buf, scan_offset, 1u << 20) && !buf.empty(); ++i) {
    const char *p = buf.data(), *end = p + buf.size(), *last = nullptr;
    while (const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      last = static_cast<const char *>(nl);
      ++scan_lines;
      p = last + 1;
    }
    // No line feed in the block: the line is not finished yet, so the offset stays at its start
    // and the line is counted later.
    if (!last)
      break;
    // Moves only past the last line feed. With "ab\ncd\nef" read, the offset moves by 6 and "ef"
    // is read again next time.
    scan_offset += static_cast<uint64_t>(last + 1 - buf.data());
  }
  ::close(f);
}

void MqttOutput::publish_snapshot()
{
  // Done before the lock is taken, so that a caller asking for the status does not wait for file
  // reads.
  scan_pending();
  std::lock_guard lock(mutex);
  status.running = true;
  status.alarms_published = alarms_published;
  // With 120 lines counted and acked.line at 115, 5 are pending. Lines that are not alarm changes
  // count too until they are settled.
  status.alarms_pending = scan_lines > acked.line ? scan_lines - acked.line : 0;
  status.statuses_published = statuses_published;
  status.tracks_published = tracks_published;
  status.connects = connects;
  status.refusals = refusals;
}

// A missing, unreadable or incomplete state file is no error: the follower and acked then stay as
// they are.
void MqttOutput::load_state()
{
  json_error_t err;
  json_t *root = json_load_file(state_path.c_str(), 0, &err);
  if (!root)
    return;
  const char *fid = json_string_value(json_object_get(root, "file_id"));
  json_t *off = json_object_get(root, "offset");
  json_t *line = json_object_get(root, "line");
  if (fid && json_is_integer(off) && json_is_integer(line) && json_integer_value(off) >= 0 &&
      json_integer_value(line) >= 0) {
    follower->seek({fid, static_cast<uint64_t>(json_integer_value(off)),
                    static_cast<uint64_t>(json_integer_value(line))});
    // Taken back from the follower, not from the file, so that acked and the follower agree on
    // where reading goes on.
    acked = follower->at();
  }
  json_decref(root);
}

// Writes a temporary file and renames it over the old one, so that a reader finds either the old
// position or the new one. now skips the wait between writes, but nothing is written unless dirty
// is set.
void MqttOutput::write_state(bool now)
{
  if (!follower || !dirty || (!now && steady_ms() - last_state_write < kStateWriteMs))
    return;
  json_t *root = json_pack("{s:s, s:s, s:I, s:I}", "broker", config.url.c_str(), "file_id", acked.file_id.c_str(),
                           "offset", static_cast<json_int_t>(acked.offset), "line",
                           static_cast<json_int_t>(acked.line));
  char *text = root ? json_dumps(root, JSON_COMPACT) : nullptr;
  json_decref(root);
  if (!text)
    return;
  const std::string tmp = state_path + ".tmp";
  int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = f >= 0;
  if (ok) {
    const std::string body = std::string(text) + "\n";
    // A short write counts as a failure. The fsync comes before the rename, so that a power cut
    // does not leave the final name on a file whose contents were not stored.
    ok = ::write(f, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(f) == 0;
    // close stands first in the condition so that the descriptor is closed even when the write
    // failed.
    ok = ::close(f) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), state_path.c_str()) == 0;
  }
  free(text);
  if (!ok) {
    ::unlink(tmp.c_str());
    return;  // kept dirty: tried again at the next write
  }
  last_state_write = steady_ms();
  dirty = false;
}

// True when the whole time has passed, false when stopping. draining does not cut the wait short;
// only stopping does.
bool MqttOutput::wait_ms(int ms)
{
  std::unique_lock lock(wait_mutex);
  wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
  return !stopping.load();
}

void MqttOutput::on_connect(struct mosquitto *, void *self, int rc)
{
  auto *o = static_cast<MqttOutput *>(self);
  o->connack = true;
  o->connack_rc = rc;
}

// Runs inside mosquitto_loop and marks what the mid stands for. A mid that matches nothing, such
// as that of a track message or of "online", is passed over.
void MqttOutput::on_publish(struct mosquitto *, void *self, int mid)
{
  auto *o = static_cast<MqttOutput *>(self);
  if (auto it = o->flight_of.find(mid); it != o->flight_of.end()) {
    // The map holds a running number, which stays right while the front of flights is removed.
    // With flights_base 40 and three flights, a new line gets 43; after two have settled the base
    // is 42, and 43 - 42 = 1 finds it.
    const size_t index = it->second - o->flights_base;
    if (index < o->flights.size())
      o->flights[index].done = true;
    o->flight_of.erase(it);
  } else if (auto d = o->device_mids.find(mid); d != o->device_mids.end()) {
    ++o->statuses_published;
    o->device_mids.erase(d);
  } else if (mid == o->offline_mid) {
    o->offline_acked = true;
  }
}

// Makes a new client for each attempt. On success mosq is a connected client; on failure it is
// null again, which is how run() knows that it must connect. refused separates a rejected login, a
// TLS failure or an unreadable password file from a broker that cannot be reached.
bool MqttOutput::connect(std::string &why, bool &refused)
{
  refused = false;
  // A clean session: the broker keeps nothing for this client between connections, and resending
  // relies on acked alone.
  mosq = mosquitto_new(client_id.c_str(), true, this);
  if (!mosq) {
    why = std::string("cannot make an MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq, &MqttOutput::on_connect);
  mosquitto_publish_callback_set(mosq, &MqttOutput::on_publish);
  // The window is ours (config.max_inflight); the library sends at once.
  mosquitto_max_inflight_messages_set(mosq, 0);
  int rc = MOSQ_ERR_SUCCESS;
  if (!config.user.empty()) {
    std::string text, password;
    if (!config.password_file.empty()) {
      if (!quar_core::secret_file_read(config.password_file, "the MQTT password file", 1u << 16, text, why)) {
        refused = true;
        mosquitto_destroy(mosq);
        mosq = nullptr;
        return false;
      }
      password = first_line(text);
      wipe(text);
    }
    // The library keeps its own copy, so the local password can be wiped straight away. Without a
    // password file the user name goes out alone.
    rc = mosquitto_username_pw_set(mosq, config.user.c_str(), config.password_file.empty() ? nullptr : password.c_str());
    wipe(password);
  }
  if (rc == MOSQ_ERR_SUCCESS && address.tls) {
    // Without a CA file the broker's certificate is checked against the system's own store.
    if (config.ca_file.empty())
      rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    else
      rc = mosquitto_tls_set(mosq, config.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  // The will must be set before connecting, as it travels in the CONNECT packet. The broker
  // publishes it, retained, when the connection ends without a disconnect.
  const std::string will_topic = prefix + "/status";
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_will_set(mosq, will_topic.c_str(), 7, "offline", 1, true);
  connack = false;
  connack_rc = -1;
  if (rc == MOSQ_ERR_SUCCESS) {
    // MOSQ_ERR_ERRNO refers to errno; clearing it first keeps a stale value out of the message.
    errno = 0;
    rc = mosquitto_connect(mosq, address.host.c_str(), address.port, kKeepaliveS);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    why = rc == MOSQ_ERR_ERRNO && errno ? std::strerror(errno) : mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_TLS)
      refused = true;
    mosquitto_destroy(mosq);
    mosq = nullptr;
    return false;
  }
  // mosquitto_connect does not wait for the broker's answer; that arrives through mosquitto_loop.
  // The 50 ms turns let a stop end the wait early.
  const long long until = steady_ms() + kConnackWaitMs;
  while (!connack && steady_ms() < until && !stopping.load()) {
    rc = mosquitto_loop(mosq, 50, 1);
    if (rc != MOSQ_ERR_SUCCESS && !connack)
      break;
  }
  // A broker that refuses also closes the connection, so rc may hold an error as well; the CONNACK
  // code comes first because it names the real reason.
  if (!connack || connack_rc != 0) {
    if (connack) {
      refused = true;
      why = mosquitto_connack_string(connack_rc);
    } else {
      why = rc != MOSQ_ERR_SUCCESS ? (rc == MOSQ_ERR_ERRNO && errno ? std::strerror(errno) : mosquitto_strerror(rc))
                                   : "no answer to the connect";
    }
    mosquitto_destroy(mosq);
    mosq = nullptr;
    return false;
  }
  return true;
}

// The connection is gone: everything in flight goes with its client and is
// sent again from the acknowledged position on the next one.
void MqttOutput::drop()
{
  if (mosq) {
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }
  // A new client numbers its messages afresh, so a mid kept from the old one could be taken for
  // another message.
  flights.clear();
  flight_of.clear();
  flights_base = 0;
  device_mids.clear();
  // Makes send_devices send each device's state again on the next connection.
  device_sent.clear();
  if (follower)
    follower->seek(acked);
}

bool MqttOutput::publish(const std::string &topic, const std::string &payload, int qos, bool retain, int *mid)
{
  const int rc = mosquitto_publish(mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                   retain);
  // The library will not take this message whatever the connection does. Reporting failure would
  // drop the connection and send the same line again without end, so it counts as handled, with
  // mid -1 to say that no PUBACK will come.
  if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8) {
    HOST_LOG(QUAR_LOG_WARNING, "MQTT: a message for %s not sent: %s\n", topic.c_str(), mosquitto_strerror(rc));
    if (mid)
      *mid = -1;
    return true;
  }
  return rc == MOSQ_ERR_SUCCESS;
}

// The alarm log's next lines while the window has room; false when the
// connection failed.
bool MqttOutput::send_alarms()
{
  if (!follower)
    return true;
  std::string line;
  // max_inflight limits the lines awaiting a PUBACK. flights also holds lines already done behind
  // an open one, so its own limit bounds the memory when one answer is long in coming.
  while (static_cast<int>(flight_of.size()) < config.max_inflight && flights.size() < 100000 &&
         follower->next(line)) {
    Flight f;
    f.end = follower->at();
    const std::string alarm = alarm_of(line);
    if (alarm.empty()) {
      f.done = true;  // not an alarm change: passed over in order
    } else {
      int mid = -1;
      // On failure the line has been read but is not in flights; the caller's drop() moves the
      // follower back to acked, so it is read again.
      if (!publish(prefix + "/alarms/" + topic_level(alarm), line, 1, false, &mid))
        return false;
      // Noting the mid after the publish is early enough: PUBACKs are handled only in
      // mosquitto_loop, on this same thread. The number is that of the entry pushed below, so it
      // must be taken before the push.
      if (mid < 0)
        f.done = true;
      else
        flight_of[mid] = flights_base + flights.size();
      f.mid = mid;
    }
    flights.push_back(std::move(f));
  }
  return true;
}

// Moves the position over the leading run of acknowledged lines.
void MqttOutput::settle()
{
  bool moved = false;
  // Stops at the first open line. With done, done, open, done, acked moves to the end of the
  // second; the fourth waits, or a restart would skip the third.
  while (!flights.empty() && flights.front().done) {
    if (flights.front().mid >= 0)
      ++alarms_published;
    acked = flights.front().end;
    flights.pop_front();
    ++flights_base;
    moved = true;
  }
  if (moved)
    dirty = true;
}

// Each device whose state differs from the one sent on this connection.
bool MqttOutput::send_devices(bool force)
{
  // force passes over the poll interval only; a state already sent on this connection is still not
  // repeated.
  if (!force && steady_ms() - last_device_poll < kDevicePollMs)
    return true;
  last_device_poll = steady_ms();
  for (const quar_runtime::DeviceStatus &d : quar_runtime::devices_status()) {
    const char *name = quar_runtime::device_state_name(d.state);
    auto it = device_sent.find(d.id);
    // Only the state's name is compared, so a reason that changes while the state stays the same
    // is not sent.
    if (it != device_sent.end() && it->second == name)
      continue;
    // The empty string at the end makes the whole choice a temporary copy, which the reference
    // keeps alive to the end of the block.
    const std::string &reason = d.state == quar_runtime::DeviceState::paused   ? d.pause_reason
                                : d.state == quar_runtime::DeviceState::failed  ? d.failure_reason
                                : d.state == quar_runtime::DeviceState::failing ? d.failing_reason
                                                                                : std::string();
    std::string body = "{\"device\":";
    quar_core::json_append_string(body, d.id.data(), d.id.size());
    body += ",\"interface\":";
    quar_core::json_append_string(body, d.interface_name.data(), d.interface_name.size());
    body += ",\"state\":\"";
    body += name;
    body += "\",\"since_ms\":" + std::to_string(d.state_since_ms);
    if (!reason.empty()) {
      body += ",\"reason\":";
      quar_core::json_append_string(body, reason.data(), reason.size());
    }
    body += '}';
    int mid = -1;
    // Retained, so that a client subscribing later gets the device's last state at once.
    if (!publish(prefix + "/devices/" + topic_level(d.id) + "/status", body, 1, true, &mid))
      return false;
    if (mid >= 0)
      device_mids[mid] = true;
    // Noted even when the library would not take the message, or it would be tried and logged
    // again at each poll.
    device_sent[d.id] = name;
  }
  return true;
}

// The tracks changed since the last look, each at most once a second (the
// latest report of one reported faster goes out when its second is up).
bool MqttOutput::send_tracks()
{
  if (!config.track_feature || steady_ms() - last_track_poll < kTrackPollMs)
    return true;
  last_track_poll = steady_ms();
  std::shared_ptr<quar_picture::TrackPicture> picture = quar_picture::current_picture();
  if (!picture)
    return true;
  const int64_t now = wall_ms();
  quar_picture::Changes c = picture->changes_since(picture_seen ? picture_version : 0, now);
  // On the first look, or when the changes no longer reach back to our version, the whole picture
  // replaces what was waiting. Send times are kept for the tracks still present, so the
  // once-a-second limit holds across the switch.
  if (!c.complete || !picture_seen) {
    quar_picture::Snapshot s = picture->snapshot(now);
    picture_version = s.version;
    track_waiting.clear();
    std::unordered_map<std::string, int64_t> kept;
    for (quar_picture::Track &t : s.tracks) {
      if (auto it = track_sent_ms.find(t.id); it != track_sent_ms.end())
        kept.emplace(t.id, it->second);
      track_waiting.emplace(t.id, std::move(t));
    }
    track_sent_ms.swap(kept);
    picture_seen = true;
  } else {
    picture_version = c.version;
    // A removed track is just forgotten, with its send time; nothing is published for it.
    for (const std::string &id : c.removed) {
      track_waiting.erase(id);
      track_sent_ms.erase(id);
    }
    // A newer report replaces the one still waiting, so a fast track sends its latest state and
    // not a queue of old ones.
    for (quar_picture::Track &t : c.changed)
      track_waiting.insert_or_assign(t.id, std::move(t));
  }
  for (auto it = track_waiting.begin(); it != track_waiting.end();) {
    auto sent = track_sent_ms.find(it->first);
    // A track sent at 5000 waits at 5600 and goes at 6000. If the wall clock was set back, now
    // lies before the send time and the track goes at once instead of waiting for the clock to
    // catch up.
    if (sent != track_sent_ms.end() && now - sent->second < kTrackEveryMs && now >= sent->second) {
      ++it;
      continue;
    }
    const quar_picture::Track &t = it->second;
    // A track without a trail is not published, but it still leaves the waiting list and takes its
    // place in the once-a-second limit.
    if (!t.trail.empty()) {
      const std::string topic = prefix + "/tracks/" + topic_level(t.device) + "/" + topic_level(t.id);
      // QoS 0 without a mid: a lost track message is not repeated. If the publish fails, the entry
      // is still waiting for the next connection, as it is erased only afterwards.
      if (!publish(topic, config.track_feature(t, now), 0, false, nullptr))
        return false;
      ++tracks_published;
    }
    track_sent_ms[it->first] = now;
    it = track_waiting.erase(it);
  }
  return true;
}

// One turn of the library: it moves data both ways, runs the callbacks above and keeps the
// connection alive, so it must be called well within the keepalive time.
bool MqttOutput::loop_once(int ms)
{
  const int rc = mosquitto_loop(mosq, ms, 1);
  return rc == MOSQ_ERR_SUCCESS;
}

// Connects when there is no connection: go on once connected, again after
// a failure and its pause, stop when stopping.
MqttOutput::Turn MqttOutput::open_connection()
{
  // While draining, a lost connection is not made again; the unsent lines stay in the log for the
  // next start.
  if (draining.load())
    return Turn::stop;
  std::string why;
  bool refused = false;
  if (!connect(why, refused)) {
    if (refused) {
      std::lock_guard lock(mutex);
      ++refusals;
    }
    set_state(refused ? "refused" : "unreachable", why);
    publish_snapshot();
    if (!wait_ms(backoff_ms))
      return Turn::stop;
    backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
    return Turn::again;
  }
  ++connects;
  backoff_ms = kBackoffFirstMs;
  if (follower)
    follower->seek(acked);
  int mid = -1;
  // Sent first, and retained, so that it replaces an "offline" left by an earlier run or by the
  // will.
  bool ok = publish(prefix + "/status", "online", 1, true, &mid);
  ok = ok && send_devices(true);
  if (!ok) {
    drop();
    set_state("unreachable", "a publish failed");
    return Turn::again;
  }
  set_state("connected", "");
  return Turn::go_on;
}

// What is due goes out, and the broker's answers come in; a lost
// connection is dropped and tried again after a pause.
MqttOutput::Turn MqttOutput::exchange()
{
  // The first failure skips the rest. The loop comes last: it takes in the answers and, when there
  // is nothing to do, its short wait paces the thread.
  bool ok = send_alarms() && send_devices(false) && send_tracks();
  ok = ok && loop_once(kLoopMs);
  if (ok)
    return Turn::go_on;
  drop();
  set_state("unreachable", "the connection to the broker was lost");
  publish_snapshot();
  if (!wait_ms(backoff_ms))
    return Turn::stop;
  backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
  return Turn::again;
}

// A replaced or shrunk alarm log is followed from its start.
void MqttOutput::follow_rotation()
{
  // Waits until nothing is in flight: a line of the old file settled later would set acked to a
  // position in that file again.
  if (!follower || !flights.empty())
    return;
  using Change = quar_audit::LineFollower::Change;
  const Change c = follower->check_change();
  if (c == Change::replaced || c == Change::shrank) {
    acked = follower->at();
    dirty = true;
    HOST_LOG(QUAR_LOG_NOTICE, "MQTT: %s %s; following it from its start\n", follower->path().c_str(),
             c == Change::replaced ? "was replaced" : "shrank below the sent position");
  }
}

// Stopping: the devices' last states (stopped) go out first, then the run
// ends once the broker has everything that was in the alarm log.
MqttOutput::Turn MqttOutput::drain_step()
{
  if (!draining.load())
    return Turn::go_on;
  // Done once per run and ahead of the test below, so that these messages are among those whose
  // PUBACK is awaited.
  if (!last_states_sent) {
    last_states_sent = true;
    if (!send_devices(true))
      return Turn::again;
  }
  // What was sent is acknowledged, but the log may hold more. Reading one line tells, and the seek
  // below undoes that read so that send_alarms gets the line in the next pass.
  if (flights.empty() && device_mids.empty()) {
    std::string line;
    if (!follower || !follower->next(line))
      return Turn::stop;
    follower->seek(acked);
  }
  return Turn::go_on;
}

// The end: the position written, offline said, the connection closed.
void MqttOutput::finish()
{
  settle();
  // Forces the write even when no line has settled since the last one.
  dirty = true;
  write_state(true);
  if (mosq) {
    // Said as the will would say it, then a clean disconnect (no will).
    offline_acked = false;
    if (publish(prefix + "/status", "offline", 1, true, &offline_mid)) {
      // Waits up to 2 s for the PUBACK and gives up when the connection fails. This runs after
      // stopping is set as well, so the join in stop() can take that much longer.
      const long long until = steady_ms() + 2000;
      while (!offline_acked && steady_ms() < until && loop_once(kLoopMs)) {
      }
    }
    mosquitto_disconnect(mosq);
    // Gives the library one more turn to get the DISCONNECT out before the client is destroyed.
    loop_once(kLoopMs);
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }
  publish_snapshot();
  uint64_t pending;
  {
    std::lock_guard lock(mutex);
    pending = status.alarms_pending;
  }
  if (follower) {
    if (pending == 0)
      HOST_LOG(QUAR_LOG_NOTICE, "MQTT: every alarm change is with the broker (%llu published in this run)\n",
               static_cast<unsigned long long>(alarms_published));
    else
      HOST_LOG(QUAR_LOG_WARNING, "MQTT: %llu alarm log lines are not with the broker yet; they go at the next start\n",
               static_cast<unsigned long long>(pending));
  }
  set_state("stopped", "");
  // Must come last: publish_snapshot above sets running to true, and stop() takes false as the
  // sign that the work is over.
  std::lock_guard lock(mutex);
  status.running = false;
}

void MqttOutput::run()
{
  // Before the first snapshot, so that pending lines are counted from the saved position.
  if (follower)
    load_state();
  publish_snapshot();
  long long last_snapshot = 0;
  while (!stopping.load()) {
    const Turn connected = mosq ? Turn::go_on : open_connection();
    if (connected == Turn::stop)
      break;
    if (connected == Turn::again)
      continue;
    const Turn exchanged = exchange();
    if (exchanged == Turn::stop)
      break;
    if (exchanged == Turn::again)
      continue;
    // The order matters: the callbacks in exchange() mark lines done, settle moves the position
    // over them, follow_rotation needs flights emptied by that, and only then is the position
    // written.
    settle();
    follow_rotation();
    write_state(false);
    if (steady_ms() - last_snapshot >= 500) {
      last_snapshot = steady_ms();
      publish_snapshot();
    }
    if (drain_step() == Turn::stop)
      break;
  }
  finish();
}

// Checks the configuration and opens the log before the thread starts, so that these failures come
// back to the caller.
bool MqttOutput::start(std::string &error)
{
  if (!mqtt_config_check(config, error))
    return false;
  // The result can be ignored: mqtt_config_check has just accepted the same URL.
  broker_address_parse(config.url, address, error);
  prefix = mqtt_prefix_of(config);
  const std::string site = config.site.empty() ? host_name() : config.site;
  // A broker disconnects a client when another connects with the same id; the process id keeps two
  // hosts configured with one site name from pushing each other off.
  client_id = "quar-" + site + "-" + std::to_string(::getpid());
  // Without an alarm log there is no follower; device states and tracks are still published.
  if (!config.alarm_log.empty()) {
    follower = std::make_unique<quar_audit::LineFollower>(config.alarm_log);
    if (!follower->open()) {
      error = "cannot read '" + config.alarm_log + "': " + std::strerror(errno);
      return false;
    }
    state_path = mqtt_state_path(config.alarm_log);
  }
  std::call_once(lib_once, [] { mosquitto_lib_init(); });
  status.running = true;
  status.state = state;
  status.broker = address.host + ":" + std::to_string(address.port);
  status.prefix = prefix;
  std::string refused;
  if (!quar_core::start_quiet_thread(thread, "quar-mqtt", [this] { run(); }, refused)) {
    error = "cannot start the MQTT thread: " + refused;
    status.running = false;
    return false;
  }
  return true;
}

// Stops in two steps: ask for a drain and wait up to drain_ms for the run to end by itself, then
// set stopping and join. A second call finds the thread joined and returns.
void MqttOutput::stop(int drain_ms)
{
  if (!thread.joinable())
    return;
  draining.store(true);
  bool sending;
  {
    std::lock_guard lock(mutex);
    sending = status.state == "connected";
  }
  // Without a connection nothing can be drained, so the wait is skipped.
  const long long until = steady_ms() + (sending ? drain_ms : 0);
  while (steady_ms() < until) {
    {
      std::lock_guard lock(mutex);
      if (!status.running)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    // Set under wait_mutex so that it cannot fall between the test in wait_ms and its sleep; the
    // wake-up would then be missed and the join could last a whole backoff pause.
    std::lock_guard lock(wait_mutex);
    stopping.store(true);
  }
  wake.notify_all();
  thread.join();
}

namespace {
std::mutex program_mutex;
// The program's single output, guarded by program_mutex; null when none runs.
std::unique_ptr<MqttOutput> program_output;

std::string status_line()
{
  const MqttStatus s = mqtt_status();
  if (!s.running)
    return "";
  const bool linked = s.state == "connected";
  std::string line = "MQTT:    " + s.state + ", " + s.broker + ", under " + s.prefix + "/, " +
                     std::to_string(s.alarms_pending) + " alarm lines pending, " +
                     std::to_string(s.alarms_published) + " alarms, " + std::to_string(s.statuses_published) +
                     " states, " + std::to_string(s.tracks_published) + " track messages published";
  if (!linked && !s.last_error.empty())
    line += "; " + s.last_error;
  return line;
}
} // namespace

bool mqtt_start(const MqttConfig &config, std::string &error)
{
  std::lock_guard lock(program_mutex);
  if (program_output) {
    error = "the MQTT output runs already";
    return false;
  }
  // Kept in a local until it has started, so that a failed start leaves program_output empty and
  // can be tried again.
  auto output = std::make_unique<MqttOutput>(config);
  if (!output->start(error))
    return false;
  program_output = std::move(output);
  quar_runtime::status_line_source_set("mqtt", [] { return std::vector<std::string>{status_line()}; });
  return true;
}

void mqtt_stop(int drain_ms)
{
  quar_runtime::status_line_source_set("mqtt", nullptr);
  std::unique_ptr<MqttOutput> output;
  {
    std::lock_guard lock(program_mutex);
    // Taken out under the lock but stopped after it is released, so that mqtt_status does not
    // block for the length of the drain.
    output = std::move(program_output);
  }
  if (output)
    output->stop(drain_ms);
}

MqttStatus mqtt_status()
{
  std::lock_guard lock(program_mutex);
  return program_output ? program_output->snapshot() : MqttStatus{};
}

} // namespace quar_mqtt
