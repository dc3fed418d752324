// The control socket: one listening thread, one thread per attached peer.
#include "control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control_protocol.h"
#include "registry/command_actor.h"
#include "registry/command_words.h"
#include "core/host_log.h"
#include "runtime/runtime.h"
#include "quar/cli.h"
#include "core/thread_name.h"

namespace quar_control {

namespace {

using Clock = std::chrono::steady_clock;

// Sixteen peers at once, the last slot kept for root.
constexpr size_t kPeersMax = 16;
// Once a request's first byte is there, the whole frame must follow in
// this time; each reply must be taken in this time. A peer that keeps
// neither is ended, so no peer holds its slot by stalling.
constexpr int kRequestMs = 10000;
constexpr int kReplyMs = 10000;
// When every slot is taken, the peer waiting longest for its next command
// (at least this long) gives its slot to a newcomer.
constexpr auto kIdleReclaim = std::chrono::seconds(2);

struct Peer {
  int fd = -1;
  std::thread thread;
  std::string who;           // "pid P, uid U, gid G"
  bool root = false;
  // under Server::mutex:
  bool done = false;
  bool idle = false;         // waiting for the first byte of a command
  bool reclaimed = false;    // its slot went to a newcomer: it ends
  Clock::time_point idle_since{};
};

struct Server {
  std::mutex mutex;
  bool running = false;
  bool stopping = false;
  int listen_fd = -1;
  // A pipe: server_stop writes one byte to it to get accept_main out of poll.
  int wake[2] = {-1, -1};
  std::string path;
  // Device and inode of the socket file as made here, so that server_stop can tell it from one
  // another instance has put in its place.
  dev_t dev = 0;
  ino_t ino = 0;
  std::thread acceptor;
  std::list<Peer> peers;
};

Server &server()
{
  // Made at the first call and not deleted, so no destructor runs on the mutex or the threads at
  // exit.
  static Server *instance = new Server;
  return *instance;
}

bool make_parents(const std::string &path, std::string &why)
{
  // The last component is the socket itself and is not made: "/run/quar/control" gives "/run" and
  // "/run/quar".
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
      why = "cannot make the folder '" + folder + "': " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool fill_address(const std::string &path, sockaddr_un &address, std::string &why)
{
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path would leave no room for the closing NUL, so it is refused too.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    why = "the control path '" + path + "' is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) +
          " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a live quar answers on path; its greeting in hello.
bool answers(const std::string &path, std::string &hello, int &error)
{
  sockaddr_un address;
  std::string why;
  error = 0;
  if (!fill_address(path, address, why))
    return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    error = errno;
    ::close(fd);
    return false;
  }
  int32_t status = 0;
  // An accepted connection is proof enough that somebody listens, so a missing greeting still
  // counts as an answer.
  if (!read_reply(fd, status, hello, 2000))
    hello = "something";
  ::close(fd);
  return true;
}

// Whether gid is among the peer's groups (its credentials at connect).
bool peer_in_group(int fd, gid_t gid)
{
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    if (errno != ERANGE || length <= groups.size() * sizeof(gid_t))
      return false;
    groups.resize(length / sizeof(gid_t));
  }
}

// Whether the peer on fd may use the socket: the process's user, a member
// of its group (primary or supplementary), or root.
bool peer_allowed(int fd, std::string &who, bool &root)
{
  struct ucred cred{};
  socklen_t length = sizeof(cred);
  root = false;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    who = std::string("unknown peer (") + std::strerror(errno) + ")";
    return false;
  }
  who = "pid " + std::to_string(cred.pid) + ", uid " + std::to_string(cred.uid) + ", gid " + std::to_string(cred.gid);
  root = cred.uid == 0;
  return root || cred.uid == ::geteuid() || cred.gid == ::getegid() || peer_in_group(fd, ::getegid());
}

// Runs one command line, its output captured whole.
int32_t run_command(const std::string &line, std::string &output)
{
  // The output goes to a file in memory and not a pipe, so the command cannot block on a full
  // buffer while nobody reads.
  int out = ::memfd_create("quar-control-output", MFD_CLOEXEC);
  if (out < 0) {
    output = std::string("cannot capture the output: ") + std::strerror(errno) + "\n";
    return 2;
  }
  int32_t result = quar_cli_command(out, line.c_str());
  output.clear();
  char chunk[8192];
  off_t at = 0;
  for (;;) {
    // The command's writes have moved the file position to the end; pread reads from its own
    // offset and needs no seek.
    ssize_t n = ::pread(out, chunk, sizeof chunk, at);
    // Output past kReplyMax is cut here, since send_reply would refuse the whole reply. The
    // command's result is returned all the same.
    if (n <= 0 || output.size() + static_cast<size_t>(n) > kReplyMax)
      break;
    output.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  ::close(out);
  return result;
}

// Waits for the first byte of the peer's next command; false when it is
// to end (gone, its slot reclaimed, or the server stopping).
bool wait_for_command(Server *s, Peer *peer)
{
  {
    std::lock_guard lock(s->mutex);
    if (peer->reclaimed)
      return false;
    peer->idle = true;
    peer->idle_since = Clock::now();
  }
  for (;;) {
    pollfd pfd{peer->fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    std::lock_guard lock(s->mutex);
    peer->idle = false;
    return ready > 0 && !peer->reclaimed;
  }
}

void serve_peer(Server *s, Peer *peer)
{
  quar_core::name_this_thread("quar-ctl-peer");
  const int fd = peer->fd;
  const char *who = peer->who.c_str();
  // The peer's commands are recorded as its user's.
  struct ucred cred{};
  socklen_t cred_length = sizeof(cred);
  const bool named = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) == 0;
  quar_registry::CommandActor actor(named ? quar_registry::user_name_of(cred.uid) : std::string("unknown peer"));
  if (send_reply(fd, 0, std::string("quar ") + QUAR_VERSION + " pid " + std::to_string(::getpid()), kReplyMs)) {
    char kind = 0;
    std::string body;
    uint32_t length = 0;
    while (wait_for_command(s, peer)) {
      Request got = read_request_within(fd, kind, body, kRequestMs, length);
      if (got == Request::late) {
        HOST_LOG(QUAR_LOG_WARNING, "Control socket: ended a peer (%s): its command did not arrive within %d s\n", who,
                 kRequestMs / 1000);
        break;
      }
      if (got == Request::too_long) {
        HOST_LOG(QUAR_LOG_WARNING, "Control socket: refused a command of %lu bytes from a peer (%s): over the limit of %zu\n",
                 static_cast<unsigned long>(length), who, kRequestMax);
        send_reply(fd, 2,
                   "refused: a command of " + std::to_string(length) + " bytes is over the limit of " +
                       std::to_string(kRequestMax) + "\n",
                   kReplyMs);
        break;
      }
      if (got != Request::ok)
        break;
      std::string reply;
      int32_t result = 0;
      if (kind == kRun) {
        result = run_command(body, reply);
      } else if (kind == kComplete) {
        for (const std::string &candidate : quar_registry::cli_complete(body))
          reply += candidate + "\n";
      } else {
        break;
      }
      // A peer that went away: its command ran, its output is dropped.
      const Clock::time_point sending = Clock::now();
      if (!send_reply(fd, result, reply, kReplyMs)) {
        if (Clock::now() - sending >= std::chrono::milliseconds(kReplyMs))
          HOST_LOG(QUAR_LOG_WARNING, "Control socket: ended a peer (%s): it did not take its reply within %d s\n", who,
                   kReplyMs / 1000);
        break;
      }
    }
  }
  std::lock_guard lock(s->mutex);
  ::close(peer->fd);
  peer->fd = -1;
  peer->done = true;
}

// Joins the threads of peers that left; under s.mutex.
void reap(Server &s, std::vector<std::thread> &finished)
{
  for (auto it = s.peers.begin(); it != s.peers.end();) {
    if (it->done) {
      // The thread is moved out before its Peer is erased, because destroying a std::thread that
      // is not joined ends the process. Joining is left to the caller.
      finished.push_back(std::move(it->thread));
      it = s.peers.erase(it);
    } else {
      ++it;
    }
  }
}

// Whether a newcomer may have a slot; under s.mutex. Root may take the
// last one; when none is free, the peer idle longest (never root's, for
// others) is ended to make room.
bool take_slot(Server &s, bool root, const std::string &who)
{
  size_t taken = 0;
  Peer *longest = nullptr;
  const Clock::time_point now = Clock::now();
  for (Peer &peer : s.peers) {
    if (peer.done || peer.reclaimed)
      continue;
    ++taken;
    if (peer.idle && now - peer.idle_since >= kIdleReclaim && (root || !peer.root) &&
        (!longest || peer.idle_since < longest->idle_since))
      longest = &peer;
  }
  if (taken < (root ? kPeersMax : kPeersMax - 1))
    return true;
  if (!longest)
    return false;
  HOST_LOG(QUAR_LOG_NOTICE, "Control socket: ended an idle peer (%s, idle for %lld s) to serve a new one (%s)\n",
           longest->who.c_str(),
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - longest->idle_since).count()),
           who.c_str());
  longest->reclaimed = true;
  // It waits for its next command, so nothing else writes to it now.
  send_reply(longest->fd, kRefused, "detached: every console slot was taken and this one waited longest\n", 50);
  ::shutdown(longest->fd, SHUT_RDWR);
  return true;
}

void accept_main(Server *s)
{
  quar_core::name_this_thread("quar-control");
  for (;;) {
    pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || fds[1].revents)
      return;
    int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::string who;
    bool root = false;
    if (!peer_allowed(fd, who, root)) {
      HOST_LOG(QUAR_LOG_WARNING, "Control socket: refused a peer (%s): not quar's user or group\n", who.c_str());
      send_reply(fd, kRefused, "refused: " + who + " is not quar's user or group\n", 100);
      ::close(fd);
      continue;
    }
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(s->mutex);
      reap(*s, finished);
      std::string full;
      if (s->stopping)
        full = "refused: quar is stopping\n";
      else if (!take_slot(*s, root, who))
        full = "refused: " + std::to_string(kPeersMax) + " consoles are attached already" +
               (root ? "" : " (the last one is kept for root)") + "\n";
      if (!full.empty()) {
        send_reply(fd, kRefused, full, 100);
        ::close(fd);
      } else {
        Peer &peer = s->peers.emplace_back();
        peer.fd = fd;
        peer.who = who;
        peer.root = root;
        try {
          peer.thread = std::thread(serve_peer, s, &peer);
        } catch (const std::exception &) {
          ::close(fd);
          s->peers.pop_back();
        }
      }
    }
    for (std::thread &t : finished)
      t.join();
  }
}

} // namespace

std::string default_control_path()
{
  const char *runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && *runtime_dir == '/')
    return std::string(runtime_dir) + "/quar/control";
  return service_control_path();
}

std::string service_control_path()
{
  return "/run/quar/control";
}

Serve server_start(const std::string &path, std::string &why)
{
  Server &s = server();
  std::lock_guard lock(s.mutex);
  if (s.running) {
    why = "the control socket is open already";
    return Serve::failed;
  }
  sockaddr_un address;
  if (!fill_address(path, address, why))
    return Serve::failed;
  if (!make_parents(path, why))
    return Serve::failed;

  struct stat st{};
  // lstat does not follow a symbolic link, so a link counts as something other than a socket and
  // is left in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = "'" + path + "' exists and is not a socket; left alone";
      return Serve::failed;
    }
    std::string hello;
    int error = 0;
    if (answers(path, hello, error)) {
      why = "another quar answers on '" + path + "' (" + hello + ")";
      return Serve::other_instance;
    }
    // A refused connection means that the file is there but nobody listens. Other errors, such as
    // a lack of permission, prove nothing, so the file is not removed.
    if (error != ECONNREFUSED) {
      why = "cannot tell whether a quar answers on '" + path + "': " + std::strerror(error);
      return Serve::failed;
    }
    // Left by an instance that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      why = "cannot remove the stale socket '" + path + "': " + std::strerror(errno);
      return Serve::failed;
    }
    HOST_LOG(QUAR_LOG_NOTICE, "Control socket: replaced the stale socket '%s'\n", path.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("cannot make the control socket: ") + std::strerror(errno);
    return Serve::failed;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    // The path was free a moment ago, so a name that exists now was made by someone else in
    // between.
    if (error == EADDRINUSE) {
      why = "another quar took '" + path + "' just now";
      return Serve::other_instance;
    }
    why = "cannot listen on '" + path + "': " + std::strerror(error);
    return Serve::failed;
  }
  // Sockets are made with the umask's mode: set 0660 before anyone may connect.
  if (::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 16) != 0 || ::stat(path.c_str(), &st) != 0 ||
      ::pipe2(s.wake, O_CLOEXEC) != 0) {
    why = "cannot listen on '" + path + "': " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Serve::failed;
  }
  // accept_main reads the descriptors without the mutex, so they are set before it starts and
  // closed after it has been joined.
  s.listen_fd = fd;
  s.path = path;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.stopping = false;
  try {
    s.acceptor = std::thread(accept_main, &s);
  } catch (const std::exception &e) {
    why = std::string("cannot start the control socket's thread: ") + e.what();
    ::close(fd);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    ::unlink(path.c_str());
    return Serve::failed;
  }
  // Set last: after a failure above, server_stop does nothing and server_start may be tried again.
  s.running = true;
  HOST_LOG(QUAR_LOG_NOTICE, "Control socket at '%s' (quar -r or quar -x \"COMMAND\" attach to it)\n", path.c_str());
  return Serve::serving;
}

void server_stop()
{
  Server &s = server();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    if (!s.running)
      return;
    s.stopping = true;
    (void)!::write(s.wake[1], "x", 1);
  }
  // Joined without the mutex, which accept_main may need to finish its last connection. From here
  // on no peer is added.
  s.acceptor.join();
  {
    std::lock_guard lock(s.mutex);
    // Wake every peer's read; a command running for one finishes first.
    for (Peer &peer : s.peers)
      if (peer.fd >= 0)
        ::shutdown(peer.fd, SHUT_RDWR);
    // The threads are moved out but the Peer entries stay, because serve_peer still writes to them
    // as it ends.
    for (Peer &peer : s.peers)
      threads.push_back(std::move(peer.thread));
  }
  // Each peer takes the mutex to finish, so holding it here would deadlock. A command run by a
  // peer must not call server_stop, or its thread would join itself.
  for (std::thread &t : threads)
    t.join();
  std::lock_guard lock(s.mutex);
  s.peers.clear();
  // Remove the socket only while it is still this instance's.
  struct stat st{};
  if (::stat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
    ::unlink(s.path.c_str());
  ::close(s.listen_fd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  // With the descriptors reset and running false, server_start can open the socket again.
  s.listen_fd = s.wake[0] = s.wake[1] = -1;
  s.running = false;
}

} // namespace quar_control
