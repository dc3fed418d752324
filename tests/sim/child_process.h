// Test helper: runs a program as a child process with its stdout on a pipe,
// reads that output line by line with time-outs, and ends the child by its
// PID (SIGTERM, then SIGKILL) when the helper goes out of scope.
// Header-only; shared by the simulator and end-to-end tests.
#ifndef PATHFINDER_TESTS_CHILD_PROCESS_H
#define PATHFINDER_TESTS_CHILD_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <cerrno>
#include <map>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace sim_test {

inline long long now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class ChildProcess {
public:
  // Starts argv[0] with the arguments; stdout goes to a pipe read by
  // read_line(), stderr to stderr_path when given (else inherited).
  // env: further NAME=VALUE entries on top of this process's environment.
  // new_group: the child leads a process group of its own (signal_group()
  // then reaches it and everything it starts, as a terminal's Ctrl-C does).
  explicit ChildProcess(const std::vector<std::string> &argv, const std::string &stderr_path = "",
                        bool capture_stdout = true, const std::vector<std::string> &env = {},
                        bool new_group = false)
  {
    std::vector<std::string> environment;
    for (char **e = environ; e && *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string &extra : env)
        replaced = replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
      if (!replaced)
        environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (std::string &e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int out[2] = {-1, -1};
    if (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (new_group)
        ::setpgid(0, 0);
      if (capture_stdout)
        ::dup2(out[1], 1);
      if (!stderr_path.empty()) {
        int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
          ::dup2(fd, 2);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (capture_stdout) {
      ::close(out[1]);
      out_fd_ = out[0];
    }
  }
  ~ChildProcess()
  {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(3000)) {
        ::kill(pid_, SIGKILL);
        wait_exit(3000);
      }
    }
    if (out_fd_ >= 0)
      ::close(out_fd_);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of stdout without its newline, or nothing at end of
  // output or when timeout_ms passed.
  std::optional<std::string> read_line(int timeout_ms)
  {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      long long left = deadline - now_ms();
      if (out_fd_ < 0 || left <= 0)
        return std::nullopt;
      struct pollfd p {out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r <= 0)
        continue;
      char chunk[4096];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads lines until one starts with prefix; that line, or nothing.
  std::optional<std::string> read_line_starting(const std::string &prefix, int timeout_ms)
  {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
      long long left = deadline - now_ms();
      if (left <= 0)
        return std::nullopt;
      auto line = read_line(static_cast<int>(left));
      if (!line)
        return std::nullopt;
      if (line->rfind(prefix, 0) == 0)
        return line;
      seen_.push_back(*line);
    }
  }
  const std::vector<std::string> &skipped_lines() const { return seen_; }

  void signal(int signo)
  {
    if (pid_ > 0 && !exited_)
      ::kill(pid_, signo);
  }
  // The whole process group of a child started with new_group.
  void signal_group(int signo)
  {
    if (pid_ > 0 && !exited_)
      ::kill(-pid_, signo);
  }

  // True once the child has exited within timeout_ms; status() then holds
  // its wait status.
  bool wait_exit(int timeout_ms)
  {
    if (pid_ <= 0)
      return false;
    if (exited_)
      return true;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return true;
      }
      if (r < 0 && errno != EINTR)
        return false;
      if (now_ms() >= deadline)
        return false;
      ::usleep(5000);
    }
  }
  int status() const { return status_; }
  bool exited_with(int code) const { return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }

private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  int status_ = 0;
  bool exited_ = false;
};

// Port of a "listening on ADDR:PORT" line; 0 when the line is not one.
inline int listening_port(const std::string &line)
{
  if (line.rfind("listening on ", 0) != 0)
    return 0;
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

// A TCP client on 127.0.0.1 with receive time-outs.
class LoopbackClient {
public:
  explicit LoopbackClient(int port)
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackClient()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  LoopbackClient(const LoopbackClient &) = delete;
  LoopbackClient &operator=(const LoopbackClient &) = delete;
  bool connected() const { return fd_ >= 0; }

  // Everything until the peer closes, or until timeout_ms; eof tells which.
  std::string read_all(int timeout_ms, bool &eof)
  {
    std::string data;
    eof = false;
    long long deadline = now_ms() + timeout_ms;
    while (fd_ >= 0) {
      long long left = deadline - now_ms();
      if (left <= 0)
        break;
      struct pollfd p {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0)
        continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof = true;
        break;
      }
      data.append(chunk, static_cast<size_t>(n));
    }
    return data;
  }
  // Reads until `lines` LF-ended lines have come (or timeout / end).
  std::string read_lines(size_t lines, int timeout_ms)
  {
    std::string data;
    long long deadline = now_ms() + timeout_ms;
    size_t count = 0;
    while (fd_ >= 0 && count < lines) {
      long long left = deadline - now_ms();
      if (left <= 0)
        break;
      struct pollfd p {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0)
        continue;
      char c;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0)
        break;
      data.push_back(c);
      if (c == '\n')
        ++count;
    }
    return data;
  }

private:
  int fd_ = -1;
};

// Splits text into lines, each keeping its LF (and CR).
inline std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    size_t end = newline == std::string::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

} // namespace sim_test

#endif // PATHFINDER_TESTS_CHILD_PROCESS_H
