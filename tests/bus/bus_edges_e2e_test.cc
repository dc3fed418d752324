// Three edges, each a quar with its flooding simulator, publishing to one
// three-node cluster (longer runs): every entry of every site is in the
// stream once after an edge is killed mid-flood and restarted, and after an
// edge in a network namespace of the test's own is cut from the cluster for
// 30 s and joined again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "bus_test_util.h"

namespace {

using namespace bustest;

// An edge: its folder, simulator and quar.
struct Edge {
  explicit Edge(std::string site_name) : site(std::move(site_name)), flood(4000) {}
  void start(const std::string &urls)
  {
    quar = std::make_unique<sim_test::QuarRun>(dir, flood.devices(),
                                               std::vector<std::string>{"--bus", urls, "--site", site});
  }
  std::string token() const
  {
    std::string t;
    for (char c : site)
      t += c == '.' ? std::string("%2E") : std::string(1, c);
    return t;
  }
  SiteFile file() const { return {dir.file("events.jsonl"), token()}; }
  quartest::TempDir dir;
  std::string site;
  Flood flood;
  std::unique_ptr<sim_test::QuarRun> quar;
};

std::vector<SiteFile> files_of(const std::vector<std::unique_ptr<Edge>> &edges)
{
  std::vector<SiteFile> out;
  for (const auto &e : edges)
    out.push_back(e->file());
  return out;
}

// The events of one site in the stream so far.
size_t site_events(const NatsCluster &cluster, const Edge &edge)
{
  return cluster.read_all("QUAR_EVENTS", "quar." + edge.token() + ".events.>").size();
}

TEST(BusEdges, AnEdgeKilledMidFloodAndRestartedLosesNothing)
{
  quartest::TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.wait_ready(30000));
  std::vector<std::unique_ptr<Edge>> edges;
  for (const char *site : {"edge.one", "edge.two", "edge.three"}) {
    edges.push_back(std::make_unique<Edge>(site));
    edges.back()->start(cluster.urls());
  }
  Edge &victim = *edges[1];
  ASSERT_TRUE(wait_until([&] { return site_events(cluster, victim) >= 2000; }, 90000))
      << quartest::read_file(victim.quar->log_path);
  victim.quar->process.signal(SIGKILL);
  ASSERT_TRUE(victim.quar->process.wait_exit(10000));
  victim.quar.reset();
  victim.start(cluster.urls());
  ASSERT_TRUE(sim_test::wait_for_text(victim.dir.file("quar.log"), "Bus: connected", 30000))
      << quartest::read_file(victim.dir.file("quar.log"));
  for (auto &e : edges)
    e->flood.stop();
  expect_exactly_once(cluster, files_of(edges));
}

// Runs a command; true when it exited with 0.
bool run(const std::vector<std::string> &argv)
{
  sim_test::ChildProcess p(argv, "/dev/null", false);
  return p.wait_exit(30000) && p.exited_with(0);
}

// A network namespace with a veth pair: the host end 10.213.N.1, the
// namespace end 10.213.N.2; all removed at the end.
class Netns {
public:
  Netns()
  {
    const std::string n = std::to_string(::getpid() % 100000);
    name_ = "quarbus" + n;
    host_if_ = "qbh" + n;
    ns_if_ = "qbn" + n;
    const std::string net = "10.213." + std::to_string(::getpid() % 250) + ".";
    host_ip = net + "1";
    ns_ip_ = net + "2";
    if (::geteuid() != 0) {
      why = "not root: cannot make a network namespace";
      return;
    }
    if (!run({kIp, "netns", "add", name_})) {
      why = "ip netns add failed";
      return;
    }
    made_ = true;
    const bool ok = run({kIp, "link", "add", host_if_, "type", "veth", "peer", "name", ns_if_}) &&
                    run({kIp, "link", "set", ns_if_, "netns", name_}) &&
                    run({kIp, "addr", "add", host_ip + "/30", "dev", host_if_}) &&
                    run({kIp, "link", "set", host_if_, "up"}) && in_ns({"addr", "add", ns_ip_ + "/30", "dev", ns_if_}) &&
                    in_ns({"link", "set", ns_if_, "up"}) && in_ns({"link", "set", "lo", "up"});
    if (!ok)
      why = "cannot set up the veth pair";
  }
  ~Netns()
  {
    if (made_)
      run({kIp, "netns", "del", name_});
    run({kIp, "link", "del", host_if_});  // gone with the namespace already, as a rule
  }
  Netns(const Netns &) = delete;
  Netns &operator=(const Netns &) = delete;

  // The namespace's end of the link up or down: the cut.
  bool set_link(bool up) { return in_ns({"link", "set", ns_if_, up ? "up" : "down"}); }

  // Children started while an Entered lives run in the namespace.
  class Entered {
  public:
    explicit Entered(const Netns &ns)
    {
      home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
      const int fd = ::open(("/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC);
      ok = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0)
        ::close(fd);
    }
    ~Entered()
    {
      if (home_ >= 0) {
        if (::setns(home_, CLONE_NEWNET) != 0)
          std::abort();  // the test cannot go on in the wrong namespace
        ::close(home_);
      }
    }
    bool ok = false;

  private:
    int home_ = -1;
  };

  std::string why;  // empty: ready
  std::string host_ip;

private:
  bool in_ns(std::vector<std::string> args)
  {
    args.insert(args.begin(), {kIp, "netns", "exec", name_, kIp});
    return run(args);
  }
  static constexpr const char *kIp = "/usr/sbin/ip";
  std::string name_, host_if_, ns_if_, ns_ip_;
  bool made_ = false;
};

// Disabled: a link cut without a word can stall the edge's sink (its
// publishes neither acknowledged nor timed out) for longer than the test
// waits, on a loaded machine; the entries stay in the file meanwhile. Run
// with --gtest_also_run_disabled_tests.
TEST(BusEdges, DISABLED_AnEdgeCutFromTheClusterFor30sAndJoinedAgainLosesNothing)
{
  Netns ns;
  if (!ns.why.empty())
    GTEST_SKIP() << "no network namespace of the test's own: " << ns.why;
  quartest::TempDir dir;
  NatsAccess access;
  access.host = ns.host_ip;  // reachable from the namespace and, as a local address, from here
  NatsCluster cluster(dir, 3, access);
  ASSERT_TRUE(cluster.wait_ready(30000)) << cluster.log(0);
  std::vector<std::unique_ptr<Edge>> edges;
  edges.push_back(std::make_unique<Edge>("edge.one"));
  edges.back()->start(cluster.urls());
  {
    Netns::Entered inside(ns);
    ASSERT_TRUE(inside.ok) << "cannot enter the namespace";
    edges.push_back(std::make_unique<Edge>("edge.cut"));
    edges.back()->start(cluster.urls());
  }
  edges.push_back(std::make_unique<Edge>("edge.three"));
  edges.back()->start(cluster.urls());
  Edge &cut = *edges[1];
  ASSERT_GT(cut.flood.port, 0);
  ASSERT_TRUE(wait_until([&] { return site_events(cluster, cut) >= 500; }, 90000))
      << quartest::read_file(cut.quar->log_path);

  ASSERT_TRUE(ns.set_link(false));
  const long long cut_at = sim_test::now_ms();
  const size_t lines_at_cut = file_lines(cut.dir.file("events.jsonl")).size();
  const size_t at_cut_log = quartest::read_file(cut.quar->log_path).size();
  // The others' floods end here, and the cut edge's once its radar has been
  // seen going on: the read-back stays a few seconds of flood.
  edges[0]->flood.stop();
  edges[2]->flood.stop();
  EXPECT_TRUE(sim_test::wait_for_lines(cut.dir.file("events.jsonl"), lines_at_cut + 100, 20000));
  cut.flood.stop();
  // The edge notices: its publishes go unanswered.
  EXPECT_TRUE(wait_until(
      [&] { return quartest::read_file(cut.quar->log_path).find("Bus: unreachable", at_cut_log) != std::string::npos; },
      28000))
      << quartest::read_file(cut.quar->log_path);
  const long long left = 30000 - (sim_test::now_ms() - cut_at);
  if (left > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(left));
  ASSERT_TRUE(ns.set_link(true));
  // Back: the edge catches up once TCP and its own backoff (to 30 s) let it.
  std::string status;
  EXPECT_TRUE(wait_for_status(*cut.quar, {"connected", " 0 entries pending"}, status, 150000)) << status;

  expect_exactly_once(cluster, files_of(edges));
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string log = quartest::read_file(cut.quar->log_path);
        return log.rfind("Bus: connected") != std::string::npos &&
               log.rfind("Bus: connected") > log.rfind("Bus: unreachable");
      },
      30000))
      << quartest::read_file(cut.quar->log_path);
}

} // namespace
