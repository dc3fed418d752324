// A network path that silently drops every packet (links up, nothing
// refused) between quar and its database, during a flood: PostgreSQL in a
// network namespace of its own, quar and the radar in another, joined by a
// veth pair whose queues drop everything for a while. quar must send again
// by itself once the path is back, also when it was restarted inside the
// hole, with every line in the database exactly once, and `status` must
// show the growing lag throughout.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pg_server.h"
#include "quar_run.h"
#include "store/event_row.h"
#include "store_test_util.h"

namespace {

using storetest::wait_until;

int sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces joined by a veth pair, removed at the end whatever happened.
struct Namespaces {
  Namespaces()
  {
    const std::string tag = std::to_string(::getpid());
    db_ns = "qs-db-" + tag;
    quar_ns = "qs-quar-" + tag;
    const int net = 16 + ::getpid() % 200;
    db_addr = "10.213." + std::to_string(net) + ".1";
    quar_addr = "10.213." + std::to_string(net) + ".2";
    ok = sh("ip netns add " + db_ns) == 0 && sh("ip netns add " + quar_ns) == 0 &&
         sh("ip -n " + quar_ns + " link add vq type veth peer name vdb netns " + db_ns) == 0 &&
         sh("ip -n " + db_ns + " addr add " + db_addr + "/24 dev vdb") == 0 &&
         sh("ip -n " + quar_ns + " addr add " + quar_addr + "/24 dev vq") == 0 &&
         sh("ip -n " + db_ns + " link set vdb up") == 0 && sh("ip -n " + quar_ns + " link set vq up") == 0 &&
         sh("ip -n " + db_ns + " link set lo up") == 0 && sh("ip -n " + quar_ns + " link set lo up") == 0;
  }
  ~Namespaces()
  {
    sh("ip netns del " + quar_ns);
    sh("ip netns del " + db_ns);
  }
  // Every packet either way is dropped (a queue of length zero on both ends)
  // or passed again.
  bool drop(bool on)
  {
    if (on)
      return sh("tc -n " + quar_ns + " qdisc replace dev vq root pfifo limit 0") == 0 &&
             sh("tc -n " + db_ns + " qdisc replace dev vdb root pfifo limit 0") == 0;
    return sh("tc -n " + quar_ns + " qdisc del dev vq root") == 0 && sh("tc -n " + db_ns + " qdisc del dev vdb root") == 0;
  }
  std::string db_ns, quar_ns, db_addr, quar_addr;
  bool ok = false;
};

// The calling thread (and what it starts) in a namespace until the end of scope.
struct InNamespace {
  explicit InNamespace(const std::string &name)
  {
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok = home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
      ::close(fd);
  }
  ~InNamespace()
  {
    if (home >= 0) {
      if (::setns(home, CLONE_NEWNET) != 0)
        std::abort();  // the test would go on in the wrong namespace
      ::close(home);
    }
  }
  int home = -1;
  bool ok = false;
};

// Whole lines of the audit file that are entries.
long long entries_in(const std::string &path)
{
  std::string text = quartest::read_file(path);
  long long n = 0;
  quar_store::EventFields e;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    n += quar_store::event_parse(text.data() + at, nl - at, e) ? 1 : 0;
  return n;
}

// The status line of the database, "" when there is none.
std::string database_status(const sim_test::TempDir &dir, const std::string &control)
{
  sim_test::ChildProcess status({QUAR_BINARY, "--control", control, "-x", "status"}, dir.file("status.stderr"));
  std::optional<std::string> line = status.read_line_starting("Database:", 5000);
  status.wait_exit(5000);
  return line ? *line : "";
}

// A sample of quar's /metrics, fetched inside its namespace; -1 when absent.
long long metric(const std::string &netns, const std::string &url, const std::string &name, const std::string &out)
{
  if (url.empty() ||
      std::system(("ip netns exec " + netns + " curl -s -m 5 --noproxy '*' " + url + "metrics > " + out).c_str()) != 0)
    return -1;
  const std::string text = quartest::read_file(out);
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// The URL quar's log names once its HTTP server runs.
std::string http_url(const std::string &log_path)
{
  std::string url;
  wait_until(
      [&] {
        const std::string log = quartest::read_file(log_path);
        const size_t at = log.find("HTTP server on ");
        if (at != std::string::npos)
          url = log.substr(at + 15, log.find(' ', at + 15) - at - 15);
        return !url.empty();
      },
      10000);
  return url;
}

long long pending_in(const std::string &line)
{
  const size_t comma = line.find(", ");
  return comma == std::string::npos ? -1 : std::atoll(line.c_str() + comma + 2);
}

void run_hole(int hole_s, bool restart)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for network namespaces";
  Namespaces ns;
  if (!ns.ok)
    GTEST_SKIP() << "network namespaces with a veth pair are not available here";
  quartest::PgServer pg;
  pg.use_network(ns.db_ns, ns.db_addr);
  std::string error;
  ASSERT_TRUE(pg.start(error)) << error;
  const std::string db = "hole";
  ASSERT_TRUE(pg.create_database(db, false));
  sim_test::TempDir dir;
  // quar's side notices the silence within seconds; the server's side is
  // left to the sink's own settings.
  const std::string conninfo = "host=" + ns.db_addr + " port=" + std::to_string(pg.port()) + " dbname=" + db +
                               " user=postgres connect_timeout=3 keepalives_idle=2 keepalives_interval=1"
                               " keepalives_count=2 tcp_user_timeout=4000";
  const std::vector<std::string> db_args{"--audit-db", conninfo, "--audit-db-source", "c1", "--http", "127.0.0.1:0", "--http-open-loopback"};
  std::unique_ptr<sim_test::ChildProcess> sim;
  std::unique_ptr<sim_test::QuarRun> quar;
  std::string devices;
  {
    InNamespace in(ns.quar_ns);
    ASSERT_TRUE(in.ok);
    sim = std::make_unique<sim_test::ChildProcess>(std::vector<std::string>{
        SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "50", "--interval", "25", "--duration", "600"});
    std::optional<std::string> listening = sim->read_line(5000);
    ASSERT_TRUE(listening);
    devices = sim_test::radar_section("radar-flood", sim_test::listening_port(*listening),
                                      "GEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = [\"cam-east\"]\n");
    quar = std::make_unique<sim_test::QuarRun>(dir, devices, db_args);
  }
  auto rows = [&] {
    bool ok = false;
    std::string n = pg.sql(db, "SELECT count(*) FROM quar_event", &ok);
    return ok ? std::atoll(n.c_str()) : -1LL;
  };
  ASSERT_TRUE(wait_until([&] { return rows() >= 5000; }, 60000)) << quartest::read_file(quar->log_path);

  const std::string url = http_url(quar->log_path);
  const std::string metrics_out = dir.file("metrics.txt");
  ASSERT_EQ(metric(ns.quar_ns, url, "quar_audit_db_connected", metrics_out), 1) << url;
  ASSERT_TRUE(ns.drop(true));
  const long long before = rows();
  std::vector<std::string> seen;
  std::vector<long long> pending_metric, since_commit;
  const auto hole_end = std::chrono::steady_clock::now() + std::chrono::seconds(hole_s);
  bool terminated = false;
  while (std::chrono::steady_clock::now() < hole_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (restart && !terminated && std::chrono::steady_clock::now() > hole_end - std::chrono::seconds(hole_s / 2)) {
      long long elapsed = 0;
      EXPECT_TRUE(quar->terminate(15000, elapsed)) << "stops at once on SIGTERM inside the hole";
      EXPECT_LT(elapsed, 10000);
      terminated = true;
    }
    if (!terminated) {
      seen.push_back(database_status(dir, quar->control_path));
      pending_metric.push_back(metric(ns.quar_ns, url, "quar_audit_db_pending_entries", metrics_out));
      since_commit.push_back(metric(ns.quar_ns, url, "quar_audit_db_seconds_since_commit", metrics_out));
    }
  }
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GT(pending_in(seen[i]), pending_in(seen[i - 1])) << "the lag grows in the status: " << seen[i - 1] << " then "
                                                            << seen[i];
  EXPECT_NE(seen.back().find("last commit"), std::string::npos) << seen.back();
  for (size_t i = 1; i < pending_metric.size(); ++i) {
    EXPECT_GT(pending_metric[i], pending_metric[i - 1]) << "quar_audit_db_pending_entries grows";
    EXPECT_GE(since_commit[i], since_commit[i - 1]) << "quar_audit_db_seconds_since_commit";
  }
  EXPECT_GE(since_commit.back(), 3) << "no commit through the hole";
  EXPECT_EQ(rows(), before) << "nothing passes through the hole";

  ASSERT_TRUE(ns.drop(false));
  if (restart) {
    const std::string first_log = quartest::read_file(quar->log_path);
    InNamespace in(ns.quar_ns);
    ASSERT_TRUE(in.ok);
    quar.reset();
    quar = std::make_unique<sim_test::QuarRun>(dir, devices, db_args);
  }
  // Sending again by itself within a minute of the path's return.
  ASSERT_TRUE(wait_until([&] { return rows() > before; }, 60000))
      << database_status(dir, quar->control_path) << "\n"
      << quartest::read_file(quar->log_path);
  sim->signal(SIGTERM);
  ASSERT_TRUE(sim->wait_exit(10000));
  const std::string events = dir.file("events.jsonl");
  sim_test::wait_until_quiet(events, 1000, 30000);
  const long long in_file = entries_in(events);
  ASSERT_TRUE(wait_until([&] { return rows() == in_file; }, 90000))
      << rows() << " rows for " << in_file << " entries\n"
      << quartest::read_file(quar->log_path);
  EXPECT_EQ(pg.sql(db, "SELECT count(DISTINCT seq) || '|' || min(seq) || '|' || max(seq) FROM quar_event"),
            std::to_string(in_file) + "|0|" + std::to_string(in_file - 1))
      << "every line once";
  const std::string shown = database_status(dir, quar->control_path);
  EXPECT_EQ(shown.rfind("Database: connected, 0 entries pending", 0), 0u) << shown;
  long long elapsed = 0;
  EXPECT_TRUE(quar->terminate(15000, elapsed));
  EXPECT_NE(quartest::read_file(quar->log_path).find("every entry of the audit file is in the database"),
            std::string::npos)
      << quartest::read_file(quar->log_path);
}

TEST(AuditDbSilentNetwork, ShortHoleDuringAFlood) { run_hole(12, false); }

TEST(AuditDbSilentNetwork, LongHoleDuringAFloodAndARestartInside)
{
  run_hole(30, false);
  if (HasFatalFailure() || IsSkipped())
    return;
  run_hole(30, true);
}

} // namespace
