// The bus sink: follows its files and publishes their lines to JetStream
// with a bounded window of publishes awaiting acknowledgement.
//
// Keys: a line's message id is SITE:KIND:FILE-IDENTITY:LINE, the same
// whatever run sends it, so a line sent again (its acknowledgement lost, a
// restart after a kill) is dropped by the stream's duplicate window. The
// position file beside each followed file holds the last line whose
// acknowledgement came, with every line before it acknowledged too.
#include "bus/bus_sink.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <jansson.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "audit/file_follow.h"
#include "bus/bus_connect.h"
#include "bus/bus_subject.h"
#include "bus/bus_stream.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/secret_file.h"
#include "core/thread_name.h"
#include "quar/logger.h"

namespace quar_bus {

namespace {

// Follows each configured file as a lane and publishes its lines, together with the state changes
// queued by note_state(), to JetStream. One sink thread runs the loop: connect, fill the window of
// publishes, settle what was acknowledged, save the positions, rest. Acknowledgements arrive
// through on_ack(), which marks the matching Flight; settle() later moves the positions over them.
// After a failed publish rewind() returns to the last acknowledged line and relies on unchanged
// message ids to have repeats dropped. bus_start() and bus_stop() keep at most one sink for the
// process.
constexpr int kBackoffFirstMs = 1000;
// The pause doubles up to this limit: 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since 32000
// would be above it.
constexpr int kBackoffMaxMs = 30000;
constexpr int kIdleMs = 20;
constexpr int kStateWriteMs = 1000;
// State changes live only in memory, so during a long outage those beyond this many are dropped
// and counted instead of queued.
constexpr size_t kStatusQueueMax = 10000;

// For intervals and deadlines, which a change of the system clock must not stretch or cut;
// wall_ms() is for times that leave the process.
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


// The "device" of an audit line, or empty.
std::string device_of(const std::string &line)
{
  json_error_t err;
  json_t *root = json_loadb(line.data(), line.size(), 0, &err);
  if (!root)
    return "";
  // Jansson passes a null through both calls, so a root that is no object, a missing key and a
  // value that is no string all give an empty name. The string belongs to root and is copied
  // before root is released.
  const char *d = json_string_value(json_object_get(root, "device"));
  std::string out = d ? d : "";
  json_decref(root);
  return out;
}

// An acknowledgement that says the stream (or the account's storage) has
// no room: the stream's limits with new messages discarded.
bool is_full_error(const jsPubAckErr *pae)
{
  if (!pae)
    return false;
  if (pae->ErrCode == JSStorageResourcesExceededErr || pae->ErrCode == JSMemoryResourcesExceededErr ||
      pae->ErrCode == JSInsufficientResourcesErr)
    return true;
  const char *t = pae->ErrText;
  // A failed store can have causes other than a full stream, so this code alone is not enough and
  // the text has to mention a limit.
  return pae->ErrCode == JSStreamStoreFailedErr && t && (std::strstr(t, "maximum") || std::strstr(t, "exceeded"));
}

std::string upper(std::string s)
{
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One publish awaiting its acknowledgement.
struct Flight {
  uint64_t lane = 0;  // index of the followed file; the last lane is the state changes
  uint64_t line = 0;
  // The follower's position just after the line; it becomes the lane's acked position once this
  // flight and those before it are acknowledged.
  quar_audit::LineFollower::Position end;
  // Both are set by on_ack() under the sink's mutex. Done without ok is a failed publish, which
  // settle() does not pass and a rewind clears.
  bool done = false, ok = false;
};

// Kept whole until its acknowledgement comes: unlike a line, it cannot be read from a file again,
// so rewind() puts this copy back in the queue.
struct StatusChange {
  std::string device, state, id;
  long long time_ms = 0;
  bool has_position = false;
  double lat = 0, lon = 0;
};

// One followed file with its stream and position. Only the sink thread touches a lane once it
// runs. The flights stay in publishing order, which settle() depends on to find the leading
// acknowledged run.
struct Lane {
  BusFile file;
  std::string stream, state_path, id_prefix;
  std::unique_ptr<quar_audit::LineFollower> follower;
  quar_audit::LineFollower::Position acked;
  std::deque<std::shared_ptr<Flight>> flights;
  // Set when acked has moved since the position file was last written.
  bool dirty = false;
  // How far scan_pending() has counted whole lines, and in which file; it runs ahead of acked, and
  // the difference is the number of pending lines.
  uint64_t scan_offset = 0, scan_lines = 0;
  std::string scan_id;
};

} // namespace

// Three kinds of thread meet here: the sink thread in run(), the library's in on_ack(), and
// callers of note_state(), snapshot() and stop(). What they share is guarded by mutex, apart from
// the atomics and the two eventfds; the lanes and the connection are the sink thread's own.
class BusSink {
public:
  explicit BusSink(BusConfig c) : config(std::move(c)) {}
  ~BusSink()
  {
    // The thread uses both descriptors, so it has to be joined before they are closed.
    if (thread.joinable())
      stop(0);
    if (stop_fd >= 0)
      ::close(stop_fd);
    if (ack_fd >= 0)
      ::close(ack_fd);
  }
  bool start(std::string &error);
  void stop(int drain_ms);
  BusStatus snapshot()
  {
    std::lock_guard lock(mutex);
    BusStatus s = status;
    s.status_pending = status_queue.size() + status_flights.size();
    s.status_dropped = status_dropped;
    return s;
  }
  void note_state(const std::string &device, const char *now_in, const double *position)
  {
    std::lock_guard lock(mutex);
    if (status_queue.size() >= kStatusQueueMax) {
      ++status_dropped;
      return;
    }
    StatusChange c{device, now_in, "", wall_ms()};
    if (position) {
      c.has_position = true;
      c.lat = position[0];
      c.lon = position[1];
    }
    // The id is fixed when the change is queued, so sending it again repeats the same id. The
    // start time in it keeps a later run, whose counter begins at 1 again, from reusing the ids of
    // this one.
    c.id = site + ":status:" + std::to_string(boot_ms) + ":" + std::to_string(++status_counter);
    status_queue.push_back(std::move(c));
  }

private:
  // Only stop ends run(). After open_connection(), again means that there is still no connection
  // and the loop must try once more before it may call turn().
  enum class Turn { go_on, again, stop };
  void run();
  Turn open_connection();
  bool follow_link();
  size_t in_flight() const;
  bool publish_window(bool &failed);
  Turn after_failed_publish(const std::string &full_stream, const std::string &full_why);
  void follow_rotations();
  Turn idle(bool linked);
  Turn turn(long long &last_snapshot);
  void finish();
  bool connect(std::string &why, bool &refused);
  void disconnect();
  bool publish_line(Lane &lane, size_t index, const std::string &line);
  bool publish_status(const StatusChange &c);
  void settle();
  void rewind();
  void complete_in_flight();
  void scan_pending(Lane &lane);
  void load_state(Lane &lane);
  void write_state(Lane &lane, bool now);
  bool wait_ms(int ms);
  bool wait_for_ack(int ms);
  void set_state(const std::string &s, const std::string &error);
  void publish_status_snapshot();
  static void on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure);

  BusConfig config;
  std::string site, token;
  long long boot_ms = wall_ms();
  // Written once by stop() and never read back, so it stays readable: from then on each wait
  // returns at once and reports the stop.
  int stop_fd = -1;
  int ack_fd = -1;  // written by the acknowledgement callback while the sink waits for room
  std::atomic<bool> waiting_for_ack{false};
  std::thread thread;
  std::atomic<bool> draining{false};

  std::mutex mutex;  // status, the state-change queue and the flights map
  BusStatus status;
  std::deque<StatusChange> status_queue;
  std::deque<std::pair<std::shared_ptr<Flight>, StatusChange>> status_flights;
  uint64_t status_counter = 0, status_dropped = 0;
  // Finds the flight of an acknowledged message by its pointer. Emptying the map is how rewind()
  // and disconnect() make late acknowledgements count for nothing.
  std::unordered_map<natsMsg *, std::shared_ptr<Flight>> by_msg;
  std::string ack_error;  // an acknowledgement that failed, since the last rewind
  int64_t full_lane = -1;  // the lane whose stream said it was full, since the last rewind
  std::string full_error;  // what it said
  uint64_t last_stream_seq = 0;

  // Owned by the sink thread.
  std::vector<Lane> lanes;
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  // The sink thread's own copy, read without the lock; set_state() carries each change over to
  // status.state for the other threads.
  std::string state = "starting";
  int backoff_ms = kBackoffFirstMs;
  uint64_t published = 0;
  long long last_ack_wall = 0, last_state_write = 0;
  bool stream_mismatch = false;
  uint64_t shown_published = 0;
};

std::string bus_state_path(const std::string &path) { return path + ".busstate"; }

// The name becomes part of the subjects and the message ids. If it changes between runs, lines
// sent again carry new ids and are no longer recognised as duplicates.
std::string bus_site_name(const std::string &site)
{
  if (!site.empty())
    return site;
  char host[256] = "";
  // One byte less than the zeroed buffer is offered, so the name ends in a NUL even if it was cut
  // short.
  if (::gethostname(host, sizeof(host) - 1) != 0 || !host[0])
    return "localhost";
  return host;
}

bool bus_config_check(const BusConfig &config, std::string &error)
{
  if (config.urls.empty()) {
    error = "no NATS URL";
    return false;
  }
  for (const std::string &u : config.urls) {
    if (u.rfind("nats://", 0) != 0 && u.rfind("tls://", 0) != 0) {
      error = "'" + u + "' is not a nats:// or tls:// URL";
      return false;
    }
    if (u.find('@') != std::string::npos) {
      error = "the URL '" + u.substr(0, u.find("//") + 2) + "...' holds credentials: give them in a creds, NKey or token "
              "file instead";
      return false;
    }
  }
  int secrets = !config.creds_file.empty() + !config.nkey_file.empty() + !config.token_file.empty();
  if (secrets > 1) {
    error = "give one of the creds, NKey and token files";
    return false;
  }
  // The contents are not used here. Reading the files now makes an unfit one fail the start with a
  // clear message instead of failing later on the sink thread.
  std::string text;
  if (!config.creds_file.empty() &&
      !quar_core::secret_file_read(config.creds_file, "the bus creds file", 1u << 16, text, error))
    return false;
  if (!config.nkey_file.empty() &&
      !quar_core::secret_file_read(config.nkey_file, "the bus NKey seed file", 1u << 16, text, error))
    return false;
  if (!config.token_file.empty() &&
      !quar_core::secret_file_read(config.token_file, "the bus token file", 1u << 16, text, error))
    return false;
  if (!config.ca_file.empty() && ::access(config.ca_file.c_str(), R_OK) != 0) {
    error = "cannot read the bus CA file '" + config.ca_file + "': " + std::strerror(errno);
    return false;
  }
  if (config.files.empty()) {
    error = "no file to follow";
    return false;
  }
  return true;
}

void BusSink::set_state(const std::string &s, const std::string &error)
{
  // Logged only on a change, so a bus that stays away for hours gives one line and not one for
  // each retry.
  const bool changed = s != state;
  state = s;
  if (changed) {
    if (s == "connected")
      HOST_LOG(QUAR_LOG_NOTICE, "Bus: connected; publishing from entry %llu of %s\n",
               static_cast<unsigned long long>(lanes.empty() ? 0 : lanes[0].acked.line),
               lanes.empty() ? "" : lanes[0].file.path.c_str());
    else if (s == "unreachable")
      HOST_LOG(QUAR_LOG_WARNING, "Bus: unreachable (%s); the files keep every entry, retrying\n", error.c_str());
    else if (s == "refused")
      HOST_LOG(QUAR_LOG_ERROR, "Bus: refused (%s); the files keep every entry, retrying\n", error.c_str());
    else if (s == "stream-mismatch")
      HOST_LOG(QUAR_LOG_ERROR, "Bus: %s; not publishing, the files keep every entry, checking again\n", error.c_str());
    else if (s == "stream-full")
      HOST_LOG(QUAR_LOG_ERROR, "Bus: %s; the files keep every entry, publishing again once the stream has room (raise "
               "its limits or purge it)\n", error.c_str());
  }
  std::lock_guard lock(mutex);
  status.state = s;
  // An empty error leaves the last one in place, except on connecting, which clears it; after a
  // stop the status still shows what went wrong last.
  if (!error.empty() || s == "connected")
    status.last_error = error;
}

void BusSink::publish_status_snapshot()
{
  uint64_t pending = 0;
  for (Lane &l : lanes) {
    scan_pending(l);
    // The subtraction is unsigned, so it is done only when the scan is ahead: 120 lines counted
    // with 100 acknowledged gives 20 pending.
    pending += l.scan_lines > l.acked.line ? l.scan_lines - l.acked.line : 0;
  }
  std::lock_guard lock(mutex);
  status.running = true;
  status.site = site;
  status.published = published;
  status.pending = pending;
  status.last_stream_seq = last_stream_seq;
  status.last_ack_ms = last_ack_wall;
}

// Counts the whole lines of the file beyond what was counted before.
void BusSink::scan_pending(Lane &l)
{
  const auto &at = l.follower->at();
  // The count restarts from the acknowledged position when the follower is on another file, or
  // when acked has overtaken the scan.
  if (l.scan_id != at.file_id || l.scan_offset < l.acked.offset || l.scan_lines < l.acked.line) {
    l.scan_id = at.file_id;
    l.scan_offset = l.acked.offset;
    l.scan_lines = l.acked.line;
  }
  int f = ::open(l.follower->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0)
    return;
  std::string buf;
  // One call reads at most 64 pieces of 1 MiB, so a huge backlog does not hold up publishing; the
  // next call goes on from scan_offset.
  for (int i = 0; i < 64 && quar_audit::pread_all(f, buf, l.scan_offset, 1u << 20) && !buf.empty(); ++i) {
    const char *p = buf.data(), *end = p + buf.size(), *last = nullptr;
    while (const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      last = static_cast<const char *>(nl);
      ++l.scan_lines;
      p = last + 1;
    }
    if (!last)
      break;
    // Moves just past the last newline, leaving an unfinished line to be read again. With ab, a
    // newline and cd read at offset 100, one line is counted and the next scan starts at 103.
    l.scan_offset += static_cast<uint64_t>(last + 1 - buf.data());
  }
  ::close(f);
}

// Resumes where an earlier run stopped. If the position file is missing, does not parse or has a
// field of the wrong type or below zero, the lane is left as it was.
void BusSink::load_state(Lane &l)
{
  json_error_t err;
  json_t *root = json_load_file(l.state_path.c_str(), 0, &err);
  if (!root)
    return;
  const char *fid = json_string_value(json_object_get(root, "file_id"));
  json_t *off = json_object_get(root, "offset");
  json_t *line = json_object_get(root, "line");
  if (fid && json_is_integer(off) && json_is_integer(line) && json_integer_value(off) >= 0 &&
      json_integer_value(line) >= 0) {
    quar_audit::LineFollower::Position p{fid, static_cast<uint64_t>(json_integer_value(off)),
                                         static_cast<uint64_t>(json_integer_value(line))};
    l.follower->seek(p);
    // Taken from the follower and not from p, so that acked is where the seek really ended.
    l.acked = l.follower->at();
  }
  json_decref(root);
}

void BusSink::write_state(Lane &l, bool now)
{
  if (!l.dirty || (!now && steady_ms() - last_state_write < kStateWriteMs))
    return;
  json_t *root = json_pack("{s:s, s:s, s:I, s:I}", "site", site.c_str(), "file_id", l.acked.file_id.c_str(), "offset",
                           static_cast<json_int_t>(l.acked.offset), "line", static_cast<json_int_t>(l.acked.line));
  char *text = root ? json_dumps(root, JSON_COMPACT) : nullptr;
  json_decref(root);
  if (!text)
    return;
  // Written beside the real file, synced and then renamed over it, so a crash leaves either the
  // old position or the new one, never half of one.
  const std::string tmp = l.state_path + ".tmp";
  int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = f >= 0;
  if (ok) {
    std::string body = std::string(text) + "\n";
    ok = ::write(f, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(f) == 0;
    // The close comes first in the condition so that the descriptor is closed even when the write
    // failed.
    ok = ::close(f) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), l.state_path.c_str()) == 0;
  }
  free(text);
  if (!ok) {
    ::unlink(tmp.c_str());
    // The lane stays dirty, so a later call tries again. Until then a restart resumes from the
    // older position.
    return;  // the message ids keep a re-sent line out of the stream
  }
  last_state_write = steady_ms();
  l.dirty = false;
}

bool BusSink::wait_ms(int ms)
{
  pollfd p{stop_fd, POLLIN, 0};
  // A timeout and an interrupted poll both count as having waited; only a readable stop_fd gives
  // false.
  return ::poll(&p, 1, ms) <= 0;
}

// Waits until an acknowledgement comes, ms have passed or the stop; false
// on the stop.
bool BusSink::wait_for_ack(int ms)
{
  // Raised before the poll so that on_ack() knows to signal. An acknowledgement that comes just
  // before this is not signalled, which costs at most the ms of the wait.
  waiting_for_ack.store(true);
  pollfd p[2] = {{stop_fd, POLLIN, 0}, {ack_fd, POLLIN, 0}};
  const int n = ::poll(p, 2, ms);
  waiting_for_ack.store(false);
  uint64_t count;
  // Resets the counter so that the next wait does not return at once. The descriptor is
  // non-blocking, so reading it after a plain timeout does not hang.
  if (::read(ack_fd, &count, sizeof(count)) < 0) {
    // nothing was signalled
  }
  return !(n > 0 && (p[0].revents & POLLIN));
}

void BusSink::on_ack(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure)
{
  BusSink *self = static_cast<BusSink *>(closure);
  {
    std::lock_guard lock(self->mutex);
    auto it = self->by_msg.find(msg);
    // A message that is not in the map belongs to a window already given up by rewind() or
    // disconnect(); its result is ignored, but it still has to be freed below.
    if (it != self->by_msg.end()) {
      it->second->done = true;
      it->second->ok = pa != nullptr;
      // Acknowledgements may be handled out of order, so only a higher sequence number is taken.
      if (pa && pa->Sequence > self->last_stream_seq)
        self->last_stream_seq = pa->Sequence;
      if (!pa && self->ack_error.empty())
        self->ack_error = pae && pae->ErrText ? pae->ErrText
                          : pae                ? natsStatus_GetText(pae->Err)
                                               : "no acknowledgement";
      if (!pa && self->full_lane < 0 && is_full_error(pae)) {
        self->full_lane = static_cast<int64_t>(it->second->lane);
        self->full_error = pae->ErrText ? pae->ErrText : "no room";
      }
      self->by_msg.erase(it);
    }
  }
  natsMsg_Destroy(msg);
  // The exchange lets one callback signal for each wait, and saves the write when the sink is not
  // waiting.
  if (self->waiting_for_ack.exchange(false)) {
    uint64_t one = 1;
    if (::write(self->ack_fd, &one, sizeof(one)) < 0) {
      // an eventfd write fails only on overflow: it is signalled already
    }
  }
}

bool BusSink::connect(std::string &why, bool &refused)
{
  // Not in the background: a bus that cannot be reached fails here, so that the loop does its own
  // pausing and reports the state.
  nc = bus_connect(config, "quar " + site, false, why, refused);
  if (!nc)
    return false;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  jo.PublishAsync.MaxPending = config.max_pending;
  jo.PublishAsync.AckHandler = &BusSink::on_ack;
  jo.PublishAsync.AckHandlerClosure = this;
  jo.PublishAsync.StallWait = 100;
  natsStatus s = natsConnection_JetStream(&js, nc, &jo);
  if (s != NATS_OK) {
    why = natsStatus_GetText(s);
    disconnect();
    return false;
  }
  // The streams: made when missing, checked when there.
  std::vector<std::string> done;
  char **servers = nullptr;
  int count = 0;
  int replicas = 1;
  if (natsConnection_GetServers(nc, &servers, &count) == NATS_OK) {
    // One copy for each known server, up to three: 1 server gives 1, 2 give 2 and 5 give 3. If the
    // list cannot be had it stays at 1.
    replicas = std::clamp(count, 1, 3);
    for (int i = 0; i < count; ++i)
      free(servers[i]);
    free(servers);
  }
  for (const Lane &l : lanes) {
    // Files of the same kind share a stream, which needs checking only once for each connection.
    if (std::find(done.begin(), done.end(), l.stream) != done.end())
      continue;
    done.push_back(l.stream);
    StreamWanted w;
    w.name = l.stream;
    w.subjects = l.file.kind == "events" ? std::vector<std::string>{"quar.*.events.>", "quar.*.status.>"}
                                         : std::vector<std::string>{"quar.*." + l.file.kind};
    w.replicas = replicas;
    w.max_age_s = config.max_age_s;
    w.max_bytes = config.max_bytes;
    w.duplicate_window_s = config.duplicate_window_s;
    std::string differs;
    StreamOutcome o = stream_ensure(js, w, differs);
    if (o == StreamOutcome::made)
      HOST_LOG(QUAR_LOG_NOTICE, "Bus: made stream %s (%d replica(s))\n", l.stream.c_str(), replicas);
    if (o == StreamOutcome::differs) {
      why = "stream " + l.stream + " has other settings: " + differs;
      disconnect();
      refused = true;
      // Set beside refused so that open_connection() can report the mismatch as a state of its
      // own; it tests this flag first.
      stream_mismatch = true;
      return false;
    }
    if (o == StreamOutcome::failed) {
      why = "stream " + l.stream + ": " + differs;
      disconnect();
      return false;
    }
  }
  return true;
}

void BusSink::disconnect()
{
  {
    // Emptied before the connection goes, so callbacks during the close find no flight to mark.
    std::lock_guard lock(mutex);
    by_msg.clear();
  }
  if (js)
    jsCtx_Destroy(js);
  js = nullptr;
  if (nc) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
  nc = nullptr;
}

bool BusSink::publish_line(Lane &l, size_t index, const std::string &line)
{
  std::string subject = "quar." + subject_token(site) + ".";
  if (l.file.kind == "events")
    subject += "events." + subject_token(device_of(line));
  else
    subject += subject_token(l.file.kind);
  // The follower already stands behind this line, hence the minus one. With at().line at 1, site
  // edge1, kind events and file identity F, the id is edge1:events:F:0.
  const uint64_t number = l.follower->at().line - 1;
  const std::string id = l.id_prefix + l.follower->at().file_id + ":" + std::to_string(number);
  natsMsg *m = nullptr;
  if (natsMsg_Create(&m, subject.c_str(), nullptr, line.data(), static_cast<int>(line.size())) != NATS_OK)
    return false;
  natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
  auto f = std::make_shared<Flight>();
  f->lane = index;
  f->line = number;
  f->end = l.follower->at();
  {
    std::lock_guard lock(mutex);
    // Registered before the publish, because the acknowledgement may arrive on another thread
    // before the call returns.
    by_msg[m] = f;
  }
  // The library takes the message over and clears m on success, so the map key is kept separately
  // for removing the entry on failure.
  natsMsg *keep = m;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = config.ack_wait_ms;
  natsStatus s = js_PublishMsgAsync(js, &m, &po);
  if (s != NATS_OK) {
    {
      std::lock_guard lock(mutex);
      by_msg.erase(keep);
      if (ack_error.empty())
        ack_error = natsStatus_GetText(s);
    }
    if (m)
      natsMsg_Destroy(m);
    nats_GetLastError(&s);
    // The follower is now past a line that was not sent; the caller has to report the failure so
    // that rewind() seeks back to it.
    return false;
  }
  l.flights.push_back(std::move(f));
  return true;
}

bool BusSink::publish_status(const StatusChange &c)
{
  const std::string subject = "quar." + subject_token(site) + ".status." + subject_token(c.device);
  json_t *root = json_pack("{s:s, s:s, s:s, s:I}", "site", site.c_str(), "device", c.device.c_str(), "state",
                           c.state.c_str(), "time_ms", static_cast<json_int_t>(c.time_ms));
  if (root && c.has_position) {
    json_object_set_new(root, "lat", json_real(c.lat));
    json_object_set_new(root, "lon", json_real(c.lon));
  }
  char *text = root ? json_dumps(root, JSON_COMPACT) : nullptr;
  json_decref(root);
  // Counted as sent, because a change that cannot be written as JSON would fail in the same way at
  // each retry and block those behind it.
  if (!text)
    return true;  // nothing to send
  natsMsg *m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, text, static_cast<int>(std::strlen(text)));
  free(text);
  if (s != NATS_OK)
    return false;
  natsMsgHeader_Set(m, "Nats-Msg-Id", c.id.c_str());
  auto f = std::make_shared<Flight>();
  // One past the last file's index marks a state change, which turn() maps to the events stream if
  // that stream is full.
  f->lane = lanes.size();
  natsMsg *keep = m;
  {
    std::lock_guard lock(mutex);
    by_msg[m] = f;
    status_flights.emplace_back(f, c);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = config.ack_wait_ms;
  s = js_PublishMsgAsync(js, &m, &po);
  if (s != NATS_OK) {
    std::lock_guard lock(mutex);
    by_msg.erase(keep);
    // Only this thread appends flights, so the last one is the change just tried. It goes back to
    // the front and keeps its place in the order.
    status_queue.push_front(status_flights.back().second);
    status_flights.pop_back();
    if (ack_error.empty())
      ack_error = natsStatus_GetText(s);
    if (m)
      natsMsg_Destroy(m);
    return false;
  }
  return true;
}

// Waits for the acknowledgements of what is in flight, as long as one may
// take at most.
void BusSink::complete_in_flight()
{
  if (!js)
    return;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = config.ack_wait_ms;
  // Called without holding the mutex, since on_ack() needs it to record the very results awaited
  // here. Running out of time is not an error for the callers: what is still open gets sent again.
  natsStatus s = js_PublishAsyncComplete(js, &po);
  if (s != NATS_OK)
    nats_GetLastError(&s);
}

// Moves each position over the leading run of acknowledged lines.
void BusSink::settle()
{
  std::lock_guard lock(mutex);
  for (Lane &l : lanes) {
    bool moved = false;
    while (!l.flights.empty() && l.flights.front()->done && l.flights.front()->ok) {
      l.acked = l.flights.front()->end;
      l.flights.pop_front();
      ++published;
      moved = true;
    }
    if (moved) {
      l.dirty = true;
      last_ack_wall = wall_ms();
    }
  }
  while (!status_flights.empty() && status_flights.front().first->done && status_flights.front().first->ok) {
    status_flights.pop_front();
    ++published;
  }
}

// After a failed publish: everything not acknowledged is sent again.
void BusSink::rewind()
{
  std::lock_guard lock(mutex);
  for (Lane &l : lanes) {
    l.flights.clear();
    // Lines acknowledged behind a gap are read and sent again as well; their ids are the same, so
    // the stream can drop them.
    l.follower->seek(l.acked);
  }
  // Walked backwards because each goes to the front: with A and B in flight and C queued, pushing
  // B and then A gives A, B, C.
  for (auto it = status_flights.rbegin(); it != status_flights.rend(); ++it)
    if (!(it->first->done && it->first->ok))
      status_queue.push_front(it->second);
  status_flights.clear();
  by_msg.clear();
  ack_error.clear();
  full_lane = -1;
  full_error.clear();
}

// Connects when there is no connection: go on once connected, again after
// a failure and its pause, stop when stopping.
BusSink::Turn BusSink::open_connection()
{
  // A stop does not wait for a bus that is away; the lines remain in their files for the next
  // start.
  if (draining.load())
    return Turn::stop;
  std::string why;
  bool refused = false;
  stream_mismatch = false;
  if (!connect(why, refused)) {
    set_state(stream_mismatch ? "stream-mismatch" : refused ? "refused" : "unreachable", why);
    publish_status_snapshot();
    if (!wait_ms(backoff_ms))
      return Turn::stop;
    backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
    return Turn::again;
  }
  // Starts the new connection with clean books: no old flights or errors, and each follower back
  // at its acknowledged position.
  rewind();
  return Turn::go_on;
}

// The state follows the link; a full stream stays so until a publish is
// acknowledged again.
bool BusSink::follow_link()
{
  const bool linked = natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
  if (linked && state != "connected" && state != "stream-full")
    set_state("connected", "");
  else if (!linked && (state == "connected" || state == "stream-full"))
    set_state("unreachable", "the connection to the bus was lost; reconnecting");
  return linked;
}

size_t BusSink::in_flight() const
{
  size_t n = 0;
  // Counts lines of files only. State changes in flight are kept in status_flights, which idle()
  // checks separately.
  for (const Lane &l : lanes)
    n += l.flights.size();
  return n;
}

// Publishes the state changes, then each file's lines, while the window has
// room: whether any went out; failed when a publish was refused.
bool BusSink::publish_window(bool &failed)
{
  bool any = false;
  size_t flying = in_flight();
  for (;;) {
    StatusChange c;
    {
      std::lock_guard lock(mutex);
      if (status_queue.empty() || static_cast<int>(flying) >= config.max_pending)
        break;
      // The lock is released before publishing, because publish_status() takes the same mutex.
      c = std::move(status_queue.front());
      status_queue.pop_front();
    }
    if (!publish_status(c)) {
      failed = true;
      return any;
    }
    ++flying;
    any = true;
  }
  std::string line;
  for (size_t i = 0; i < lanes.size(); ++i) {
    Lane &l = lanes[i];
    // At most 512 lines of one file in a pass, so that with a larger window a long backlog in one
    // file leaves room for the files after it.
    for (int n = 0; n < 512 && static_cast<int>(flying) < config.max_pending; ++n) {
      if (!l.follower->next(line))
        break;
      if (!publish_line(l, i, line)) {
        failed = true;
        return any;
      }
      ++flying;
      any = true;
    }
  }
  return any;
}

// A publish refused, or not acknowledged within the wait (the library
// reports it as failed): everything from the last acknowledged line again,
// after a pause.
BusSink::Turn BusSink::after_failed_publish(const std::string &full_stream, const std::string &full_why)
{
  std::string why;
  {
    std::lock_guard lock(mutex);
    // Copied now, as rewind() clears it; for the same reason the caller passes the full stream's
    // name and message in.
    why = ack_error.empty() ? "a publish failed" : ack_error;
  }
  HOST_LOG(QUAR_LOG_DEBUG, "Bus: %s; sending again from the last acknowledged entry\n", why.c_str());
  // Gives the publishes still open a chance to end before the same lines go out again.
  complete_in_flight();
  rewind();
  if (!full_stream.empty())
    set_state("stream-full", "stream " + full_stream + " is full (" + full_why + ")");
  else if (state == "connected")
    set_state("unreachable", why);
  if (!wait_ms(backoff_ms))
    return Turn::stop;
  backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
  return Turn::again;
}

// A file replaced or shrunk is followed from its start.
void BusSink::follow_rotations()
{
  for (Lane &l : lanes) {
    using Change = quar_audit::LineFollower::Change;
    // Called by idle() only when no line is in flight. Otherwise settle() could later set acked to
    // a position that belongs to the old file.
    Change c = l.follower->check_change();
    if (c == Change::replaced) {
      l.acked = l.follower->at();
      l.dirty = true;
      HOST_LOG(QUAR_LOG_NOTICE, "Bus: %s was replaced; following the new file from its start\n", l.file.path.c_str());
    } else if (c == Change::shrank) {
      l.acked = l.follower->at();
      l.dirty = true;
      HOST_LOG(QUAR_LOG_WARNING, "Bus: %s shrank below the sent position; sending it from its start\n",
               l.file.path.c_str());
    }
  }
}

// Nothing went out: wait for room in a full window, or look at the files,
// end a drain that is done, and rest.
BusSink::Turn BusSink::idle(bool linked)
{
  // With the window full, only an acknowledgement can let the work go on, so this wait ends early
  // on one instead of resting the whole time.
  if (linked && static_cast<int>(in_flight()) >= config.max_pending)
    return wait_for_ack(kIdleMs) ? Turn::again : Turn::stop;  // on as soon as an acknowledgement makes room
  if (published != shown_published) {
    shown_published = published;
    publish_status_snapshot();
  }
  if (in_flight() == 0) {
    follow_rotations();
    std::lock_guard lock(mutex);
    // Nothing could be published in this turn and no line is in flight, so with both status queues
    // empty too the drain has nothing left to wait for.
    if (draining.load() && status_queue.empty() && status_flights.empty())
      return Turn::stop;
  }
  return wait_ms(kIdleMs) ? Turn::go_on : Turn::stop;
}

// One turn of the loop once connected: publish, settle, and what follows.
BusSink::Turn BusSink::turn(long long &last_snapshot)
{
  const bool linked = follow_link();
  bool failed = false;
  const bool any = linked && publish_window(failed);
  const uint64_t published_before = published;
  settle();
  std::string full_stream, full_why;
  {
    std::lock_guard lock(mutex);
    if (!ack_error.empty())
      failed = true;
    // An index beyond the lanes stands for a state change; those go to the events stream, whose
    // subjects include quar.*.status.
    if (full_lane >= 0)
      full_stream = static_cast<size_t>(full_lane) < lanes.size() ? lanes[static_cast<size_t>(full_lane)].stream
                                                                  : "QUAR_EVENTS";
    full_why = full_error;
  }
  // Leaving the full state takes a real acknowledgement in this turn: a publish that was merely
  // handed over does not prove that there is room.
  if (!failed && state == "stream-full" && published != published_before)
    set_state("connected", "");
  // Returns before the positions are written; lanes that moved stay dirty and are saved by a later
  // turn or by finish().
  if (failed)
    return after_failed_publish(full_stream, full_why);
  if (any && state == "connected")
    backoff_ms = kBackoffFirstMs;
  for (Lane &l : lanes)
    write_state(l, false);
  if (steady_ms() - last_snapshot >= 500) {
    last_snapshot = steady_ms();
    publish_status_snapshot();
  }
  return any ? Turn::go_on : idle(linked);
}

// The end: what is acknowledged written down, the connection closed, the
// count said.
void BusSink::finish()
{
  complete_in_flight();
  settle();
  for (Lane &l : lanes) {
    // Forces a write even when nothing moved, so each position file is brought up to date at the
    // end.
    l.dirty = true;
    write_state(l, true);
  }
  disconnect();
  publish_status_snapshot();
  uint64_t pending;
  {
    // Counts lines of files only; state changes still queued are not part of this number.
    std::lock_guard lock(mutex);
    pending = status.pending;
  }
  if (pending == 0)
    HOST_LOG(QUAR_LOG_NOTICE, "Bus: every entry is in the stream (%llu published in this run)\n",
             static_cast<unsigned long long>(published));
  else
    HOST_LOG(QUAR_LOG_WARNING, "Bus: %llu entries are not in the stream yet (%llu published in this run); they are "
             "published at the next start\n", static_cast<unsigned long long>(pending),
             static_cast<unsigned long long>(published));
  set_state("stopped", "");
  std::lock_guard lock(mutex);
  // Comes last, as stop() takes it as the sign that the drain is over.
  status.running = false;
}

void BusSink::run()
{
  for (Lane &l : lanes)
    load_state(l);
  publish_status_snapshot();
  long long last_snapshot = 0;
  while (wait_ms(0)) {
    // Once made, the connection stays set until finish(): the library restores a lost link itself,
    // and follow_link() only reports it.
    if (!nc) {
      const Turn connected = open_connection();
      if (connected == Turn::stop)
        break;
      if (connected == Turn::again)
        continue;
    }
    if (turn(last_snapshot) == Turn::stop)
      break;
  }
  finish();
}

bool BusSink::start(std::string &error)
{
  if (!bus_config_check(config, error))
    return false;
  site = bus_site_name(config.site);
  for (const BusFile &f : config.files) {
    Lane l;
    l.file = f;
    l.stream = f.kind == "events" ? "QUAR_EVENTS" : "QUAR_" + upper(f.kind);
    l.state_path = bus_state_path(f.path);
    l.id_prefix = site + ":" + f.kind + ":";
    l.follower = std::make_unique<quar_audit::LineFollower>(f.path);
    // On a failure here or below the sink is simply destroyed; its destructor copes with a thread
    // that never started and closes whichever descriptors exist.
    if (!l.follower->open()) {
      error = "cannot read '" + f.path + "': " + std::strerror(errno);
      return false;
    }
    lanes.push_back(std::move(l));
  }
  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ack_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0 || ack_fd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // Set before the thread exists, so no lock is needed and an early stop() does not mistake the
  // sink for finished.
  status.running = true;
  status.state = state;
  status.site = site;
  std::string no_thread;
  if (!quar_core::start_quiet_thread(thread, "quar-bus-sink",
                                     [this] {
                                       run();
                                       nats_ReleaseThreadMemory();
                                     },
                                     no_thread)) {
    error = "cannot start the bus thread: " + no_thread;
    status.running = false;
    return false;
  }
  return true;
}

void BusSink::stop(int drain_ms)
{
  if (!thread.joinable())
    return;
  // Asks the loop to end once everything is out. It goes on publishing meanwhile, until it is done
  // or stop_fd is signalled.
  draining.store(true);
  bool sending;
  {
    std::lock_guard lock(mutex);
    sending = status.state == "connected";
  }
  // Draining makes sense only while connected; in other states the stop is signalled at once. The
  // join can still outlast drain_ms, because finish() waits up to ack_wait_ms for open
  // acknowledgements.
  const long long until = steady_ms() + (sending ? drain_ms : 0);
  while (steady_ms() < until) {
    {
      std::lock_guard lock(mutex);
      if (!status.running)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint64_t one = 1;
  if (::write(stop_fd, &one, sizeof(one)) < 0) {
    // an eventfd write fails only on overflow: it is signalled already
  }
  thread.join();
}

namespace {
std::mutex program_mutex;
std::atomic<BusSink *> program_sink{nullptr};
} // namespace

bool bus_start(const BusConfig &config, std::string &error)
{
  std::lock_guard lock(program_mutex);
  if (program_sink.load()) {
    error = "the bus sink runs already";
    return false;
  }
  auto sink = std::make_unique<BusSink>(config);
  if (!sink->start(error))
    return false;
  // Published only after a successful start, so bus_note_device_state() never sees a sink without
  // its site name; a failed one is freed by the unique_ptr.
  program_sink.store(sink.release());
  return true;
}

void bus_stop(int drain_ms)
{
  std::lock_guard lock(program_mutex);
  BusSink *sink = program_sink.load();
  if (!sink)
    return;
  sink->stop(drain_ms);
  program_sink.store(nullptr);
  delete sink;
}

// Takes the same mutex as bus_stop(), so a call during a drain blocks until the sink is gone and
// then returns an empty status.
BusStatus bus_status()
{
  std::lock_guard lock(program_mutex);
  BusSink *sink = program_sink.load();
  return sink ? sink->snapshot() : BusStatus{};
}

void bus_note_device_state(const std::string &device, const char *state, const double *position)
{
  // Device threads call this: no program_mutex, which a stop holds while it
  // drains; the sink outlives the devices (stopped after them).
  BusSink *sink = program_sink.load(std::memory_order_acquire);
  if (sink)
    sink->note_state(device, state, position);
}

} // namespace quar_bus
