// The audit database sink: follows the audit file and copies its entries
// into PostgreSQL in batches, one transaction each, exactly once.
//
// Keys: every whole line of the file gets the next number of its source
// (seq); the database keeps, in the same transaction as the rows, the
// source's position (file identity, byte offset, next seq). After any
// failure the sink reconnects, reads that position and sends what follows,
// so a batch whose commit was lost is never sent twice, and the primary key
// (source_id, seq, time) refuses a second copy should one come anyway.
#include "store/audit_db.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <jansson.h>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "quar/logger.h"
#include "audit/file_follow.h"
#include "store/copy_pipeline.h"
#include "store/event_row.h"
#include "store/event_schema.h"
#include "store/row_format.h"
#include "store/pg_session.h"
#include "store/source_lock.h"
#include "core/quiet_thread.h"
#include "core/host_log.h"
#include "core/thread_name.h"


namespace quar_store {

namespace {

// One thread follows the audit file and copies its lines into the database. Its loop, run,
// connects when needed, cuts the file into batches of whole lines, hands them to the pipeline in
// file order and books the finished ones. Two positions steer it: read is where the next batch
// begins, committed is what the database is known to hold, and a failure sets read back to
// committed. Other threads meet the sink through a status copy under a mutex, the draining flag,
// the stop eventfd and the done signal.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 30000;
constexpr int kIdleMs = 50;
constexpr size_t kReadChunk = 8u << 20;
constexpr size_t kMaxLine = 64u << 20;  // longer lines are damage, skipped unread
constexpr int kStateWriteMs = 200;
constexpr size_t kSliceLines = 500;  // lines read between two turns of the connections

// The steady clock keeps waits and write intervals right when the system time is changed.
long long now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long long wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

using quar_audit::file_identity;

// offset is the start of a line, just after a newline or 0, and next_seq is the number that line
// will get. The two move together, except that a new file restarts offset while the numbering goes
// on.
struct Position {
  std::string file_id;  // empty: the file has no whole line yet
  uint64_t offset = 0;
  uint64_t next_seq = 0;
};

// While a batch is read, lines is events plus skipped. A batch of nothing but skipped lines has
// empty rows but must still be sent, because it moves the stored position past them.
struct Batch {
  std::string rows;
  std::set<int64_t> days;
  Position end;
  uint64_t start_seq = 0;
  uint64_t lines = 0, events = 0, skipped = 0;
  bool staged = false;
};

using quar_audit::pread_all;

} // namespace

class AuditDbSink {
public:
  explicit AuditDbSink(AuditDbConfig c) : config(std::move(c)), db(-1) {}

  bool start(std::string &error);
  void stop(int drain_ms);
  AuditDbStatus snapshot() const
  {
    std::lock_guard lock(mutex);
    return status;
  }

  // The thread uses both descriptors, so it is joined before they are closed. After a failed start
  // there is no thread, and only the descriptors that were opened are closed.
  ~AuditDbSink()
  {
    if (thread.joinable())
      stop(0);
    if (fd >= 0)
      ::close(fd);
    if (stop_fd >= 0)
      ::close(stop_fd);
  }

private:
  // What a step of the run leads to: go on, the same step again, or stop.
  enum class Next { go, again, stop };
  // How one turn of feeding the pipeline ended.
  struct Turn {
    bool caught_up = false;  // every whole line is read
    bool failed = false;     // a connection failed (the pipeline says why)
    bool stopped = false;    // asked to stop
  };
  void run();
  Next connect_all();
  bool wait_after_connect_failure(const std::string &why, bool refused);
  void feed_pipeline(Turn &turn);
  Next read_slice(Turn &turn);
  Next prepare_batch();
  bool send_staged_batch();
  bool make_batch_partitions();
  void submit_batch();
  bool serve(int timeout_ms, Turn &turn);
  bool finish_turn(Turn &turn);
  bool rest_caught_up();
  void close_and_report();
  bool open_file();
  bool ensure_file_id();
  bool connect_and_prepare(std::string &why, bool &refused);
  bool take_source_lock(std::string &why, bool retry);
  int end_own_ghosts();
  void remember_sessions();
  bool head_matches(const std::string &file_id);
  bool follow_truncated_copy();
  void tick();
  size_t extend_batch(Batch &b, size_t max_lines);
  bool send_batch(const Batch &b);
  void on_committed(const Batch &b);
  bool after_failure(const std::string &why, const std::string &sqlstate, bool lost);
  void check_file_change();
  void drop_old_partitions(bool new_day);
  void scan_pending(size_t budget = 64u << 20);
  bool wait_ms(int ms);  // false on stop or a drain that should end the wait
  void set_state(const char *state, const std::string &error);
  void publish();
  void load_state_file();
  void write_state_file(bool now);

  AuditDbConfig config;
  const RowFormat *format = nullptr;
  std::string state_path, shown, tag;  // tag: how the log lines name this sink
  int stop_fd = -1;
  std::thread thread;
  // Never cleared once set: it lets run end when it has caught up or finds itself without a
  // connection.
  std::atomic<bool> draining{false};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  mutable std::mutex mutex;
  AuditDbStatus status;

  // Owned by the sink thread.
  PgSession db;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  Position committed, read;
  uint64_t scan_offset = 0, scan_seq = 0, scan_at = 0;
  int64_t source_id = -1;
  std::set<int64_t> partitions;
  int backoff_ms = kBackoffFirstMs;
  std::string state = "starting";
  uint64_t committed_count = 0, skipped_count = 0;
  long long last_state_write = 0, last_file_check = 0;
  bool switch_pending = false;  // a new file is at the path; the old one is read to its end first
  std::string last_error, batch_error, batch_sqlstate;
  std::unique_ptr<CopyPipeline> pipe;
  Batch batch;            // being read, or ready for a free connection
  std::vector<PipelineBatch> finished;  // committed in the last step
  bool batch_ready = false;
  std::string rbuf;
  uint64_t rbuf_offset = UINT64_MAX;
  bool batch_failed = false;
  bool staged_next = false;
  uint64_t staged_inserted = 0;
  bool state_dirty = false;
  // Server sessions this sink opened and has given up (a lost connection, a
  // previous run): the server may still hold them, and with them the source's
  // lock, when the client vanished without a word.
  std::vector<PgBackend> given_up;
  long long given_up_ms = 0;  // wall time they were given up
  bool connected_once = false;
  bool truncated_seen = false;  // the file's first line changed under the sink
  long long last_commit_wall = 0, main_busy_since = 0, last_tick = 0;
  bool stall_logged = false;
  long long last_retention_ms = 0;  // steady time of the last look for old partitions; 0: none yet
  std::string retention_error;      // the last failure logged, so that it is logged once
};

std::string audit_db_state_path(const std::string &audit_path) { return audit_path + ".dbstate"; }

std::string audit_db_default_source(const std::string &audit_path)
{
  // The array starts all zero and its last byte is kept out of the call, so a cut-off host name
  // still ends in a zero.
  char host[256] = "";
  if (::gethostname(host, sizeof(host) - 1) != 0)
    std::snprintf(host, sizeof(host), "localhost");
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(audit_path, ec);
  if (!ec) {
    // Links in the folder are resolved but the file's own name is kept, so different ways to the
    // same folder give one source name. A changed name would start a new numbering in the
    // database.
    std::filesystem::path dir = std::filesystem::weakly_canonical(p.parent_path(), ec);
    if (!ec)
      p = dir / p.filename();
  }
  return std::string(host) + ":" + (ec ? audit_path : p.string());
}

bool AuditDbSink::open_file()
{
  dev_t d;
  ino_t i;
  const int f = quar_audit::open_for_reading(config.audit_path, d, i);
  if (f < 0)
    return false;
  if (fd >= 0)
    ::close(fd);
  fd = f;
  dev = d;
  ino = i;
  return true;
}

// Fills read.file_id from the file's first line once it is whole.
bool AuditDbSink::ensure_file_id()
{
  if (!read.file_id.empty())
    return true;
  std::string buf;
  size_t want = 4096;
  for (;;) {
    if (!pread_all(fd, buf, 0, want))
      return false;
    const void *nl = std::memchr(buf.data(), '\n', buf.size());
    if (nl) {
      read.file_id = file_identity(buf.data(), static_cast<size_t>(static_cast<const char *>(nl) - buf.data()));
      return true;
    }
    if (buf.size() < want)
      return false;
    // The first line did not fit, so it is read again from the start with twice the room: a line
    // of 10000 bytes takes reads of 4096, 8192 and 16384.
    want *= 2;
  }
}

void AuditDbSink::load_state_file()
{
  json_error_t err;
  json_t *root = json_load_file(state_path.c_str(), 0, &err);
  if (!root)
    return;
  const char *src = json_string_value(json_object_get(root, "source"));
  const char *fid = json_string_value(json_object_get(root, "file_id"));
  json_t *off = json_object_get(root, "offset");
  json_t *seq = json_object_get(root, "next_seq");
  if (src && fid && json_is_integer(off) && json_is_integer(seq) && config.source == src && json_integer_value(off) >= 0 &&
      json_integer_value(seq) >= 0) {
    Position p{fid, static_cast<uint64_t>(json_integer_value(off)), static_cast<uint64_t>(json_integer_value(seq))};
    read.file_id.clear();
    if (ensure_file_id() && read.file_id == p.file_id) {
      committed = read = p;
      scan_offset = scan_at = p.offset;
      scan_seq = p.next_seq;
    }
  }
  // The sessions of the last run: given up when it ended (or now, after a kill).
  if (src && config.source == src) {
    size_t i;
    json_t *item;
    json_array_foreach(json_object_get(root, "sessions"), i, item)
    {
      json_t *pid = json_object_get(item, "pid");
      const char *started = json_string_value(json_object_get(item, "started"));
      if (json_is_integer(pid) && started)
        given_up.push_back(PgBackend{static_cast<int>(json_integer_value(pid)), started});
    }
    json_t *released = json_object_get(root, "released_ms");
    given_up_ms = json_is_integer(released) ? json_integer_value(released) : wall_ms();
  }
  json_decref(root);
}

void AuditDbSink::write_state_file(bool now)
{
  if (!state_dirty || (!now && now_ms() - last_state_write < kStateWriteMs))
    return;
  json_t *root = json_pack("{s:s, s:I, s:s, s:I, s:I}", "source", config.source.c_str(), "source_id",
                           static_cast<json_int_t>(source_id), "file_id", committed.file_id.c_str(), "offset",
                           static_cast<json_int_t>(committed.offset), "next_seq",
                           static_cast<json_int_t>(committed.next_seq));
  if (root) {
    // The server sessions in use, so that a later run knows them for its own.
    json_t *sessions = json_array();
    std::vector<PgBackend> open;
    if (db.backend().pid > 0)
      open.push_back(db.backend());
    if (pipe)
      for (const PgBackend &b : pipe->backends())
        open.push_back(b);
    for (const PgBackend &b : open.empty() ? given_up : open)
      json_array_append_new(sessions, json_pack("{s:i, s:s}", "pid", b.pid, "started", b.started.c_str()));
    json_object_set_new(root, "sessions", sessions);
    if (open.empty() && given_up_ms > 0)
      json_object_set_new(root, "released_ms", json_integer(given_up_ms));
  }
  char *text = root ? json_dumps(root, JSON_COMPACT) : nullptr;
  json_decref(root);
  if (!text)
    return;
  const std::string tmp = state_path + ".tmp";
  int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = f >= 0;
  if (ok) {
    std::string line = std::string(text) + "\n";
    ok = ::write(f, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(f) == 0;
    ok = ::close(f) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), state_path.c_str()) == 0;
  }
  free(text);
  if (!ok) {
    ::unlink(tmp.c_str());
    return;  // the database holds the position too; the file is a local copy
  }
  last_state_write = now_ms();
  state_dirty = false;
}

void AuditDbSink::publish()
{
  std::lock_guard lock(mutex);
  status.running = true;
  status.state = state;
  status.connected = state == "connected";
  status.source = config.source;
  status.log = config.log;
  status.path = config.audit_path;
  status.source_id = source_id;
  status.committed = committed_count;
  status.committed_seq = committed.next_seq;
  status.pending = scan_seq >= committed.next_seq ? scan_seq - committed.next_seq : 0;
  status.skipped = skipped_count;
  status.last_commit_ms = last_commit_wall;
  long long oldest = pipe ? pipe->oldest_in_flight_ms() : 0;
  if (main_busy_since && (!oldest || main_busy_since < oldest))
    oldest = main_busy_since;
  status.waiting_ms = oldest ? static_cast<uint64_t>(std::max(0LL, now_ms() - oldest)) : 0;
  status.last_error = last_error;
}

// While a batch waits on the database: the lag counted on, the status kept
// true, and one line once it has waited longer than the limit.
void AuditDbSink::tick()
{
  const long long now = now_ms();
  if (now - last_tick < 200)
    return;
  last_tick = now;
  scan_pending();
  publish();
  uint64_t waited, pending;
  {
    std::lock_guard lock(mutex);
    waited = status.waiting_ms;
    pending = status.pending;
  }
  if (!stall_logged && config.stall_log_ms > 0 && waited >= static_cast<uint64_t>(config.stall_log_ms)) {
    stall_logged = true;
    HOST_LOG(QUAR_LOG_WARNING,
             "%s: a batch has waited %llu s for the database (a lock, a slow server or a silent network); "
             "%llu entries pending, the audit file keeps them\n", tag.c_str(),
             static_cast<unsigned long long>(waited / 1000), static_cast<unsigned long long>(pending));
  }
}

void AuditDbSink::set_state(const char *next, const std::string &error)
{
  last_error = error;
  if (state != next) {
    const std::string was = state;
    state = next;
    if (state == "connected" && was == "starting")
      HOST_LOG(QUAR_LOG_NOTICE, "%s: connected (%s); source '%s' resumes at entry %llu\n", tag.c_str(), shown.c_str(),
             config.source.c_str(), static_cast<unsigned long long>(committed.next_seq));
    else if (state == "connected")
      HOST_LOG(QUAR_LOG_NOTICE, "%s: sending again (%s), from entry %llu\n", tag.c_str(), shown.c_str(),
             static_cast<unsigned long long>(committed.next_seq));
    else if (state == "unreachable")
      HOST_LOG(QUAR_LOG_WARNING,
             "%s unreachable: %s; the audit file keeps every entry; retrying after 1 s, doubling to 30 s\n", tag.c_str(),
             error.c_str());
    else if (state == "refused")
      HOST_LOG(QUAR_LOG_WARNING,
             "%s refused the entries from %llu on: %s; retrying after 1 s, doubling to 30 s\n", tag.c_str(),
             static_cast<unsigned long long>(committed.next_seq), error.c_str());
  }
  publish();
}

bool AuditDbSink::wait_ms(int ms)
{
  const long long until = now_ms() + ms;
  for (;;) {
    long long left = until - now_ms();
    if (left <= 0)
      return true;
    pollfd p{stop_fd, POLLIN, 0};
    // Sleeps at most 200 ms at a stretch, so that a drain is noticed and the published lag stays
    // fresh during a 30 s wait.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kIdleMs * 4)));
    // The eventfd is never read, so once signalled it stays readable and every later wait ends at
    // once too.
    if (n > 0)
      return false;
    if (draining.load() && state != "connected")
      return false;
    scan_pending();
    publish();
  }
}

// Counts the whole lines after the committed position (the lag), going on
// from where the last count stopped; at most `budget` bytes per call.
void AuditDbSink::scan_pending(size_t budget)
{
  if (scan_offset < committed.offset || scan_seq < committed.next_seq ||
      (!committed.file_id.empty() && committed.file_id != read.file_id)) {
    scan_offset = scan_at = committed.offset;
    scan_seq = committed.next_seq;
  }
  if (scan_at < scan_offset)
    scan_at = scan_offset;
  if (!ensure_file_id())
    return;
  // The writer cuts a torn tail off the file: read it again from the last
  // newline counted.
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < scan_at)
    scan_at = scan_offset;
  // scan_offset: after the last newline counted; scan_at: where reading goes
  // on (past it inside a long line).
  static thread_local std::string buf;
  size_t scanned = 0;
  while (scanned < budget) {
    if (!pread_all(fd, buf, scan_at, 1u << 20) || buf.empty())
      return;
    const char *p = buf.data();
    const char *end = p + buf.size();
    const char *last = nullptr;
    while (const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      last = static_cast<const char *>(nl);
      ++scan_seq;
      p = last + 1;
    }
    if (last)
      scan_offset = scan_at + static_cast<uint64_t>(last + 1 - buf.data());
    scan_at += buf.size();
    scanned += buf.size();
  }
}

bool AuditDbSink::connect_and_prepare(std::string &why, bool &refused)
{
  refused = false;
  partitions.clear();
  last_retention_ms = 0;
  if (!db.connect(config.conninfo)) {
    why = db.error();
    return false;
  }
  refused = true;
  std::vector<std::string> recreated;
  const bool schema_ok = schema_migrate(db, why, kSchemaVersion, &recreated);
  for (const std::string &table : recreated)
    HOST_LOG(QUAR_LOG_WARNING,
             "%s: the table %s was missing; made it again (entries go on from the source's position)\n", tag.c_str(),
             table.c_str());
  if (!schema_ok)
    return false;
  PgResult r = db.exec("INSERT INTO quar_source (name, log) VALUES ($1, $2) ON CONFLICT (name, log) DO NOTHING",
                       {config.source, format->log});
  if (!PgSession::ok(r)) {
    why = db.error();
    return false;
  }
  r = db.exec("SELECT source_id, coalesce(file_id, ''), file_offset, next_seq FROM quar_source WHERE name = $1"
              " AND log = $2",
              {config.source, format->log});
  if (!PgSession::ok(r) || PQntuples(r.get()) != 1) {
    why = db.error().empty() ? "no row for the source" : db.error();
    return false;
  }
  source_id = std::atoll(PQgetvalue(r.get(), 0, 0));
  Position in_db{PQgetvalue(r.get(), 0, 1), std::strtoull(PQgetvalue(r.get(), 0, 2), nullptr, 10),
                 std::strtoull(PQgetvalue(r.get(), 0, 3), nullptr, 10)};
  const int ended = end_own_ghosts();
  if (!take_source_lock(why, ended > 0))
    return false;
  // A commit whose answer was lost may have gone in: its entries count as
  // sent in this run.
  if (connected_once && !in_db.file_id.empty() && in_db.file_id == committed.file_id &&
      in_db.next_seq > committed.next_seq) {
    // The table name is the format's own, not outside input.
    PgResult landed = db.exec(std::string("SELECT count(*) FROM ") + format->table +
                                  " WHERE source_id = $1 AND seq >= $2 AND seq < $3",
                              {std::to_string(source_id), std::to_string(committed.next_seq),
                               std::to_string(in_db.next_seq)});
    if (PgSession::ok(landed))
      committed_count += std::strtoull(PQgetvalue(landed.get(), 0, 0), nullptr, 10);
  }

  // Where to go on: the database's position when it names this file and a
  // line boundary in it; else this file from its start.
  read.file_id.clear();
  ensure_file_id();
  bool here = !in_db.file_id.empty() && in_db.file_id == read.file_id;
  if (here && in_db.offset > 0) {
    std::string byte;
    here = pread_all(fd, byte, in_db.offset - 1, 1) && byte == "\n";
  }
  if (here) {
    read = in_db;
  } else {
    if (!in_db.file_id.empty() && !read.file_id.empty())
      HOST_LOG(QUAR_LOG_WARNING,
             "%s: the database last saw another audit file for source '%s' (it was rotated or "
             "replaced); this one is sent from its start\n", tag.c_str(),
             config.source.c_str());
    read.offset = 0;
    read.next_seq = in_db.next_seq;
  }
  committed = read;
  scan_offset = scan_at = read.offset;
  scan_seq = read.next_seq;
  state_dirty = true;
  refused = false;
  return true;
}

// The sessions this sink gives up when it closes its connections.
void AuditDbSink::remember_sessions()
{
  std::vector<PgBackend> open;
  if (db.backend().pid > 0)
    open.push_back(db.backend());
  if (pipe)
    for (const PgBackend &b : pipe->backends())
      open.push_back(b);
  if (open.empty())
    return;
  for (const PgBackend &b : open) {
    bool known = false;
    for (const PgBackend &g : given_up)
      known = known || (g.pid == b.pid && g.started == b.started);
    if (!known)
      given_up.push_back(b);
  }
  given_up_ms = wall_ms();
}

int AuditDbSink::end_own_ghosts() { return end_own_left_sessions(db, given_up, given_up_ms); }

// Takes the source's lock, waiting a little for a session just ended to
// let go; false with who holds it.
bool AuditDbSink::take_source_lock(std::string &why, bool retry)
{
  for (int attempt = 0;; ++attempt) {
    bool taken = false;
    if (!source_lock_try(db, source_id, taken, why))
      return false;
    if (taken)
      return true;
    if (!retry || attempt >= 20)
      break;
    if (!wait_ms(attempt < 5 ? 50 : 250)) {
      why = "stopped";
      return false;
    }
  }
  why = source_lock_holder(db, source_id, config.source, given_up);
  return false;
}

// Adds up to max_lines whole lines after the batch's end (the read position
// for an empty batch); the number added.
size_t AuditDbSink::extend_batch(Batch &b, size_t max_lines)
{
  if (b.lines == 0) {
    b = Batch{};
    b.end = read;
    if (!ensure_file_id())
      return 0;
    b.end.file_id = read.file_id;
    b.start_seq = read.next_seq;
  }
  // The read buffer holds the file from rbuf_offset on; it is read again
  // when no whole line is left in it after the batch's end.
  const uint64_t pos = b.end.offset;
  bool usable = pos >= rbuf_offset && pos <= rbuf_offset + rbuf.size() &&
                std::memchr(rbuf.data() + (pos - rbuf_offset), '\n', rbuf.size() - (pos - rbuf_offset));
  if (!usable) {
    size_t want = kReadChunk;
    for (;;) {
      if (!pread_all(fd, rbuf, pos, want) || rbuf.empty()) {
        rbuf.clear();
        return 0;
      }
      // Read from the file the position belongs to only while its first line
      // is still there: after a truncation in place (a copy, then a cut to
      // zero) the same offsets hold other lines.
      if (!head_matches(b.end.file_id)) {
        truncated_seen = true;
        rbuf.clear();
        rbuf_offset = UINT64_MAX;
        last_file_check = 0;
        return 0;
      }
      rbuf_offset = pos;
      if (std::memchr(rbuf.data(), '\n', rbuf.size()))
        break;
      if (rbuf.size() < want)
        return 0;  // only the start of a line so far
      if (want >= kMaxLine) {
        // No entry is this long: damage (a run of zero bytes after a crash,
        // say). It counts as one line and is skipped without being held.
        rbuf.clear();
        rbuf_offset = UINT64_MAX;
        uint64_t at = pos + want;
        std::string chunk;
        for (;;) {
          if (!pread_all(fd, chunk, at, 1u << 20) || chunk.empty())
            return 0;  // its end is not written yet
          if (const void *nl = std::memchr(chunk.data(), '\n', chunk.size())) {
            at += static_cast<uint64_t>(static_cast<const char *>(nl) - chunk.data());
            break;
          }
          at += chunk.size();
        }
        HOST_LOG(QUAR_LOG_WARNING, "%s: a line of %llu bytes at offset %llu of the audit file is not an entry; skipped\n", tag.c_str(),
               static_cast<unsigned long long>(at - pos), static_cast<unsigned long long>(pos));
        ++b.end.next_seq;
        b.end.offset = at + 1;
        ++b.skipped;
        ++b.lines;
        return 1;
      }
      want *= 2;
    }
  }
  const char *p = rbuf.data() + (pos - rbuf_offset);
  const char *end = rbuf.data() + rbuf.size();
  size_t added = 0;
  while (added < max_lines && b.lines < config.batch_rows) {
    const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!nl)
      break;
    const char *line_end = static_cast<const char *>(nl);
    const size_t len = static_cast<size_t>(line_end - p);
    const uint64_t seq = b.end.next_seq++;
    int64_t day = 0;
    if (format->append_row(b.rows, source_id, static_cast<int64_t>(seq), p, len, day)) {
      if (format->by_day)
        b.days.insert(day);
      ++b.events;
    } else {
      ++b.skipped;
    }
    b.end.offset += len + 1;
    p = line_end + 1;
    ++added;
    ++b.lines;
  }
  return added;
}

bool AuditDbSink::send_batch(const Batch &b)
{
  std::string why;
  batch_error.clear();
  batch_sqlstate.clear();
  staged_inserted = 0;
  for (int64_t day : b.days) {
    if (partitions.count(day))
      continue;
    if (!schema_ensure_partition(db, day, why)) {
      batch_error = why;
      batch_sqlstate = db.sqlstate();
      return false;
    }
    partitions.insert(day);
  }
  auto fail = [&] {
    batch_error = db.error();
    batch_sqlstate = db.sqlstate();
    if (db.connected())
      db.exec("ROLLBACK");
    return false;
  };
  PgResult r = db.exec("BEGIN");
  if (!PgSession::ok(r))
    return fail();
  if (!b.rows.empty()) {
    if (b.staged) {
      // A stage of the table's copied columns; the names are the format's own.
      const std::string stage = std::string("quar_stage_") + format->table;
      r = db.exec("CREATE TEMP TABLE IF NOT EXISTS " + stage + " ON COMMIT DELETE ROWS AS SELECT " + format->columns +
                  " FROM " + format->table + " WITH NO DATA");
      if (!PgSession::ok(r) || !db.copy_in("COPY " + stage + " (" + format->columns + ") FROM STDIN", b.rows))
        return fail();
      r = db.exec(std::string("INSERT INTO ") + format->table + " (" + format->columns + ") SELECT " +
                  format->columns + " FROM " + stage + " ORDER BY seq ON CONFLICT DO NOTHING");
      if (!PgSession::ok(r))
        return fail();
      staged_inserted = std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    } else if (!db.copy_in(std::string("COPY ") + format->table + " (" + format->columns + ") FROM STDIN", b.rows)) {
      return fail();
    }
  }
  r = db.exec("UPDATE quar_source SET file_id = $1, file_offset = $2, next_seq = $3, updated = now()"
              " WHERE source_id = $4 AND next_seq = $5",
              {b.end.file_id, std::to_string(b.end.offset), std::to_string(b.end.next_seq), std::to_string(source_id),
               std::to_string(committed.next_seq)});
  if (!PgSession::ok(r))
    return fail();
  if (std::strcmp(PQcmdTuples(r.get()), "1") != 0) {
    db.exec("ROLLBACK");
    batch_error = "the source's position in the database changed under this sink";
    return false;
  }
  r = db.exec("COMMIT");
  if (!PgSession::ok(r))
    return fail();
  return true;
}

// True when the file's first line still gives file_id (or no identity is
// known yet).
bool AuditDbSink::head_matches(const std::string &file_id)
{
  if (file_id.empty())
    return true;
  std::string buf;
  for (size_t want = 4096; want <= kMaxLine; want *= 2) {
    if (!pread_all(fd, buf, 0, want))
      return true;  // cannot tell: the read that follows finds out
    const void *nl = std::memchr(buf.data(), '\n', buf.size());
    if (nl)
      return file_identity(buf.data(), static_cast<size_t>(static_cast<const char *>(nl) - buf.data())) == file_id;
    if (buf.size() < want)
      return false;  // no whole first line: not the file the position is in
  }
  return false;
}

// The file was cut in place: a copy beside it that begins with the same line
// (what copytruncate leaves) holds the rest of what was sent from; it is
// followed to its end, then the file at the path from its start. False when
// there is none.
bool AuditDbSink::follow_truncated_copy()
{
  std::error_code ec;
  const std::filesystem::path at(config.audit_path);
  const std::string base = at.filename().string();
  const std::filesystem::path dir = at.has_parent_path() ? at.parent_path() : std::filesystem::path(".");
  int seen = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == base || name.rfind(base, 0) != 0 || name == base + ".dbstate" || name == base + ".dbstate.tmp" ||
        !entry.is_regular_file(ec) || ++seen > 64)
      continue;
    int f = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
      continue;
    struct stat st;
    std::string head, byte;
    bool fits = ::fstat(f, &st) == 0 && static_cast<uint64_t>(st.st_size) >= committed.offset &&
                pread_all(f, head, 0, 1u << 16);
    if (fits) {
      const void *nl = std::memchr(head.data(), '\n', head.size());
      fits = nl && file_identity(head.data(), static_cast<size_t>(static_cast<const char *>(nl) - head.data())) ==
                       committed.file_id;
    }
    if (fits && committed.offset > 0)
      fits = pread_all(f, byte, committed.offset - 1, 1) && byte == "\n";
    if (!fits) {
      ::close(f);
      continue;
    }
    ::close(fd);
    fd = f;
    dev = st.st_dev;
    ino = st.st_ino;
    rbuf.clear();
    rbuf_offset = UINT64_MAX;
    read = committed;
    HOST_LOG(QUAR_LOG_NOTICE,
             "%s: the audit file was copied to %s and cut to nothing; sending the rest of the copy from "
             "entry %llu, then the file from its start\n", tag.c_str(),
             entry.path().c_str(), static_cast<unsigned long long>(committed.next_seq));
    return true;
  }
  return false;
}

void AuditDbSink::check_file_change()
{
  if (now_ms() - last_file_check < 1000)
    return;
  last_file_check = now_ms();
  struct stat mine, at_path;
  if (truncated_seen || (::fstat(fd, &mine) == 0 && static_cast<uint64_t>(mine.st_size) < read.offset) ||
      !head_matches(committed.file_id)) {
    truncated_seen = false;
    if (follow_truncated_copy())
      return;
    HOST_LOG(QUAR_LOG_WARNING, "%s: the audit file shrank below the sent position; sending it from its start\n", tag.c_str());
    read.file_id.clear();
    read.offset = 0;
    committed = read;
    rbuf.clear();
    rbuf_offset = UINT64_MAX;
    scan_offset = scan_at = 0;
    scan_seq = committed.next_seq;
    return;
  }
  if (::stat(config.audit_path.c_str(), &at_path) != 0 || (at_path.st_dev == dev && at_path.st_ino == ino))
    return;
  // A new file at the path: the writer moved to it once it holds a whole
  // line; everything of the old one has been sent by then (we are at its end).
  int f = ::open(config.audit_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0)
    return;
  char head[4096];
  ssize_t n = ::pread(f, head, sizeof(head), 0);
  ::close(f);
  if (n <= 0 || !std::memchr(head, '\n', static_cast<size_t>(n)))
    return;
  // The writer's last write to the old file may have ended after this sink
  // last found its end: one more turn of reading it before moving on.
  if (!switch_pending) {
    switch_pending = true;
    last_file_check = 0;
    return;
  }
  switch_pending = false;
  if (!open_file())
    return;
  rbuf.clear();
  rbuf_offset = UINT64_MAX;
  HOST_LOG(QUAR_LOG_NOTICE, "%s: the audit file was replaced; following the new one from entry %llu\n", tag.c_str(),
         static_cast<unsigned long long>(read.next_seq));
  read.file_id.clear();
  read.offset = 0;
  committed = read;
  ensure_file_id();
  committed.file_id = read.file_id;
  scan_offset = scan_at = 0;
  scan_seq = committed.next_seq;
}

void AuditDbSink::on_committed(const Batch &b)
{
  read.file_id = b.end.file_id;
  committed = b.end;
  committed_count += b.events;
  skipped_count += b.skipped;
  if (b.skipped)
    HOST_LOG(QUAR_LOG_WARNING, "%s: %llu line(s) before entry %llu were not audit entries (torn); skipped\n", tag.c_str(),
           static_cast<unsigned long long>(b.skipped), static_cast<unsigned long long>(committed.next_seq));
  state_dirty = true;
  backoff_ms = kBackoffFirstMs;
  last_commit_wall = wall_ms();
  if (stall_logged) {
    stall_logged = false;
    HOST_LOG(QUAR_LOG_NOTICE, "%s: committing again, up to entry %llu\n", tag.c_str(),
             static_cast<unsigned long long>(committed.next_seq));
  }
  if (state != "connected")
    set_state("connected", "");
}

// After a failure: everything not committed is read again from the file.
bool AuditDbSink::after_failure(const std::string &why, const std::string &sqlstate, bool lost)
{
  lost = lost || pg_sqlstate_is_lost(sqlstate);
  remember_sessions();
  pipe->close();
  db.close();
  main_busy_since = 0;
  read = committed;
  batch = Batch{};
  batch_ready = false;
  if (sqlstate == "23505" && !lost) {
    staged_next = true;  // some rows are there already: insert what is missing
    return true;
  }
  set_state(lost ? "unreachable" : "refused", why);
  if (!wait_ms(backoff_ms))
    return false;
  backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
  return true;
}

// With a retention, drops the day partitions whose whole day is older than
// it: before a new day's partition is made, and while caught up after each
// connect and then every retention_every_ms; only while nothing is in
// flight (a drop waits for every open transaction on quar_event).
void AuditDbSink::drop_old_partitions(bool new_day)
{
  if (config.retention_days <= 0 || !format->by_day || !db.connected())
    return;
  const long long now = now_ms();
  if (!new_day) {
    if (last_retention_ms != 0 && now - last_retention_ms < config.retention_every_ms)
      return;
    last_retention_ms = now;
  }
  const int64_t keep_from = event_day(wall_ms() - static_cast<long long>(config.retention_days) * 86400000LL);
  std::vector<std::string> dropped;
  std::vector<int64_t> days;
  std::string why;
  main_busy_since = now;
  const bool ok = schema_drop_partitions_before(db, keep_from, dropped, days, why);
  main_busy_since = 0;
  for (size_t i = 0; i < dropped.size(); ++i) {
    partitions.erase(days[i]);
    HOST_LOG(QUAR_LOG_NOTICE, "%s: dropped the partition %s (older than %d days)\n", tag.c_str(), dropped[i].c_str(),
             config.retention_days);
  }
  if (ok) {
    retention_error.clear();
  } else if (why != retention_error) {
    retention_error = why;
    HOST_LOG(QUAR_LOG_WARNING, "%s: could not drop old partitions (tried again in %d s): %s\n", tag.c_str(),
             config.retention_every_ms / 1000, why.c_str());
  }
}

// Opens the main session and the pipeline's connections; after a failure,
// waits out the backoff (again) or ends the run (stop).
AuditDbSink::Next AuditDbSink::connect_all()
{
  if (draining.load())
    return Next::stop;
  std::string why;
  bool refused = false;
  bool ok = connect_and_prepare(why, refused);
  if (ok && !pipe->connect(config.conninfo, config.lanes)) {
    ok = false;
    why = pipe->error();
    refused = !pipe->lost();
  }
  if (!ok)
    return wait_after_connect_failure(why, refused) ? Next::again : Next::stop;
  batch = Batch{};
  batch_ready = false;
  connected_once = true;
  state_dirty = true;
  write_state_file(true);  // the sessions in use, for a later run
  if (state == "starting")
    set_state("connected", "");
  return Next::go;
}

// False when the run ends instead.
bool AuditDbSink::wait_after_connect_failure(const std::string &why, bool refused)
{
  if (refused && (!db.connected() || pg_sqlstate_is_lost(db.sqlstate())))
    refused = false;  // the connection went: a loss, not a refusal
  remember_sessions();
  pipe->close();
  db.close();
  main_busy_since = 0;
  if (db.stopped())
    return false;
  set_state(refused ? "refused" : "unreachable", why);
  if (!wait_ms(backoff_ms))
    return false;
  backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
  return true;
}

// Moves the connections on for up to timeout_ms and takes in what they
// committed; false unless the step went well (turn says how it did not).
bool AuditDbSink::serve(int timeout_ms, Turn &turn)
{
  finished.clear();
  CopyPipeline::Step step = pipe->step(timeout_ms, finished);
  for (PipelineBatch &d : finished) {
    Batch done_batch;
    done_batch.end = Position{d.end_file_id, d.end_offset, d.end_seq};
    done_batch.events = d.events;
    done_batch.skipped = d.skipped;
    on_committed(done_batch);
  }
  if (!finished.empty()) {
    scan_pending();
    publish();
    write_state_file(false);
  } else {
    tick();
  }
  if (step == CopyPipeline::Step::stopped)
    turn.stopped = true;
  else if (step == CopyPipeline::Step::failed)
    turn.failed = true;
  return step == CopyPipeline::Step::ok;
}

// Reads one slice of lines into the batch: go once the batch is ready,
// again to read on, stop when caught up or the connections failed.
AuditDbSink::Next AuditDbSink::read_slice(Turn &turn)
{
  const size_t added = extend_batch(batch, kSliceLines);
  if (batch.lines >= config.batch_rows || (added == 0 && batch.lines > 0)) {
    batch_ready = true;
    return Next::go;
  }
  if (added == 0) {
    turn.caught_up = true;
    return Next::stop;
  }
  if (!pipe->idle() && !serve(0, turn))
    return Next::stop;
  return Next::again;
}

// Partitions are made, and staged batches sent, with nothing in flight: a
// partition waits for every open transaction on the table. Go: the batch is
// for the pipeline; again: it was sent here; stop: wait, or it failed.
AuditDbSink::Next AuditDbSink::prepare_batch()
{
  bool new_day = false;
  for (int64_t day : batch.days)
    new_day = new_day || !partitions.count(day);
  if (!staged_next && !new_day)
    return Next::go;
  if (!pipe->idle())
    return Next::stop;
  if (new_day)  // a sink that never catches up still drops old days as new ones begin
    drop_old_partitions(true);
  if (staged_next)
    return send_staged_batch() ? Next::again : Next::stop;
  return make_batch_partitions() ? Next::go : Next::stop;
}

// Sends the batch on the main session, inserting only the rows that are not
// there yet.
bool AuditDbSink::send_staged_batch()
{
  batch.staged = true;
  main_busy_since = now_ms();
  const bool sent = send_batch(batch);
  main_busy_since = 0;
  if (!sent) {
    batch_failed = true;
    return false;
  }
  // Back to plain copies once a batch found none of its rows there.
  staged_next = staged_inserted < batch.events;
  read = batch.end;
  batch.events = staged_inserted;  // the rows that were not there yet
  on_committed(batch);
  batch = Batch{};
  batch_ready = false;
  return true;
}

bool AuditDbSink::make_batch_partitions()
{
  std::string why;
  for (int64_t day : batch.days) {
    if (partitions.count(day))
      continue;
    main_busy_since = now_ms();
    const bool made = schema_ensure_partition(db, day, why);
    main_busy_since = 0;
    if (!made) {
      batch_error = why;
      batch_sqlstate = db.sqlstate();
      batch_failed = true;
      return false;
    }
    partitions.insert(day);
  }
  return true;
}

void AuditDbSink::submit_batch()
{
  PipelineBatch out;
  out.format = format;
  out.rows = std::move(batch.rows);
  out.source_id = source_id;
  out.start_seq = batch.start_seq;
  out.end_file_id = batch.end.file_id;
  out.end_offset = batch.end.offset;
  out.end_seq = batch.end.next_seq;
  out.events = batch.events;
  out.skipped = batch.skipped;
  read = batch.end;
  batch = Batch{};
  batch_ready = false;
  pipe->submit(std::move(out));
}

// Batches are read in slices, so that the connections are served while the
// next batch is made; they go to free connections in file order.
void AuditDbSink::feed_pipeline(Turn &turn)
{
  for (;;) {
    if (!batch_ready) {
      const Next n = read_slice(turn);
      if (n == Next::stop)
        return;
      if (n == Next::again)
        continue;
    }
    if (!pipe->can_take())
      return;
    const Next n = prepare_batch();
    if (n == Next::stop)
      return;
    if (n == Next::again)
      continue;
    submit_batch();
  }
}

// After the pipeline was fed: a failure handled, a rest when caught up, or
// the connections served; false when the run ends.
bool AuditDbSink::finish_turn(Turn &turn)
{
  if (turn.stopped)
    return false;
  if (batch_failed) {
    batch_failed = false;
    return !db.stopped() && after_failure(batch_error, batch_sqlstate, !db.connected());
  }
  if (turn.failed)
    return after_failure(pipe->error(), pipe->sqlstate(), pipe->lost());
  if (turn.caught_up && pipe->idle())
    return rest_caught_up();
  serve(turn.caught_up ? kIdleMs : 1000, turn);
  if (turn.stopped)
    return false;
  return !turn.failed || after_failure(pipe->error(), pipe->sqlstate(), pipe->lost());
}

// Everything is sent: the file looked at for a change, old days dropped, a
// short wait; false when the run ends.
bool AuditDbSink::rest_caught_up()
{
  if (state != "connected")
    set_state("connected", "");
  backoff_ms = kBackoffFirstMs;
  check_file_change();
  if (draining.load())
    return false;
  drop_old_partitions(false);
  write_state_file(false);
  return wait_ms(kIdleMs);
}

// The run's end: connections closed, the position kept, one line on what
// is left to send.
void AuditDbSink::close_and_report()
{
  remember_sessions();
  pipe->close();
  db.close();
  state_dirty = true;
  write_state_file(true);
  scan_pending(SIZE_MAX);
  const uint64_t pending = scan_seq >= committed.next_seq ? scan_seq - committed.next_seq : 0;
  if (pending == 0)
    HOST_LOG(QUAR_LOG_NOTICE, "%s: every entry of the audit file is in the database (%llu sent in this run)\n", tag.c_str(),
           static_cast<unsigned long long>(committed_count));
  else
    HOST_LOG(QUAR_LOG_WARNING,
           "%s: %llu entries are not in the database yet (%llu sent in this run); they are sent at the "
           "next start\n", tag.c_str(),
           static_cast<unsigned long long>(pending), static_cast<unsigned long long>(committed_count));
  state = "stopped";
  publish();
  {
    std::lock_guard lock(mutex);
    status.running = false;
  }
  std::lock_guard lock(done_mutex);
  done = true;
  done_cv.notify_all();
}

void AuditDbSink::run()
{
  load_state_file();
  publish();
  for (;;) {
    pollfd p{stop_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0)
      break;
    if (!db.connected() || !pipe->open()) {
      const Next n = connect_all();
      if (n == Next::stop)
        break;
      if (n == Next::again)
        continue;
    }
    Turn turn;
    feed_pipeline(turn);
    if (!finish_turn(turn))
      break;
  }
  close_and_report();
}

bool AuditDbSink::start(std::string &error)
{
  format = row_format_of(config.log);
  if (!format) {
    error = "no followed log is named '" + config.log + "'";
    return false;
  }
  tag = format->by_day ? std::string("Audit database") : "Audit database (" + config.log + " log)";
  if (!pg_conninfo_check(config.conninfo, error))
    return false;
  shown = pg_conninfo_shown(config.conninfo);
  if (config.source.empty())
    config.source = audit_db_default_source(config.audit_path);
  if (config.batch_rows == 0)
    config.batch_rows = 10000;
  state_path = audit_db_state_path(config.audit_path);
  // The events' file is there from the start; another log may not be
  // written yet, and is followed once it appears.
  if (!open_file() && (format->by_day || errno != ENOENT)) {
    error = "cannot read the " + std::string(format->by_day ? "audit file" : config.log + " log") + " '" +
            config.audit_path + "': " + std::strerror(errno);
    return false;
  }
  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  db.set_stop_fd(stop_fd);
  db.set_tick([this] { tick(); });
  pipe = std::make_unique<CopyPipeline>(stop_fd);
  if (config.lanes == 0 || format->one_lane)
    config.lanes = 1;
  status.running = true;
  status.state = state;
  status.source = config.source;
  status.log = config.log;
  status.path = config.audit_path;
  status.started_ms = wall_ms();
  std::string no_thread;
  if (!quar_core::start_quiet_thread(thread, "quar-db-sink", [this] { run(); }, no_thread)) {
    error = "cannot start the audit database thread: " + no_thread;
    status.running = false;
    return false;
  }
  return true;
}

void AuditDbSink::stop(int drain_ms)
{
  // A repeated stop finds the thread joined and returns, which also lets the destructor follow an
  // explicit stop.
  if (!thread.joinable())
    return;
  draining.store(true);
  // Not sending: nothing to drain, and a connect that hangs is cut at once.
  bool sending;
  {
    std::lock_guard lock(mutex);
    sending = status.connected;
  }
  if (!sending)
    drain_ms = 0;
  {
    std::unique_lock lock(done_mutex);
    // Returns early when run has finished its drain. The write below then changes nothing; after a
    // timeout it is what ends the thread.
    done_cv.wait_for(lock, std::chrono::milliseconds(std::max(drain_ms, 0)), [&] { return done; });
  }
  uint64_t one = 1;
  if (::write(stop_fd, &one, sizeof(one)) < 0) {
    // an eventfd write fails only on overflow: it is signalled already
  }
  thread.join();
}

// Defined here because the header only declares the class, and delete needs the whole type to run
// the destructor.
void AuditDbSinkFree::operator()(AuditDbSink *sink) const { delete sink; }

AuditDbSinkPtr audit_db_sink_start(const AuditDbConfig &config, std::string &error)
{
  // Owned from the first moment, so a failed start frees the sink and its descriptors on return.
  AuditDbSinkPtr sink(new AuditDbSink(config));
  if (!sink->start(error))
    return nullptr;
  return sink;
}

void audit_db_sink_stop(AuditDbSink &sink, int drain_ms) { sink.stop(drain_ms); }

AuditDbStatus audit_db_sink_status(const AuditDbSink &sink) { return sink.snapshot(); }

namespace {
std::mutex program_mutex;
// The program's sinks, one per followed log, in the order they started.
std::vector<AuditDbSinkPtr> &program_sinks()
{
  static auto *sinks = new std::vector<AuditDbSinkPtr>;
  return *sinks;
}
} // namespace

bool audit_db_start(const AuditDbConfig &config, std::string &error)
{
  std::lock_guard lock(program_mutex);
  for (const AuditDbSinkPtr &sink : program_sinks())
    if (sink->snapshot().log == config.log) {
      error = "the audit database sink of the " + config.log + " log runs already";
      return false;
    }
  AuditDbSinkPtr sink = audit_db_sink_start(config, error);
  if (!sink)
    return false;
  program_sinks().push_back(std::move(sink));
  return true;
}

void audit_db_stop(int drain_ms)
{
  std::vector<AuditDbSinkPtr> sinks;
  {
    std::lock_guard lock(program_mutex);
    sinks.swap(program_sinks());
  }
  // Each drains at once with the others, so that stopping takes drain_ms at most.
  std::vector<std::thread> stopping;
  for (size_t i = 1; i < sinks.size(); ++i) {
    try {
      stopping.emplace_back([&sink = *sinks[i], drain_ms] { sink.stop(drain_ms); });
    } catch (const std::system_error &) {
      sinks[i]->stop(drain_ms);
    }
  }
  if (!sinks.empty())
    sinks[0]->stop(drain_ms);
  for (std::thread &t : stopping)
    t.join();
}

AuditDbStatus audit_db_status()
{
  std::lock_guard lock(program_mutex);
  for (const AuditDbSinkPtr &sink : program_sinks()) {
    AuditDbStatus s = sink->snapshot();
    if (s.log == "events")
      return s;
  }
  return AuditDbStatus{};
}

std::vector<AuditDbStatus> audit_db_statuses()
{
  std::lock_guard lock(program_mutex);
  std::vector<AuditDbStatus> out;
  for (const AuditDbSinkPtr &sink : program_sinks())
    out.push_back(sink->snapshot());
  return out;
}

} // namespace quar_store
