// The audit log: JSON Lines in push order from a writer thread, a bounded
// queue that holds pushers back, and nothing lost at close.
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_internal.h"
#include "audit_threads.h"
#include "live_counts.h"
#include "log_capture.h"
#include "quar/audit.h"
#include "quar/memory.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

using quartest::TempDir;

std::vector<std::string> read_lines(const std::string &path)
{
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Makes, fills and pushes one entry; returns the push result.
int push_one(const std::string &device, const std::string &id)
{
  quar_auditentry *e = quar_auditentry_alloc2(device.c_str(), 3, 81, id.c_str(), timeval{1797951845, 0});
  if (!e)
    return -2;
  quar_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  quar_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 48.137);
  quar_auditentry_add_witness(e, "cam-a");
  quar_auditentry_add_snapshot_w_retry(e, "cam-a", 0);
  int result = quar_auditlog_push(e);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  return result;
}

// The "id" of a JSON line, or "<bad: ...>".
std::string id_of(const std::string &line)
{
  json_error_t error;
  json_t *root = json_loads(line.c_str(), 0, &error);
  if (!root)
    return std::string("<bad: ") + error.text + ">";
  json_t *id = json_object_get(root, "id");
  std::string text = json_is_string(id) ? json_string_value(id) : "<no id>";
  json_decref(root);
  return text;
}

// Each test leaves the log closed, the queue limit and capture at their defaults.
class AuditLogTest : public ::testing::Test {
 protected:
  void TearDown() override
  {
    quar_auditlog_close();
    quar_auditlog_set_queue_limit(0);
    quar_auditlog_set_queue_bytes(0);
    quar_auditlog_set_capture(nullptr, nullptr);
  }
  TempDir dir_;
};

TEST_F(AuditLogTest, WritesOneLinePerPushInOrder)
{
  quartest::LiveCounts counts;
  ASSERT_FALSE(dir_.path().empty());
  const std::string path = dir_.file("audit.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  const unsigned long written_before = quar_auditlog_written_count();
  const unsigned long pushed_before = quar_auditlog_pushed_count();
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(push_one("radar-north", "id-" + std::to_string(i)), 0) << "push " << i;
  quar_auditlog_flush();
  EXPECT_EQ(quar_auditlog_pushed_count() - pushed_before, 100u);
  EXPECT_EQ(quar_auditlog_written_count() - written_before, 100u);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 100u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(id_of(lines[i]), "id-" + std::to_string(i)) << "line " << i << ": " << lines[i];
  EXPECT_EQ(lines[0],
            "{\"time\":\"2026-12-22T15:04:05.000Z\",\"device\":\"radar-north\",\"type\":3,\"subtype\":81,"
            "\"id\":\"id-0\",\"classifiers\":{\"EVENT-SOURCE\":{\"value\":\"sensor\"},"
            "\"GEO-lat\":{\"value\":\"48.137000\"}},\"witnesses\":[\"cam-a\"],"
            "\"snapshots\":[{\"device\":\"cam-a\",\"retry\":0}]}");
  quar_auditlog_close();
  EXPECT_NO_LEAKS(counts);
}

TEST_F(AuditLogTest, AppendsToAnExistingFile)
{
  const std::string path = dir_.file("audit.jsonl");
  {
    std::ofstream out(path);
    out << "{\"earlier\":true}\n";
  }
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  ASSERT_EQ(push_one("r", "new"), 0);
  quar_auditlog_close();
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  EXPECT_EQ(id_of(lines[1]), "new");
}

TEST_F(AuditLogTest, EntryIsVisibleWithoutFlush)
{
  const std::string path = dir_.file("audit.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  ASSERT_EQ(push_one("r", "soon"), 0);
  // The writer writes as soon as it has something; wait (bounded) for it.
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    lines = read_lines(path);
    if (lines.empty())
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(id_of(lines[0]), "soon");
}

TEST_F(AuditLogTest, PushAfterCloseFailsAndKeepsNoReference)
{
  quartest::LiveCounts counts;
  const std::string path = dir_.file("audit.jsonl");
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  quar_auditlog_close();
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "late", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  const unsigned long pushed_before = quar_auditlog_pushed_count();
  EXPECT_EQ(quar_auditlog_push(e), -1);
  EXPECT_EQ(quar_refo_count(e), 1);
  EXPECT_EQ(quar_auditlog_pushed_count(), pushed_before);
  __refo_ref(e, -1, "", QUAR_LOCATION);
  EXPECT_TRUE(read_lines(path).empty());
  // Opening again starts it again.
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  EXPECT_EQ(push_one("r", "again"), 0);
  quar_auditlog_close();
  ASSERT_EQ(read_lines(path).size(), 1u);
  EXPECT_NO_LEAKS(counts);
}

TEST_F(AuditLogTest, OpenFailureIsReported)
{
  quartest::LogCapture log;
  const std::string path = dir_.file("missing-dir/audit.jsonl");
  EXPECT_EQ(quar_auditlog_open(path.c_str()), -1);
  EXPECT_TRUE(log.contains("missing-dir/audit.jsonl")) << log.dump();
}

// The log holds its own reference until the entry is written.
TEST_F(AuditLogTest, LogHoldsAReferenceUntilWritten)
{
  quartest::LiveCounts counts;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(quar_auditlog_open_fd(fds[1]), 0);
  quar_auditentry *e = quar_auditentry_alloc2("r", 3, 81, "held", timeval{0, 0});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(quar_auditlog_push(e), 0);
  __refo_ref(e, -1, "", QUAR_LOCATION);  // the creator lets go at once
  quar_auditlog_flush();
  char buf[4096];
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  ASSERT_GT(n, 0);
  buf[n] = '\0';
  EXPECT_EQ(id_of(std::string(buf, static_cast<size_t>(n - 1))), "held") << buf;
  quar_auditlog_close();
  close(fds[0]);
  EXPECT_NO_LEAKS(counts);
}

TEST_F(AuditLogTest, PerThreadOrderAndExactCountUnderConcurrentPushers)
{
  const std::string path = dir_.file("audit.jsonl");
  quar_auditlog_set_queue_limit(64);  // small, so that pushers also wait for the writer
  ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i)
        if (push_one("radar-" + std::to_string(t), std::to_string(t) + ":" + std::to_string(i)) != 0)
          ++failures;
    });
  for (auto &thread : threads)
    thread.join();
  quar_auditlog_flush();
  EXPECT_EQ(failures.load(), 0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string id = id_of(lines[i]);
    size_t colon = id.find(':');
    ASSERT_NE(colon, std::string::npos) << "line " << i << ": " << lines[i];
    int t = std::atoi(id.c_str());
    int seq = std::atoi(id.c_str() + colon + 1);
    ASSERT_TRUE(t >= 0 && t < kThreads) << "line " << i << ": " << lines[i];
    ASSERT_EQ(seq, next[t]) << "thread " << t << " out of order at line " << i << ": " << lines[i];
    ++next[t];
  }
}

// A close while pushers wait for room: the writer ends only after the
// entries of every pusher that was waiting are written. The queue holds one
// entry's bytes here, so the pushers wake only when the writer lets go of the
// entry it wrote, and find the queue empty: a writer that ended on an empty
// queue without waiting for them would lose their entries.
TEST_F(AuditLogTest, NothingIsLostWhenClosedUnderLoad)
{
  quar_auditentry *probe = quar_auditentry_alloc2("r0", 3, 81, "000000", timeval{1797951845, 0});
  ASSERT_NE(probe, nullptr);
  quar_auditentry_add_classifier2(probe, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  quar_auditentry_add_classifier2(probe, "GEO-lat", "{\"value\":\"%.6f\"}", 48.137);
  quar_auditentry_add_witness(probe, "cam-a");
  quar_auditentry_add_snapshot_w_retry(probe, "cam-a", 0);
  const size_t entry_bytes = quar_audit::audit_entry_bytes(probe);
  __refo_ref(probe, -1, "", QUAR_LOCATION);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread closer;
  // At the end, even of a failed check: the reading end closed, so that a
  // writer left in its write fails it, and the close joined.
  struct AtEnd {
    int fd;
    std::thread &closer;
    ~AtEnd()
    {
      close(fd);
      if (closer.joinable())
        closer.join();
    }
  } at_end{fds[0], closer};
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // The pipe is full before the log opens (of empty lines, which the reading
  // below passes over): the writer's first write waits until the test reads,
  // so the pushers that wait for room cannot be let in by a writer that was
  // only slow.
  const int flags = fcntl(fds[1], F_GETFL);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string newlines(4096, '\n');
  while (write(fds[1], newlines.data(), newlines.size()) > 0) {
  }
  while (write(fds[1], "\n", 1) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags), 0);
  quar_auditlog_set_queue_bytes(entry_bytes);
  ASSERT_EQ(quar_auditlog_open_fd(fds[1]), 0);
  constexpr int kPushers = 4;
  // Shared with the pushers, which a faulty writer can leave waiting for ever.
  struct Shared {
    std::atomic<long> accepted{0};
    std::atomic<int> inside{0}, finished{0};
  };
  auto shared = std::make_shared<Shared>();
  for (int t = 0; t < kPushers; ++t)
    std::thread([shared, t] {
      for (long i = 0; i < 1000000; ++i) {
        ++shared->inside;
        const int result = push_one("r" + std::to_string(t), std::to_string(i));
        --shared->inside;
        if (result != 0)
          break;  // the log is closed
        ++shared->accepted;
      }
      ++shared->finished;
    }).detach();
  // Nobody reads yet: the writer sits in its write and every pusher waits
  // for room.
  for (int i = 0; i < 1000 && quar_auditlog_waiting_pushers() < kPushers; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(quar_auditlog_waiting_pushers(), static_cast<size_t>(kPushers)) << "the queue never filled";
  closer = std::thread([] { quar_auditlog_close(); });
  std::string data;
  char buf[65536];
  std::this_thread::sleep_for(200ms);  // the close has marked the log closed (it takes no time)
  ASSERT_EQ(shared->inside.load(), kPushers) << "the waiting pushers are still waiting";
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    data.append(buf, static_cast<size_t>(n));  // until the writer closes its end
  closer.join();
  for (int i = 0; i < 500 && shared->finished.load() < kPushers; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shared->finished.load(), kPushers) << "pushers were left waiting after the close";
  const long accepted = shared->accepted.load();
  std::istringstream in(data);
  std::string line;
  long lines = 0;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;  // what filled the pipe
    EXPECT_EQ(id_of(line).rfind("<bad", 0), std::string::npos) << "line " << lines << ": " << line;
    ++lines;
  }
  EXPECT_EQ(lines, accepted);
}

// A destination that takes its bytes slowly holds the pushers back; every
// entry arrives, in order.
TEST_F(AuditLogTest, SlowDestinationHoldsPushersBackWithoutLoss)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  quar_auditlog_set_queue_limit(8);
  ASSERT_EQ(quar_auditlog_open_fd(fds[1]), 0);
  constexpr int kTotal = 400;
  std::atomic<int> pushed{0};
  std::thread pusher([&] {
    for (int i = 0; i < kTotal; ++i) {
      ASSERT_EQ(push_one("slow", std::to_string(i)), 0) << "push " << i;
      ++pushed;
    }
  });
  // Nobody reads yet: the pipe (4 KiB), the writer's batch and the queue fill
  // up and the pusher waits.
  int seen = -1;
  for (int i = 0; i < 50 && seen != pushed.load(); ++i) {
    seen = pushed.load();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(pushed.load(), kTotal) << "the pusher was never held back";
  // Drain slowly.
  std::string data;
  char buf[512];
  size_t lines = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lines < static_cast<size_t>(kTotal) && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0)
      break;
    data.append(buf, static_cast<size_t>(n));
    lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pusher.join();
  quar_auditlog_close();
  close(fds[0]);
  std::istringstream in(data);
  std::string line;
  int i = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(id_of(line), std::to_string(i)) << "line " << i << ": " << line;
    ++i;
  }
  EXPECT_EQ(i, kTotal);
}

TEST_F(AuditLogTest, StdoutDestination)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  int opened = quar_auditlog_open("-");
  int result = push_one("r", "to-stdout");
  quar_auditlog_close();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(result, 0);
  char buf[4096];
  ssize_t n = read(fds[0], buf, sizeof(buf));
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<size_t>(n));
  ASSERT_EQ(text.back(), '\n') << text;
  EXPECT_EQ(id_of(text.substr(0, text.size() - 1)), "to-stdout") << text;
}

struct Captured {
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::thread::id> threads;
};

void capture_fn(void *data, quar_auditentry *entry)
{
  auto *captured = static_cast<Captured *>(data);
  std::lock_guard<std::mutex> lock(captured->mutex);
  captured->ids.emplace_back(quar_auditentry_id(entry));
  captured->threads.push_back(std::this_thread::get_id());
}

TEST_F(AuditLogTest, CaptureRunsOnThePushingThreadWithoutAnyDestination)
{
  quartest::LiveCounts counts;
  Captured captured;
  quar_auditlog_set_capture(capture_fn, &captured);
  ASSERT_TRUE(quartest::no_audit_writer_within(3000ms)) << "a writer of an earlier test is still there";
  ASSERT_EQ(quar_auditlog_open(nullptr), 0);  // nowhere: a process with capture only
  const unsigned long pushed_before = quar_auditlog_pushed_count();
  EXPECT_EQ(push_one("r", "a"), 0);
  std::thread other([] { EXPECT_EQ(push_one("r", "b"), 0); });
  other.join();
  // A writer would be there, named, well within this time.
  EXPECT_FALSE(quartest::audit_writers_within(1, 300ms)) << "a log without destination must not start a writer";
  EXPECT_EQ(quar_auditlog_pushed_count() - pushed_before, 2u);
  quar_auditlog_set_capture(nullptr, nullptr);
  EXPECT_EQ(push_one("r", "c"), 0);
  ASSERT_EQ(captured.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(captured.threads[0], std::this_thread::get_id());
  EXPECT_NE(captured.threads[1], std::this_thread::get_id());
  EXPECT_NO_LEAKS(counts);
}

// The other half of the check above: a log with a destination has its
// writer, under the name the check looks for.
TEST_F(AuditLogTest, ALogWithADestinationHasItsNamedWriter)
{
  ASSERT_TRUE(quartest::no_audit_writer_within(3000ms));
  ASSERT_EQ(quar_auditlog_open(dir_.file("audit.jsonl").c_str()), 0);
  EXPECT_TRUE(quartest::audit_writers_within(1, 3000ms));
  quar_auditlog_close();
  // A joined thread can stay listed for a moment after the join.
  EXPECT_TRUE(quartest::no_audit_writer_within(3000ms));
}

TEST_F(AuditLogTest, FlushAndCloseWithoutWriterReturnAtOnce)
{
  quar_auditlog_flush();
  quar_auditlog_close();
  quar_auditlog_close();
  ASSERT_EQ(quar_auditlog_open(nullptr), 0);
  quar_auditlog_flush();
}

// A destination that fails part-way through a line (a full disk, a file
// size limit) and then works again: the torn line stays alone, every entry
// after it is a whole line of its own, and only whole lines count as written.
TEST_F(AuditLogTest, AWriteThatFailsInsideALineNeverTearsTheNextEntry)
{
  struct Case {
    const char *name;
    long room;  // bytes the destination takes of the second entry's line before failing
  };
  const Case cases[] = {
      {"fails inside the line", 40},
      {"fails at the line's start", 0},
  };
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("case: ") + c.name);
    quartest::LogCapture log;
    const std::string path = dir_.file((std::string("torn-") + std::to_string(c.room) + ".jsonl").c_str());
    ASSERT_EQ(quar_auditlog_open(path.c_str()), 0);
    ASSERT_EQ(push_one("r", "first"), 0);
    quar_auditlog_flush();
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    rlimit limited = original;
    limited.rlim_cur = static_cast<rlim_t>(st.st_size + c.room);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const unsigned long written_before = quar_auditlog_written_count();
    ASSERT_EQ(push_one("r", "lost"), 0);
    quar_auditlog_flush();
    const unsigned long written_while_failing = quar_auditlog_written_count() - written_before;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);

    ASSERT_EQ(push_one("r", "after"), 0);
    ASSERT_EQ(push_one("r", "later"), 0);
    quar_auditlog_flush();
    const unsigned long written_after = quar_auditlog_written_count() - written_before;
    quar_auditlog_close();

    EXPECT_EQ(written_while_failing, 0u) << "room: " << c.room;
    EXPECT_EQ(written_after, 2u) << "room: " << c.room;
    EXPECT_TRUE(log.contains("Audit log write failed")) << "room: " << c.room << "\n" << log.dump();
    std::vector<std::string> lines = read_lines(path);
    std::vector<std::string> ids;
    for (const std::string &line : lines)
      if (id_of(line).rfind("<bad", 0) != 0)
        ids.push_back(id_of(line));
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "after", "later"})) << "room: " << c.room;
    EXPECT_EQ(lines.size(), 3u) << "room: " << c.room << ": the torn part is cut off, not left as a line";
    for (const std::string &line : lines)
      EXPECT_TRUE(line.find("\"id\":\"after\"") == std::string::npos || line.rfind("{\"time\":", 0) == 0)
          << "room: " << c.room << ": an entry must start its own line: " << line;
  }
  setrlimit(RLIMIT_FSIZE, &original);
  sigaction(SIGXFSZ, &previous, nullptr);
}

} // namespace
