// The event tables: versioned migrations, the geography column, day partitions.
#include "store/event_schema.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "store/event_row.h"

namespace quar_store {

namespace {

// Step N brings version N-1 to N. Never edit a released step: add one.
const std::vector<std::vector<const char *>> kMigrations = {
    // 1: sources (one per quar process and audit file, with the position the
    // database has committed) and the events, partitioned by day.
    {
        "CREATE TABLE quar_source ("
        " source_id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
        " name text NOT NULL UNIQUE,"
        " file_id text,"
        " file_offset bigint NOT NULL DEFAULT 0,"
        " next_seq bigint NOT NULL DEFAULT 0,"
        " updated timestamptz NOT NULL DEFAULT now())",
        "CREATE TABLE quar_event ("
        " source_id integer NOT NULL,"
        " seq bigint NOT NULL,"
        " time timestamptz NOT NULL,"
        " device text NOT NULL,"
        " type integer,"
        " subtype integer,"
        " track_id uuid,"
        " classifiers_text json NOT NULL,"
        " classifiers jsonb GENERATED ALWAYS AS (classifiers_text::jsonb) STORED,"
        " witnesses jsonb NOT NULL,"
        " snapshots jsonb NOT NULL,"
        " latitude double precision,"
        " longitude double precision,"
        " PRIMARY KEY (source_id, seq, time)"
        ") PARTITION BY RANGE (time)",
    },
    // 2: the indexes the documented queries use.
    {
        "CREATE INDEX quar_event_track ON quar_event (track_id, time)",
        "CREATE INDEX quar_event_device ON quar_event (device, time)",
        "CREATE INDEX quar_event_witnesses ON quar_event USING gin (witnesses jsonb_path_ops)",
    },
    // 3: the classifiers once, as jsonb (the audit file keeps their text as
    // written). Rows already stored keep the old column's bytes until the
    // table is rewritten (VACUUM FULL).
    {
        "ALTER TABLE quar_event ALTER COLUMN classifiers DROP EXPRESSION",
        "ALTER TABLE quar_event DROP COLUMN classifiers_text",
    },
    // 4: a position per followed file (the events, the snapshot log, the
    // alarm log) under one source name, and the tables of the two logs.
    // The first three statements concern quar_source alone.
    {
        "ALTER TABLE quar_source ADD COLUMN log text NOT NULL DEFAULT 'events'",
        "ALTER TABLE quar_source DROP CONSTRAINT IF EXISTS quar_source_name_key",
        "ALTER TABLE quar_source ADD CONSTRAINT quar_source_name_log_key UNIQUE (name, log)",
        "CREATE TABLE quar_snapshot ("
        " source_id integer NOT NULL,"
        " seq bigint NOT NULL,"
        " outcome text NOT NULL,"
        " camera text NOT NULL,"
        " device text,"
        " track text,"
        " track_id uuid,"
        " event_time timestamptz,"
        " last_event_time timestamptz,"
        " requests bigint NOT NULL,"
        " tracks jsonb NOT NULL,"
        " file text,"
        " size bigint,"
        " failure text,"
        " fetched timestamptz,"
        " line jsonb NOT NULL,"
        " PRIMARY KEY (source_id, seq))",
        "CREATE INDEX quar_snapshot_event ON quar_snapshot (device, track_id, event_time)",
        "CREATE INDEX quar_snapshot_tracks ON quar_snapshot USING gin (tracks jsonb_path_ops)",
        "CREATE TABLE quar_alarm_change ("
        " source_id integer NOT NULL,"
        " seq bigint NOT NULL,"
        " time timestamptz NOT NULL,"
        " kind text NOT NULL,"
        " alarm text,"
        " change text,"
        " state text,"
        " zone text,"
        " severity text,"
        " actor text,"
        " note text,"
        " device text,"
        " track text,"
        " opened_at timestamptz,"
        " line jsonb NOT NULL,"
        " PRIMARY KEY (source_id, seq))",
        "CREATE INDEX quar_alarm_change_alarm ON quar_alarm_change (source_id, alarm, time)",
        "CREATE TABLE quar_alarm ("
        " source_id integer NOT NULL,"
        " alarm text NOT NULL,"
        " zone text,"
        " severity text,"
        " state text NOT NULL,"
        " device text,"
        " track text,"
        " opened_at timestamptz,"
        " acknowledged_at timestamptz,"
        " cleared_at timestamptz,"
        " changed timestamptz NOT NULL,"
        " changes bigint NOT NULL DEFAULT 1,"
        " PRIMARY KEY (source_id, alarm))",
        // Each alarm's current state, kept by its change rows as they go in
        // (a change older than the one stored leaves the state as it is).
        "CREATE FUNCTION quar_alarm_follow() RETURNS trigger LANGUAGE plpgsql AS $$"
        " BEGIN"
        "  IF NEW.kind <> 'alarm' OR NEW.state IS NULL THEN RETURN NULL; END IF;"
        "  INSERT INTO quar_alarm AS a (source_id, alarm, zone, severity, state, device, track, opened_at,"
        "   acknowledged_at, cleared_at, changed)"
        "  VALUES (NEW.source_id, NEW.alarm, NEW.zone, NEW.severity, NEW.state, NEW.device, NEW.track,"
        "   NEW.opened_at, CASE WHEN NEW.change = 'acknowledged' THEN NEW.time END,"
        "   CASE WHEN NEW.change = 'cleared' THEN NEW.time END, NEW.time)"
        "  ON CONFLICT (source_id, alarm) DO UPDATE SET"
        "   state = CASE WHEN EXCLUDED.changed >= a.changed THEN EXCLUDED.state ELSE a.state END,"
        "   zone = coalesce(EXCLUDED.zone, a.zone),"
        "   severity = CASE WHEN EXCLUDED.changed >= a.changed THEN coalesce(EXCLUDED.severity, a.severity)"
        "    ELSE a.severity END,"
        "   device = coalesce(a.device, EXCLUDED.device),"
        "   track = coalesce(a.track, EXCLUDED.track),"
        "   opened_at = coalesce(a.opened_at, EXCLUDED.opened_at),"
        "   acknowledged_at = least(a.acknowledged_at, EXCLUDED.acknowledged_at),"
        "   cleared_at = least(a.cleared_at, EXCLUDED.cleared_at),"
        "   changed = greatest(a.changed, EXCLUDED.changed),"
        "   changes = a.changes + 1;"
        "  RETURN NULL;"
        " END $$",
        "CREATE TRIGGER quar_alarm_change_follow AFTER INSERT ON quar_alarm_change"
        " FOR EACH ROW EXECUTE FUNCTION quar_alarm_follow()",
    },
};

// The steps (from the first) whose statements, after step 1's first,
// concern quar_event alone; and how many of step 4's concern quar_source.
constexpr size_t kEventSteps = 3;
// kSourceLogStep is an index from 0, so 3 means step 4, while kEventSteps is a count.
// recreate_tables replays exactly these parts, so a new step that alters quar_source or quar_event
// must be covered there too, or a table made again would lack the change.
constexpr size_t kSourceLogStep = 3, kSourceLogStatements = 3;

// Held until the transaction ends, so COMMIT and ROLLBACK both release it. Every process that
// migrates takes the same key and they go one at a time.
const std::string kLockMigrations = "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", 0)";
// A second key under the same class, so that partition work and migrations do not wait for each
// other on the advisory lock.
const std::string kLockPartitions = "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", -1)";

// Runs one statement, and on failure also ends the open transaction. Callers can therefore chain
// calls with && and return at the first false without a rollback of their own.
bool run(PgSession &db, const std::string &sql, std::string &error)
{
  PgResult r = db.exec(sql);
  if (PgSession::ok(r))
    return true;
  // Copied before the ROLLBACK, which is a command of its own on the same session and could
  // replace the message. On a lost connection no ROLLBACK is sent; the server drops the
  // transaction itself.
  error = db.error();
  if (db.connected())
    db.exec("ROLLBACK");
  return false;
}

} // namespace

// Gives -1 when a query fails, 0 when nothing has been applied yet, and otherwise the highest step
// recorded.
int schema_version(PgSession &db)
{
  // to_regclass gives NULL for a missing table. Selecting from the table directly would raise an
  // error and abort the transaction schema_migrate has open around this call.
  PgResult exists = db.exec("SELECT to_regclass('quar_schema') IS NOT NULL");
  if (!PgSession::ok(exists))
    return -1;
  if (std::string(PQgetvalue(exists.get(), 0, 0)) != "t")
    return 0;
  // max() over an empty table still returns one row, holding NULL; coalesce makes it 0, so there
  // is a value to read.
  PgResult r = db.exec("SELECT coalesce(max(version), 0) FROM quar_schema");
  if (!PgSession::ok(r))
    return -1;
  return std::atoi(PQgetvalue(r.get(), 0, 0));
}

bool schema_has_geography(PgSession &db)
{
  // A dropped column keeps its entry in pg_attribute, hence the attisdropped test. A failed query
  // also counts as no column here, so false alone does not prove that it is missing.
  PgResult r = db.exec("SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('quar_event') AND attname = 'position'"
                       " AND NOT attisdropped");
  return PgSession::ok(r) && PQntuples(r.get()) == 1;
}

namespace {

// One column the tables must have. The three texts are pasted between quotes into the query of
// schema_check_tables, so they must not contain a quote. The type has to be the long spelling,
// "timestamp with time zone" and not timestamptz, or the comparison fails.
struct ColumnWanted {
  const char *table, *column, *type;
};

// What the sink writes and reads, as format_type() names it.
const ColumnWanted kColumns[] = {
    {"quar_source", "source_id", "integer"},
    {"quar_source", "name", "text"},
    {"quar_source", "file_id", "text"},
    {"quar_source", "file_offset", "bigint"},
    {"quar_source", "next_seq", "bigint"},
    {"quar_source", "updated", "timestamp with time zone"},
    {"quar_source", "log", "text"},
    {"quar_event", "source_id", "integer"},
    {"quar_event", "seq", "bigint"},
    {"quar_event", "time", "timestamp with time zone"},
    {"quar_event", "device", "text"},
    {"quar_event", "type", "integer"},
    {"quar_event", "subtype", "integer"},
    {"quar_event", "track_id", "uuid"},
    {"quar_event", "classifiers", "jsonb"},
    {"quar_event", "witnesses", "jsonb"},
    {"quar_event", "snapshots", "jsonb"},
    {"quar_event", "latitude", "double precision"},
    {"quar_event", "longitude", "double precision"},
    {"quar_snapshot", "source_id", "integer"},
    {"quar_snapshot", "seq", "bigint"},
    {"quar_snapshot", "outcome", "text"},
    {"quar_snapshot", "camera", "text"},
    {"quar_snapshot", "device", "text"},
    {"quar_snapshot", "track", "text"},
    {"quar_snapshot", "track_id", "uuid"},
    {"quar_snapshot", "event_time", "timestamp with time zone"},
    {"quar_snapshot", "last_event_time", "timestamp with time zone"},
    {"quar_snapshot", "requests", "bigint"},
    {"quar_snapshot", "tracks", "jsonb"},
    {"quar_snapshot", "file", "text"},
    {"quar_snapshot", "size", "bigint"},
    {"quar_snapshot", "failure", "text"},
    {"quar_snapshot", "fetched", "timestamp with time zone"},
    {"quar_snapshot", "line", "jsonb"},
    {"quar_alarm_change", "source_id", "integer"},
    {"quar_alarm_change", "seq", "bigint"},
    {"quar_alarm_change", "time", "timestamp with time zone"},
    {"quar_alarm_change", "kind", "text"},
    {"quar_alarm_change", "alarm", "text"},
    {"quar_alarm_change", "change", "text"},
    {"quar_alarm_change", "state", "text"},
    {"quar_alarm_change", "zone", "text"},
    {"quar_alarm_change", "severity", "text"},
    {"quar_alarm_change", "actor", "text"},
    {"quar_alarm_change", "note", "text"},
    {"quar_alarm_change", "device", "text"},
    {"quar_alarm_change", "track", "text"},
    {"quar_alarm_change", "opened_at", "timestamp with time zone"},
    {"quar_alarm_change", "line", "jsonb"},
};

// "t" when the table exists, "f" when not, "" on error.
std::string table_exists(PgSession &db, const char *table)
{
  // Returning text keeps three answers apart: with a bool, a failed query would look like a
  // missing table and lead to an attempt to make it again.
  PgResult r = db.exec("SELECT to_regclass($1) IS NOT NULL", {table});
  return PgSession::ok(r) ? PQgetvalue(r.get(), 0, 0) : "";
}

// Makes the missing tables again, in one transaction under the migration
// lock; the names of those made go to recreated.
bool recreate_tables(PgSession &db, std::string &error, std::vector<std::string> &recreated)
{
  // The lock comes before any look at the tables, so two processes that both miss one do not both
  // create it.
  if (!run(db, "BEGIN", error) || !run(db, kLockMigrations, error))
    return false;
  // Collected apart and handed over after the COMMIT, so that a table whose creation was rolled
  // back is not reported as made.
  std::vector<std::string> made;
  for (const char *table : {"quar_source", "quar_event"}) {
    // Asked again now that the lock is held, because another process may have made the table since
    // schema_check_tables looked.
    const std::string there = table_exists(db, table);
    if (there.empty()) {
      error = db.error();
      db.exec("ROLLBACK");
      return false;
    }
    if (there == "t")
      continue;
    if (std::string(table) == "quar_source") {
      // A new quar_source would number its sources from 1 and start their positions at 0, so
      // stored events would belong to the wrong source or clash with new ones. It is made only
      // when quar_event is missing too or empty.
      const std::string events = table_exists(db, "quar_event");
      // Without quar_event there is nothing to ask, and the empty PgResult makes the later test of
      // rows false.
      PgResult rows = events == "t" ? db.exec("SELECT EXISTS (SELECT 1 FROM quar_event)") : PgResult();
      if (events.empty() || (events == "t" && !PgSession::ok(rows))) {
        error = db.error();
        db.exec("ROLLBACK");
        return false;
      }
      if (rows && std::string(PQgetvalue(rows.get(), 0, 0)) == "t") {
        error = "the table quar_source is missing while quar_event holds rows: the sources' positions are gone; "
                "restore quar_source from a backup (or empty quar_event to start over)";
        db.exec("ROLLBACK");
        return false;
      }
      // The first statement makes quar_source as step 1 did. The first three statements of step 4
      // then add the log column and replace the key on name with the one on (name, log).
      if (!run(db, kMigrations[0][0], error))
        return false;
      for (size_t i = 0; i < kSourceLogStatements; ++i)
        if (!run(db, kMigrations[kSourceLogStep][i], error))
          return false;
    } else {
      // The table as the first step made it, then the later steps that
      // concern it.
      if (!run(db, kMigrations[0][1], error))
        return false;
      // Indexes 1 and 2, that is steps 2 and 3: the three indexes, then the removal of
      // classifiers_text. The table comes back without day partitions and without the geography
      // column, which schema_migrate adds afterwards if PostGIS is there.
      for (size_t step = 1; step < kEventSteps; ++step)
        for (const char *sql : kMigrations[step])
          if (!run(db, sql, error))
            return false;
    }
    made.push_back(table);
  }
  // Up to here a failure undoes everything, so either all the missing tables are back or none is.
  if (!run(db, "COMMIT", error))
    return false;
  recreated.insert(recreated.end(), made.begin(), made.end());
  return true;
}

} // namespace

// Makes quar_source and quar_event again if they are missing, then compares the tables with what
// the code expects. Call it with all steps applied and no transaction open, since recreate_tables
// begins its own. The names in recreated can be filled even when a later check makes the result
// false.
bool schema_check_tables(PgSession &db, std::string &error, std::vector<std::string> &recreated)
{
  const std::string source = table_exists(db, "quar_source"), event = table_exists(db, "quar_event");
  if (source.empty() || event.empty()) {
    error = db.error();
    return false;
  }
  if ((source != "t" || event != "t") && !recreate_tables(db, error, recreated))
    return false;

  // Columns, types, the partitioning and the key: each wrong one named.
  std::string wanted;
  // Builds the list for VALUES, such as
  // ('quar_source','source_id','integer'),('quar_source','name','text').
  for (const ColumnWanted &c : kColumns)
    wanted += std::string(wanted.empty() ? "" : ",") + "('" + c.table + "','" + c.column + "','" + c.type + "')";
  // The outer join keeps a row for each wanted column, and the filter leaves those that are absent
  // or of another type, as in "quar_event.seq is integer, not bigint". For a missing table
  // to_regclass is NULL, so all its columns are listed. Extra columns, such as position, are not
  // looked at.
  PgResult r = db.exec("SELECT string_agg(w.t || '.' || w.c || CASE WHEN a.attname IS NULL THEN ' is missing'"
                       " ELSE ' is ' || format_type(a.atttypid, a.atttypmod) || ', not ' || w.ty END, '; ')"
                       " FROM (VALUES " + wanted + ") AS w (t, c, ty)"
                       " LEFT JOIN pg_attribute a ON a.attrelid = to_regclass(w.t) AND a.attname = w.c"
                       " AND NOT a.attisdropped AND a.attnum > 0"
                       " WHERE a.attname IS NULL OR format_type(a.atttypid, a.atttypmod) <> w.ty");
  if (!PgSession::ok(r)) {
    error = db.error();
    return false;
  }
  // string_agg over no rows gives NULL, which means that all the columns fit.
  std::string wrong = PQgetisnull(r.get(), 0, 0) ? "" : PQgetvalue(r.get(), 0, 0);
  // COPY and the commit depend on more than columns. The key columns are sorted by name before the
  // comparison, so their order in the index does not matter. The indnkeyatts tests require all of
  // them to be real key columns, not columns merely included in the index.
  r = db.exec("SELECT (SELECT relkind FROM pg_class WHERE oid = to_regclass('quar_event')) = 'p',"
              " EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = to_regclass('quar_event') AND i.indisunique"
              " AND (SELECT array_agg(a.attname::text ORDER BY a.attname) FROM pg_attribute a"
              "  WHERE a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)) = ARRAY['seq', 'source_id', 'time']"
              " AND i.indnkeyatts = 3),"
              " EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = to_regclass('quar_source') AND i.indisunique"
              " AND i.indnkeyatts = 2 AND (SELECT array_agg(a.attname::text ORDER BY a.attname) FROM pg_attribute a"
              "  WHERE a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)) = ARRAY['log', 'name'])");
  if (!PgSession::ok(r)) {
    error = db.error();
    return false;
  }
  // Adds to the same text as the column check, so that one error names everything that is wrong.
  auto add = [&](const char *what) { wrong += std::string(wrong.empty() ? "" : "; ") + what; };
  // Compared with "t" and not with "f", because a NULL answer reads as empty text and has to count
  // as a failure too.
  if (std::string(PQgetvalue(r.get(), 0, 0)) != "t")
    add("quar_event is not partitioned (by time)");
  if (std::string(PQgetvalue(r.get(), 0, 1)) != "t")
    add("quar_event has no unique key on (source_id, seq, time)");
  if (std::string(PQgetvalue(r.get(), 0, 2)) != "t")
    add("quar_source has no unique key on (name, log)");
  if (!wrong.empty()) {
    error = "the tables do not fit this version of quar: " + wrong;
    return false;
  }
  return true;
}

// Brings the tables up to target, one transaction per step, so a failure in step 3 keeps steps 1
// and 2 and the next call goes on from there. Needs a session without an open transaction. At the
// full version it also checks the tables and adds the geography column.
bool schema_migrate(PgSession &db, std::string &error, int target, std::vector<std::string> *recreated)
{
  // A target above the number of known steps ends at the last one.
  for (int step = 1; step <= target && step <= static_cast<int>(kMigrations.size()); ++step) {
    // The version is read after the lock is taken. A second process that starts meanwhile waits
    // here, then finds the step recorded and passes over it instead of running it again.
    if (!run(db, "BEGIN", error) || !run(db, kLockMigrations, error) ||
        !run(db, "CREATE TABLE IF NOT EXISTS quar_schema (version integer NOT NULL,"
                 " applied timestamptz NOT NULL DEFAULT now())",
             error))
      return false;
    int have = schema_version(db);
    if (have < 0) {
      error = db.error();
      db.exec("ROLLBACK");
      return false;
    }
    // With version 2 stored and target 4, steps 1 and 2 end here and steps 3 and 4 run. The COMMIT
    // is still needed: it releases the lock and keeps a quar_schema table just created.
    if (have >= step) {
      if (!run(db, "COMMIT", error))
        return false;
      continue;
    }
    for (const char *sql : kMigrations[static_cast<size_t>(step - 1)])
      if (!run(db, sql, error)) {
        // run() has already rolled the whole step back; this only tells which step failed.
        error = "schema step " + std::to_string(step) + ": " + error;
        return false;
      }
    // Recorded in the same transaction as the step's statements, so the stored version and the
    // tables change together or not at all.
    if (!run(db, "INSERT INTO quar_schema (version) VALUES (" + std::to_string(step) + ")", error) ||
        !run(db, "COMMIT", error))
      return false;
  }
  // Tables left at an older step lack columns that kColumns asks for, so the check below would
  // reject them.
  if (target < kSchemaVersion)
    return true;
  std::vector<std::string> made;
  if (!schema_check_tables(db, error, made))
    return false;
  if (recreated)
    recreated->insert(recreated->end(), made.begin(), made.end());

  // The geography column, once PostGIS is installed in the database.
  PgResult postgis = db.exec("SELECT 1 FROM pg_extension WHERE extname = 'postgis'");
  if (!PgSession::ok(postgis)) {
    error = db.error();
    return false;
  }
  // Without PostGIS the migration still succeeds, and a later call adds the column once the
  // extension is installed. In the usual case, with the column present, no lock is taken.
  if (PQntuples(postgis.get()) == 0 || schema_has_geography(db))
    return true;
  if (!run(db, "BEGIN", error) || !run(db, kLockMigrations, error))
    return false;
  // Looked at again under the lock, since another process may have added the column after the
  // first look; a second ADD COLUMN would fail.
  if (schema_has_geography(db))
    return run(db, "COMMIT", error);
  // The CASE has no ELSE, so a latitude of 95 gives a NULL position instead of an error that would
  // refuse the row. ST_MakePoint takes the longitude first. Adding a stored generated column
  // rewrites the table, so on a large quar_event this statement takes long and blocks its other
  // users.
  return run(db,
             "ALTER TABLE quar_event ADD COLUMN position geography(Point, 4326) GENERATED ALWAYS AS ("
             "CASE WHEN latitude BETWEEN -90 AND 90 AND longitude BETWEEN -540 AND 540"
             " THEN ST_SetSRID(ST_MakePoint(longitude, latitude), 4326)::geography END) STORED",
             error) &&
         run(db, "CREATE INDEX quar_event_position ON quar_event USING gist (position)", error) &&
         run(db, "COMMIT", error);
}

// Makes the partition for one UTC day unless it exists. No migration step creates a default
// partition, so rows for a day without its partition are refused; call this before copying them.
// It begins its own transaction, so none may be open.
bool schema_ensure_partition(PgSession &db, int64_t day, std::string &error)
{
  const std::string from = event_time_text(day * 86400000, true);
  // The upper bound is exclusive, so neighbouring days meet without overlapping. Day 19723 gives
  // quar_event_2024_01_01, from 2024-01-01 up to but not including 2024-01-02.
  const std::string to = event_time_text((day + 1) * 86400000, true);
  std::string name = "quar_event_" + from;
  // With underscores in place of hyphens the name is a plain identifier and needs no quotes in the
  // CREATE TABLE.
  for (char &c : name)
    if (c == '-')
      c = '_';
  // The bounds are dates this code formats; nothing from outside reaches the SQL.
  return run(db, "BEGIN", error) && run(db, kLockPartitions, error) &&
         run(db, "CREATE TABLE IF NOT EXISTS " + name + " PARTITION OF quar_event FOR VALUES FROM ('" + from +
                     " 00:00:00+00') TO ('" + to + " 00:00:00+00')",
             error) &&
         run(db, "COMMIT", error);
}

// Reads back the name that schema_ensure_partition builds. Another name gives false and leaves day
// alone, which keeps partitions named differently out of schema_drop_partitions_before.
bool schema_partition_day(const std::string &name, int64_t &day)
{
  static const std::string kPrefix = "quar_event_";
  // The date part has exactly 10 characters, so a longer name that merely begins the same way is
  // turned down.
  if (name.size() != kPrefix.size() + 10 || name.compare(0, kPrefix.size(), kPrefix) != 0)
    return false;
  const std::string date = name.substr(kPrefix.size());  // YYYY_MM_DD
  // Places 4 and 7 must be underscores and the others digits, so the atoi calls below get pure
  // numbers.
  for (size_t i = 0; i < date.size(); ++i)
    if ((i == 4 || i == 7) ? date[i] != '_' : (date[i] < '0' || date[i] > '9'))
      return false;
  std::tm tm{};
  tm.tm_year = std::atoi(date.substr(0, 4).c_str()) - 1900;
  tm.tm_mon = std::atoi(date.substr(5, 2).c_str()) - 1;
  tm.tm_mday = std::atoi(date.substr(8, 2).c_str());
  // timegm reads the fields as UTC; mktime would apply the local zone and could shift the day.
  const int64_t seconds = static_cast<int64_t>(timegm(&tm));
  const int64_t d = event_day(seconds * 1000);
  // A date that does not exist (the 31st of February) comes back as another.
  std::string again = event_time_text(d * 86400000, true);
  for (char &c : again)
    if (c == '-')
      c = '_';
  // timegm carries excess days over: 2024_02_31 becomes the 2nd of March, is written back as
  // 2024_03_02 and no longer matches.
  if (again != date)
    return false;
  day = d;
  return true;
}

// Drops the day partitions older than before_day; that day itself stays. Each goes in its own
// transaction, so when one fails, those dropped before it stay dropped and are already listed. The
// same index in dropped and dropped_days means the same partition.
bool schema_drop_partitions_before(PgSession &db, int64_t before_day, std::vector<std::string> &dropped,
                                   std::vector<int64_t> &dropped_days, std::string &error)
{
  // The partitions in quar_event's own schema, by name.
  PgResult r = db.exec("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
                       " WHERE i.inhparent = to_regclass('quar_event') ORDER BY c.relname");
  if (!PgSession::ok(r)) {
    error = db.error();
    return false;
  }
  std::vector<std::pair<std::string, int64_t>> old;
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    const std::string name = PQgetvalue(r.get(), row, 0);
    int64_t day = 0;
    // A partition whose name does not follow the day pattern is passed over, however old its rows
    // are.
    if (schema_partition_day(name, day) && day < before_day)
      old.emplace_back(name, day);
  }
  // The names came sorted and their dates are written year first, so the oldest day goes first.
  // The lock timeout is set with SET LOCAL and ends with each transaction. When it strikes, the
  // function returns false and the later partitions wait for the next call as well.
  for (const auto &[name, day] : old) {
    // The name matched the pattern above (letters, digits, '_'): safe to
    // quote as is. A table locked by a reader is left for the next pass
    // instead of holding every writer of quar_event behind the drop.
    if (!run(db, "BEGIN", error) || !run(db, kLockPartitions, error) ||
        !run(db, "SET LOCAL lock_timeout = '5s'", error) || !run(db, "DROP TABLE IF EXISTS \"" + name + "\"", error) ||
        !run(db, "COMMIT", error))
      return false;
    // Added after the COMMIT, so a drop that was rolled back is not reported.
    dropped.push_back(name);
    dropped_days.push_back(day);
  }
  return true;
}

} // namespace quar_store
