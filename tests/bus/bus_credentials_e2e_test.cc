// quar against a server that asks for credentials, made by the test: a
// creds file (operator, account and user JWTs), an NKey seed file, a token
// file, TLS with a CA file. The right one publishes every entry; a wrong
// one is refused with its reason in the log and the status, the radar and
// the file unaffected; a secret file others may read is refused before any
// connection.
#include <gtest/gtest.h>
#include <signal.h>

#include "bus_test_util.h"
#include "nats_keys.h"

namespace {

using namespace bustest;

// A way of meeting the server: its settings, the test's own client, and
// quar's options with the right and with a wrong credential.
struct Credential {
  NatsAccess access;
  std::vector<std::string> right, wrong;
  std::string says;  // the refusal, in the log and the status
  std::string secret;  // a text of the right credential that must never be logged
};

Credential creds_case(const quartest::TempDir &dir)
{
  Operator op;
  Credential c;
  c.access.conf = op.server_conf(dir);
  const std::string reader = Operator::creds_file(dir, "reader", op.account);
  c.access.client = [reader](natsOptions *o) { natsOptions_SetUserCredentialsFromFiles(o, reader.c_str(), nullptr); };
  const std::string right = Operator::creds_file(dir, "edge", op.account);
  c.right = {"--bus-creds", right};
  c.wrong = {"--bus-creds", Operator::creds_file(dir, "stranger", nkey_make('A'))};
  c.says = "the bus refused the credentials";
  const std::string text = quartest::read_file(right);
  c.secret = text.substr(text.find("SU"), 58);
  return c;
}

Credential nkey_case(const quartest::TempDir &dir)
{
  const NKey edge = nkey_make('U'), reader = nkey_make('U');
  Credential c;
  c.access.conf = "authorization { users = [ { nkey: " + edge.pub + " }, { nkey: " + reader.pub + " } ] }\n";
  const std::string reader_file = nkey_file(dir, "reader", reader), reader_pub = reader.pub;
  c.access.client = [reader_file, reader_pub](natsOptions *o) {
    natsOptions_SetNKeyFromSeed(o, reader_pub.c_str(), reader_file.c_str());
  };
  c.right = {"--bus-nkey", nkey_file(dir, "edge", edge)};
  c.wrong = {"--bus-nkey", nkey_file(dir, "stranger", nkey_make('U'))};
  c.says = "the bus refused the credentials";
  c.secret = edge.seed;
  return c;
}

Credential token_case(const quartest::TempDir &dir)
{
  Credential c;
  c.access = token_access("right-token-73");
  c.right = {"--bus-token-file", token_file(dir, "right.token", "right-token-73")};
  c.wrong = {"--bus-token-file", token_file(dir, "wrong.token", "wrong-token-73")};
  c.says = "the bus refused the credentials";
  c.secret = "token-73";
  return c;
}

Credential tls_case(const quartest::TempDir &dir)
{
  Credential c;
  if (!make_certificates(dir, "server") || !make_certificates(dir, "other"))
    return c;
  const std::string ca = dir.file("server.ca.pem");
  c.access.conf = "tls {\n  cert_file: \"" + dir.file("server.cert.pem") + "\"\n  key_file: \"" +
                  dir.file("server.key.pem") + "\"\n  ca_file: \"" + ca + "\"\n  timeout: 5\n}\n";
  c.access.client = [ca](natsOptions *o) {
    natsOptions_SetSecure(o, true);
    natsOptions_LoadCATrustedCertificates(o, ca.c_str());
  };
  c.right = {"--bus-ca", ca};
  c.wrong = {"--bus-ca", dir.file("other.ca.pem")};
  c.says = "TLS with the bus failed";
  return c;
}

struct Kind {
  const char *name;
  Credential (*make)(const quartest::TempDir &);
};

class BusCredentials : public testing::TestWithParam<Kind> {};

// One credential of each kind per test (each runs its own server).
TEST_P(BusCredentials, TheRightOnePublishesAndAWrongOneIsRefused)
{
  {
    const Kind &k = GetParam();
    SCOPED_TRACE(k.name);
    quartest::TempDir dir;
    const Credential c = k.make(dir);
    ASSERT_FALSE(c.right.empty()) << "could not make the credentials";
    NatsCluster server(dir, 1, c.access);
    ASSERT_TRUE(server.wait_ready(30000)) << server.log(0);
    Flood flood(3000);
    std::vector<std::string> args{"--bus", server.urls(), "--site", "edge.one"};
    {
      std::vector<std::string> wrong = args;
      wrong.insert(wrong.end(), c.wrong.begin(), c.wrong.end());
      sim_test::QuarRun quar(dir, flood.devices(), wrong);
      ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Bus: refused (" + c.says, 30000))
          << quartest::read_file(quar.log_path);
      std::string status;
      EXPECT_TRUE(wait_for_status(quar, {"refused", c.says}, status)) << status;
      // The radar goes on and the file keeps what came.
      EXPECT_TRUE(sim_test::wait_for_lines(dir.file("events.jsonl"), 1000, 30000));
      long long elapsed = 0;
      ASSERT_TRUE(quar.terminate(15000, elapsed));
      EXPECT_TRUE(sim_test::wait_for_text(quar.log_path, "entries are not in the stream yet", 1000))
          << quartest::read_file(quar.log_path);
    }
    EXPECT_EQ(server.count("QUAR_EVENTS"), -1) << "a stream was made with the wrong credential";
    flood.stop();
    std::vector<std::string> right = args;
    right.insert(right.end(), c.right.begin(), c.right.end());
    sim_test::QuarRun quar(dir, flood.devices(), right);
    expect_exactly_once(server, dir.file("events.jsonl"), "edge%2Eone");
    std::string status;
    EXPECT_TRUE(wait_for_status(quar, {"connected"}, status)) << status;
    if (!c.secret.empty()) {
      EXPECT_EQ(quartest::read_file(quar.log_path).find(c.secret), std::string::npos) << "the secret is in the log";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BusCredentials,
                         testing::Values(Kind{"creds", creds_case}, Kind{"nkey", nkey_case},
                                         Kind{"token", token_case}, Kind{"tls", tls_case}),
                         [](const testing::TestParamInfo<Kind> &p) { return std::string(p.param.name); });

// A secret file that others may read: quar does not start, says which file
// and why, and no connection is tried.
TEST(BusSecretFiles, ASecretFileOthersMayReadIsRefusedBeforeConnecting)
{
  quartest::TempDir dir;
  Operator op;
  const NKey user = nkey_make('U');
  struct Case {
    const char *option;
    std::string path;
    const char *what;
  } cases[] = {
      {"--bus-creds", Operator::creds_file(dir, "edge", op.account), "the bus creds file"},
      {"--bus-nkey", nkey_file(dir, "edge", user), "the bus NKey seed file"},
      {"--bus-token-file", token_file(dir, "token", "open-token"), "the bus token file"},
  };
  // A listener that counts who connects: nobody should.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  const std::string url = "nats://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ::chmod(c.path.c_str(), 0644);
    for (const bool check : {true, false}) {
      std::vector<std::string> argv{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                                    dir.file("events.jsonl"), "--bus", url, c.option, c.path};
      if (check)
        argv.push_back("--check");
      quartest::write_file(dir.file("devices.ini"), sim_test::radar_section("radar.north 1", 9));
      sim_test::ChildProcess quar(argv, dir.file("stderr"), true);
      std::string out;
      while (std::optional<std::string> l = quar.read_line(10000))
        out += *l + "\n";
      ASSERT_TRUE(quar.wait_exit(20000));
      EXPECT_FALSE(quar.exited_with(0)) << (check ? "--check" : "the start");
      const std::string said = out + quartest::read_file(dir.file("stderr"));
      EXPECT_NE(said.find(std::string(c.what) + " '" + c.path + "' may be read or written by others than its owner"),
                std::string::npos)
          << said;
    }
    ::chmod(c.path.c_str(), 0600);
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "quar connected with a secret file others may read";
  ::close(listener);
}

// Opened to others while quar runs: the next connect refuses it, before
// any connection (the first found no server).
TEST(BusSecretFiles, ACredsFileOpenedToOthersWhileRunningIsRefusedAtTheNextConnect)
{
  quartest::TempDir dir;
  Operator op;
  const std::string creds = Operator::creds_file(dir, "edge", op.account);
  Flood flood(200);
  sim_test::QuarRun quar(dir, flood.devices(),
                         {"--bus", "nats://127.0.0.1:" + std::to_string(free_port()), "--site", "edge.one",
                          "--bus-creds", creds});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Bus: unreachable", 30000)) << quartest::read_file(quar.log_path);
  ::chmod(creds.c_str(), 0644);
  const std::string says = "the bus creds file '" + creds + "' may be read or written by others than its owner";
  EXPECT_TRUE(sim_test::wait_for_text(quar.log_path, "Bus: refused (" + says, 30000))
      << quartest::read_file(quar.log_path);
  std::string status;
  EXPECT_TRUE(wait_for_status(quar, {"refused", says}, status)) << status;
  flood.stop();
}

} // namespace
