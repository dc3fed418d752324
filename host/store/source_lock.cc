// The source's lock and the server sessions a sink left behind.
#include "store/source_lock.h"

#include <cstdlib>

#include "core/host_log.h"
#include "quar/logger.h"
#include "store/event_schema.h"

namespace quar_store {

// Takes a source's advisory lock, names its holder when it is taken, and ends server sessions that
// this sink gave up but the server still holds. The lock belongs to the database session that
// asked for it, so it lasts until that session unlocks it or ends. A left session can therefore
// block its own successor: source_lock_holder recognises that case in its message, and
// end_own_left_sessions clears it.
bool source_lock_try(PgSession &db, int64_t source_id, bool &taken, std::string &error)
{
  PgResult lock = db.exec("SELECT pg_try_advisory_lock(" + std::to_string(kLockClass) + ", " +
                          std::to_string(source_id) + ")");
  if (!PgSession::ok(lock)) {
    error = db.error();
    return false;
  }
  // A lock held elsewhere is no error: the call returns true with taken false, and error stays as
  // it was.
  taken = std::string(PQgetvalue(lock.get(), 0, 0)) == "t";
  return true;
}

std::string source_lock_holder(PgSession &db, int64_t source_id, const std::string &source,
                               const std::vector<PgBackend> &given_up)
{
  // PostgreSQL shows the two-key form of an advisory lock with the first key in classid, the
  // second in objid, and objsubid 2. The left join keeps the lock's row even when no session row
  // matches its pid.
  PgResult holder = db.exec(
      "SELECT a.pid, coalesce(host(a.client_addr), 'the local socket'), coalesce(a.application_name, ''),"
      " coalesce(to_char(a.backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'unknown'),"
      " coalesce((extract(epoch FROM a.backend_start) * 1000000)::bigint::text, '')"
      " FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid"
      " WHERE l.locktype = 'advisory' AND l.granted AND l.classid = $1::bigint::oid AND l.objid = $2::bigint::oid"
      " AND l.objsubid = 2",
      {std::to_string(kLockClass), std::to_string(source_id)});
  // No row means that the holder let go between the failed try and this query.
  if (!PgSession::ok(holder) || PQntuples(holder.get()) == 0)
    return "another session holds the lock of source '" + source + "'";
  const std::string pid = PQgetvalue(holder.get(), 0, 0);
  // The server can reuse a process id, so the start in microseconds must match as well.
  for (const PgBackend &g : given_up)
    if (std::to_string(g.pid) == pid && g.started == PQgetvalue(holder.get(), 0, 4))
      return "an earlier connection of ours (server session " + pid + ") still holds source '" + source +
             "' and has been busy since it was given up; the server drops it once its keepalives fail";
  return "another process sends as source '" + source + "' (server session " + pid + ", client " +
         PQgetvalue(holder.get(), 0, 1) + ", application '" + PQgetvalue(holder.get(), 0, 2) + "', connected since " +
         PQgetvalue(holder.get(), 0, 3) + ")";
}

int end_own_left_sessions(PgSession &db, std::vector<PgBackend> &given_up, long long given_up_ms)
{
  int ended = 0;
  std::vector<PgBackend> still;
  // Brings the time of loss onto the server's clock, which state_change uses. With given_up_ms
  // 10000 and an offset of 200 this is 10200, and changes up to 11200 still count as before the
  // loss.
  const long long given_up_server = given_up_ms + db.clock_offset_ms();
  for (const PgBackend &g : given_up) {
    // IS NOT DISTINCT FROM makes two null addresses equal, as both are over the local socket.
    // Matching pid and start keeps a newer session with a reused pid out of the result.
    PgResult r = db.exec(
        "SELECT a.application_name = current_setting('application_name')"
        " AND a.client_addr IS NOT DISTINCT FROM inet_client_addr(),"
        " coalesce((extract(epoch FROM a.state_change) * 1000)::bigint, 0), coalesce(a.state, '')"
        " FROM pg_stat_activity a WHERE a.pid = $1"
        " AND (extract(epoch FROM a.backend_start) * 1000000)::bigint::text = $2",
        {std::to_string(g.pid), g.started});
    if (!PgSession::ok(r) || PQntuples(r.get()) == 0)
      continue;  // gone (or cannot tell): nothing to end
    const bool ours = std::string(PQgetvalue(r.get(), 0, 0)) == "t";
    const long long changed = std::atoll(PQgetvalue(r.get(), 0, 1));
    // One second of slack for the clocks compared at connect.
    if (!ours || changed > given_up_server + 1000) {
      still.push_back(g);
      continue;
    }
    PgResult end = db.exec("SELECT pg_terminate_backend($1)", {std::to_string(g.pid)});
    // pg_terminate_backend answers true once the signal is sent. A session that could not be
    // signalled stays in the list, so a later call can try it again.
    if (!PgSession::ok(end) || std::string(PQgetvalue(end.get(), 0, 0)) != "t") {
      still.push_back(g);
      continue;
    }
    HOST_LOG(QUAR_LOG_WARNING,
             "Audit database: ended server session %d, a connection of ours the server still held after its client "
             "was gone (%s since before the loss)\n",
             g.pid, PQgetvalue(r.get(), 0, 2));
    ++ended;
  }
  given_up = std::move(still);
  return ended;
}

} // namespace quar_store
