// Runs a program as a child process with its output captured, always within
// a time limit (the child is killed, by its pid, when it overstays).
#ifndef QUARTEST_PROCESS_RUNNER_H
#define QUARTEST_PROCESS_RUNNER_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quartest {

struct ProcessResult {
  int status = -1; // exit status; 128 + signal when killed by one; -1 when it overstayed
  std::string out;
  std::string err;
  bool timed_out = false;
  std::chrono::milliseconds after_signal{-1}; // from the signal sent to the exit
};

struct ProcessSpec {
  std::vector<std::string> args; // args[0] is the program path
  std::string input;             // written to stdin, which is then closed
  bool keep_stdin_open = false;  // leave stdin open (until the child exits)
  bool stdin_tty = false;        // stdin is a terminal (the input is typed into it)
  // Set in the child (QUAR_MODULE_DIR is unset first). Unless it names
  // XDG_RUNTIME_DIR, the child gets a fresh one of its own, so that its
  // control socket meets no other test's quar.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds limit{20000};
  // Sends this signal once `when` returns true for the stderr seen so far.
  int signal = 0;
  std::function<bool(const std::string &err)> when;
};

inline ProcessResult run_process(const ProcessSpec &how)
{
  using Clock = std::chrono::steady_clock;
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return result;
  if (how.stdin_tty) {
    // in_pipe[1] is the terminal's master side, in_pipe[0] its slave.
    if (::openpty(&in_pipe[1], &in_pipe[0], nullptr, nullptr, nullptr) != 0)
      return result;
    ::fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(in_pipe[0], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<char *> argv;
  for (const std::string &a : how.args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  std::string runtime_dir;
  bool own_runtime_dir = true;
  for (const auto &[name, value] : how.env)
    own_runtime_dir = own_runtime_dir && name != "XDG_RUNTIME_DIR";
  if (own_runtime_dir) {
    char pattern[] = "/tmp/quartest-rt.XXXXXX";
    if (::mkdtemp(pattern))
      runtime_dir = pattern;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::unsetenv("QUAR_MODULE_DIR");
    if (!runtime_dir.empty())
      ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    for (const auto &[name, value] : how.env)
      ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!how.input.empty())
    (void)!::write(in_pipe[1], how.input.data(), how.input.size());
  int stdin_fd = in_pipe[1];
  if (!how.keep_stdin_open) {
    ::close(stdin_fd);
    stdin_fd = -1;
  }

  Clock::time_point start = Clock::now();
  Clock::time_point signalled_at;
  bool signalled = false;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + how.limit - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    struct pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left < 50 ? left : 50));
    if (ready < 0)
      continue;
    char chunk[4096];
    if (fds[0].revents) {
      ssize_t n = ::read(out_pipe[0], chunk, sizeof(chunk));
      if (n > 0)
        result.out.append(chunk, static_cast<size_t>(n));
      else
        out_open = false;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(err_pipe[0], chunk, sizeof(chunk));
      if (n > 0)
        result.err.append(chunk, static_cast<size_t>(n));
      else
        err_open = false;
    }
    if (how.signal && !signalled && how.when && how.when(result.err)) {
      ::kill(pid, how.signal);
      signalled_at = Clock::now();
      signalled = true;
    }
  }
  if (result.timed_out)
    ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (signalled)
    result.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled_at);
  if (stdin_fd >= 0)
    ::close(stdin_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (!runtime_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir, ignored);
  }
  if (result.timed_out)
    result.status = -1;
  else if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

} // namespace quartest

#endif // QUARTEST_PROCESS_RUNNER_H
