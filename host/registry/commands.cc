// The operator command registry and dispatcher.
//
// Entries are kept sorted by command text under a shared mutex. A handler
// runs without the registry lock held; the entry's inuse counter (changed
// under inuse_mutex) keeps it alive, and unregistering waits for it to drop.
#include "quar/cli.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "registry/command_words.h"
#include "registry/host_journal.h"
#include "core/formatted_text.h"
#include "core/host_log.h"
#include "core/no_throw.h"
#include "core/write_all.h"
#include "registry/registry_internal.h"
#include "quar/memory.h"
#include "quar/module.h"

namespace {

// The host's parsed copy of an entry's command, in entry->host_private.
struct EntryWords {
  std::vector<std::string> words;
  std::string text; // words joined by single blanks
};

struct Registry {
  std::shared_mutex lock;
  std::vector<quar_cli_entry *> entries; // sorted by command text
  std::mutex inuse_mutex;
  std::condition_variable inuse_changed;
};

// Never destroyed: entries may be withdrawn from destruction steps that run
// after static destructors.
Registry &registry()
{
  static Registry *instance = new Registry;
  return *instance;
}

// Entries whose handlers run on this thread now (innermost last), so that a
// handler may unregister its own entry without waiting for itself.
thread_local std::vector<const quar_cli_entry *> t_running;

const EntryWords &words_of(const quar_cli_entry *entry)
{
  return *static_cast<const EntryWords *>(entry->host_private);
}

int inuse_load(quar_cli_entry *entry)
{
  return std::atomic_ref<int>(entry->inuse).load();
}

bool is_registered(quar_cli_entry *entry) { return std::atomic_ref<int>(entry->registered).load() != 0; }

void set_registered(quar_cli_entry *entry, bool value) { std::atomic_ref<int>(entry->registered).store(value); }

// Frees the host's words of an entry that is no longer registered.
void drop_words(quar_cli_entry *entry)
{
  delete static_cast<EntryWords *>(entry->host_private);
  entry->host_private = nullptr;
  entry->module = nullptr;
}

void inuse_enter(quar_cli_entry *entry)
{
  Registry &r = registry();
  std::lock_guard guard(r.inuse_mutex);
  std::atomic_ref<int>(entry->inuse).fetch_add(1);
}

// The last handler to return from an entry removed meanwhile frees its words.
void inuse_leave(quar_cli_entry *entry)
{
  Registry &r = registry();
  {
    std::lock_guard guard(r.inuse_mutex);
    int left = std::atomic_ref<int>(entry->inuse).fetch_sub(1) - 1;
    if (left == 0 && !is_registered(entry))
      drop_words(entry);
  }
  r.inuse_changed.notify_all();
}

// Command output is best effort: a console that stays full for a second,
// or a reader that went away, loses the rest.
constexpr quar_core::WritePolicy kCommandOutput{.full_wait_ms = 1000, .wait_until_room = false, .take_pending_sigpipe = false};

std::vector<std::string> command_words(const quar_cli_entry *entry)
{
  if (entry->command)
    return quar_registry::cli_split_words(entry->command);
  std::vector<std::string> words;
  for (const char *word : entry->command_words) {
    if (!word)
      break;
    if (*word)
      words.emplace_back(word);
  }
  return words;
}

int register_one(quar_cli_entry *entry, quar_module *module)
{
  if (is_registered(entry)) {
    HOST_LOG(QUAR_LOG_WARNING, "Command entry '%s' is already registered\n",
             entry->host_private ? words_of(entry).text.c_str() : "?");
    return -1;
  }
  if (!entry->handler) {
    HOST_LOG(QUAR_LOG_WARNING, "Refusing a command entry without handler (summary '%s')\n",
             entry->summary ? entry->summary : "");
    return -1;
  }
  char *no_words[] = {nullptr};
  quar_cli_args init_args = {-1, 0, no_words};
  entry->handler(entry, QUAR_CLI_INIT, &init_args);

  auto parsed = new EntryWords;
  try {
    parsed->words = command_words(entry);
    parsed->text = quar_registry::cli_join_words(parsed->words);
  } catch (...) {
    delete parsed;
    throw;
  }
  if (parsed->words.empty()) {
    HOST_LOG(QUAR_LOG_WARNING, "Refusing a command entry without command (summary '%s', module '%s')\n",
             entry->summary ? entry->summary : "", module ? quar_module_name(module) : "host");
    delete parsed;
    return -1;
  }

  Registry &r = registry();
  std::unique_lock lock(r.lock);
  for (const quar_cli_entry *other : r.entries) {
    if (words_of(other).words == parsed->words) {
      HOST_LOG(QUAR_LOG_WARNING, "Refusing command '%s': it is registered already\n", parsed->text.c_str());
      delete parsed;
      return -1;
    }
  }
  // Room first, so that nothing below can fail with the entry half registered.
  try {
    r.entries.reserve(r.entries.size() + 1);
  } catch (...) {
    delete parsed;
    throw;
  }
  entry->module = module;
  entry->host_private = parsed;
  std::atomic_ref<int>(entry->inuse).store(0);
  set_registered(entry, true);
  auto at = std::lower_bound(r.entries.begin(), r.entries.end(), entry,
                             [](const quar_cli_entry *a, const quar_cli_entry *b) {
                               return words_of(a).text < words_of(b).text;
                             });
  r.entries.insert(at, entry);
  quar_host_journal_add("cli_register %s", parsed->text.c_str());
  return 0;
}

int unregister_one(quar_cli_entry *entry)
{
  Registry &r = registry();
  {
    std::unique_lock lock(r.lock);
    auto at = std::find(r.entries.begin(), r.entries.end(), entry);
    if (at == r.entries.end())
      return -1;
    r.entries.erase(at);
    set_registered(entry, false);
    quar_host_journal_add("cli_unregister %s", words_of(entry).text.c_str());
  }
  // No new handler can start now; wait for the running ones, except those
  // of this very thread (a handler removing its own entry). When some of
  // those remain, the last of them to return frees the words.
  int own = static_cast<int>(std::count(t_running.begin(), t_running.end(), entry));
  std::unique_lock guard(r.inuse_mutex);
  r.inuse_changed.wait(guard, [&] { return inuse_load(entry) <= own; });
  if (inuse_load(entry) == 0)
    drop_words(entry);
  return 0;
}

} // namespace

std::string quar_registry::cli_entry_text(const quar_cli_entry *entry)
{
  if (entry->host_private)
    return words_of(entry).text;
  return cli_join_words(command_words(entry));
}

std::vector<std::string> quar_registry::cli_complete(const std::string &line)
{
  std::vector<std::string> typed = cli_split_words(line.c_str());
  const bool fresh_word = line.empty() || line.back() == ' ' || line.back() == '\t';
  if (fresh_word)
    typed.emplace_back();
  const std::string &partial = typed.back();
  const size_t before = typed.size() - 1; // whole words before the partial one

  std::vector<std::string> found;
  quar_cli_entry *whole = nullptr; // a command whose words are all typed
  size_t whole_length = 0;
  Registry &r = registry();
  {
    std::shared_lock lock(r.lock);
    for (quar_cli_entry *entry : r.entries) {
      const std::vector<std::string> &command = words_of(entry).words;
      const size_t common = std::min(before, command.size());
      if (!std::equal(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(common), typed.begin()))
        continue;
      if (command.size() > before) {
        if (command[before].compare(0, partial.size(), partial) == 0)
          found.push_back(command[before]);
      } else if (command.size() > whole_length && entry->handler) {
        whole = entry;
        whole_length = command.size();
      }
    }
    if (whole)
      inuse_enter(whole);
  }
  if (whole) {
    std::vector<std::string> storage = typed;
    std::vector<char *> argv;
    for (std::string &word : storage)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    quar_cli_args args = {-1, static_cast<int>(storage.size()), argv.data()};
    t_running.push_back(whole);
    char *offered = whole->handler(whole, QUAR_CLI_GENERATE, &args);
    t_running.pop_back();
    inuse_leave(whole);
    if (offered != QUAR_CLI_SUCCESS && offered != QUAR_CLI_SHOWUSAGE && offered != QUAR_CLI_FAILURE) {
      std::string text = offered;
      __quar_free(offered, QUAR_LOCATION);
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
          end = text.size();
        std::string candidate = text.substr(at, end - at);
        if (!candidate.empty() && candidate.compare(0, partial.size(), partial) == 0)
          found.push_back(candidate);
        at = end + 1;
      }
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

long quar_registry::cli_live_count()
{
  Registry &r = registry();
  std::shared_lock lock(r.lock);
  return static_cast<long>(r.entries.size());
}

int __quar_cli_register_multiple(struct quar_cli_entry *entries, int count, struct quar_module *module)
{
  if (!entries || count < 0)
    return -1;
  int result = 0;
  for (int i = 0; i < count; ++i)
    if (quar_core::guarded(__func__, -1, [&] { return register_one(&entries[i], module); }) != 0)
      result = -1;
  return result;
}

int quar_cli_unregister_multiple(struct quar_cli_entry *entries, int count)
{
  if (!entries || count < 0)
    return -1;
  int result = 0;
  for (int i = count - 1; i >= 0; --i)
    if (quar_core::guarded(__func__, -1, [&] { return unregister_one(&entries[i]); }) != 0)
      result = -1;
  return result;
}

void quar_cli(int fd, const char *format, ...)
{
  if (fd < 0 || !format)
    return;
  va_list ap;
  va_start(ap, format);
  quar_core::guarded_void(__func__, [&] {
    quar_core::with_formatted<512>(format, ap, [fd](const char *text, size_t length) {
      quar_core::write_all(fd, text, length, kCommandOutput);
    });
  });
  va_end(ap);
}

namespace {

int cli_command(int fd, const char *line);

} // namespace

// Out of memory is a failure of the command (2).
int quar_cli_command(int fd, const char *line)
{
  return quar_core::guarded(__func__, 2, [&] { return cli_command(fd, line); });
}

namespace {

int cli_command(int fd, const char *line)
{
  std::vector<std::string> words = quar_registry::cli_split_words(line);
  if (words.empty())
    return 0;

  Registry &r = registry();
  quar_cli_entry *best = nullptr;
  {
    std::shared_lock lock(r.lock);
    size_t best_length = 0;
    for (quar_cli_entry *entry : r.entries) {
      const std::vector<std::string> &command = words_of(entry).words;
      if (command.size() <= best_length || command.size() > words.size())
        continue;
      if (std::equal(command.begin(), command.end(), words.begin())) {
        best = entry;
        best_length = command.size();
      }
    }
    if (best)
      inuse_enter(best);
  }
  if (!best) {
    quar_cli(fd, "No such command '%s' (type 'core show help' for help)\n",
             quar_registry::cli_shown(quar_registry::cli_join_words(words)).c_str());
    return -1;
  }

  // Writable copies of every typed word.
  std::vector<std::string> storage;
  std::vector<char *> argv;
  try {
    storage = words;
    argv.reserve(storage.size() + 1);
    for (std::string &word : storage)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    t_running.reserve(t_running.size() + 1);
  } catch (...) {
    inuse_leave(best);
    throw;
  }
  quar_cli_args args = {fd, static_cast<int>(storage.size()), argv.data()};

  t_running.push_back(best);
  // A handler that throws (out of memory in a C++ module) has failed; the
  // entry must still be left as not running.
  char *outcome = quar_core::guarded(__func__, QUAR_CLI_FAILURE,
                                     [&] { return best->handler(best, QUAR_CLI_HANDLER, &args); });
  t_running.pop_back();

  int result;
  if (outcome == QUAR_CLI_SUCCESS) {
    result = 0;
  } else if (outcome == QUAR_CLI_SHOWUSAGE) {
    if (best->usage && *best->usage)
      quar_cli(fd, "%s", best->usage);
    else
      quar_cli(fd, "Usage: %s\n", words_of(best).text.c_str());
    result = 1;
  } else {
    result = 2;
  }

  inuse_leave(best);
  return result;
}

} // namespace

void quar_cli_foreach(void (*fn)(const struct quar_cli_entry *entry, void *data), void *data)
{
  if (!fn)
    return;
  Registry &r = registry();
  std::shared_lock lock(r.lock);
  for (const quar_cli_entry *entry : r.entries)
    fn(entry, data);
}
