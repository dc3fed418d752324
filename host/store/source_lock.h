// The lock each source holds while one process sends as it, and the server
// sessions a sink left behind: found by their process id and start, ended
// when the server still holds them after their client was gone. Private to
// libquar.
#ifndef QUAR_HOST_STORE_SOURCE_LOCK_H
#define QUAR_HOST_STORE_SOURCE_LOCK_H

#include <cstdint>
#include <string>
#include <vector>

#include "store/pg_session.h"

namespace quar_store {

// Tries the source's session lock once; false with the cause on an error.
bool source_lock_try(PgSession &db, int64_t source_id, bool &taken, std::string &error);

// Who holds the source's lock, as a refusal says it: another process with
// its server session, client address, application name and start, or an
// earlier session of ours (one of given_up) that has been busy since.
std::string source_lock_holder(PgSession &db, int64_t source_id, const std::string &source,
                               const std::vector<PgBackend> &given_up);

// Ends the sessions of given_up that the server still holds under our
// application name, from our client address, with nothing done since
// given_up_ms (wall time): whatever they held (the source's lock, an open
// transaction) goes with them, each ended one logged. given_up keeps those
// still there and not ended; the number ended.
int end_own_left_sessions(PgSession &db, std::vector<PgBackend> &given_up, long long given_up_ms);

} // namespace quar_store

#endif // QUAR_HOST_STORE_SOURCE_LOCK_H
