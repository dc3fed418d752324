/*
 * The control socket of a running quar (private to libquar).
 *
 * A Unix-domain stream socket (never a network one) at a path: by default
 * $XDG_RUNTIME_DIR/quar/control, else /run/quar/control. Mode 0660, owned
 * by the process's user and group; a peer is served only when its
 * credentials (SO_PEERCRED) name the process's user or group, or root.
 * Each peer gets a thread of its own that runs its command lines through
 * the command registry; several may be attached at once, and one that goes
 * away mid-command harms nothing.
 */
#ifndef QUAR_HOST_CONTROL_SERVER_H
#define QUAR_HOST_CONTROL_SERVER_H

#include <string>

namespace quar_control {

// The default control path, as a client started with no options finds it.
std::string default_control_path();

// The service's control path (its runtime directory), /run/quar/control.
std::string service_control_path();

enum class Serve {
  serving,        // listening on the path
  other_instance, // a live quar answers there; why names it
  failed,         // cannot listen there; why says so
};

// Listens on path: a stale socket (nothing answers) is replaced; a path
// that is not a socket is left alone (failed). Missing parent folders are
// made (0750).
Serve server_start(const std::string &path, std::string &why);

// Stops listening, ends every attached peer (a command running for one
// finishes first) and removes the socket.
void server_stop();

} // namespace quar_control

#endif // QUAR_HOST_CONTROL_SERVER_H
