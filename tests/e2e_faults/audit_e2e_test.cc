// The audit log through the real quar program: SIGHUP, SIGUSR1 and log
// rotation (a storm of them during a flood too), closed standard
// descriptors, lost entries and their exit status, a destination that takes
// nothing at SIGTERM, and the command line's refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_peer.h"
#include "quar_run.h"
#include "sentences.h"

using namespace sim_test;
using quar_test::LoopbackPeer;
using quar_test::PeerEnd;
using quar_test::PeerScript;

namespace {

std::string nmea(const std::string &body)
{
  char sum[8];
  std::snprintf(sum, sizeof sum, "*%02X\r\n", pathfinder_sim::nmea_checksum(body));
  return "$" + body + sum;
}

std::string report(int track)
{
  return nmea("RATTM," + std::to_string(track) + ",1,90,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A");
}

std::string radar(int port) { return radar_section("radar-1", port, "GEO_POSITION = [45.0, 10.0]"); }

// Reports first..last, one every delay_ms, then the connection stays open.
PeerScript reports(int first, int last, int delay_ms)
{
  PeerScript s;
  for (int t = first; t <= last; ++t)
    s.chunks.push_back({report(t), delay_ms});
  s.end = PeerEnd::hold;
  return s;
}

std::vector<std::string> quar_args(const TempDir &dir, const std::string &devices, std::vector<std::string> extra)
{
  write_file(dir.file("devices.ini"), devices);
  std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"),
                                "--control", dir.file("control")};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Track numbers of every event in the files, with their count.
std::map<long, int> tracks_in(const std::vector<std::string> &paths, std::vector<std::string> &bad)
{
  std::map<long, int> tracks;
  for (const std::string &path : paths) {
    AuditEvents events = read_audit(path);
    bad.insert(bad.end(), events.bad_lines.begin(), events.bad_lines.end());
    for (const Json &e : events.events)
      ++tracks[std::stol(classifier_value(e.get(), "GEO-Pathfinder-trackid"))];
  }
  return tracks;
}

bool exited_by_signal(const ChildProcess &p) { return WIFSIGNALED(p.status()); }

// Log rotation by rename-then-signal, twice, while reports arrive: quar
// lives on, writes each file whole, and every report lands once in one of
// them; the host log moves to its new file too.
TEST(E2eAudit, SighupReopensTheLogsForRotation)
{
  TempDir dir;
  constexpr int kReports = 150;
  LoopbackPeer peer(reports(1, kReports, 15));
  ASSERT_TRUE(peer.ok()) << peer.error();
  QuarRun quar(dir, radar(peer.port()));
  const std::string events = quar.events_path, log = quar.log_path;
  for (int r = 1; r <= 2; ++r) {
    ASSERT_TRUE(wait_for_lines(events, 20, 8000)) << read_file(log);
    ASSERT_EQ(::rename(events.c_str(), (events + "." + std::to_string(r)).c_str()), 0);
    ASSERT_EQ(::rename(log.c_str(), (log + "." + std::to_string(r)).c_str()), 0);
    quar.process.signal(SIGHUP);
    ASSERT_TRUE(wait_for_text(log, "Log reopened on SIGHUP", 5000)) << "no new host log";
  }
  std::vector<std::string> files{events + ".1", events + ".2", events};
  std::vector<std::string> bad;
  for (long long deadline = now_ms() + 10000; now_ms() < deadline;) {
    bad.clear();
    if (tracks_in(files, bad).size() >= static_cast<size_t>(kReports))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_FALSE(exited_by_signal(quar.process)) << "SIGHUP must not end quar";
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();
  bad.clear();
  std::map<long, int> tracks = tracks_in(files, bad);
  EXPECT_TRUE(bad.empty()) << "torn or invalid line: " << bad.front();
  EXPECT_EQ(tracks.size(), static_cast<size_t>(kReports));
  for (const auto &[track, count] : tracks)
    EXPECT_EQ(count, 1) << "track " << track;
  for (const std::string &file : files)
    EXPECT_GT(count_lines(file), 0u) << file << " got nothing";
  EXPECT_NE(read_file(log + ".1").find("Received SIGHUP; reopening the logs"), std::string::npos);
}

// SIGUSR1 reopens the logs for rotation and leaves the devices file alone:
// an edit waiting in it is not applied (SIGHUP applies it).
TEST(E2eAudit, SigusrOneReopensTheLogsWithoutAReload)
{
  TempDir dir;
  LoopbackPeer peer(reports(1, 400, 10));
  ASSERT_TRUE(peer.ok()) << peer.error();
  QuarRun quar(dir, radar(peer.port()));
  const std::string events = quar.events_path, log = quar.log_path;
  ASSERT_TRUE(wait_for_lines(events, 5, 8000)) << read_file(log);
  // A half-finished edit: the radar's section gone.
  write_file(dir.file("devices.ini"), "[radar-2]\ninterface = Pathfinder\n");
  ASSERT_EQ(::rename(events.c_str(), (events + ".1").c_str()), 0);
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  quar.process.signal(SIGUSR1);
  ASSERT_TRUE(wait_for_text(log, "Log reopened on SIGUSR1", 5000)) << read_file(log + ".1");
  EXPECT_TRUE(wait_for_lines(events, 5, 5000)) << "no new audit file";
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();
  const std::string logs = read_file(log + ".1") + read_file(log);
  EXPECT_NE(logs.find("Received SIGUSR1; reopening the logs"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Reload"), std::string::npos) << "SIGUSR1 must not reload:\n" << logs;
  EXPECT_EQ(logs.find("Device 'radar-1' started"), logs.rfind("Device 'radar-1' started")) << logs;
  std::vector<std::string> bad;
  std::map<long, int> tracks = tracks_in({events + ".1", events}, bad);
  EXPECT_TRUE(bad.empty()) << bad.front();
  for (const auto &[track, count] : tracks)
    EXPECT_EQ(count, 1) << "track " << track;
}

// A radar floods quar while SIGHUP and SIGUSR1 come every few milliseconds,
// the devices file is rewritten with the same content before each, and the
// audit file is renamed now and then: every report is in the audit files
// exactly once, or counted as lost (in the log and the exit status); none
// goes missing silently, and every line is whole. E2E_STORM_SECONDS makes
// the storm longer (3 s by default).
TEST(E2eAudit, ReopenAndReloadStormDuringAFloodLosesNothingSilently)
{
  const double seconds = std::getenv("E2E_STORM_SECONDS") ? std::atof(std::getenv("E2E_STORM_SECONDS")) : 3.0;
  TempDir dir;
  std::atomic<long long> next{1};
  std::atomic<bool> sending{true}, stopped_sending{false};
  PeerScript flood;
  flood.handler = [&](int fd, const std::atomic<bool> &stopping) {
    struct Done {
      std::atomic<bool> &flag;
      ~Done() { flag = true; }
    } done{stopped_sending};
    std::string chunk;
    while (sending.load() && !stopping.load()) {
      // About 100,000 reports a second, each with a number of its own.
      chunk.clear();
      const long long first = next.load();
      for (long long t = first; t < first + 100; ++t)
        chunk += report(static_cast<int>(t));
      for (size_t at = 0; at < chunk.size();) {
        ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
          return;
        at += static_cast<size_t>(n);
      }
      next.store(first + 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  flood.end = PeerEnd::hold;
  LoopbackPeer peer(flood);
  ASSERT_TRUE(peer.ok()) << peer.error();
  const std::string devices = radar(peer.port());
  QuarRun quar(dir, devices);
  const std::string events = quar.events_path, log = quar.log_path;
  ASSERT_TRUE(wait_for_lines(events, 1000, 10000)) << read_file(log);

  std::vector<std::string> files;
  int signals = 0;
  for (const long long end = now_ms() + static_cast<long long>(seconds * 1000); now_ms() < end; ++signals) {
    // Rewritten as an editor saves it: a new file renamed over the old.
    write_file(dir.file("devices.ini.new"), devices);
    ASSERT_EQ(::rename(dir.file("devices.ini.new").c_str(), dir.file("devices.ini").c_str()), 0);
    if (signals % 100 == 99) {
      files.push_back(events + "." + std::to_string(files.size() + 1));
      ASSERT_EQ(::rename(events.c_str(), files.back().c_str()), 0);
    }
    quar.process.signal(signals % 2 ? SIGHUP : SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sending = false;
  files.push_back(events);
  for (long long deadline = now_ms() + 30000; !stopped_sending.load() && now_ms() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stopped_sending.load()) << "the radar's last send never ended";
  const long long sent = next.load() - 1;
  // Everything sent has been read once the files hold it or stop growing.
  for (long long last = -1, quiet_since = now_ms(), deadline = now_ms() + 30000; now_ms() < deadline;) {
    long long lines = 0;
    for (const std::string &file : files)
      lines += static_cast<long long>(count_lines(file));
    if (lines >= sent)
      break;
    if (lines != last) {
      last = lines;
      quiet_since = now_ms();
    } else if (now_ms() - quiet_since > 2000) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(10000, elapsed)) << "quar did not stop";
  EXPECT_EQ(peer.accepted(), 1u) << "the unchanged radar was never restarted";

  const std::string host_log = read_file(log);
  std::smatch lost_text;
  long long lost = 0;
  if (std::regex_search(host_log, lost_text, std::regex("Audit log closed: ([0-9]+) entries were lost")))
    lost = std::stoll(lost_text[1]);
  EXPECT_TRUE(quar.process.exited_with(lost > 0 ? 4 : 0)) << "wait status " << quar.process.status() << ", lost " << lost;
  std::vector<std::string> bad;
  std::map<long, int> tracks = tracks_in(files, bad);
  EXPECT_TRUE(bad.empty()) << bad.size() << " lines that are not JSON, the first: " << bad.front().substr(0, 300);
  long long twice = 0, strange = 0;
  for (const auto &[track, count] : tracks) {
    twice += count > 1;
    strange += track < 1 || track > sent;
  }
  EXPECT_EQ(twice, 0) << "reports written more than once";
  EXPECT_EQ(strange, 0) << "reports never sent";
  EXPECT_EQ(static_cast<long long>(tracks.size()), sent - lost)
      << (sent - lost - static_cast<long long>(tracks.size())) << " of " << sent
      << " reports neither written nor counted as lost, after " << signals << " signals";
  EXPECT_EQ(host_log.find("Device 'radar-1' started"), host_log.rfind("Device 'radar-1' started"))
      << "the radar ran through the storm";
  std::printf("%d signals, %lld reports, %zu files, %lld lost\n", signals, sent, files.size(), lost);
}

// The audit file is deleted under quar: noticed with a warning; SIGHUP
// makes a new one at the path.
TEST(E2eAudit, DeletedAuditFileIsNoticedAndReopenedOnSighup)
{
  TempDir dir;
  LoopbackPeer peer(reports(1, 400, 10));
  ASSERT_TRUE(peer.ok()) << peer.error();
  QuarRun quar(dir, radar(peer.port()));
  ASSERT_TRUE(wait_for_lines(quar.events_path, 5, 8000)) << read_file(quar.log_path);
  ASSERT_EQ(::unlink(quar.events_path.c_str()), 0);
  EXPECT_TRUE(wait_for_text(quar.log_path, "was deleted while open", 4000)) << read_file(quar.log_path);
  quar.process.signal(SIGHUP);
  EXPECT_TRUE(wait_for_lines(quar.events_path, 5, 5000)) << read_file(quar.log_path);
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();
  EXPECT_TRUE(read_audit(quar.events_path).bad_lines.empty());
}

// Runs quar with some of 0, 1 and 2 closed (the rest as given), until the
// first report's event is in; returns its wait status.
int run_with_closed(const std::vector<int> &closed, const std::vector<std::string> &args, const std::string &stderr_path,
                    const std::string &events_path, int expected_lines)
{
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0)
      ::dup2(err, 2);
    for (int fd : closed)
      ::close(fd);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (events_path.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  else
    wait_for_lines(events_path, static_cast<size_t>(expected_lines), 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    ::usleep(10000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

// quar started with closed standard descriptors: nothing it opens takes
// their place, so the host log never lands in the audit file and the audit
// never goes into the signal descriptor.
TEST(E2eAudit, ClosedStandardDescriptorsAreNotReused)
{
  struct Case {
    const char *name;
    std::vector<int> closed;
    bool audit_to_stdout;
  };
  const Case cases[] = {
      {"stdout and stderr closed, audit to a file", {1, 2}, false},
      {"stdout closed, audit to stdout", {1}, true},
      {"stdin, stdout and stderr closed", {0, 1, 2}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoopbackPeer peer(reports(1, 5, 20));
    ASSERT_TRUE(peer.ok()) << peer.error();
    const std::string events = dir.file("events.jsonl");
    std::vector<std::string> args =
        quar_args(dir, radar(peer.port()), {"-a", c.audit_to_stdout ? "-" : events});
    const std::string err = dir.file("quar.stderr");
    int status = run_with_closed(c.closed, args, err, c.audit_to_stdout ? "" : events, 5);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << read_file(err);
    const bool stderr_closed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
    if (!stderr_closed) {
      EXPECT_EQ(read_file(err).find("Audit log write failed"), std::string::npos) << read_file(err);
      EXPECT_NE(read_file(err).find("Device 'radar-1' started"), std::string::npos) << read_file(err);
    }
    if (!c.audit_to_stdout) {
      AuditEvents audit = read_audit(events);
      EXPECT_TRUE(audit.bad_lines.empty()) << "not an audit line: " << audit.bad_lines.front();
      EXPECT_EQ(audit.events.size(), 5u);
    }
  }
}

// The "Audit:" line of status from the running quar at control.
std::string audit_status(const std::string &control)
{
  ChildProcess status({QUAR_BINARY, "--control", control, "-x", "status"});
  std::string audit;
  while (std::optional<std::string> line = status.read_line(10000))
    if (line->rfind("Audit:", 0) == 0)
      audit = *line;
  status.wait_exit(10000);
  return audit;
}

// Entries lost in failed writes are counted in status while quar runs and
// make quar end with status 4 (a clean stop otherwise), with the count in
// the log.
TEST(E2eAudit, LostEntriesEndQuarWithStatusFour)
{
  TempDir dir;
  LoopbackPeer peer(reports(1, 5, 20));
  ASSERT_TRUE(peer.ok()) << peer.error();
  ChildProcess quar(quar_args(dir, radar(peer.port()), {"-a", "/dev/full", "-l", dir.file("quar.log")}),
                    dir.file("quar.stderr"), false);
  ASSERT_TRUE(wait_for_text(dir.file("quar.log"), "Audit log write failed: No space left on device", 8000))
      << read_file(dir.file("quar.log"));
  std::string audit;
  for (long long deadline = now_ms() + 8000; now_ms() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    audit = audit_status(dir.file("control"));
    if (audit.find(", 5 entries lost") != std::string::npos)
      break;
  }
  EXPECT_NE(audit.find(", 5 entries lost"), std::string::npos) << "status: " << audit;
  quar.signal(SIGTERM);
  ASSERT_TRUE(quar.wait_exit(5000));
  EXPECT_TRUE(quar.exited_with(4)) << "wait status " << quar.status();
  EXPECT_NE(read_file(dir.file("quar.log")).find("Audit log closed: 5 entries were lost"), std::string::npos)
      << read_file(dir.file("quar.log"));
  EXPECT_NE(read_file(dir.file("quar.stderr")).find("quar: 5 audit entries were lost"), std::string::npos)
      << read_file(dir.file("quar.stderr"));
}

// Audit to a stdout nobody reads (quar ... | a reader that stopped reading):
// the radar's thread waits for room, the writer sits in its write. SIGTERM
// makes the radar give up its wait at once, so it stops in its usual time
// and only the audit log's 6 s remain (status 3); a second signal ends it
// at once.
TEST(E2eAudit, ADestinationThatTakesNothingCannotHoldTheStop)
{
  struct Case {
    const char *name;
    bool second_signal;
    long long at_least_ms, below_ms;
    const char *log_text;
  };
  const Case cases[] = {
      // The audit log's 6 s, not the devices' 6 s before them.
      {"one SIGTERM: the bounded stop", false, 5500, 9500, "entries could not be written"},
      {"a second SIGTERM: at once", true, 900, 3000, "Received SIGTERM during the shutdown; exiting now"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "100000000", "--targets", "8"});
    auto first = sim.read_line(5000);
    ASSERT_TRUE(first);
    const int port = listening_port(*first);
    ASSERT_GT(port, 0) << *first;
    // stdout is a pipe this test never reads.
    ChildProcess quar(quar_args(dir, radar(port), {"-a", "-", "-l", dir.file("quar.log")}), dir.file("quar.stderr"));
    // The queue is full once the pushed count stands still; wait for the
    // radar to be connected and give the queue time to fill.
    ASSERT_TRUE(wait_for_text(dir.file("quar.log"), "Device 'radar-1' started", 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long long start = now_ms();
    quar.signal(SIGTERM);
    if (c.second_signal) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      quar.signal(SIGTERM);
    }
    ASSERT_TRUE(quar.wait_exit(20000)) << read_file(dir.file("quar.log")).substr(0, 4000);
    const long long took = now_ms() - start;
    EXPECT_TRUE(quar.exited_with(3)) << "wait status " << quar.status();
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
    const std::string log = read_file(dir.file("quar.log"));
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << "the radar was held by the full queue";
  }
}

// One file for both logs is refused, however it is spelled; so is a
// devices file without end.
TEST(E2eAudit, CommandLineRefusals)
{
  TempDir dir;
  write_file(dir.file("taken.log"), "");
  ASSERT_EQ(::symlink(dir.file("taken.log").c_str(), dir.file("link.log").c_str()), 0);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"-a X -l X", {"-a", dir.file("one"), "-l", dir.file("one")}, 1, "the audit log and the host log cannot be one file"},
      {"another spelling", {"-a", dir.file("one"), "-l", dir.path() + "/./one"}, 1, "cannot be one file"},
      {"a link to it", {"-a", dir.file("taken.log"), "-l", dir.file("link.log")}, 1, "cannot be one file"},
      {"two files", {"-a", dir.file("a.jsonl"), "-l", dir.file("b.log"), "-x", "module show"}, 0, ""},
      {"a devices file without end", {"-c", "/dev/zero"}, 1, "/dev/zero: the devices file is larger than 16 MiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--control", dir.file("control")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess quar(args, dir.file("quar.stderr"));
    ASSERT_TRUE(quar.wait_exit(10000));
    EXPECT_TRUE(quar.exited_with(c.status)) << "wait status " << quar.status() << "\n"
                                            << read_file(dir.file("quar.stderr"));
    if (!c.err.empty()) {
      EXPECT_NE(read_file(dir.file("quar.stderr")).find(c.err), std::string::npos) << read_file(dir.file("quar.stderr"));
    }
  }
  EXPECT_FALSE(quartest::read_file(dir.file("one")).size() > 0) << "nothing may be written into a refused file";
}

} // namespace
