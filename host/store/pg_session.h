// A libpq connection driven without blocking, so that every wait on the
// server can be cut short by a stop (an eventfd): connect, statements with
// parameters, and COPY FROM STDIN. Private to libquar.
#ifndef QUAR_HOST_STORE_PG_SESSION_H
#define QUAR_HOST_STORE_PG_SESSION_H

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quar/api.h"

namespace quar_store {

struct PgResultFree {
  void operator()(PGresult *r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// Checks a conninfo (key=value or URI) for the command line: false with the
// cause when libpq cannot read it or when it holds a password (which every
// user of the machine could read from the process list).
QUAR_API bool pg_conninfo_check(const std::string &conninfo, std::string &error);

// The files a connection string names (sslrootcert, sslcert, sslkey,
// sslcrl, passfile), as keyword and path; a root certificate of "system"
// (the system's store) is none.
std::vector<std::pair<std::string, std::string>> pg_conninfo_files(const std::string &conninfo);

// The conninfo as it may be logged: its settings without any password.
QUAR_API std::string pg_conninfo_shown(const std::string &conninfo);

// A server's error as it may be logged: the message, its detail unless it
// quotes a row, and where it happened cut before any row text ("COPY
// quar_event, line 12").
QUAR_API std::string pg_error_text(const PGresult *r);

// True for the SQLSTATEs of a connection that is gone (class 08, a
// terminated or shut-down session): a loss, not a refusal.
QUAR_API bool pg_sqlstate_is_lost(const std::string &sqlstate);

// A server session, as pg_stat_activity knows it: its process id and start
// (microseconds since 1970), which together name it for good.
struct PgBackend {
  int pid = 0;
  std::string started;
};

class QUAR_API PgSession {
public:
  explicit PgSession(int stop_fd) : stop_fd_(stop_fd) {}
  ~PgSession() { close(); }
  PgSession(const PgSession &) = delete;
  PgSession &operator=(const PgSession &) = delete;

  // Connects; false with error() set (or stopped() true).
  bool connect(const std::string &conninfo);
  void close();
  void set_stop_fd(int fd) { stop_fd_ = fd; }
  // Called about every quarter second while a call waits on the server.
  void set_tick(std::function<void()> tick) { tick_ = std::move(tick); }
  // The server session of the last connect, and the server's clock minus
  // this host's (milliseconds of wall time) measured then.
  const PgBackend &backend() const { return backend_; }
  long long clock_offset_ms() const { return clock_offset_ms_; }
  PGconn *raw() { return conn_; }
  bool connected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
  bool stopped() const { return stopped_; }

  // Runs one statement with text parameters; the last result, or null on a
  // lost connection or stop. A result that is not a success sets error() and
  // sqlstate(); ok() tells both apart.
  PgResult exec(const std::string &sql, const std::vector<std::string> &params = {});
  static bool ok(const PgResult &r);

  // COPY ... FROM STDIN with data as its whole input; true when the server
  // took it all.
  bool copy_in(const std::string &copy_sql, const std::string &data);

  const std::string &error() const { return error_; }
  const std::string &sqlstate() const { return sqlstate_; }

private:
  // Waits until the socket is readable (or writable); false on stop.
  bool wait_socket(bool for_write, bool connecting = false);
  PgResult finish_results();
  void set_error_from_conn(const char *what);
  void set_error_from_result(const PGresult *r);

  int stop_fd_;
  std::function<void()> tick_;
  PgBackend backend_;
  long long clock_offset_ms_ = 0;
  PGconn *conn_ = nullptr;
  bool stopped_ = false;
  std::string error_, sqlstate_;
};

} // namespace quar_store

#endif // QUAR_HOST_STORE_PG_SESSION_H
