// A libpq connection driven without blocking; each wait also watches the stop.
#include "store/pg_session.h"
#include "core/text_parts.h"

#include <poll.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quar_store {

namespace {

// PQconninfoParse allocates its option array in libpq, so it must go back through PQconninfoFree;
// this deleter lets a unique_ptr do that on every return path.
struct ConninfoFree {
  void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};

using quar_core::one_line_message;

// Uses system_clock, not a monotonic clock, because connect() compares it with the server's wall
// time.
long long wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// libpq hands server notices (a coerced coordinate, say) to this: kept quiet.
void ignore_notice(void *, const char *) {}

} // namespace

bool pg_conninfo_check(const std::string &conninfo, std::string &error)
{
  // On a parse failure libpq allocates the reason here and the caller owns it. The text is copied
  // into error before PQfreemem releases it, and it can be null when memory ran out.
  char *why = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(conninfo.c_str(), &why));
  if (!options) {
    error = "not a connection string: " + one_line_message(why ? why : "out of memory");
    PQfreemem(why);
    return false;
  }
  // The array ends at an entry whose keyword is null. PQconninfoParse fills in only what the
  // string itself sets, so a password from the environment does not count here, and neither does
  // an empty "password=".
  for (PQconninfoOption *o = options.get(); o->keyword; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) {
      error = "the connection string holds a password, which every user of this machine can read from the "
              "process list; put it in a password file (PGPASSFILE or the passfile setting) or a service file";
      return false;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> pg_conninfo_files(const std::string &conninfo)
{
  std::vector<std::pair<std::string, std::string>> files;
  // An unreadable string yields an empty list, the same answer as a string that names no files;
  // pg_conninfo_check is the one that reports the cause.
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(conninfo.c_str(), nullptr));
  if (!options)
    return files;
  for (PQconninfoOption *o = options.get(); o->keyword; ++o) {
    if (!o->val || !*o->val)
      continue;
    const std::string keyword = o->keyword;
    if (keyword == "sslrootcert" && std::strcmp(o->val, "system") == 0)
      continue;
    if (keyword == "sslrootcert" || keyword == "sslcert" || keyword == "sslkey" || keyword == "sslcrl" ||
        keyword == "passfile")
      files.emplace_back(keyword, o->val);
  }
  return files;
}

std::string pg_conninfo_shown(const std::string &conninfo)
{
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(conninfo.c_str(), nullptr));
  if (!options)
    return "(unreadable connection string)";
  std::string shown;
  for (PQconninfoOption *o = options.get(); o->keyword; ++o) {
    // libpq marks secret fields with a dispchar of "*", which covers more than the password; the
    // test by name withholds that one whatever its mark. "host=db password=x port=5432" is shown
    // with host and port only.
    if (!o->val || !*o->val || (o->dispchar && o->dispchar[0] == '*') || std::strcmp(o->keyword, "password") == 0)
      continue;
    if (!shown.empty())
      shown += ' ';
    shown += o->keyword;
    shown += '=';
    shown += o->val;
  }
  return shown.empty() ? "(libpq defaults)" : shown;
}

std::string pg_error_text(const PGresult *r)
{
  // Results that libpq makes itself carry no separate fields, so the whole message is used, and
  // the status name if even that is empty.
  const char *primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) {
    std::string whole = one_line_message(PQresultErrorMessage(r));
    return whole.empty() ? PQresStatus(PQresultStatus(r)) : whole;
  }
  std::string text = one_line_message(primary);
  const char *detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  // The 20 characters compared are the length of the phrase itself. PostgreSQL follows it with the
  // row's values, which must stay out of the logs; other details are kept.
  if (detail && *detail && std::strncmp(detail, "Failing row contains", 20) != 0)
    text += " (" + one_line_message(detail) + ")";
  if (const char *context = PQresultErrorField(r, PG_DIAG_CONTEXT)) {
    // "COPY quar_event, line 3, column device: \"...\"": the row's text goes.
    std::string where = one_line_message(context);
    const size_t line = where.find(", line ");
    if (line != std::string::npos) {
      size_t end = line + 7;
      while (end < where.size() && std::isdigit(static_cast<unsigned char>(where[end])))
        ++end;
      where.resize(end);
    } else if (const size_t colon = where.find(':'); colon != std::string::npos) {
      where.resize(colon);
    }
    if (!where.empty())
      text += "; at " + where;
  }
  return text;
}

bool pg_sqlstate_is_lost(const std::string &sqlstate)
{
  // rfind with position 0 is a prefix test: "08006" matches, "42P08" does not. An empty state
  // gives false, so a loss noticed by libpq, which leaves no SQLSTATE, shows as a null result from
  // exec() instead.
  return sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

bool PgSession::wait_socket(bool for_write, bool connecting)
{
  // Asked anew on each call, because libpq may change sockets while it connects, for instance when
  // it tries the next address.
  const int sock = PQsocket(conn_);
  if (sock < 0) {
    error_ = "no connection";
    return false;
  }
  for (;;) {
    // While output waits, input is read too, so that a server answering
    // early (an error in the middle of a COPY) cannot stall both sides.
    const short events = static_cast<short>(for_write ? (connecting ? POLLOUT : POLLOUT | POLLIN) : POLLIN);
    pollfd fds[2] = {{sock, events, 0}, {stop_fd_, POLLIN, 0}};
    // Without a tick the wait has no time limit and ends only on an event or an error; a zero
    // return therefore means that a tick is set.
    int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, tick_ ? 250 : -1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0) {
      tick_();
      continue;
    }
    if (n < 0) {
      error_ = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    // Tested before the socket, so a stop wins when both are ready. The descriptor is not read
    // here, so it stays readable and later waits stop as well.
    if (stop_fd_ >= 0 && (fds[1].revents & POLLIN)) {
      stopped_ = true;
      error_ = "stopped";
      return false;
    }
    // Any event counts, including a hangup or socket error: the libpq call that follows then finds
    // the failure and words it. While connecting, input is left to PQconnectPoll.
    if (fds[0].revents) {
      if (for_write && !connecting && (fds[0].revents & POLLIN))
        PQconsumeInput(conn_);
      return true;
    }
  }
}

bool PgSession::connect(const std::string &conninfo)
{
  close();
  stopped_ = false;
  error_.clear();
  sqlstate_.clear();
  // Defaults the conninfo can override: a name in pg_stat_activity, a bounded
  // connect, and dead peers noticed within about half a minute.
  const char *keys[] = {"fallback_application_name", "connect_timeout", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "client_encoding", "dbname", nullptr};
  // Paired by index with keys. The conninfo stands last, under dbname, so that its settings
  // replace those before it. An idle dead peer is noticed after 10 + 3 * 5 = 25 seconds, and
  // unacknowledged data after 30000 ms.
  const char *values[] = {"quar", "10", "10", "5", "3", "30000", "UTF8", conninfo.c_str(), nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_) {
    error_ = "out of memory";
    return false;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    set_error_from_conn("cannot connect");
    close();
    return false;
  }
  // libpq asks that the first wait be for writing, as though PQconnectPoll had already returned
  // this state.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK)
      break;
    if (state == PGRES_POLLING_FAILED) {
      set_error_from_conn("cannot connect");
      close();
      return false;
    }
    if (!wait_socket(state == PGRES_POLLING_WRITING, true)) {
      close();
      return false;
    }
    state = PQconnectPoll(conn_);
  }
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  if (PQsetnonblocking(conn_, 1) != 0) {
    set_error_from_conn("cannot make the connection non-blocking");
    close();
    return false;
  }
  // The server's side of the same: it drops a session whose client vanished
  // without a word (no FIN, no RST) within about a minute, and with it the
  // locks that session held. Settings the client gave at start (the
  // conninfo's options, PGOPTIONS, a service file) are left as given.
  // The session's name and the server's clock come back with it.
  const long long asked = wall_ms();
  // Sent only after the switch to non-blocking mode, since exec() relies on it. Column 0 merely
  // forces the settings to be applied; columns 1 to 3 are read below by position.
  PgResult keep = exec("SELECT (SELECT count(set_config(d.name, d.value, false)) FROM (VALUES"
                       " ('tcp_keepalives_idle', '10'), ('tcp_keepalives_interval', '5'),"
                       " ('tcp_keepalives_count', '3'), ('tcp_user_timeout', '30000')) AS d (name, value)"
                       " JOIN pg_settings s ON s.name = d.name WHERE s.source <> 'client'),"
                       " pg_backend_pid(), (SELECT (extract(epoch FROM backend_start) * 1000000)::bigint::text"
                       " FROM pg_stat_activity WHERE pid = pg_backend_pid()),"
                       " (extract(epoch FROM clock_timestamp()) * 1000)::bigint");
  if (!ok(keep) || PQntuples(keep.get()) != 1) {
    // error_ was cleared at the start of connect(), so text in it now comes from exec() and is
    // more exact than a general message.
    if (!stopped_ && error_.empty())
      set_error_from_conn("cannot set the session's keepalives");
    close();
    return false;
  }
  backend_.pid = std::atoi(PQgetvalue(keep.get(), 0, 1));
  backend_.started = PQgetvalue(keep.get(), 0, 2);
  // The server is taken to have read its clock halfway through the round trip. Asked at 1000 and
  // answered at 1040 with a server time of 1520, the offset is 1520 - 1020 = 500, a server half a
  // second ahead.
  clock_offset_ms_ = std::atoll(PQgetvalue(keep.get(), 0, 3)) - (asked + wall_ms()) / 2;
  return true;
}

// May be called repeatedly. The error, the stop flag and the clock offset survive, so a failed
// connect() can close and still report why; the message must be taken before this call, as it
// lives in the connection.
void PgSession::close()
{
  if (conn_)
    PQfinish(conn_);
  conn_ = nullptr;
  backend_ = PgBackend{};
}

// Clears the SQLSTATE so that a code from an earlier statement is not read as the cause of this
// failure.
void PgSession::set_error_from_conn(const char *what)
{
  error_ = std::string(what) + ": " + one_line_message(conn_ ? PQerrorMessage(conn_) : "no connection");
  sqlstate_.clear();
}

void PgSession::set_error_from_result(const PGresult *r)
{
  const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  sqlstate_ = state ? state : "";
  error_ = pg_error_text(r);
}

// A result that opens a COPY is not a success here, which is why exec() and copy_in() test for
// PGRES_COPY_IN themselves.
bool PgSession::ok(const PgResult &r)
{
  if (!r)
    return false;
  ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// Flushes what is queued, then collects results up to the end of the
// statement; the last one (the first failure wins), or null.
PgResult PgSession::finish_results()
{
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0)
      break;
    if (f < 0 || !wait_socket(true)) {
      // A stop has already set its own error, which must not be replaced by a lost connection.
      if (!stopped_)
        set_error_from_conn("lost the connection");
      return nullptr;
    }
  }
  PgResult last;
  PgResult failure;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!wait_socket(false) || !PQconsumeInput(conn_)) {
        if (!stopped_)
          set_error_from_conn("lost the connection");
        return nullptr;
      }
    }
    // Null marks the end of the statement. libpq accepts no new one before that, so reading goes
    // on even after a failure.
    PGresult *r = PQgetResult(conn_);
    if (!r)
      break;
    ExecStatusType s = PQresultStatus(r);
    // Leaves the loop at once, because PQgetResult would return the same copy state again until
    // the copy is ended.
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH)
      return PgResult(r);  // the caller goes on with the copy
    if ((s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE) && !failure) {
      set_error_from_result(r);
      failure.reset(r);
      continue;
    }
    last.reset(r);
  }
  // A connection that broke while results were read yields null even if some had arrived, so
  // callers see a loss and not a server's refusal.
  if (PQstatus(conn_) != CONNECTION_OK) {
    set_error_from_conn("lost the connection");
    return nullptr;
  }
  return failure ? std::move(failure) : std::move(last);
}

PgResult PgSession::exec(const std::string &sql, const std::vector<std::string> &params)
{
  if (!conn_) {
    error_ = "no connection";
    return nullptr;
  }
  std::vector<const char *> values;
  // The pointers borrow from params, which outlives the send. Values go as text ending at the
  // first zero byte, and an SQL NULL cannot be passed this way.
  for (const std::string &p : params)
    values.push_back(p.c_str());
  int sent = params.empty() ? PQsendQuery(conn_, sql.c_str())
                            : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                values.data(), nullptr, nullptr, 0);
  if (!sent) {
    set_error_from_conn("cannot send");
    return nullptr;
  }
  PgResult r = finish_results();
  // Success does not clear error_ or sqlstate_, so they mean something only after a failure.
  if (r && !ok(r) && PQresultStatus(r.get()) != PGRES_COPY_IN)
    set_error_from_result(r.get());
  return r;
}

bool PgSession::copy_in(const std::string &copy_sql, const std::string &data)
{
  PgResult start = exec(copy_sql);
  if (!start)
    return false;
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
    set_error_from_result(start.get());
    return false;
  }
  size_t at = 0;
  // Pieces of 1 MiB also keep the length within an int. 2,500,000 bytes go as 1,048,576 twice and
  // then 402,848.
  const size_t kChunk = 1 << 20;
  while (at < data.size()) {
    const size_t n = std::min(kChunk, data.size() - at);
    int put = PQputCopyData(conn_, data.data() + at, static_cast<int>(n));
    if (put < 0) {
      set_error_from_conn("lost the connection");
      return false;
    }
    // Zero means libpq could not queue the piece yet; at has not moved, so the same piece is
    // offered again after the wait.
    if (put == 0) {
      if (!wait_socket(true))
        return false;
      continue;
    }
    at += n;
    if (PQflush(conn_) > 0 && !wait_socket(true))
      return false;
  }
  for (;;) {
    // A null message ends the copy normally; a text here would make the server fail it. Empty data
    // comes straight to this point and copies no rows.
    int end = PQputCopyEnd(conn_, nullptr);
    if (end < 0) {
      set_error_from_conn("lost the connection");
      return false;
    }
    if (end == 1)
      break;
    if (!wait_socket(true))
      return false;
  }
  // The server's verdict on the rows arrives only now, so data that was sent in full can still be
  // refused.
  PgResult done = finish_results();
  if (!done)
    return false;
  if (!ok(done)) {
    set_error_from_result(done.get());
    return false;
  }
  return true;
}

} // namespace quar_store
