// The audit database sink: a thread that follows one JSON Lines file (the
// audit file, the snapshot log or the alarm log: the spool) and copies every
// line into PostgreSQL exactly once, in file order, resuming after the last
// committed line whatever failed meanwhile. Private to libquar; exported for
// its tests. The program starts one sink per followed log (audit_db_start)
// and other services read their state (audit_db_status, audit_db_statuses).
#ifndef QUAR_HOST_STORE_AUDIT_DB_H
#define QUAR_HOST_STORE_AUDIT_DB_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quar/api.h"

namespace quar_store {

struct AuditDbConfig {
  std::string conninfo;    // libpq connection string or URI, without a password
  std::string audit_path;  // the JSON Lines file the sink follows
  std::string log = "events";  // which log it is (store/row_format.h): its table, its key in quar_source
  std::string source;      // key space name; empty: "HOSTNAME:/absolute/audit/path"
  size_t batch_rows = 10000;  // entries per transaction at most
  size_t lanes = 4;           // connections copying at once (commits stay in file order)
  int stall_log_ms = 10000;   // a batch waiting longer than this for the database is logged (once)
  int retention_days = 0;     // day partitions wholly older than this many days are dropped; 0: kept
  int retention_every_ms = 3600000;  // how often, while caught up, old partitions are looked for
};

struct AuditDbStatus {
  bool running = false;
  bool connected = false;      // connected, schema ready, sending
  std::string state;           // "starting", "connected", "unreachable", "refused", "stopped"
  std::string source;
  std::string log;             // the followed log's key ("events", "snapshots", "alarms")
  std::string path;            // the followed file
  int64_t source_id = -1;
  uint64_t committed = 0;      // entries this sink committed since it started
  uint64_t committed_seq = 0;  // the source's next sequence number in the database
  uint64_t pending = 0;        // whole lines in the file after the committed position
  uint64_t skipped = 0;        // lines that were not audit entries (torn, say)
  int64_t started_ms = 0;      // wall time the sink started
  int64_t last_commit_ms = 0;  // wall time of this run's last commit; 0 before the first
  uint64_t waiting_ms = 0;     // how long the oldest batch in flight has waited for the database
  std::string last_error;
};

class AuditDbSink;
struct AuditDbSinkFree {
  QUAR_API void operator()(AuditDbSink *sink) const;  // stops it at once (no drain) and frees it
};
using AuditDbSinkPtr = std::unique_ptr<AuditDbSink, AuditDbSinkFree>;

// The state file beside the audit file.
QUAR_API std::string audit_db_state_path(const std::string &audit_path);

// The default source name for an audit file.
QUAR_API std::string audit_db_default_source(const std::string &audit_path);

// Starts a sink; null with the cause in error (a bad conninfo, an audit file
// that cannot be read, no thread).
QUAR_API AuditDbSinkPtr audit_db_sink_start(const AuditDbConfig &config, std::string &error);

// Stops a sink: it goes on sending while connected until it has caught up
// with the file or drain_ms have passed, then logs what is still pending.
QUAR_API void audit_db_sink_stop(AuditDbSink &sink, int drain_ms);
QUAR_API AuditDbStatus audit_db_sink_status(const AuditDbSink &sink);

// The program's sinks: one per followed log and process.
QUAR_API bool audit_db_start(const AuditDbConfig &config, std::string &error);
// Stops them all, draining together for up to drain_ms.
QUAR_API void audit_db_stop(int drain_ms);
// The state of the program's sink of the audit file; running false when there is none.
QUAR_API AuditDbStatus audit_db_status();
// The state of each of the program's sinks, the audit file's first.
QUAR_API std::vector<AuditDbStatus> audit_db_statuses();

} // namespace quar_store

#endif // QUAR_HOST_STORE_AUDIT_DB_H
