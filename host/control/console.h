/*
 * The operator console on the terminal (private to libquar): readline
 * (history, line editing, completion through the command registry's
 * completion request) when stdin is a terminal, plain lines otherwise.
 * The same console serves the process's own commands (an owning console:
 * quit stops quar) and an attached instance's (quit only leaves).
 */
#ifndef QUAR_HOST_CONSOLE_H
#define QUAR_HOST_CONSOLE_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quar_control {

struct ConsoleHooks {
  // Runs a line, its output on stdout; false when the commands went away
  // (the attached instance stopped).
  std::function<bool(const std::string &line)> run;
  std::function<std::vector<std::string>(const std::string &line)> complete;
  // When watch_fd is readable, on_watch says whether to leave (a signal to
  // the owner; the attached instance closing).
  int watch_fd = -1;
  std::function<bool()> on_watch;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool owner = true;
  std::string leave_text; // printed on quit/exit
};

enum class ConsoleEnd { input_ended, quit, watched, deadline, lost };

ConsoleEnd run_console(const ConsoleHooks &hooks);

} // namespace quar_control

#endif // QUAR_HOST_CONSOLE_H
