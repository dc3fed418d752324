// The runtime in-process: devices from a devices file run on a fake device
// interface; built-in commands; shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/host_journal.h"
#include "live_counts.h"
#include "log_capture.h"
#include "program_test_util.h"
#include "quar/category.h"
#include "quar/cli.h"
#include "quar/device.h"
#include "quar/discovery.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/netsock.h"
#include "quar/audit.h"
#include "quar/refobj.h"
#include "runtime/runtime.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- a fake device interface ----

struct FakeSensor {
  // Borrowed, not copied: fake_destroy reads through this pointer again, so the host's string has
  // to outlive the sensor.
  const char *id;      // as the host passed it
  std::string id_copy; // to prove the host kept it alive
  quar_category *attributes;
  // Atomic because fake_loop keeps its own thread busy until another thread sets this through
  // fake_stop.
  std::atomic<int> stop{0};
  // 0 is a real value here: the elapsed time is then already long enough, so the loop returns
  // right after its first tick.
  long return_after_ms = -1; // -1: run until stopped
  int result = 0;
  int connect_port = 0;      // > 0: the loop connects there once, then returns -1
};

// Shared between the interface callbacks on the host's threads and the test body. The mutex guards
// the plain fields; connecting is atomic so that a test can poll it without the lock.
struct FakeStats {
  std::mutex mutex;
  // Counts successful inits alone; a refused one goes to init_failures. After a stop this should
  // therefore equal destroys.
  int inits = 0;
  int init_failures = 0;
  int destroys = 0;
  int stops = 0;
  // Starts true and is only ever cleared, so one bad destroy among several still shows at the end.
  bool id_alive_at_destroy = true;
  // One entry per call of fake_loop: the size counts the starts, and the distance between two
  // neighbours is one run plus the pause after it.
  std::vector<Clock::time_point> loop_starts;
  std::vector<unsigned int> options_at_init;
  std::vector<std::string> attribute_k;
  std::atomic<int> connecting{0};
  int connect_result = 1; // 1: no connect returned yet
  int connect_errno = 0;
};
// The callbacks are plain functions and init gets no user pointer, so they find the counters here.
// They use it unchecked: it must be set before the runtime starts and stay set until the device
// threads have ended.
FakeStats *g_stats = nullptr;

// The device's section in the devices file scripts the fake: MODE makes init fail,
// RETURN_AFTER_MS, RESULT and CONNECT_PORT shape the loop, and K is just recorded to prove that
// attributes arrive.
int fake_init(quar_category *attributes, const char *device_id, void **sensor)
{
  std::lock_guard lock(g_stats->mutex);
  // Recorded before MODE is read, so a failing init leaves an entry too.
  g_stats->options_at_init.push_back(quar_options);
  const char *mode = quar_variable_find(attributes, "MODE");
  // Leaves before anything is allocated or *sensor is written: a failed init owns nothing, and the
  // tests expect no destroy for it.
  if (mode && std::strcmp(mode, "fail") == 0) {
    ++g_stats->init_failures;
    return -1;
  }
  // Ownership passes to the host through *sensor; fake_destroy deletes it.
  auto s = new FakeSensor;
  s->id = device_id;
  s->id_copy = device_id;
  s->attributes = attributes;
  if (const char *after = quar_variable_find(attributes, "RETURN_AFTER_MS"))
    s->return_after_ms = std::atol(after);
  if (const char *result = quar_variable_find(attributes, "RESULT"))
    s->result = std::atoi(result);
  if (const char *port = quar_variable_find(attributes, "CONNECT_PORT"))
    s->connect_port = std::atoi(port);
  const char *k = quar_variable_find(attributes, "K");
  // A missing key gets a visible text, since a std::string must not be built from a null pointer.
  g_stats->attribute_k.push_back(k ? k : "(none)");
  ++g_stats->inits;
  *sensor = s;
  return 0;
}

// Has two modes: with CONNECT_PORT it makes one blocking connect, records the outcome and returns
// -1; otherwise it ticks about every 5 ms until it is stopped or its time is up.
int fake_loop(void *sensor, quar_tick_fn tick, void *tick_data)
{
  auto s = static_cast<FakeSensor *>(sensor);
  {
    // The lock has a block of its own: held during the loop, it would block fake_stop and every
    // test that reads the counters.
    std::lock_guard lock(g_stats->mutex);
    g_stats->loop_starts.push_back(Clock::now());
  }
  if (s->connect_port > 0) {
    // As a radar driver connects: a blocking socket with a 5 s send time-out.
    std::string text = "127.0.0.1:" + std::to_string(s->connect_port);
    quar_sockaddr *addrs = nullptr;
    // These stand if the address does not resolve. connecting then stays 0, so the waiting test
    // fails there instead of measuring a connect that never began.
    int result = -1, error = EINVAL;
    if (quar_sockaddr_resolve(&addrs, text.c_str(), 0, 0) == 1) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval five{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof(five));
      // Raised just before the call, so a waiting test knows that the connect is about to start,
      // not that it already blocks.
      ++g_stats->connecting;
      result = quar_connect(fd, addrs);
      // Saved at once, because the close and the free below may overwrite errno.
      error = errno;
      ::close(fd);
    }
    __quar_free(addrs, QUAR_LOCATION);
    std::lock_guard lock(g_stats->mutex);
    g_stats->connect_result = result;
    g_stats->connect_errno = error;
    return -1;
  }
  Clock::time_point started = Clock::now();
  // The flag is looked at once per round, so a stop is noticed after at most one tick and one 5 ms
  // sleep.
  while (!s->stop.load()) {
    tick(0, tick_data);
    if (s->return_after_ms >= 0 && Clock::now() - started >= std::chrono::milliseconds(s->return_after_ms))
      return s->result;
    std::this_thread::sleep_for(5ms);
  }
  // A stopped loop returns 0 whatever RESULT says; RESULT counts only when the time ran out.
  return 0;
}

// Only raises the flag and counts, so repeated calls do no harm; the tests ask for at least one
// stop, not exactly one.
void fake_stop(void *sensor)
{
  static_cast<FakeSensor *>(sensor)->stop = 1;
  std::lock_guard lock(g_stats->mutex);
  ++g_stats->stops;
}

void fake_destroy(void *sensor)
{
  auto s = static_cast<FakeSensor *>(sensor);
  std::lock_guard lock(g_stats->mutex);
  ++g_stats->destroys;
  // Two checks share the flag: the identifier must still read as it did at init, and the attribute
  // list must still be readable without containing the 'interface' key that chose this driver.
  if (s->id_copy != s->id || quar_variable_find(s->attributes, "interface") != nullptr)
    g_stats->id_alive_at_destroy = false;
  delete s;
}

// Has static storage because the host is given a pointer to it: the object must exist from the
// registration in SetUp to the removal in TearDown.
quar_device_interface g_fake = {
    .kind = QUAR_DEVICE_KIND_SENSOR,
    .name = "FakeLoop",
    .reserved0 = nullptr,
    .probe = nullptr,
    .init = fake_init,
    .loop = fake_loop,
    .set_option = nullptr,
    .get_aux = nullptr,
    .stop = fake_stop,
    .destroy = fake_destroy,
    .reserved1 = nullptr,
};

// GoogleTest builds a new fixture for each test, so counters, directory and devices file start
// fresh every time, while the registered interface and g_stats are process-wide and have to be
// undone in TearDown.
class Runtime : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_stats = &stats_;
    ASSERT_EQ(quar_device_interface_register(&g_fake), 0);
    // Drops the records of earlier tests, so that positions in the journal compare events of this
    // test alone.
    quar_host_journal_clear();
  }
  void TearDown() override
  {
    // Has to come first: until it returns, device threads may still call into g_fake and use
    // g_stats. For tests that stopped the runtime themselves this is a second stop.
    quar_runtime_stop();
    quar_device_interface_unregister(&g_fake);
    g_stats = nullptr;
  }

  // Starts the runtime on a devices file with text; returns its status.
  int start(const std::string &text, std::string *error_out = nullptr, int sensor_debug = 0)
  {
    // Kept in a member because the config holds a bare pointer to the text, and because tests
    // build the expected messages from the path.
    path_ = dir_.write("devices.ini", text);
    quar_runtime_config config = {nullptr, path_.c_str(), sensor_debug, 0};
    char error[1024] = "";
    int status = quar_runtime_start(&config, error, sizeof(error));
    if (error_out)
      *error_out = error;
    return status;
  }

  // Runs one command line as the console would and returns what it wrote. The tests see result 0
  // for success, 1 for wrong usage, 2 for a refused argument and -1 for a command that is not
  // registered.
  std::string command(const std::string &line, int *result = nullptr)
  {
    quartest::OutputCapture out;
    int r = quar_cli_command(out.fd(), line.c_str());
    if (result)
      *result = r;
    return out.text();
  }

  // Waits until pred holds (checked every 10 ms) or timeout passes.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 3000ms)
  {
    Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (pred())
        return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
  }

  // The device show line of a device.
  std::string show_line(const std::string &id)
  {
    std::string all = command("device show");
    // The newline before and the blank after make the identifier match a whole first column:
    // 'radar-1' does not find the line of 'radar-10'.
    size_t at = all.find("\n" + id + " ");
    if (at == std::string::npos)
      return "(no line for " + id + " in:\n" + all + ")";
    size_t end = all.find('\n', at + 1);
    // at is the newline before the line, so it is left out as well: with at = 10 and end = 30 this
    // takes 19 characters from position 11.
    return all.substr(at + 1, end - at - 1);
  }

  FakeStats stats_;
  quartest::TempDir dir_;
  std::string path_;
};

// Splits on runs of blanks, so column padding does not matter. When show_line found nothing, its
// text splits into '(no', 'line', 'for' and so on; field 2 is then 'for', which matches no device
// state.
std::vector<std::string> words(const std::string &line)
{
  std::vector<std::string> result;
  size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
    size_t end = line.find(' ', at);
    result.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // After the last word this is npos; the next search from there finds nothing and ends the
    // loop.
    at = end;
  }
  return result;
}

TEST_F(Runtime, RunsADeviceAndShutsItDownInOrder)
{
  quartest::LogCapture log;
  // Taken before the start, so that everything the runtime allocates has to be given back by the
  // check at the end.
  quartest::LiveCounts counts;
  ASSERT_EQ(start("[dev-a]\ninterface = FakeLoop\nK = value of k\n"), 0);
  ASSERT_TRUE(eventually([&] { return show_line("dev-a").find(" UTC") != std::string::npos; }))
      << "no tick shown: " << show_line("dev-a");
  // The columns are identifier, interface, state, number of loop starts and last loop result.
  std::vector<std::string> fields = words(show_line("dev-a"));
  ASSERT_GE(fields.size(), 5u) << show_line("dev-a");
  EXPECT_EQ(fields[1], "FakeLoop") << show_line("dev-a");
  EXPECT_EQ(fields[2], "running") << show_line("dev-a");
  EXPECT_EQ(fields[3], "1") << show_line("dev-a");
  EXPECT_EQ(fields[4], "-") << "no result before the loop returned: " << show_line("dev-a");

  Clock::time_point stop_at = Clock::now();
  quar_runtime_stop();
  EXPECT_LT(Clock::now() - stop_at, 1000ms) << "stopping a responsive device must be quick";
  {
    std::lock_guard lock(stats_.mutex);
    EXPECT_EQ(stats_.inits, 1);
    EXPECT_GE(stats_.stops, 1);
    EXPECT_EQ(stats_.destroys, 1);
    EXPECT_TRUE(stats_.id_alive_at_destroy);
    EXPECT_EQ(stats_.attribute_k, std::vector<std::string>{"value of k"});
  }
  std::vector<std::string> journal = quar_host_journal_lines();
  auto pos = [&](const std::string &record) {
    // A record that is missing gets the position journal.size(), one past the last real one.
    return std::find(journal.begin(), journal.end(), record) - journal.begin();
  };
  EXPECT_LT(pos("cli_register device show"), pos("device_init dev-a"));
  EXPECT_LT(pos("device_init dev-a"), pos("device_destroy dev-a"));
  EXPECT_LT(pos("device_destroy dev-a"), pos("cli_unregister device show"));
  // Completes the three checks above: the positions rise strictly, so if the last record is really
  // in the journal, the earlier ones are too.
  EXPECT_LT(pos("cli_unregister device show"), static_cast<long>(journal.size()));

  int result = 0;
  command("device show", &result);
  EXPECT_EQ(result, -1) << "built-in commands are gone after the stop";
  EXPECT_NO_LEAKS(counts);
}

// A loopback listener whose accept queue is full: a further connect gets no
// answer (its SYN is dropped) and would wait for its whole send time-out.
class SilentListener {
public:
  SilentListener()
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 for the bind, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // On a failure port_ keeps its 0, which the test asserts against, and the destructor still
    // closes a socket that was opened.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 || ::listen(fd_, 0) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Nobody accepts here, so with a backlog of 0 four connects are more than the queue takes.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, or the first filler without an answer would hang this constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms); // let the handshakes settle
  }
  ~SilentListener()
  {
    for (int c : fillers_)
      ::close(c);
    if (fd_ >= 0)
      ::close(fd_);
  }
  // A copy would close the same descriptors a second time.
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A shutdown while a device's connect gets no answer: the connect gives up at
// once (ECANCELED) instead of holding the stop for its 5 s send time-out.
TEST_F(Runtime, StopEndsAConnectThatGetsNoAnswer)
{
  quartest::LogCapture log;
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string devices = "[mute]\ninterface = FakeLoop\nCONNECT_PORT = " + std::to_string(listener.port()) + "\n";
  ASSERT_EQ(start(devices), 0) << "input: " << devices;
  ASSERT_TRUE(eventually([&] { return stats_.connecting.load() > 0; })) << "input: " << devices;
  std::this_thread::sleep_for(200ms); // well inside the connect
  Clock::time_point stop_at = Clock::now();
  EXPECT_EQ(quar_runtime_stop(), 0) << "input: " << devices;
  EXPECT_LT(Clock::now() - stop_at, 1000ms) << "input: " << devices;
  // Taken only after the stop: fake_loop and fake_stop need this mutex to finish, so holding it
  // across the stop would lock up.
  std::lock_guard lock(stats_.mutex);
  EXPECT_EQ(stats_.connect_result, -1) << "input: " << devices;
  // The error number tells a cancelled connect from one that ran into its time-out.
  EXPECT_EQ(stats_.connect_errno, ECANCELED) << "input: " << devices << ": " << std::strerror(stats_.connect_errno);
  EXPECT_EQ(stats_.destroys, 1) << "input: " << devices;
}

// The host's threads carry names: the audit writer, the status sampler, and
// each device's thread its device identifier, cut to the 15 bytes Linux keeps.
TEST_F(Runtime, ThreadsCarryNames)
{
  quartest::LogCapture log;
  // Opened before the names are collected, because the audit writer's thread is among those
  // wanted.
  ASSERT_EQ(quar_auditlog_open(dir_.file("audit.jsonl").c_str()), 0);
  ASSERT_EQ(start("[radar-1]\ninterface = FakeLoop\n[radar-north-harbour-entrance]\ninterface = FakeLoop\n"), 0);
  // The last name is 'radar-north-harbour-entrance' after 15 bytes: 'radar-' is 6, 'north-'
  // another 6, 'har' the last 3.
  const std::vector<std::string> wanted = {"quar-audit", "quar-status", "radar-1", "radar-north-har"};
  std::vector<std::string> names;
  auto has = [&](const std::string &name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // The outcome of the wait is not checked here; the loop below reports each missing name together
  // with the names that were found.
  eventually([&] { // a new thread names itself as it starts
    names = quartest::thread_names();
    return std::all_of(wanted.begin(), wanted.end(), has);
  });
  std::string all;
  for (const std::string &n : names)
    all += " '" + n + "'";
  for (const std::string &w : wanted)
    EXPECT_TRUE(has(w)) << "no thread named '" << w << "' among:" << all;
  EXPECT_EQ(quar_runtime_stop(), 0);
  quar_auditlog_close();
}

// One device that cannot run does not fail the start: the status is 0 although two of the three
// sections are skipped.
TEST_F(Runtime, SkipsUnknownInterfacesAndFailedInitsAndRunsTheRest)
{
  quartest::LogCapture log;
  ASSERT_EQ(start("[good]\ninterface = FakeLoop\n"
                  "[unknown]\ninterface = NoSuchInterface\n"
                  "[broken]\ninterface = FakeLoop\nMODE = fail\n"),
            0);
  EXPECT_TRUE(log.contains("Device 'unknown' (" + path_ +
                           ":3): no loaded module provides the device interface 'NoSuchInterface'; skipped"))
      << log.dump();
  EXPECT_TRUE(log.contains("Device 'broken' (" + path_ + ":5): init of interface 'FakeLoop' failed; skipped"))
      << log.dump();
  // Only the running state is waited for, as it depends on the device's thread; the skipped
  // devices were already logged when the start returned.
  ASSERT_TRUE(eventually([&] { return words(show_line("good")).at(2) == "running"; })) << show_line("good");
  EXPECT_EQ(words(show_line("unknown")).at(2), "failed") << show_line("unknown");
  EXPECT_EQ(words(show_line("broken")).at(2), "failed") << show_line("broken");
  quar_runtime_stop();
  std::lock_guard lock(stats_.mutex);
  EXPECT_EQ(stats_.inits, 1);
  EXPECT_EQ(stats_.init_failures, 1);
  EXPECT_EQ(stats_.destroys, 1);
}

TEST_F(Runtime, ABadDevicesFileStartsNothing)
{
  quartest::LogCapture log;
  std::string error;
  // The good section stands before the bad line, so inits == 0 below shows that the whole file is
  // judged before a device is started.
  EXPECT_EQ(start("[ok]\ninterface = FakeLoop\nthis is not ini\n", &error), QUAR_EXIT_USAGE);
  EXPECT_EQ(error, path_ + ":3: expected '[device]' or 'name = value', got 'this is not ini'");
  int result = 0;
  command("core show help", &result);
  EXPECT_EQ(result, -1) << "nothing may stay registered";
  std::lock_guard lock(stats_.mutex);
  EXPECT_EQ(stats_.inits, 0);
}

TEST_F(Runtime, RestartsAReturningLoopAfterAPauseThatStopInterrupts)
{
  quartest::LogCapture log;
  // The loop returns -1 after a single tick, so the distance between two starts is almost entirely
  // the host's pause.
  ASSERT_EQ(start("[flaky]\ninterface = FakeLoop\nRETURN_AFTER_MS = 0\nRESULT = -1\n"), 0);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(stats_.mutex);
        return stats_.loop_starts.size() >= 2;
      },
      4000ms))
      << log.dump();
  {
    std::lock_guard lock(stats_.mutex);
    auto gap = stats_.loop_starts[1] - stats_.loop_starts[0];
    EXPECT_GE(gap, 950ms) << "the first restart pause is one second";
    EXPECT_LT(gap, 2500ms) << "the first restart pause is one second";
  }
  EXPECT_TRUE(log.contains("Device 'flaky': loop returned -1 after")) << log.dump();
  EXPECT_TRUE(log.contains("restarting in 1000 ms")) << log.dump();
  // Now in its second pause of two seconds.
  ASSERT_TRUE(eventually([&] { return words(show_line("flaky")).at(2) == "paused"; })) << show_line("flaky");
  // The wait above is needed because a start is recorded when the loop begins, before it has
  // returned. By now two starts have been counted, and the last result is -1.
  std::vector<std::string> fields = words(show_line("flaky"));
  EXPECT_EQ(fields.at(3), "2") << show_line("flaky");
  EXPECT_EQ(fields.at(4), "-1") << show_line("flaky");
  EXPECT_TRUE(log.contains("restarting in 2000 ms")) << log.dump();

  Clock::time_point stop_at = Clock::now();
  quar_runtime_stop();
  // The pause under way lasts 2000 ms, so a stop that sat it out would be well over this limit.
  EXPECT_LT(Clock::now() - stop_at, 500ms) << "the stop must cut the pause short";
  std::lock_guard lock(stats_.mutex);
  // Still two: the interrupted pause must end the device, not start its loop again.
  EXPECT_EQ(stats_.loop_starts.size(), 2u);
  EXPECT_EQ(stats_.destroys, 1);
}

TEST_F(Runtime, SensorDebugIsOnBeforeInit)
{
  quartest::LogCapture log;
  const unsigned int saved = quar_options;
  // Cleared first, so the bit that fake_init sees can only come from the start's sensor_debug
  // argument. The options are process-wide and are put back at the end.
  quar_options &= ~QUAR_OPT_SENSOR_DEBUG;
  ASSERT_EQ(start("[d]\ninterface = FakeLoop\n", nullptr, 1), 0);
  quar_runtime_stop();
  {
    std::lock_guard lock(stats_.mutex);
    ASSERT_EQ(stats_.options_at_init.size(), 1u);
    EXPECT_NE(stats_.options_at_init[0] & QUAR_OPT_SENSOR_DEBUG, 0u);
  }
  quar_options = saved;
}

TEST_F(Runtime, BuiltInCommandsAreListedWithTheirSummaries)
{
  // An empty devices file is valid: the runtime comes up with its built-in commands and no device.
  ASSERT_EQ(start(""), 0);
  // A value that no command here is expected to return, so a result that was never written shows
  // up.
  int result = -5;
  std::string help = command("core show help", &result);
  EXPECT_EQ(result, 0);
  // Names are padded to 17 columns: 'core set debug' has 14 characters and 3 blanks, 'sensor
  // discover' 15 and 2. Searching with the newline pins the end of the summary too.
  for (const char *line : {"core set debug   Set the core or a module's debug level\n",
                           "core show help   Show every command with its summary\n",
                           "device show      Show the configured devices\n", "module show      Show the loaded modules\n",
                           "sensor discover  Discover devices at an endpoint\n"})
    EXPECT_NE(help.find(line), std::string::npos) << "missing: " << line << "in:\n" << help;
  EXPECT_LT(help.find("core set debug"), help.find("sensor discover")) << help;

  std::string modules = command("module show", &result);
  EXPECT_EQ(result, 0);
  // extconfig is listed without counting as a loaded module, hence the 0 in the next check.
  EXPECT_NE(modules.find("extconfig"), std::string::npos) << modules;
  EXPECT_NE(modules.find("0 modules loaded"), std::string::npos) << modules;

  std::string usage = command("module show extra", &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(usage.rfind("Usage: module show\n", 0), 0u) << usage;
}

TEST_F(Runtime, CoreSetDebugSetsTheCoreOrAModuleLevel)
{
  ASSERT_EQ(start(""), 0);
  const int saved_debug = option_debug;
  const unsigned int saved_options = quar_options;
  // Cleared so that the check near the end proves the command itself switched module levels on.
  quar_options &= ~QUAR_OPT_DEBUG_MODULE;

  struct Case {
    const char *line;
    int result;
  };
  // No module is loaded here: a source file name and the host's own name
  // are known, anything else is refused.
  const Case cases[] = {{"core set debug 5", 0},          {"core set debug 3 mod_debug_test.cc", 0},
                        {"core set debug 2 extconfig", 0}, {"core set debug 3 mod_no_such_module", 2},
                        {"core set debug 3 ../x.cc", 2},   {"core set debug", 1},
                        {"core set debug x", 1},           {"core set debug -1", 1},
                        {"core set debug 5x", 1},          {"core set debug 1 a b", 1}};
  // The cases build on each other: the core level 5 from the first one must survive the module
  // levels and the refused lines that follow.
  for (const Case &c : cases) {
    int result = -5;
    std::string out = command(c.line, &result);
    EXPECT_EQ(result, c.result) << "input: " << c.line << "\noutput: " << out;
  }
  EXPECT_EQ(option_debug, 5);
  EXPECT_EQ(quar_debug_get_by_module("mod_debug_test.cc"), 3);
  EXPECT_EQ(quar_debug_get_by_module("mod_no_such_module"), 0) << "a refused name sets nothing";
  // The escape byte typed here must come back as the four visible characters \x1b, so that it
  // cannot steer the terminal.
  EXPECT_EQ(command("core set debug 3 mod_\x1b[2Jx"),
            "No module 'mod_\\x1b[2Jx' is loaded (see 'module show'); a source file name ends in .c or .cc\n")
      << "typed bytes are echoed escaped";
  EXPECT_NE(quar_options & QUAR_OPT_DEBUG_MODULE, 0u);
  // Module levels are kept apart from option_debug, so restoring the saved values below would not
  // undo them.
  command("core set debug 0 mod_debug_test.cc");
  command("core set debug 0 extconfig");
  EXPECT_EQ(quar_debug_get_by_module("mod_debug_test.cc"), 0);
  option_debug = saved_debug;
  quar_options = saved_options;
}

// ---- sensor discover over fake probes ----

struct ProbeSeen {
  std::string host;
  std::string port;
  int calls = 0;
};
ProbeSeen g_probe;

// Notes the host and port it was asked about and hands the caller one item to release; error stays
// untouched.
quar_discovery_item *probe_found(quar_category *variables, char **error)
{
  const char *host = quar_variable_find(variables, "host");
  const char *port = quar_variable_find(variables, "port");
  g_probe.host = host ? host : "(none)";
  g_probe.port = port ? port : "(none)";
  ++g_probe.calls;
  quar_discovery_item *item = quar_discovery_item_alloc();
  if (!item)
    return nullptr;
  quar_string_field_set(item, interface_name, "FakeFound");
  // The firmware is left unset, which is why the expected output shows it as ''.
  quar_string_field_set(item, model, "M-1");
  quar_string_field_set(item, serial, "S/42");
  quar_variable_append(item->attrs, quar_variable_new("channel", "7", ""));
  return item;
}

// Gives an error and an item at once. The expected output prints the error in place of the item,
// and the device does not count as found.
quar_discovery_item *probe_error(quar_category *, char **error)
{
  *error = quar_strdup("Failed to connect to sensor");
  return quar_discovery_item_alloc(); // an item as well: both must be released
}

quar_device_interface g_found = {
    .kind = QUAR_DEVICE_KIND_UNSPECIFIED,
    .name = "FakeFound",
    .reserved0 = nullptr,
    .probe = probe_found,
    .init = nullptr,
    .loop = nullptr,
    .set_option = nullptr,
    .get_aux = nullptr,
    .stop = nullptr,
    .destroy = nullptr,
    .reserved1 = nullptr,
};
quar_device_interface g_error = {
    .kind = QUAR_DEVICE_KIND_UNSPECIFIED,
    .name = "FakeError",
    .reserved0 = nullptr,
    .probe = probe_error,
    .init = nullptr,
    .loop = nullptr,
    .set_option = nullptr,
    .get_aux = nullptr,
    .stop = nullptr,
    .destroy = nullptr,
    .reserved1 = nullptr,
};

TEST_F(Runtime, SensorDiscoverAsksEveryProbeAndReleasesTheAnswers)
{
  ASSERT_EQ(start(""), 0);
  ASSERT_EQ(quar_device_interface_register(&g_found), 0);
  ASSERT_EQ(quar_device_interface_register(&g_error), 0);
  // Taken after the registrations and checked before they are undone, so the balance covers just
  // what the commands allocate.
  quartest::LiveCounts counts;

  struct Case {
    const char *endpoint;
    const char *host;
    const char *port;
  };
  // The port follows the last colon: '::1:20020' splits into '::1' and '20020'. Brackets around an
  // IPv6 address are removed, and a zone such as '%eth0' stays with the host.
  const Case cases[] = {
      {"127.0.0.1:20020", "127.0.0.1", "20020"}, {"[::1]:20020", "::1", "20020"},
      {"::1:20020", "::1", "20020"},             {"radar.example:7", "radar.example", "7"},
      {"[fe80::1%eth0]:99", "fe80::1%eth0", "99"},
  };
  for (const Case &c : cases) {
    g_probe = ProbeSeen();
    int result = -5;
    std::string out = command(std::string("sensor discover ") + c.endpoint, &result);
    EXPECT_EQ(result, 0) << "input: " << c.endpoint << "\n" << out;
    EXPECT_EQ(g_probe.calls, 1) << "input: " << c.endpoint;
    EXPECT_EQ(g_probe.host, c.host) << "input: " << c.endpoint;
    EXPECT_EQ(g_probe.port, c.port) << "input: " << c.endpoint;
    // Both answers are searched for as one piece, so they must follow each other directly,
    // FakeFound first.
    const std::string expected = "FakeFound: found\n"
                                 "   Interface:    'FakeFound'\n"
                                 "   Model:        'M-1'\n"
                                 "   Firmware:     ''\n"
                                 "   Serial:       'S/42'\n"
                                 "   Attrs:\n"
                                 "      channel: '7'\n"
                                 "FakeError: ERROR: 'Failed to connect to sensor'\n";
    EXPECT_NE(out.find(expected), std::string::npos) << "input: " << c.endpoint << "\noutput:\n" << out;
    EXPECT_NE(out.find("1 of "), std::string::npos) << "input: " << c.endpoint << "\noutput:\n" << out;
  }

  // No colon, no host, no port, and brackets with nothing in them: each is refused before a probe
  // is called.
  for (const char *bad : {"nocolon", ":20020", "host:", "[]:1"}) {
    g_probe = ProbeSeen();
    int result = -5;
    std::string out = command(std::string("sensor discover ") + bad, &result);
    EXPECT_EQ(result, 2) << "input: " << bad << "\n" << out;
    EXPECT_EQ(out, std::string("Wrong endpoint '") + bad + "'. Expected host:port\n") << "input: " << bad;
    EXPECT_EQ(g_probe.calls, 0) << "input: " << bad;
  }
  int result = -5;
  std::string out = command("sensor discover", &result);
  EXPECT_EQ(result, 1) << out;
  EXPECT_EQ(out.rfind("Usage: sensor discover", 0), 0u) << out;

  EXPECT_NO_LEAKS(counts);
  quar_device_interface_unregister(&g_error);
  quar_device_interface_unregister(&g_found);
}

TEST(ProgramOptions, AcceptsTheDocumentedOptionsAndRejectsTheRest)
{
  struct Case {
    std::vector<const char *> args;
    int status;
    const char *error;
  };
  // A value may follow as its own argument, be joined to a short option ('-cfile.ini') or stand
  // after '=' on a long one; a lone '-' is a value too. For the keepalive '1,1,1' passes, while an
  // idle time of 0, a count of 200 or a trailing comma is refused.
  const Case cases[] = {
      {{}, 0, ""},
      {{"-c", "f.ini", "-M", "dir", "-x", "device show", "-r", "-a", "-", "-l", "log.txt"}, 0, ""},
      {{"--config=f.ini", "--module-dir", "d", "--exec", "x", "--console", "--audit=a.jsonl", "--log=l"}, 0, ""},
      {{"-ddd", "--debug", "4", "--module-debug", "mod_a=3", "--sensor-debug", "--duration", "1.5"}, 0, ""},
      {{"-cfile.ini", "-x", "a", "-x", "b"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--bogus"}, 1, "unknown option '--bogus'"},
      {{"-q"}, 1, "unknown option '-q'"},
      {{"-c"}, 1, "option '-c' needs a value"},
      {{"--config"}, 1, "option '--config' needs a value"},
      {{"--console=yes"}, 1, "option '--console' takes no value"},
      {{"--debug", "high"}, 1, "option '--debug': 'high' is not a debug level (a number 0 or more)"},
      {{"--debug", "-2"}, 1, "option '--debug': '-2' is not a debug level (a number 0 or more)"},
      {{"--module-debug", "mod_a"}, 1, "option '--module-debug': 'mod_a' is not NAME=LEVEL"},
      {{"--module-debug", "=3"}, 1, "option '--module-debug': '=3' is not NAME=LEVEL"},
      {{"--module-debug", "m=x"}, 1, "option '--module-debug': 'm=x' is not NAME=LEVEL"},
      {{"--duration", "soon"}, 1, "option '--duration': 'soon' is not a number of seconds"},
      {{"--duration", "-1"}, 1, "option '--duration': '-1' is not a number of seconds"},
      {{"stray"}, 1, "unexpected argument 'stray'"},
      {{"--log-rate", "0"}, 0, ""},
      {{"--log-rate=250"}, 0, ""},
      {{"--log-rate", "many"}, 1, "option '--log-rate': 'many' is not a number of messages a second (0: no limit)"},
      {{"--log-rate", "-1"}, 1, "option '--log-rate': '-1' is not a number of messages a second (0: no limit)"},
      {{"--tcp-keepalive", "30,5,6"}, 0, ""},
      {{"--tcp-keepalive=off"}, 0, ""},
      {{"--tcp-keepalive", "1,1,1"}, 0, ""},
      {{"--tcp-keepalive", "30,5"}, 1, "option '--tcp-keepalive': '30,5' is not IDLE,INTERVAL,COUNT (seconds, seconds, probes) or off"},
      {{"--tcp-keepalive", "0,5,6"}, 1, "option '--tcp-keepalive': '0,5,6' is not IDLE,INTERVAL,COUNT (seconds, seconds, probes) or off"},
      {{"--tcp-keepalive", "30,5,6,"}, 1, "option '--tcp-keepalive': '30,5,6,' is not IDLE,INTERVAL,COUNT (seconds, seconds, probes) or off"},
      {{"--tcp-keepalive", "30,5,200"}, 1, "option '--tcp-keepalive': '30,5,200' is not IDLE,INTERVAL,COUNT (seconds, seconds, probes) or off"},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv = {const_cast<char *>("quar")};
    std::string shown;
    for (const char *a : c.args) {
      argv.push_back(const_cast<char *>(a));
      shown += std::string(" ") + a;
    }
    // Ends the list with a null pointer as main's argv does, and the count passed below leaves it
    // out: without options argv has 2 entries and the count is 1.
    argv.push_back(nullptr);
    // Starts empty, so an accepted case that writes nothing compares equal to its expected "".
    char error[256] = "";
    EXPECT_EQ(quar_program_options_check(static_cast<int>(argv.size() - 1), argv.data(), error, sizeof(error)),
              c.status)
        << "input:" << shown;
    EXPECT_STREQ(error, c.error) << "input:" << shown;
  }
}

} // namespace
