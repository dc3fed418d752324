// A JetStream cluster of the test's own: nats-server nodes on free loopback
// ports, each with its store folder in the test's folder, started and
// stopped by pid; and a client that reads a stream back.
#ifndef QUAR_TESTS_BUS_NATS_CLUSTER_H
#define QUAR_TESTS_BUS_NATS_CLUSTER_H

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bustest {

constexpr const char *kNatsServer = "/usr/sbin/nats-server";

inline int free_port()
{
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

// A message read back from a stream.
struct StoredMsg {
  uint64_t seq = 0;
  std::string subject, id, data;
};

// What the nodes ask of their clients, and where they listen for them.
struct NatsAccess {
  std::string conf;                            // settings added to each node's file (authorization, tls, ...)
  std::function<void(natsOptions *)> client;   // how the tests' own client meets them
  std::string host = "127.0.0.1";              // the address the nodes take clients on
};

inline NatsAccess token_access(const std::string &token)
{
  NatsAccess a;
  if (!token.empty()) {
    a.conf = "authorization { token: \"" + token + "\" }\n";
    a.client = [token](natsOptions *o) { natsOptions_SetToken(o, token.c_str()); };
  }
  return a;
}

class NatsCluster {
public:
  // nodes: 1 or 3; token: the clients' access token, empty: none.
  explicit NatsCluster(const quartest::TempDir &dir, int nodes = 3, std::string token = "")
      : NatsCluster(dir, nodes, token_access(token))
  {
  }
  NatsCluster(const quartest::TempDir &dir, int nodes, NatsAccess access) : dir_(dir), access_(std::move(access))
  {
    for (int i = 0; i < nodes; ++i) {
      ports_.push_back(free_port());
      routes_.push_back(free_port());
    }
    for (int i = 0; i < nodes; ++i) {
      const std::string name = "n" + std::to_string(i + 1);
      std::string conf = "server_name: " + name + "\nlisten: " + access_.host + ":" + std::to_string(ports_[i]) +
                         "\njetstream { store_dir: \"" + dir_.file("nats-" + name) + "\" }\n" + access_.conf;
      if (nodes > 1) {
        conf += "cluster { name: quartest\n  listen: 127.0.0.1:" + std::to_string(routes_[i]) + "\n  routes: [\n";
        for (int j = 0; j < nodes; ++j)
          if (j != i)
            conf += "    \"nats-route://127.0.0.1:" + std::to_string(routes_[j]) + "\"\n";
        conf += "  ]\n}\n";
      }
      quartest::write_file(dir_.file(name + ".conf"), conf);
      nodes_.emplace_back();
    }
    for (int i = 0; i < nodes; ++i)
      start(i);
  }

  void start(int i)
  {
    const std::string name = "n" + std::to_string(i + 1);
    nodes_[static_cast<size_t>(i)] = std::make_unique<sim_test::ChildProcess>(
        std::vector<std::string>{kNatsServer, "-c", dir_.file(name + ".conf")}, dir_.file(name + ".log"), false);
  }
  void kill(int i, int sig = SIGKILL)
  {
    auto &n = nodes_[static_cast<size_t>(i)];
    if (!n)
      return;
    n->signal(sig);
    n->wait_exit(10000);
    n.reset();
  }
  void stop_all()
  {
    for (size_t i = 0; i < nodes_.size(); ++i)
      kill(static_cast<int>(i), SIGTERM);
  }

  std::string urls() const
  {
    std::string out;
    for (int p : ports_)
      out += std::string(out.empty() ? "" : ",") + "nats://" + access_.host + ":" + std::to_string(p);
    return out;
  }
  std::string log(int i) const { return quartest::read_file(dir_.file("n" + std::to_string(i + 1) + ".log")); }

  // Connects a client; null when the cluster does not answer.
  natsConnection *connect() const
  {
    natsOptions *opts = nullptr;
    natsOptions_Create(&opts);
    std::vector<std::string> list;
    for (int p : ports_)
      list.push_back("nats://" + access_.host + ":" + std::to_string(p));
    std::vector<const char *> c;
    for (const std::string &u : list)
      c.push_back(u.c_str());
    natsOptions_SetServers(opts, c.data(), static_cast<int>(c.size()));
    natsOptions_SetTimeout(opts, 2000);
    natsOptions_SetMaxReconnect(opts, -1);
    if (access_.client)
      access_.client(opts);
    natsConnection *nc = nullptr;
    if (natsConnection_Connect(&nc, opts) != NATS_OK)
      nc = nullptr;
    natsOptions_Destroy(opts);
    return nc;
  }

  // Waits until JetStream answers (a meta leader was elected).
  bool wait_ready(int timeout_ms) const
  {
    const long long until = sim_test::now_ms() + timeout_ms;
    while (sim_test::now_ms() < until) {
      if (natsConnection *nc = connect()) {
        jsCtx *js = nullptr;
        jsAccountInfo *ai = nullptr;
        bool ok = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                  js_GetAccountInfo(&ai, js, nullptr, nullptr) == NATS_OK;
        if (ai)
          jsAccountInfo_Destroy(ai);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        if (ok)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // What the stream's leader says of it, in one line: for failure messages.
  std::string describe(const std::string &stream) const
  {
    natsConnection *nc = connect();
    if (!nc)
      return "no connection";
    jsCtx *js = nullptr;
    jsStreamInfo *si = nullptr;
    std::string out = "no stream info";
    if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
        js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si) {
      out = "msgs " + std::to_string(si->State.Msgs) + ", seq " + std::to_string(si->State.FirstSeq) + ".." +
            std::to_string(si->State.LastSeq) + ", deleted " + std::to_string(si->State.NumDeleted);
      if (si->Cluster) {
        out += ", leader " + std::string(si->Cluster->Leader ? si->Cluster->Leader : "none");
        for (int i = 0; i < si->Cluster->ReplicasLen; ++i) {
          const jsPeerInfo *p = si->Cluster->Replicas[i];
          out += std::string(", ") + (p->Name ? p->Name : "?") + (p->Current ? " current" : " behind") + " lag " +
                 std::to_string(p->Lag);
        }
      }
    }
    if (si)
      jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return out;
  }

  // The stream's message count; -1 when it cannot be read.
  long long count(const std::string &stream) const
  {
    natsConnection *nc = connect();
    if (!nc)
      return -1;
    jsCtx *js = nullptr;
    jsStreamInfo *si = nullptr;
    long long n = -1;
    if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
        js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si)
      n = static_cast<long long>(si->State.Msgs);
    if (si)
      jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return n;
  }

  // Every message of the stream on subjects, through a consumer of the
  // test's own, in stream order.
  std::vector<StoredMsg> read_all(const std::string &stream, const std::string &subjects) const
  {
    std::vector<StoredMsg> out;
    natsConnection *nc = connect();
    if (!nc)
      return out;
    jsCtx *js = nullptr;
    natsSubscription *sub = nullptr;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Config.DeliverPolicy = js_DeliverAll;
    // Acknowledged one by one: a message whose fetch timed out on the way
    // (a loaded machine) is delivered again after the short ack wait.
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.AckWait = 2LL * 1000000000LL;
    so.Config.MaxAckPending = 100000;
    const std::string durable = "check" + std::to_string(++readers_);
    if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
        js_PullSubscribe(&sub, js, subjects.c_str(), durable.c_str(), nullptr, &so, nullptr) == NATS_OK) {
      // A fetch that times out ends the read only when the consumer says it
      // has nothing left, delivered or not.
      const long long until = sim_test::now_ms() + 60000;
      std::set<uint64_t> seen;
      for (;;) {
        natsMsgList list{};
        const natsStatus fetched = natsSubscription_Fetch(&list, sub, 1024, 2000, nullptr);
        take(list, out, seen);
        if (fetched != NATS_OK) {
          jsConsumerInfo *ci = nullptr;
          const bool known = natsSubscription_GetConsumerInfo(&ci, sub, nullptr, nullptr) == NATS_OK && ci;
          const bool more = !known || ci->NumPending > 0 || ci->NumAckPending > 0;
          if (ci)
            jsConsumerInfo_Destroy(ci);
          if (more && sim_test::now_ms() < until)
            continue;
          break;
        }
      }
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    std::stable_sort(out.begin(), out.end(), [](const StoredMsg &a, const StoredMsg &b) { return a.seq < b.seq; });
    return out;
  }

  ~NatsCluster() { stop_all(); }

private:
  // The messages of a fetch, in order, into out.
  // Each message once (one delivered again has a stream sequence seen).
  static void take(natsMsgList &list, std::vector<StoredMsg> &out, std::set<uint64_t> &seen)
  {
    for (int i = 0; i < list.Count; ++i) {
      natsMsg *m = list.Msgs[i];
      natsMsg_Ack(m, nullptr);
      StoredMsg s;
      s.subject = natsMsg_GetSubject(m);
      const char *id = nullptr;
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id)
        s.id = id;
      s.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      jsMsgMetaData *meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK && meta) {
        s.seq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      if (s.seq == 0 || seen.insert(s.seq).second)
        out.push_back(std::move(s));
    }
    natsMsgList_Destroy(&list);
  }

  const quartest::TempDir &dir_;
  NatsAccess access_;
  std::vector<int> ports_, routes_;
  std::vector<std::unique_ptr<sim_test::ChildProcess>> nodes_;
  mutable int readers_ = 0;
};

} // namespace bustest

#endif // QUAR_TESTS_BUS_NATS_CLUSTER_H
