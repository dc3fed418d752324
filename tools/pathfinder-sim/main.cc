// pathfinder-sim: a radar that speaks NMEA 0183 over TCP, for tests, the
// demo and benchmarks. Listens only on the address it is given and serves
// every client that connects with a sentence stream of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "sim_options.h"

using namespace pathfinder_sim;

namespace {

// Runs a TCP server that gives each accepted connection its own thread and Session. main reads
// options, replay lines and scenario before it listens, so the threads can share them by reference
// while it only accepts, reaps and waits. Signals reach the loop through this pipe, whose read end
// is polled beside the listener. On shutdown the stopping flag must be set before the threads are
// joined, and the joins must finish before main's locals go away.
int g_signal_pipe[2] = {-1, -1};

// Uses only write, which may be called from a signal handler; printing or locking a mutex here
// could deadlock with the code that was interrupted.
void on_signal(int)
{
  // The handler can run between a failed call and the reading of its errno, so the value is put
  // back at the end.
  int saved = errno;
  char byte = 1;
  // The pipe does not block. If it is full the byte is dropped, which does no harm, as one unread
  // byte is enough to stop the loop.
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

std::mutex g_stdout_mutex;

// Called from main and from client threads. The lock keeps a line and its newline together, and
// the flush lets a program reading through a pipe see the line at once.
void say(const std::string &line)
{
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string endpoint_text(const sockaddr_storage &address)
{
  char text[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  const auto *a = reinterpret_cast<const sockaddr_in *>(&address);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  port = ntohs(a->sin_port);
  return std::string(text) + ":" + std::to_string(port);
}

// Returns a listening descriptor that the caller must close, or -1 with error set. Only numeric
// addresses are taken; no name is looked up.
int open_listener(const SimOptions &options, std::string &shown, std::string &error)
{
  sockaddr_storage address{};
  socklen_t length = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
  if (inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options.port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options.port);
    length = sizeof *v6;
  } else {
    error = "not a numeric address: " + options.address;
    return -1;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Lets a restarted simulator bind again while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps a listener on :: to IPv6, so it does not take IPv4 connections as well.
  if (address.ss_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 512) != 0) {
    // The message is built before close, which could change errno.
    error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Asks the socket for its address instead of repeating the options: with port 0 the system picks
  // the port, and shown must carry the one picked.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_length);
  shown = endpoint_text(bound);
  return fd;
}

// Keeps the whole file in memory, one entry per line. An empty file succeeds with no lines.
bool load_replay(const std::string &path, std::vector<std::string> &lines, std::string &error)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line))
    lines.push_back(as_line(line));
  return true;
}

// Lives on the heap because its thread holds a pointer to it. finished is the thread's last act,
// so a join after it returns almost at once.
struct Client {
  std::thread thread;
  std::atomic<bool> finished{false};
};

} // namespace

int main(int argc, char **argv)
{
  SimOptions options;
  std::string error;
  if (!parse_sim_options(argc, argv, options, error)) {
    std::fprintf(stderr, "pathfinder-sim: %s\n%s", error.c_str(), sim_usage());
    return 1;
  }
  if (options.help) {
    std::fputs(sim_usage(), stdout);
    return 0;
  }
  std::vector<std::string> replay_lines;
  if (!options.replay.empty() && !load_replay(options.replay, replay_lines, error)) {
    std::fprintf(stderr, "pathfinder-sim: %s\n", error.c_str());
    return 1;
  }

  Scenario scenario;
  if (!options.scenario.empty()) {
    if (!load_scenario(options.scenario, options.position, scenario, error)) {
      std::fprintf(stderr, "pathfinder-sim: %s\n", error.c_str());
      return 1;
    }
    // The radar's place may come from the command line or from the scenario; giving both is
    // refused rather than letting one win silently.
    if (scenario.radar && options.position_given) {
      std::fprintf(stderr, "pathfinder-sim: --position and the radar position of %s exclude each other\n",
                   options.scenario.c_str());
      return 1;
    }
  }

  // Must come before the handlers are installed, since on_signal writes to this pipe.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "pathfinder-sim: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Without this, writing to a client that has hung up would end the whole process instead of
  // failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  std::string shown;
  int listener = open_listener(options, shown, error);
  if (listener < 0) {
    std::fprintf(stderr, "pathfinder-sim: %s\n", error.c_str());
    return 1;
  }
  say("listening on " + shown);

  std::atomic<bool> stopping{false};
  std::list<std::unique_ptr<Client>> clients;
  // Joins and drops clients. With all false only those that have finished are joined, so the
  // accept loop does not wait on a live session; with all true it blocks until the last thread
  // ends.
  auto reap = [&](bool all) {
    for (auto it = clients.begin(); it != clients.end();) {
      if (all || (*it)->finished.load()) {
        (*it)->thread.join();
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  };

  using clock = std::chrono::steady_clock;
  // The largest time point means no limit, which a negative duration keeps. A duration of 2.5
  // becomes 2500 ms, and 0 stops before the first poll.
  auto deadline = clock::time_point::max();
  if (options.duration >= 0)
    deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(options.duration * 1000.0));

  int index = 0;
  for (;;) {
    auto now = clock::now();
    if (now >= deadline)
      break;
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    // Waking at least every 100 ms lets finished threads be reaped while nobody connects. The cap
    // also makes the cast to int fit when there is no deadline.
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR)
      break;
    // An interrupted poll leaves revents at the zeros set above; the signal's byte is then seen on
    // the next turn.
    if (fds[1].revents & POLLIN)
      break;
    reap(false);
    if (r <= 0 || !(fds[0].revents & POLLIN))
      continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    std::string peer_text = endpoint_text(peer);
    int client_index = index++;
    say("client " + std::to_string(client_index) + " " + peer_text + " connected");
    auto client = std::make_unique<Client>();
    Client *raw = client.get();
    // The descriptor and the peer text are copied because they change with each turn of the loop.
    // The references point to main's locals, and raw stays valid because reap erases a client only
    // after joining it.
    raw->thread = std::thread([fd, client_index, peer_text, raw, &options, &replay_lines, &scenario, &stopping] {
      Session session(fd, client_index, options, options.replay.empty() ? nullptr : &replay_lines,
                      options.scenario.empty() ? nullptr : &scenario, stopping);
      std::string reason = session.run();
      say(summary_line(client_index, peer_text, session.stats(), reason));
      raw->finished.store(true);
    });
    clients.push_back(std::move(client));
  }
  ::close(listener);
  // Set before reap(true), which would otherwise wait for sessions that have not been told to
  // stop.
  stopping.store(true);
  reap(true);
  say("stopped");
  return 0;
}
