/*
 * One quar per audit file and snapshot folder (private to libquar).
 *
 * The program takes an exclusive flock on its audit file and on its
 * snapshot folder at start and holds it for the life of the process, so a
 * second quar on the same files (a root shell whose own control socket path
 * differs from the service's) refuses to start, naming the pid that holds
 * them. A flock belongs to its own open file description: the audit
 * writer's and the database sink's descriptors of the same file leave it
 * alone, and it ends with the process however the process ends.
 */
#ifndef QUAR_HOST_PROGRAM_INSTANCE_LOCK_H
#define QUAR_HOST_PROGRAM_INSTANCE_LOCK_H

#include <string>

namespace quar_program {

enum class Lock {
  held,     // locked by this process now
  skipped,  // nothing to lock (a folder not made yet) or the file system has no locks
  taken,    // another process holds it; why names it
};

// Locks the regular file at path (made 0644 when missing) or the folder
// at path (when it exists), for what ("the audit log", "the snapshot
// folder") in the reason. Anything else (/dev/null, a pipe) is skipped.
Lock instance_lock(const std::string &path, bool folder, const std::string &what, std::string &why);

// After the audit file was opened again by its path: when another file is
// there now, it is locked in place of the old one (logged when another
// process holds it).
void instance_lock_follow(const std::string &path);

// Lets every lock go (the end of a run).
void instance_unlock_all();

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_INSTANCE_LOCK_H
