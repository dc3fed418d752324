// The command registry: registration, matching, argument words, results,
// output and unregistering while handlers run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/command_words.h"
#include "registry/host_journal.h"
#include "registry/live_counts.h"
#include "log_capture.h"
#include "program_test_util.h"
#include "quar/cli.h"
#include "quar/memory.h"

namespace {

using namespace std::chrono_literals;

// What the last handler call saw.
struct Seen {
  std::string handler;
  std::vector<std::string> argv;
  int argc = -1;
  int fd = -1;
  // Codes are appended and never dropped here, so a test that compares the whole list must reset
  // g_seen first.
  std::vector<int> requests; // every request code, in order
};
// Shared by the recording handlers without a lock. That holds as long as they are dispatched from
// one thread; the handlers of the threaded tests below do not call record().
Seen g_seen;

// Notes every request code, but only a HANDLER request replaces the name, the words and the
// descriptor. An INIT therefore cannot pass for a run, and args is not read for it.
char *record(const char *name, quar_cli_entry *entry, int request, quar_cli_args *args)
{
  g_seen.requests.push_back(request);
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  g_seen.handler = name;
  g_seen.argc = args->argc;
  g_seen.fd = args->fd;
  g_seen.argv.clear();
  // The words are copied, so they can be compared after the dispatch has returned and keep the
  // values they had before a handler such as h_cutter changes them.
  for (int i = 0; i < args->argc; ++i)
    g_seen.argv.emplace_back(args->argv[i]);
  EXPECT_EQ(args->argv[args->argc], nullptr) << "argv must end with NULL, handler " << name;
  return QUAR_CLI_SUCCESS;
}

char *h_alpha(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT)
    e->command = "alpha";
  return record("alpha", e, r, a);
}
char *h_alpha_beta(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT)
    e->command = "alpha beta";
  return record("alpha beta", e, r, a);
}
char *h_alpha_beta_gamma(quar_cli_entry *e, int r, quar_cli_args *a)
{
  // The uneven blanks must not matter for matching, yet the entry keeps this text as it is:
  // ForeachVisitsEntriesInCommandOrder expects it back with its blanks.
  if (r == QUAR_CLI_INIT)
    e->command = "  alpha   beta gamma ";
  return record("alpha beta gamma", e, r, a);
}
char *h_usage(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT) {
    e->command = "needs usage";
    e->usage = "Usage: needs usage <thing>\n";
  }
  record("needs usage", e, r, a);
  // Only the HANDLER request answers with the usage code, which the dispatch table expects as
  // result 1 with the usage text as the output.
  return r == QUAR_CLI_HANDLER ? QUAR_CLI_SHOWUSAGE : QUAR_CLI_SUCCESS;
}
char *h_fails(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT)
    e->command = "always fails";
  record("always fails", e, r, a);
  // INIT still succeeds, so the entry can be registered; a run gives result 2 and prints nothing.
  return r == QUAR_CLI_HANDLER ? QUAR_CLI_FAILURE : QUAR_CLI_SUCCESS;
}
// Gives its command as words instead of text.
char *h_words(quar_cli_entry *e, int r, quar_cli_args *a) { return record("word list", e, r, a); }
// Cuts its argument in place, as handlers may.
char *h_cutter(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT) {
    e->command = "cut word";
    return QUAR_CLI_SUCCESS;
  }
  // Recorded before the cut below, so g_seen shows the word as it arrived, not as the handler left
  // it.
  record("cut word", e, r, a);
  if (r == QUAR_CLI_HANDLER && a->argc > 2)
    a->argv[2][0] = '\0';
  return QUAR_CLI_SUCCESS;
}

// Registers seven entries around each test. Their storage belongs to the fixture and stays in
// place until TearDown hands the same addresses back.
class CliDispatch : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_seen = Seen();
    // The vector gets its full size before registration, because growing it later would move
    // entries that are already registered.
    entries_.resize(6);
    entries_[0].handler = h_alpha;
    entries_[0].summary = "first";
    entries_[1].handler = h_alpha_beta;
    entries_[2].handler = h_alpha_beta_gamma;
    entries_[3].handler = h_usage;
    entries_[4].handler = h_fails;
    entries_[5].handler = h_words;
    // Here command stays null and the words name the entry; the array slots after "list" are null
    // from the value-initialisation in resize.
    entries_[5].command_words[0] = "word";
    entries_[5].command_words[1] = "list";
    ASSERT_EQ(__quar_cli_register_multiple(entries_.data(), static_cast<int>(entries_.size()), nullptr), 0);
    cutter_.handler = h_cutter;
    ASSERT_EQ(__quar_cli_register_multiple(&cutter_, 1, nullptr), 0);
  }
  void TearDown() override
  {
    quar_cli_unregister_multiple(&cutter_, 1);
    quar_cli_unregister_multiple(entries_.data(), static_cast<int>(entries_.size()));
  }

  std::vector<quar_cli_entry> entries_;
  quar_cli_entry cutter_{};
};

// One typed line and what it must lead to. In result, 0 is success, 1 usage, 2 failure, and -1
// means that no command matched.
struct DispatchCase {
  const char *line;
  int result;
  const char *handler; // "" when none runs
  std::vector<std::string> argv;
  const char *output;
};

// "alpha beta gamma delta" fits three commands; the longest wins and still receives all four
// words, so argc is 4. "alpha gamma beta" falls back to "alpha". Quotes are resolved before
// matching: "beta gamma" in quotes is one word and does not select "alpha beta", while be"ta"
// joins to beta and does. Blank lines succeed without output.
TEST_F(CliDispatch, MatchesTheLongestCommandAndPassesEveryWord)
{
  const DispatchCase cases[] = {
      {"alpha", 0, "alpha", {"alpha"}, ""},
      {"alpha x y", 0, "alpha", {"alpha", "x", "y"}, ""},
      {"alpha beta", 0, "alpha beta", {"alpha", "beta"}, ""},
      {"alpha beta gamma delta", 0, "alpha beta gamma", {"alpha", "beta", "gamma", "delta"}, ""},
      {"  alpha\tbeta   gamma  ", 0, "alpha beta gamma", {"alpha", "beta", "gamma"}, ""},
      {"alpha gamma beta", 0, "alpha", {"alpha", "gamma", "beta"}, ""},
      {"alpha \"beta gamma\"", 0, "alpha", {"alpha", "beta gamma"}, ""},
      {"alpha \"\" x", 0, "alpha", {"alpha", "", "x"}, ""},
      {"alpha \"a\\\"b\"", 0, "alpha", {"alpha", "a\"b"}, ""},
      {"alpha be\"ta\"", 0, "alpha beta", {"alpha", "beta"}, ""},
      {"alpha \"open quote", 0, "alpha", {"alpha", "open quote"}, ""},
      {"word list 1", 0, "word list", {"word", "list", "1"}, ""},
      {"always fails now", 2, "always fails", {"always", "fails", "now"}, ""},
      {"needs usage", 1, "needs usage", {"needs", "usage"}, "Usage: needs usage <thing>\n"},
      {"alph", -1, "", {}, "No such command 'alph' (type 'core show help' for help)\n"},
      {"ALPHA", -1, "", {}, "No such command 'ALPHA' (type 'core show help' for help)\n"},
      {"beta  alpha", -1, "", {}, "No such command 'beta alpha' (type 'core show help' for help)\n"},
      {"needs", -1, "", {}, "No such command 'needs' (type 'core show help' for help)\n"},
      {"", 0, "", {}, ""},
      {" \t ", 0, "", {}, ""},
  };
  for (const DispatchCase &c : cases) {
    quartest::OutputCapture out;
    // Without this reset, a case in which no handler runs would still see the name left by the
    // case before it.
    g_seen = Seen();
    int result = quar_cli_command(out.fd(), c.line);
    EXPECT_EQ(result, c.result) << "input: '" << c.line << "'";
    EXPECT_EQ(g_seen.handler, c.handler) << "input: '" << c.line << "'";
    // When nothing ran, argc and fd still hold -1, so there are no words to compare.
    if (*c.handler) {
      EXPECT_EQ(g_seen.argv, c.argv) << "input: '" << c.line << "'";
      EXPECT_EQ(g_seen.argc, static_cast<int>(c.argv.size())) << "input: '" << c.line << "'";
      EXPECT_EQ(g_seen.fd, out.fd()) << "input: '" << c.line << "'";
    }
    EXPECT_EQ(out.text(), c.output) << "input: '" << c.line << "'";
  }
}

TEST_F(CliDispatch, RegistrationCallsInitOnceAndRecordsTheModule)
{
  // Drops the INIT codes that SetUp's registrations recorded, so the list below holds this attempt
  // alone.
  g_seen = Seen();
  quar_cli_entry entry{};
  entry.handler = h_alpha; // "alpha" is taken already: refused
  EXPECT_EQ(__quar_cli_register_multiple(&entry, 1, nullptr), -1);
  EXPECT_EQ(entry.registered, 0);
  // Even the refused entry gets its INIT: the command text is set there, so the clash with the
  // existing "alpha" can only be found afterwards.
  EXPECT_EQ(g_seen.requests, std::vector<int>{QUAR_CLI_INIT});

  auto fake_module = reinterpret_cast<quar_module *>(&entry); // any distinct handle
  quar_cli_entry other{};
  other.handler = [](quar_cli_entry *e, int r, quar_cli_args *a) -> char * {
    if (r == QUAR_CLI_INIT)
      e->command = "other one";
    return record("other one", e, r, a);
  };
  // Empties the journal so that the exact comparisons below see only this entry's lines.
  quar_host_journal_clear();
  EXPECT_EQ(__quar_cli_register_multiple(&other, 1, fake_module), 0);
  EXPECT_EQ(other.module, fake_module);
  EXPECT_NE(other.registered, 0);
  EXPECT_EQ(quar_host_journal_lines(), std::vector<std::string>{"cli_register other one"});
  EXPECT_EQ(quar_cli_unregister_multiple(&other, 1), 0);
  EXPECT_EQ(other.registered, 0);
  EXPECT_EQ(quar_cli_unregister_multiple(&other, 1), -1) << "second unregister of the same entry";
  // The failed second unregister adds no line of its own.
  EXPECT_EQ(quar_host_journal_lines(), (std::vector<std::string>{"cli_register other one", "cli_unregister other one"}));
}

TEST_F(CliDispatch, RefusesEntriesWithoutCommandOrHandler)
{
  quartest::LogCapture log;
  struct quar_host_live_counts before;
  // Taken after SetUp, so the fixture's own entries are in both counts and only a leaked entry
  // would make them differ.
  quar_host_live_counts_get(&before);
  quar_cli_entry entries[3]{};
  // Succeeds on INIT but leaves command null, and the word array is null too, so the entry has no
  // name.
  entries[0].handler = [](quar_cli_entry *, int, quar_cli_args *) -> char * { return QUAR_CLI_SUCCESS; };
  entries[0].summary = "no command";
  entries[1].handler = [](quar_cli_entry *e, int r, quar_cli_args *) -> char * {
    if (r == QUAR_CLI_INIT)
      e->command = "   ";
    return QUAR_CLI_SUCCESS;
  };
  entries[1].summary = "blank command";
  entries[2].summary = "no handler";
  // Each of the three entries is unusable for another reason, and each must be named in the log by
  // its summary.
  EXPECT_EQ(__quar_cli_register_multiple(entries, 3, nullptr), -1);
  struct quar_host_live_counts after;
  quar_host_live_counts_get(&after);
  EXPECT_EQ(after.cli_entries, before.cli_entries);
  for (const quar_cli_entry &e : entries) {
    EXPECT_EQ(e.registered, 0) << "entry: " << e.summary;
    EXPECT_TRUE(log.contains(e.summary)) << "entry: " << e.summary << "\nlog:\n" << log.dump();
  }
}

// The line is run twice because h_cutter blanks the first byte of "target" after recording it. Had
// that change reached shared storage, the second run would record an empty third word.
TEST_F(CliDispatch, HandlersReceiveWritableCopiesOfTheWords)
{
  const std::string line = "cut word target";
  quartest::OutputCapture out;
  EXPECT_EQ(quar_cli_command(out.fd(), line.c_str()), 0);
  EXPECT_EQ(line, "cut word target") << "the typed line must not change";
  EXPECT_EQ(quar_cli_command(out.fd(), line.c_str()), 0);
  EXPECT_EQ(g_seen.argv, (std::vector<std::string>{"cut", "word", "target"})) << "input: " << line;
}

TEST_F(CliDispatch, ForeachVisitsEntriesInCommandOrder)
{
  std::vector<std::string> seen;
  quar_cli_foreach(
      [](const quar_cli_entry *e, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(e->command ? e->command : "(words)");
      },
      &seen);
  std::vector<std::string> ours;
  // Keeps only the fixture's commands, since other entries may be registered in the same process.
  for (const std::string &c : seen)
    if (c.find("alpha") != std::string::npos || c == "always fails" || c == "needs usage" || c == "(words)" ||
        c == "cut word")
      ours.push_back(c);
  // The order follows the command's words and not its raw text: the entry with leading blanks
  // comes after "alpha beta", and "(words)" comes last because it stands for "word list".
  EXPECT_EQ(ours, (std::vector<std::string>{"alpha", "alpha beta", "  alpha   beta gamma ", "always fails",
                                            "cut word", "needs usage", "(words)"}));
}

TEST(CliOutput, WritesLongOutputCompletely)
{
  quartest::OutputCapture out;
  // The text is 200000 bytes, its last one a newline, and goes out in a single call; a short write
  // would show up in the size check.
  std::string big(200000, 'x');
  big[199999] = '\n';
  quar_cli(out.fd(), "%s", big.c_str());
  quar_cli(out.fd(), "%d-%s\n", 42, "end");
  std::string text = out.text();
  // The 7 extra bytes are "42-end" and its newline.
  EXPECT_EQ(text.size(), big.size() + 7);
  EXPECT_EQ(text.substr(big.size()), "42-end\n");
  quar_cli(-1, "nowhere %d\n", 1); // no descriptor: nothing happens
}

// A handler that blocks until released, to unregister it while it runs.
struct Gate {
  // Guards both flags. One condition variable serves both directions: the handler announces
  // entered, the test announces released.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};
// A handler has no parameter for test data, so it finds the gate here. It must be set before the
// command runs.
Gate *g_gate = nullptr;

char *h_blocking(quar_cli_entry *e, int r, quar_cli_args *)
{
  if (r == QUAR_CLI_INIT) {
    e->command = "blocking command";
    return QUAR_CLI_SUCCESS;
  }
  std::unique_lock lock(g_gate->mutex);
  g_gate->entered = true;
  g_gate->changed.notify_all();
  // The limit ends the handler even if the test stops early; the future from std::async blocks in
  // its destructor until the handler has returned.
  g_gate->changed.wait_for(lock, 10s, [] { return g_gate->released; });
  return QUAR_CLI_SUCCESS;
}

// One thread sits in the handler while a second unregisters its entry. The removal must wait for
// the handler, the command must be gone for new callers meanwhile, and both threads must finish
// once the gate opens.
TEST(CliUnregister, WaitsForARunningHandler)
{
  auto gate = std::make_shared<Gate>();
  g_gate = gate.get();
  static quar_cli_entry entry{};
  // A static keeps its values when the test is repeated in one process, so it is cleared before
  // each registration.
  entry = quar_cli_entry{};
  entry.handler = h_blocking;
  ASSERT_EQ(__quar_cli_register_multiple(&entry, 1, nullptr), 0);

  auto release = [&] {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  };
  std::future<int> running = std::async(std::launch::async, [] { return quar_cli_command(-1, "blocking command"); });
  {
    // The inner scope gives the mutex back; otherwise release() would lock it a second time on
    // this thread, and the handler could not wake.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; })) << "handler never ran";
  }
  EXPECT_EQ(entry.inuse, 1);
  std::future<int> removing = std::async(std::launch::async, [] { return quar_cli_unregister_multiple(&entry, 1); });
  // The 200 ms also give the removing thread time to begin, which the next check relies on.
  EXPECT_EQ(removing.wait_for(200ms), std::future_status::timeout) << "unregister returned while the handler ran";
  EXPECT_EQ(quar_cli_command(-1, "blocking command"), -1) << "a command being removed must not start again";
  release();
  ASSERT_EQ(removing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(removing.get(), 0);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
  EXPECT_EQ(entry.inuse, 0);
  EXPECT_EQ(entry.registered, 0);
  g_gate = nullptr;
}

// Global, so it still exists if the detached thread below outlives a failed test.
quar_cli_entry g_self_removing{};

TEST(CliUnregister, AHandlerMayRemoveItsOwnEntry)
{
  g_self_removing = quar_cli_entry{};
  g_self_removing.handler = [](quar_cli_entry *e, int r, quar_cli_args *a) -> char * {
    if (r == QUAR_CLI_INIT) {
      e->command = "remove myself";
      e->usage = "Usage: remove myself\n";
      return QUAR_CLI_SUCCESS;
    }
    // Unregistering from inside the handler must return 0 and not wait for the very call that is
    // making it.
    quar_cli(a->fd, "removed: %d\n", quar_cli_unregister_multiple(e, 1));
    // Asks for the usage text after the entry is removed, so the dispatcher must still be able to
    // print it.
    return QUAR_CLI_SHOWUSAGE;
  };
  ASSERT_EQ(__quar_cli_register_multiple(&g_self_removing, 1, nullptr), 0);
  // The detached thread shares ownership of the capture and the promise, so both survive if the
  // wait below times out and the test returns.
  auto out = std::make_shared<quartest::OutputCapture>();
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  // Detached because a future from std::async would block in its destructor, turning a deadlock
  // into a hung test instead of a failure.
  std::thread([out, done] { done->set_value(quar_cli_command(out->fd(), "remove myself")); }).detach();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "a handler removing its own entry deadlocked";
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(out->text(), "removed: 0\nUsage: remove myself\n");
  EXPECT_EQ(g_self_removing.registered, 0);
  EXPECT_EQ(quar_cli_command(-1, "remove myself"), -1);
}

// Four threads dispatch one lasting command 500 times each, 2000 in all, while a fifth adds and
// removes another 200 times. The changing registry must not make a single lookup of the lasting
// one fail.
TEST(CliConcurrency, DispatchAndRegistrationFromManyThreads)
{
  static quar_cli_entry stable{};
  stable = quar_cli_entry{};
  stable.handler = [](quar_cli_entry *e, int r, quar_cli_args *) -> char * {
    if (r == QUAR_CLI_INIT)
      e->command = "stable command";
    return QUAR_CLI_SUCCESS;
  };
  ASSERT_EQ(__quar_cli_register_multiple(&stable, 1, nullptr), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 500; ++i)
        if (quar_cli_command(-1, "stable command with words") != 0)
          ++failures;
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) {
      // Lives for one round only, so the registry must hold no pointer to it once unregister
      // returns.
      quar_cli_entry churn{};
      churn.handler = [](quar_cli_entry *e, int r, quar_cli_args *) -> char * {
        if (r == QUAR_CLI_INIT)
          e->command = "churn command";
        return QUAR_CLI_SUCCESS;
      };
      __quar_cli_register_multiple(&churn, 1, nullptr);
      quar_cli_command(-1, "churn command");
      quar_cli_unregister_multiple(&churn, 1);
    }
  });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(quar_cli_unregister_multiple(&stable, 1), 0);
}

} // namespace

// ---- completion and echoed text ----

namespace completion {

// The word being completed counts in argc even when it is empty: "zz device show " gives three
// command words and an empty one, so 4. After "north " a fifth word begins and nothing is offered.
// The names come back as one allocated string, separated by newlines.
char *h_show(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT)
    e->command = "zz device show";
  // Offers names for the word after the command, and nothing for others.
  if (r == QUAR_CLI_GENERATE && a->argc == 4)
    return quar_strdup("north\nnorth-east\nsouth\n");
  return QUAR_CLI_SUCCESS;
}
char *h_debug(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT)
    e->command = "zz device debug";
  return QUAR_CLI_SUCCESS;
}
char *h_status(quar_cli_entry *e, int r, quar_cli_args *a)
{
  if (r == QUAR_CLI_INIT)
    e->command = "zz status";
  // A handler that answers GENERATE with a result code offers nothing.
  return r == QUAR_CLI_GENERATE ? QUAR_CLI_SHOWUSAGE : QUAR_CLI_SUCCESS;
}

} // namespace completion

// A line without a trailing blank completes its last word, and one with a blank asks for the next.
// "device" is offered once although two commands share it. For "nor" the handler still returns all
// three names, and "south" is filtered out afterwards.
TEST(CliComplete, OffersTheNextWordsAndWhatTheHandlerGenerates)
{
  quar_cli_entry entries[3] = {};
  entries[0].handler = completion::h_show;
  entries[1].handler = completion::h_debug;
  entries[2].handler = completion::h_status;
  ASSERT_EQ(__quar_cli_register_multiple(entries, 3, nullptr), 0);
  using List = std::vector<std::string>;
  struct Case {
    const char *line;
    List expected;
  };
  const Case cases[] = {
      {"zz", {"zz"}},
      {"zz ", {"device", "status"}},
      {"zz d", {"device"}},
      {"zz   device  ", {"debug", "show"}},
      {"zz device s", {"show"}},
      {"zz device x", {}},
      {"zz device show ", {"north", "north-east", "south"}},
      {"zz device show nor", {"north", "north-east"}},
      {"zz device show north ", {}},
      {"zz status ", {}},
      {"zz nothing ", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_registry::cli_complete(c.line), c.expected) << "line: '" << c.line << "'";
  // The entries are on this function's stack and must be unregistered before it returns.
  quar_cli_unregister_multiple(entries, 3);
  EXPECT_EQ(quar_registry::cli_complete("zz "), List{}) << "gone with its entries";
}

// Control bytes come out as visible escapes, and a backslash is doubled so that typed text looking
// like an escape can be told from a real one.
TEST(CliShown, TypedBytesComeBackEscaped)
{
  struct Case {
    // A std::string, because one case holds a NUL byte; its length of 5 is given explicitly, as a
    // plain C string would end after "nul".
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {{"plain words", "plain words"},
                        {"\x1b[2J", "\\x1b[2J"},
                        {"a\rb\tc", "a\\rb\\tc"},
                        {std::string("nul\0x", 5), "nul\\x00x"},
                        {"back\\slash", "back\\\\slash"},
                        {"del\x7f", "del\\x7f"}};
  for (const Case &c : cases)
    EXPECT_EQ(quar_registry::cli_shown(c.typed), c.shown) << "typed: " << c.shown;
}
