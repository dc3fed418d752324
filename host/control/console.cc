// The operator console: readline on a terminal, plain lines otherwise.
#include "control/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <readline/history.h>
#include <readline/readline.h>

#include "core/text_parts.h"
#include "core/write_all.h"

namespace quar_control {

namespace {

using Clock = std::chrono::steady_clock;

// Reads command lines from stdin and hands them to the run hook until the user quits, the input or
// the commands go away, the deadline passes or the watched descriptor asks to leave. run_console
// picks one of two loops; both wait in wait_for_input, so the console can end while nobody types,
// and both pass finished lines to take_line. Readline's callbacks get no context argument, so that
// loop shares its hooks, stop result and candidates through globals, which allows one readline
// console at a time.
constexpr const char *kPrompt = "quar> ";

void write_out(const std::string &text) { quar_core::write_all(STDOUT_FILENO, text.data(), text.size(), {}); }

// A typed line without its surrounding blanks (and the CR of a CR LF).
std::string trimmed(std::string line)
{
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return quar_core::trim(line);
}

// What one typed line does; false when the console ends.
struct LineOutcome {
  bool go_on = true;
  ConsoleEnd end = ConsoleEnd::quit;
};

LineOutcome take_line(const ConsoleHooks &hooks, const std::string &typed)
{
  std::string line = trimmed(typed);
  if (line == "quit" || line == "exit") {
    write_out(hooks.leave_text);
    return {false, ConsoleEnd::quit};
  }
  if (line == "help" || line == "?")
    line = "core show help";
  if (!hooks.run(line))
    return {false, ConsoleEnd::lost};
  return {};
}

int poll_timeout(const ConsoleHooks &hooks)
{
  if (!hooks.deadline)
    return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hooks.deadline - Clock::now()).count();
  // Less than one millisecond left counts as 0, which wait_for_input takes as the deadline
  // reached. The cap keeps a far deadline within an int; the caller then polls again with what is
  // left.
  return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits for stdin; the end when the console must stop first.
std::optional<ConsoleEnd> wait_for_input(const ConsoleHooks &hooks)
{
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {hooks.watch_fd, POLLIN, 0}};
    int timeout = poll_timeout(hooks);
    if (hooks.deadline && timeout == 0)
      return ConsoleEnd::deadline;
    int ready = ::poll(fds, hooks.watch_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return ConsoleEnd::input_ended;
    // A timeout does not end the console by itself: the next pass works out the time left and
    // either finds the deadline reached or waits on after a capped wait.
    if (ready == 0)
      continue;
    // This comes before the look at stdin, so a request to leave wins over typed text. An on_watch
    // that returns false must have consumed the event, or poll reports it again at once.
    if (hooks.watch_fd >= 0 && fds[1].revents && hooks.on_watch && hooks.on_watch())
      return ConsoleEnd::watched;
    if (fds[0].revents)
      return std::nullopt;
  }
}

// ---- plain lines (stdin is no terminal) ----

ConsoleEnd plain_console(const ConsoleHooks &hooks)
{
  // True here means that stdout is not a terminal, since run_console gives the case where both are
  // to readline.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  std::string pending;
  if (tty)
    write_out(kPrompt);
  for (;;) {
    if (std::optional<ConsoleEnd> end = wait_for_input(hooks))
      return *end;
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0) {
      // A last line without a newline still runs.
      if (!pending.empty()) {
        LineOutcome last = take_line(hooks, pending);
        if (!last.go_on)
          return last.end;
      }
      if (tty)
        write_out("\n");
      return ConsoleEnd::input_ended;
    }
    pending.append(chunk, static_cast<size_t>(n));
    size_t newline;
    // One read may bring several lines or part of one; what follows the last newline stays in
    // pending for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      LineOutcome outcome = take_line(hooks, line);
      if (!outcome.go_on)
        return outcome.end;
      if (tty)
        write_out(kPrompt);
    }
  }
}

// ---- readline ----

const ConsoleHooks *g_hooks = nullptr;
std::optional<LineOutcome> g_stop; // set by the line handler when the console ends
std::vector<std::string> g_candidates;

void on_line(char *text)
{
  if (!text) {
    write_out("\n");
    // The handler has no return value, so readline_console looks at g_stop after each character it
    // feeds in.
    g_stop = LineOutcome{false, ConsoleEnd::input_ended};
    return;
  }
  std::string line = text;
  // Readline allocates the text and leaves freeing it to the handler.
  std::free(text);
  if (!trimmed(line).empty()) {
    HIST_ENTRY *last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (!last || line != last->line)
      add_history(line.c_str());
  }
  LineOutcome outcome = take_line(*g_hooks, line);
  if (!outcome.go_on)
    g_stop = outcome;
}

// Readline calls this with state 0 first and then until it gets null. It frees the strings it
// receives, hence the copies.
char *next_candidate(const char *text, int state)
{
  static size_t index;
  if (state == 0)
    index = 0;
  (void)text;
  if (index < g_candidates.size())
    return strdup(g_candidates[index++].c_str());
  return nullptr;
}

char **complete_words(const char *text, int start, int end)
{
  rl_attempted_completion_over = 1; // never file names
  std::string before(rl_line_buffer, static_cast<size_t>(end));
  // The hook sees the line up to the end of the word being completed. With "qu" typed, the loop
  // below adds "quit"; on an empty line it adds all three words.
  g_candidates = g_hooks->complete ? g_hooks->complete(before) : std::vector<std::string>{};
  // The console's own words, for the first word.
  if (before.find_first_of(" \t") == std::string::npos)
    for (const char *own : {"help", "quit", "exit"})
      if (std::strncmp(own, before.c_str(), before.size()) == 0)
        g_candidates.emplace_back(own);
  (void)start;
  if (g_candidates.empty())
    return nullptr;
  return rl_completion_matches(text, next_candidate);
}

// The history file, $HOME/.quar_history; "" without a HOME.
std::string history_path()
{
  const char *home = std::getenv("HOME");
  return home && *home == '/' ? std::string(home) + "/.quar_history" : std::string();
}

constexpr int kHistoryKept = 1000;

ConsoleEnd readline_console(const ConsoleHooks &hooks)
{
  // The callbacks use g_hooks, so it is set before the handler is installed and cleared after the
  // handler is removed.
  g_hooks = &hooks;
  g_stop.reset();
  const std::string history = history_path();
  if (!history.empty())
    read_history(history.c_str()); // none yet is fine
  rl_readline_name = "quar";
  rl_attempted_completion_function = complete_words;
  rl_catch_signals = 0; // signals reach the owner's signalfd instead
  rl_callback_handler_install(kPrompt, on_line);
  ConsoleEnd end = ConsoleEnd::input_ended;
  for (;;) {
    if (std::optional<ConsoleEnd> stop = wait_for_input(hooks)) {
      end = *stop;
      write_out("\n");
      break;
    }
    // wait_for_input has just seen input, so this does not block the console. It calls on_line
    // from inside when a line is complete.
    rl_callback_read_char();
    if (g_stop) {
      end = g_stop->end;
      break;
    }
  }
  // This gives the terminal its normal settings back, so each way out of the loop has to pass
  // here.
  rl_callback_handler_remove();
  if (!history.empty() && write_history(history.c_str()) == 0)
    history_truncate_file(history.c_str(), kHistoryKept);
  g_hooks = nullptr;
  return end;
}

} // namespace

ConsoleEnd run_console(const ConsoleHooks &hooks)
{
  // Readline echoes what it edits: only where both ends are the terminal.
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1)
    return readline_console(hooks);
  return plain_console(hooks);
}

} // namespace quar_control
