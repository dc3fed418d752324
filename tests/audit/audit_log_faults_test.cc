// The audit log under faults: a file left torn by an earlier run, writes
// that fail (the entries lost are counted, a torn part never stays in the
// file), a destination that takes nothing (the stop is bounded, a stopping
// device does not wait for room), entries too large to queue by the
// thousand, and files renamed, deleted, truncated or reopened under the
// writer.
#include <jansson.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_internal.h"
#include "io/connect_cancel.h"
#include "audit_threads.h"
#include "live_counts.h"
#include "log_capture.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quartest::TempDir;

std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// The "id" of a JSON line, or "<bad>".
std::string id_of(const std::string &line)
{
  json_t *root = json_loads(line.c_str(), 0, nullptr);
  if (!root)
    return "<bad>";
  json_t *id = json_object_get(root, "id");
  std::string text = json_is_string(id) ? json_string_value(id) : "<no id>";
  json_decref(root);
  return text;
}

quar_auditentry *make_entry(const std::string &id, size_t witnesses = 1)
{
  quar_auditentry *e = quar_auditentry_alloc2("radar", 3, 81, id.c_str(), timeval{1797951845, 0});
  if (!e)
    return nullptr;
  quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  for (size_t i = 0; i < witnesses; ++i)
    quar_auditentry_add_witness(e, ("cam-" + std::to_string(i)).c_str());
  return e;
}

int push_one(const std::string &id)
{
  quar_auditentry *e = make_entry(id);
  if (!e)
    return -2;
  int result = quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

class AuditLogFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override
  {
    quar_auditlog_close();
    quar_auditlog_set_queue_limit(0);
    quar_auditlog_set_queue_bytes(0);
  }
  TempDir dir_;
};

// A file an earlier run left without its last line feed: the next entry
// never joins the torn tail, and the file stays valid JSON Lines wherever
// that can be done without dropping anything whole.
TEST_F(AuditLogFaultsTest, ATornLastLineIsSettledBeforeTheFirstEntry)
{
  const std::string whole = "{\"time\":\"2026-12-22T15:04:05.000Z\",\"id\":\"old\"}";
  struct Case {
    const char *name;
    std::string before;
    std::vector<std::string> lines;  // the file after one entry "new"
    const char *warning;             // "" for none
  };
  const Case cases[] = {
      {"a cut entry after whole lines", whole + "\n{\"time\":\"2026-12-22T15:04:05.", {whole, "new"},
       "fragment is cut off"},
      {"a cut entry alone", "{\"time\":\"2026-12", {"new"}, "its 16-byte fragment is cut off"},
      {"an entry cut inside its first key", whole + "\n{\"ti", {whole, "new"}, "its 4-byte fragment is cut off"},
      {"an entry cut after its brace", whole + "\n{", {whole, "new"}, "its 1-byte fragment is cut off"},
      {"a whole entry without its line feed", whole, {whole, "new"}, "did not end with a line feed"},
      {"other text without a line feed", "notes", {"notes", "new"}, "did not end with a line feed"},
      {"a file that ends with its line feed", whole + "\n", {whole, "new"}, ""},
      {"an empty file", "", {"new"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    quartest::LogCapture log;
    const std::string path = dir_.file((std::string(c.name) + ".jsonl").c_str());
    quartest::write_file(path, c.before);
    ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
    ASSERT_EQ(push_one("new"), 0);
    quar_auditlog_close();
    std::vector<std::string> lines = lines_of(slurp(path));
    for (std::string &line : lines)
      if (line.find("\"id\":\"new\"") != std::string::npos)
        line = id_of(line);
    EXPECT_EQ(lines, c.lines) << slurp(path);
    if (*c.warning)
      EXPECT_TRUE(log.contains(c.warning)) << log.dump();
    else
      EXPECT_EQ(log.count("Audit log '"), 0u) << log.dump();
  }
}

// A destination that fails for a while: the entries lost meanwhile are
// counted, and the count is logged when writing works again and at close.
TEST_F(AuditLogFaultsTest, EntriesLostInFailedWritesAreCountedAndLogged)
{
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  quartest::LogCapture log;
  const std::string path = dir_.file("limited.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  ASSERT_EQ(push_one("first"), 0);
  quar_auditlog_flush();
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const unsigned long lost_before = quar_auditlog_lost_count();

  rlimit limited = original;
  limited.rlim_cur = static_cast<rlim_t>(st.st_size + 10);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(push_one("lost-" + std::to_string(i)), 0);
    quar_auditlog_flush();  // one write each
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
  EXPECT_EQ(quar_auditlog_lost_count() - lost_before, 3u);
  EXPECT_FALSE(log.contains("writes again")) << log.dump();

  ASSERT_EQ(push_one("after"), 0);
  quar_auditlog_flush();
  EXPECT_TRUE(log.contains("Audit log writes again; 3 entries were lost while writing failed")) << log.dump();
  quar_auditlog_close();
  EXPECT_TRUE(log.contains("Audit log closed: 3 entries were lost (not written) since it was opened")) << log.dump();
  EXPECT_EQ(quar_auditlog_lost_count() - lost_before, 3u);
  std::vector<std::string> ids;
  for (const std::string &line : lines_of(slurp(path)))
    if (id_of(line) != "<bad>")
      ids.push_back(id_of(line));
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "after"}));
  sigaction(SIGXFSZ, &previous, nullptr);
}

// Every line of the file parses; the ids of its entries in order.
std::vector<std::string> whole_ids(const std::string &path, std::string &bad)
{
  std::vector<std::string> ids;
  for (const std::string &line : lines_of(slurp(path))) {
    ids.push_back(id_of(line));
    if (ids.back() == "<bad>" && bad.empty())
      bad = line;
  }
  return ids;
}

// A disk that fills in the middle of an entry, frees, fills again: the
// torn part of each failed write is cut off at once, so the file holds
// whole lines only whenever the writer is not writing (after the failure,
// after the next entry, at close), and every entry is written or counted.
TEST_F(AuditLogFaultsTest, AWriteTornByAFullDiskLeavesNoFragment)
{
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  struct Case {
    const char *name;
    int fills;            // rounds of: full inside an entry, one entry lost, freed
    bool free_at_the_end; // else the disk is still full at close
  };
  const Case cases[] = {
      {"filled once, freed", 1, true},
      {"filled, freed, filled again, freed", 2, true},
      {"filled three times", 3, true},
      {"still full at close", 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    quartest::LogCapture log;
    const std::string path = dir_.file((std::string(c.name) + ".jsonl").c_str());
    ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
    const unsigned long lost_before = quar_auditlog_lost_count();
    std::vector<std::string> expected;
    std::string bad;
    for (int round = 0; round < c.fills; ++round) {
      const std::string whole = "whole-" + std::to_string(round);
      ASSERT_EQ(push_one(whole), 0);
      quar_auditlog_flush();
      expected.push_back(whole);
      struct stat st{};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      rlimit limited = original;
      limited.rlim_cur = static_cast<rlim_t>(st.st_size + 40);  // room for part of the next entry only
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      ASSERT_EQ(push_one("torn-" + std::to_string(round)), 0);
      quar_auditlog_flush();
      EXPECT_EQ(whole_ids(path, bad), expected) << "right after the failed write";
      EXPECT_EQ(bad, "");
      const bool last = round + 1 == c.fills;
      if (!last || c.free_at_the_end) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
      }
    }
    quar_auditlog_close();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_EQ(whole_ids(path, bad), expected) << "at close";
    EXPECT_EQ(bad, "");
    EXPECT_EQ(quar_auditlog_lost_count() - lost_before, static_cast<unsigned long>(c.fills));
    EXPECT_TRUE(log.contains("Audit log closed: " + std::to_string(c.fills) + " entries were lost")) << log.dump();
  }
  sigaction(SIGXFSZ, &previous, nullptr);
}

// A device thread that waits for room in a full queue gives up as soon as
// its device is told to stop (the flag its runner binds), not when the log
// closes; its entry counts as lost. Pushers of other threads wait on.
TEST_F(AuditLogFaultsTest, AStoppingDeviceGivesUpWaitingForRoom)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  quar_auditlog_set_queue_limit(8);
  ASSERT_EQ(quar_auditlog_open_fd(fds[1]), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> result{1};
  std::atomic<long long> returned_ms{0};
  std::thread device([&] {
    quar_io::connect_cancel_bind(&stop);
    for (int i = 0; i < 100000; ++i) {
      const int r = push_one("device:" + std::to_string(i));
      if (r != 0) {
        result = r;
        returned_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
        break;
      }
    }
    quar_io::connect_cancel_bind(nullptr);
  });
  std::atomic<int> other{1};
  std::thread unbound([&] {
    for (int i = 0; i < 100000 && other.load() == 1; ++i)
      if (push_one("other:" + std::to_string(i)) != 0)
        other = -1;
  });
  for (int i = 0; i < 200 && quar_auditlog_waiting_pushers() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(quar_auditlog_waiting_pushers(), 2u) << "the pushers were never held back";
  const unsigned long lost_before = quar_auditlog_lost_count();
  const long long stopped_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  stop = true;
  for (int i = 0; i < 150 && result.load() == 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1) << "the stopping device still waits for room";
  EXPECT_LT(returned_ms.load() - stopped_ms, 1000) << "given up late";
  EXPECT_EQ(quar_auditlog_lost_count() - lost_before, 1u) << "its entry counts as lost";
  EXPECT_EQ(quar_auditlog_waiting_pushers(), 1u) << "a pusher without a device waits on";
  EXPECT_EQ(other.load(), 1);
  quar_auditlog_close_within(200);  // lets the other one go
  device.join();
  unbound.join();
  close(fds[0]);
}

// A pipe nobody reads: the writer sits in write(2). A bounded close gives up
// at its time, sends the pushers that wait for room away with -1, and
// counts every entry it could not write.
TEST_F(AuditLogFaultsTest, ABoundedCloseGivesUpOnADestinationThatTakesNothing)
{
  quartest::LiveCounts counts;
  quartest::LogCapture log;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  quar_auditlog_set_queue_limit(8);
  ASSERT_EQ(quar_auditlog_open_fd(fds[1]), 0);
  constexpr int kPushers = 3;
  std::atomic<int> accepted{0}, refused{0}, inside{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 100000; ++i) {
        ++inside;
        int result = push_one(std::to_string(t) + ":" + std::to_string(i));
        --inside;
        if (result != 0) {
          ++refused;
          return;
        }
        ++accepted;
      }
    });
  // Wait until the pipe, the writer's batch and the queue are full and every
  // pusher waits for room.
  int last = -1;
  for (int i = 0; i < 200 && (accepted.load() != last || inside.load() < kPushers); ++i) {
    last = accepted.load();
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(inside.load(), kPushers) << "the pushers were never held back";
  const unsigned long lost_before = quar_auditlog_lost_count();
  const auto start = std::chrono::steady_clock::now();
  const unsigned long unwritten = quar_auditlog_close_within(300);
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto &pusher : pushers)
    pusher.join();
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(refused.load(), kPushers) << "every waiting pusher gives up";
  EXPECT_GE(unwritten, 8u + kPushers) << "the queue and the pushers that waited";
  EXPECT_EQ(quar_auditlog_lost_count() - lost_before, unwritten);
  EXPECT_TRUE(log.contains(std::to_string(unwritten) + " entries could not be written")) << log.dump();
  EXPECT_EQ(push_one("late"), -1);

  // The reader goes away: the writer left in its write ends, and lets go of
  // its entries. A new open starts afresh meanwhile.
  close(fds[0]);
  const std::string path = dir_.file("after.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  ASSERT_EQ(push_one("next"), 0);
  quar_auditlog_close();
  EXPECT_EQ(lines_of(slurp(path)).size(), 1u);
  EXPECT_TRUE(counts.back_to_baseline(3000ms));
  EXPECT_TRUE(quartest::no_audit_writer_within(3000ms)) << "the writer left behind ends with its write";
}

// Entries of a radar with a thousand cameras are large: the queue holds
// them by bytes as well as by number, so a stalled destination holds the
// pusher back at the byte limit instead of at 65,536 entries.
TEST_F(AuditLogFaultsTest, TheQueueIsBoundedByBytes)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(quar_auditlog_open_fd(fds[1]), 0);  // default limits
  quar_auditentry *probe = make_entry("probe", 1000);
  ASSERT_NE(probe, nullptr);
  const size_t entry_bytes = quar_audit::audit_entry_bytes(probe);
  __refo_ref(probe, -1, "", QUAR_LOCATION);
  EXPECT_GT(entry_bytes, 1000u * 16) << "a thousand witnesses are not free";
  const size_t fits = quar_audit::kAuditQueueBytes / entry_bytes;
  const int cap = static_cast<int>(fits * 3);
  ASSERT_LT(cap, 65536) << "the test must stop below the entry limit";

  std::atomic<int> accepted{0};
  std::thread pusher([&] {
    for (int i = 0; i < cap; ++i) {
      quar_auditentry *e = make_entry(std::to_string(i), 1000);
      if (!e)
        return;
      int result = quar_auditlog_push(e);
      __refo_ref(e, -1, "", QUAR_LOCATION);
      if (result != 0)
        return;
      ++accepted;
    }
  });
  int last = -1;
  for (int i = 0; i < 200 && accepted.load() != last; ++i) {
    last = accepted.load();
    std::this_thread::sleep_for(50ms);
  }
  const int held_at = accepted.load();
  // The pipe holds a few of them; everything else is held by the log.
  EXPECT_LE(static_cast<size_t>(held_at), fits + 4) << "entry bytes " << entry_bytes;
  EXPECT_GE(static_cast<size_t>(held_at), fits - 1) << "entry bytes " << entry_bytes;

  std::thread reader([&] {
    char buf[65536];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  });
  pusher.join();
  quar_auditlog_close();
  reader.join();
  close(fds[0]);
  EXPECT_EQ(accepted.load(), cap);
}

// Log rotation: the file is renamed (or deleted) under the writer, which
// says so; a reopen moves the writer to the path's new file between two
// writes, so that across any number of reopens under load every entry is
// written once, whole, in one of the files.
TEST_F(AuditLogFaultsTest, RenamedOrDeletedFileIsNoticedAndReopened)
{
  struct Case {
    const char *name;
    bool remove;
    const char *warning;
  };
  for (const Case &c : {Case{"renamed", false, "was renamed or deleted while open"},
                        Case{"deleted", true, "was deleted while open"}}) {
    SCOPED_TRACE(c.name);
    quartest::LogCapture log;
    const std::string path = dir_.file((std::string(c.name) + ".jsonl").c_str());
    ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
    ASSERT_EQ(push_one("before"), 0);
    quar_auditlog_flush();
    if (c.remove)
      ASSERT_EQ(unlink(path.c_str()), 0);
    else
      ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    EXPECT_TRUE(log.wait_for(c.warning, 3000ms)) << log.dump();
    ASSERT_EQ(quar_auditlog_reopen(), 0);
    ASSERT_EQ(push_one("after"), 0);
    quar_auditlog_close();
    std::vector<std::string> now = lines_of(slurp(path));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(id_of(now[0]), "after");
    if (!c.remove) {
      std::vector<std::string> old = lines_of(slurp(path + ".1"));
      ASSERT_EQ(old.size(), 1u);
      EXPECT_EQ(id_of(old[0]), "before");
    }
    EXPECT_EQ(log.count("while open"), 1u) << "said once:\n" << log.dump();
  }
}

TEST_F(AuditLogFaultsTest, ReopensUnderLoadLoseAndTearNothing)
{
  const std::string path = dir_.file("rotated.jsonl");
  quar_auditlog_set_queue_limit(64);
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  std::atomic<long> accepted{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t)
    pushers.emplace_back([&, t] {
      for (long i = 0; go.load(); ++i)
        if (push_one(std::to_string(t) + ":" + std::to_string(i)) == 0)
          ++accepted;
    });
  constexpr int kRotations = 20;
  for (int r = 1; r <= kRotations; ++r) {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rename(path.c_str(), (path + "." + std::to_string(r)).c_str()), 0);
    ASSERT_EQ(quar_auditlog_reopen(), 0);
  }
  go = false;
  for (auto &pusher : pushers)
    pusher.join();
  quar_auditlog_close();
  std::vector<long> next(3, 0);
  long total = 0;
  for (int r = 1; r <= kRotations + 1; ++r) {
    const std::string file = r <= kRotations ? path + "." + std::to_string(r) : path;
    const std::string text = slurp(file);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << file;
    for (const std::string &line : lines_of(text)) {
      const std::string id = id_of(line);
      ASSERT_NE(id, "<bad>") << file << ": " << line;
      const int t = std::stoi(id);
      const long seq = std::stol(id.substr(id.find(':') + 1));
      ASSERT_EQ(seq, next[t]) << "pusher " << t << " in " << file;
      ++next[t];
      ++total;
    }
  }
  EXPECT_EQ(total, accepted.load());
  EXPECT_GT(accepted.load(), kRotations);
}

// A reopen while the path still names the file written (a signal without a
// rotation) comes in the middle of the writer's writes: it neither cuts what
// they write nor adds anything, however often it comes.
TEST_F(AuditLogFaultsTest, ReopensOfTheSameFileUnderLoadLoseNothing)
{
  const std::string path = dir_.file("same.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  std::atomic<long> accepted{0};
  std::atomic<bool> go{true};
  constexpr long kEntries = 300000;
  std::thread pusher([&] {
    for (long i = 0; go.load() && i < kEntries; ++i)
      if (push_one(std::to_string(i)) == 0)
        ++accepted;
  });
  int reopens = 0;
  for (auto end = std::chrono::steady_clock::now() + 1500ms;
       std::chrono::steady_clock::now() < end && accepted.load() < kEntries; ++reopens) {
    ASSERT_EQ(quar_auditlog_reopen(), 0);
    std::this_thread::sleep_for(1ms);
  }
  go = false;
  pusher.join();
  quar_auditlog_close();
  std::string bad;
  const std::vector<std::string> ids = whole_ids(path, bad);
  EXPECT_EQ(bad, "");
  ASSERT_EQ(static_cast<long>(ids.size()), accepted.load()) << "after " << reopens << " reopens";
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(ids[i], std::to_string(i));
}

// Rotation by rename, then reopen: every entry pushed before the reopen is
// written to the old file (its last lines included) before the writer moves
// to the new one, which gets only the later entries.
TEST_F(AuditLogFaultsTest, TheOldFileGetsEveryEntryPushedBeforeTheReopen)
{
  const std::string path = dir_.file("rotating.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  int pushed = 0;
  // Enough queued that the writer has not written them all at the reopen.
  while (quar_auditlog_queue_depth() < 2000 && pushed < 200000)
    ASSERT_EQ(push_one(std::to_string(pushed++)), 0);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_GT(quar_auditlog_queue_depth(), 0u) << "the writer caught up; nothing to show";
  ASSERT_EQ(quar_auditlog_reopen(), 0);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(push_one("after:" + std::to_string(i)), 0);
  quar_auditlog_close();
  std::string bad;
  const std::vector<std::string> old_ids = whole_ids(path + ".1", bad);
  const std::vector<std::string> new_ids = whole_ids(path, bad);
  EXPECT_EQ(bad, "");
  ASSERT_EQ(old_ids.size(), static_cast<size_t>(pushed)) << "entries pushed before the reopen in the new file";
  for (int i = 0; i < pushed; ++i)
    ASSERT_EQ(old_ids[static_cast<size_t>(i)], std::to_string(i));
  ASSERT_EQ(new_ids.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(new_ids[static_cast<size_t>(i)], "after:" + std::to_string(i));
}

// copytruncate: the file is copied and cut to nothing under the writer;
// the next entries start the file again (appending, no hole of zeros).
TEST_F(AuditLogFaultsTest, ACopyTruncatedFileIsWrittenFromItsStart)
{
  const std::string path = dir_.file("copied.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  ASSERT_EQ(push_one("one"), 0);
  quar_auditlog_flush();
  quartest::write_file(path + ".1", slurp(path));
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  ASSERT_EQ(quar_auditlog_reopen(), 0);  // what the signal after a copytruncate does
  ASSERT_EQ(push_one("two"), 0);
  quar_auditlog_close();
  const std::string text = slurp(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], '{');
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(id_of(lines[0]), "two");
  EXPECT_EQ(id_of(lines_of(slurp(path + ".1")).at(0)), "one");
}

} // namespace
