// The database's tables for audit events: created on first start, migrated
// by version (the quar_schema table), one transaction per migration, the
// geography column where PostGIS is installed, and the day partitions.
// Private to libquar; exported for its unit tests.
#ifndef QUAR_HOST_STORE_EVENT_SCHEMA_H
#define QUAR_HOST_STORE_EVENT_SCHEMA_H

#include <cstdint>
#include <string>
#include <vector>

#include "quar/api.h"
#include "store/pg_session.h"

namespace quar_store {

// The schema version this build writes.
inline constexpr int kSchemaVersion = 4;

// Advisory lock class of every lock the sink takes (migrations, partitions,
// one per source).
inline constexpr int kLockClass = 0x51554152;

// Brings the schema to version `target` (kSchemaVersion by default), one
// transaction per step; then adds the geography column when PostGIS is
// installed and the column is missing. At the current version it also
// checks that the tables are there and fit (schema_check_tables). False with
// the cause in error; the tables it made again are named in recreated.
QUAR_API bool schema_migrate(PgSession &db, std::string &error, int target = kSchemaVersion,
                             std::vector<std::string> *recreated = nullptr);

// Checks that quar_source and quar_event exist with the columns, types and
// key the sink relies on (quar_event partitioned by time). A missing
// quar_event is made again (with its indexes), and so is a missing
// quar_source while quar_event holds no rows (the positions would be lost
// with rows kept); their names go to recreated. False with the reason when a
// table is missing that cannot be made again or does not fit.
QUAR_API bool schema_check_tables(PgSession &db, std::string &error, std::vector<std::string> &recreated);

// The schema version in the database; 0 when there is none, -1 on error.
QUAR_API int schema_version(PgSession &db);

// True when quar_event has the geography column.
QUAR_API bool schema_has_geography(PgSession &db);

// Creates the day partition for `day` (days since 1970, UTC) unless it
// exists. False with the cause in error.
QUAR_API bool schema_ensure_partition(PgSession &db, int64_t day, std::string &error);

// Drops the day partitions of quar_event (those named quar_event_YYYY_MM_DD,
// as schema_ensure_partition makes them) whose whole day lies before
// `before_day` (days since 1970, UTC). Other partitions are left alone. The
// names dropped go to dropped, the days to dropped_days; false with the
// cause in error (those dropped before it stay dropped).
QUAR_API bool schema_drop_partitions_before(PgSession &db, int64_t before_day, std::vector<std::string> &dropped,
                                            std::vector<int64_t> &dropped_days, std::string &error);

// The day (days since 1970, UTC) a partition name quar_event_YYYY_MM_DD
// stands for; false for any other name.
QUAR_API bool schema_partition_day(const std::string &name, int64_t &day);

} // namespace quar_store

#endif // QUAR_HOST_STORE_EVENT_SCHEMA_H
