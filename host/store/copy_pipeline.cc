// Batches copied on several connections at once, committed in order.
#include "store/copy_pipeline.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/text_parts.h"

namespace quar_store {

namespace {

// Upper bound for one PQputCopyData call, 262144 bytes. A batch of 600000 bytes goes out as
// 262144, 262144 and 75712, and each length fits the int that send_rows casts it to.
constexpr size_t kChunk = 256u << 10;

// Steady clock, so that a change of the system time neither stretches nor cuts short the deadline
// in step().
long long now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

using quar_core::one_line_message;

} // namespace

// One connection and the batch it carries. The state runs free, starting, sending, ending, ready,
// committing and back to free. submit() makes the first move and the functions called from
// advance() make the others. A lane that fails keeps its state until close() destroys it.
struct CopyPipeline::Lane {
  explicit Lane(int stop_fd) : session(stop_fd) {}
  enum class St { free, starting, sending, ending, ready, committing } st = St::free;
  PgSession session;
  PipelineBatch batch;
  uint64_t ticket = 0;
  long long since = 0;
  // Bytes of batch.rows that libpq has accepted so far; send_rows resumes from here.
  size_t at = 0;
  bool copy_ended = false;
  // Output is still to be sent, so step() must poll for POLLOUT as well as POLLIN.
  bool want_write = false;
  bool commit_seen = false;
};

CopyPipeline::CopyPipeline(int stop_fd) : stop_fd_(stop_fd) {}

CopyPipeline::~CopyPipeline() { close(); }

bool CopyPipeline::connect(const std::string &conninfo, size_t lanes)
{
  close();
  error_.clear();
  sqlstate_.clear();
  lost_ = false;
  for (size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>(stop_fd_);
    if (!lane->session.connect(conninfo)) {
      error_ = lane->session.error();
      lost_ = true;
      // Lanes opened before this one go too, so open() cannot report a partly connected pipeline.
      close();
      return false;
    }
    // The position commits with the rows and the file keeps every entry, so
    // a commit lost in a server crash is sent again: no need to wait for the
    // server's disk at each commit.
    PgResult r = lane->session.exec("SET synchronous_commit = off");
    if (!PgSession::ok(r)) {
      error_ = lane->session.error();
      lost_ = !lane->session.connected();
      close();
      return false;
    }
    lanes_.push_back(std::move(lane));
  }
  // The two counters must start equal. If they differed, the first batch's ticket would not match
  // commit_ticket_ and the lanes would wait for their turn without end.
  next_ticket_ = commit_ticket_ = 0;
  return true;
}

// Batches still in flight are dropped without reaching a done vector. One whose COMMIT was sent
// but not yet confirmed may still be in the database.
void CopyPipeline::close()
{
  lanes_.clear();  // closing a connection aborts its open transaction
}

bool CopyPipeline::can_take() const
{
  for (const auto &lane : lanes_)
    if (lane->st == Lane::St::free)
      return true;
  return false;
}

long long CopyPipeline::oldest_in_flight_ms() const
{
  long long oldest = 0;
  for (const auto &lane : lanes_)
    if (lane->st != Lane::St::free && (oldest == 0 || lane->since < oldest))
      oldest = lane->since;
  return oldest;
}

std::vector<PgBackend> CopyPipeline::backends() const
{
  std::vector<PgBackend> out;
  for (const auto &lane : lanes_)
    if (lane->session.backend().pid > 0)
      out.push_back(lane->session.backend());
  return out;
}

bool CopyPipeline::idle() const
{
  for (const auto &lane : lanes_)
    if (lane->st != Lane::St::free)
      return false;
  return true;
}

// Call it only when can_take() is true, because a batch that finds no free lane is not kept. The
// order of the calls, not the lane chosen, sets the commit order.
void CopyPipeline::submit(PipelineBatch batch)
{
  for (auto &lane : lanes_) {
    if (lane->st != Lane::St::free)
      continue;
    lane->batch = std::move(batch);
    lane->ticket = next_ticket_++;
    lane->since = now_ms();
    lane->at = 0;
    lane->copy_ended = false;
    lane->commit_seen = false;
    // Both commands travel in one string, which saves a round trip. await_copy_start therefore
    // meets two results: BEGIN's, then the one that opens the copy.
    const std::string sql = std::string("BEGIN; COPY ") + lane->batch.format->table + " (" + lane->batch.format->columns +
                            ") FROM STDIN";
    if (!PQsendQuery(lane->session.raw(), sql.c_str())) {
      // Seen as a failure at the next step.
      lane->st = Lane::St::starting;
      lane->want_write = false;
      return;
    }
    lane->st = Lane::St::starting;
    lane->want_write = PQflush(lane->session.raw()) > 0;
    return;
  }
}

bool CopyPipeline::fail_from(Lane &lane, const PGresult *r)
{
  PGconn *conn = lane.session.raw();
  if (r) {
    const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    sqlstate_ = state ? state : "";
    error_ = pg_error_text(r);
  } else {
    sqlstate_.clear();
    error_ = "lost the connection: " + one_line_message(PQerrorMessage(conn));
  }
  // The status can still read OK when the server's error already says that the session is ending,
  // so the SQLSTATE is looked at too.
  lost_ = PQstatus(conn) != CONNECTION_OK || pg_sqlstate_is_lost(sqlstate_);
  return false;
}

CopyPipeline::Move CopyPipeline::lost_on(Lane &lane)
{
  fail_from(lane, nullptr);
  return Move::failed;
}

CopyPipeline::Move CopyPipeline::refused_by(Lane &lane, PGresult *r)
{
  // The fields are read before PQclear frees them; the caller must not use r afterwards.
  fail_from(lane, r);
  PQclear(r);
  return Move::failed;
}

// BEGIN and COPY sent: waits for the server to take the rows.
CopyPipeline::Move CopyPipeline::await_copy_start(Lane &lane)
{
  PGconn *conn = lane.session.raw();
  int f = PQflush(conn);
  if (f < 0)
    return lost_on(lane);
  lane.want_write = f > 0;
  // PQgetResult would block here while the answer is incomplete and hold up the other lanes, which
  // share this thread.
  if (PQisBusy(conn))
    return Move::wait;
  PGresult *r = PQgetResult(conn);
  if (!r)
    return lost_on(lane);
  ExecStatusType s = PQresultStatus(r);
  if (s == PGRES_COPY_IN) {
    PQclear(r);
    lane.st = Lane::St::sending;
    return Move::on;
  }
  if (s != PGRES_COMMAND_OK)
    return refused_by(lane, r);
  PQclear(r);  // BEGIN's answer
  return Move::on;
}

// Sends the batch's rows as far as the socket takes them, then the copy's end.
CopyPipeline::Move CopyPipeline::send_rows(Lane &lane)
{
  PGconn *conn = lane.session.raw();
  const std::string &rows = lane.batch.rows;
  while (lane.at < rows.size()) {
    const size_t n = std::min(kChunk, rows.size() - lane.at);
    int put = PQputCopyData(conn, rows.data() + lane.at, static_cast<int>(n));
    if (put < 0)
      return lost_on(lane);
    // The connection's buffer is full and nothing of this chunk was taken. lane.at stays put, so
    // the same chunk is offered again when the socket can be written.
    if (put == 0)
      break;
    lane.at += n;
  }
  // A batch without rows skips the loop and comes straight here; its empty copy still leads to a
  // commit that moves the position. copy_ended keeps a later call from ending the copy twice.
  if (lane.at == rows.size() && !lane.copy_ended) {
    int end = PQputCopyEnd(conn, nullptr);
    if (end < 0)
      return lost_on(lane);
    lane.copy_ended = end == 1;
  }
  int f = PQflush(conn);
  if (f < 0)
    return lost_on(lane);
  // Also set when the copy's end is not queued yet. The server is then waiting for data and sends
  // nothing, so polling for input alone would stall the lane.
  lane.want_write = f > 0 || !lane.copy_ended;
  if (!lane.copy_ended)
    return Move::wait;
  lane.st = Lane::St::ending;
  return Move::on;
}

// Waits for the copy's result; the lane is then ready to commit.
CopyPipeline::Move CopyPipeline::await_copy_end(Lane &lane)
{
  PGconn *conn = lane.session.raw();
  int f = PQflush(conn);
  if (f < 0)
    return lost_on(lane);
  lane.want_write = f > 0;
  while (!PQisBusy(conn)) {
    PGresult *r = PQgetResult(conn);
    // Null marks the end of the command. The results have to be read up to it before PQsendQuery
    // accepts the commit.
    if (!r) {
      lane.st = Lane::St::ready;
      return Move::on;
    }
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      return refused_by(lane, r);
    PQclear(r);
  }
  return Move::wait;
}

// When its turn has come: moves the source's position and commits.
CopyPipeline::Move CopyPipeline::send_commit(Lane &lane)
{
  // A ready lane with ticket 8 stays here while commit_ticket_ is 7; await_commit raises the
  // counter when batch 7 is confirmed.
  if (lane.ticket != commit_ticket_)
    return Move::wait;
  PGconn *conn = lane.session.raw();
  // A batch from start_seq 100 to end_seq 150 needs next_seq at 100 and leaves it at 150. Sent a
  // second time, it finds 150, updates no row and stops at 1 / 0.
  const PipelineBatch &b = lane.batch;
  char *file_id = PQescapeLiteral(conn, b.end_file_id.c_str(), b.end_file_id.size());
  if (!file_id)
    return lost_on(lane);
  // Fails (division by zero) unless the source stood where this batch
  // starts, which aborts the transaction and turns its COMMIT into a
  // rollback.
  const std::string sql = "WITH moved AS (UPDATE quar_source SET file_id = " + std::string(file_id) +
                          ", file_offset = " + std::to_string(b.end_offset) +
                          ", next_seq = " + std::to_string(b.end_seq) +
                          ", updated = now() WHERE source_id = " + std::to_string(b.source_id) +
                          " AND next_seq = " + std::to_string(b.start_seq) +
                          " RETURNING 1) SELECT 1 / count(*) FROM moved; COMMIT";
  PQfreemem(file_id);
  if (!PQsendQuery(conn, sql.c_str()))
    return lost_on(lane);
  lane.st = Lane::St::committing;
  return Move::on;
}

// Waits for the COMMIT; a confirmed batch goes to done and frees the lane.
CopyPipeline::Move CopyPipeline::await_commit(Lane &lane, std::vector<PipelineBatch> &done, bool &moved)
{
  PGconn *conn = lane.session.raw();
  int f = PQflush(conn);
  if (f < 0)
    return lost_on(lane);
  lane.want_write = f > 0;
  while (!PQisBusy(conn)) {
    PGresult *r = PQgetResult(conn);
    if (!r) {
      if (!lane.commit_seen) {
        error_ = "the commit was not confirmed";
        sqlstate_.clear();
        lost_ = PQstatus(conn) != CONNECTION_OK;
        return Move::failed;
      }
      done.push_back(std::move(lane.batch));
      lane.batch = PipelineBatch{};
      lane.st = Lane::St::free;
      ++commit_ticket_;
      moved = true;
      // Nothing is awaited any more; wait just ends the loop in advance(), and moved tells step()
      // to return.
      return Move::wait;
    }
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
      return refused_by(lane, r);
    // The tag is compared because a COMMIT in an aborted transaction also succeeds as a command,
    // but answers ROLLBACK.
    if (s == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r), "COMMIT") == 0)
      lane.commit_seen = true;
    PQclear(r);
  }
  return Move::wait;
}

// Moves one lane on as far as it goes without waiting.
bool CopyPipeline::advance(Lane &lane, std::vector<PipelineBatch> &done, bool &moved)
{
  PGconn *conn = lane.session.raw();
  if (lane.st == Lane::St::free)
    return true;
  if (PQstatus(conn) != CONNECTION_OK)
    return fail_from(lane, nullptr);
  // Takes in what has arrived without blocking. PQisBusy looks only at input already read, so
  // without this call the lane would not get past its wait.
  if (!PQconsumeInput(conn))
    return fail_from(lane, nullptr);
  for (;;) {
    Move m = Move::wait;
    switch (lane.st) {
    case Lane::St::free:
      return true;
    case Lane::St::starting:
      m = await_copy_start(lane);
      break;
    case Lane::St::sending:
      m = send_rows(lane);
      break;
    case Lane::St::ending:
      m = await_copy_end(lane);
      break;
    case Lane::St::ready:
      m = send_commit(lane);
      break;
    case Lane::St::committing:
      m = await_commit(lane, done, moved);
      break;
    }
    if (m != Move::on)
      return m == Move::wait;
  }
}

CopyPipeline::Step CopyPipeline::step(int timeout_ms, std::vector<PipelineBatch> &done)
{
  const long long until = now_ms() + timeout_ms;
  for (;;) {
    // Two rounds, because lanes_ is walked in vector order. If lane 0 is ready with ticket 6 and
    // lane 1 commits ticket 5, lane 0 can send its commit in the second round, before step()
    // returns.
    bool moved = false;
    // Lanes in ticket order, so a commit lets the next one go at once.
    for (int round = 0; round < 2; ++round)
      for (auto &lane : lanes_)
        if (!advance(*lane, done, moved))
          return Step::failed;
    if (moved)
      return Step::ok;
    std::vector<pollfd> fds;
    // The stop descriptor must stay first: the test after poll looks at fds[0].
    fds.push_back({stop_fd_, POLLIN, 0});
    for (auto &lane : lanes_) {
      // Neither state expects an answer. A ready lane is woken by the commit of another lane,
      // whose socket is polled.
      if (lane->st == Lane::St::free || lane->st == Lane::St::ready)
        continue;
      short events = POLLIN;
      if (lane->want_write)
        events |= POLLOUT;
      fds.push_back({PQsocket(lane->session.raw()), events, 0});
    }
    long long left = until - now_ms();
    // Step::ok also means that the time ran out, so done may be unchanged. With timeout_ms 0 the
    // lanes get one pass and poll is not reached.
    if (left <= 0)
      return Step::ok;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    // An interrupted poll goes round again with the time that is left until the same deadline.
    if (n < 0 && errno != EINTR) {
      error_ = std::string("poll: ") + std::strerror(errno);
      return Step::failed;
    }
    if (n > 0 && (fds[0].revents & POLLIN))
      return Step::stopped;
  }
}

} // namespace quar_store
