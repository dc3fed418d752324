// The probe and the "sensor probe pathfinder" command, run through the
// host's command dispatcher and its device discovery.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../driver_core/driver_test_helpers.h"
#include "live_counts.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "pathfinder.h"
#include "runtime/runtime.h"

namespace {

// Runs the probe command and the probe function against loopback listeners and compares the exact
// output, the result and the number of connections. run_command gives a command line a memory file
// to write to and returns what it wrote; probing, kItemLines and kConnectError build the text to
// expect. The fixture loads the module before each of its tests, unloads it afterwards and then
// checks for leaks. The discovery test stands outside the fixture, so it starts the runtime and
// loads the module itself.
const char kUsage[] = "Usage: sensor probe pathfinder <tcp endpoint>\n"
                      "       Probe Pathfinder sensor\n"
                      "       Example: sensor probe pathfinder 192.168.0.1:20020\n";

// Output written to a memory file by one command.
struct CommandRun {
  // 0 does not mean that the sensor was reached: failed connects and malformed endpoints return 0
  // too, and only the output tells them apart. Too few words give 1.
  int result;
  std::string output;
};

// Reads from the start to the end of the file and leaves fd open for the caller to close.
std::string read_all(int fd)
{
  std::string text;
  // The command wrote through this same descriptor, so the offset stands at the end; without the
  // rewind the first read would return 0 and the text would be empty.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

CommandRun run_command(const std::string &line)
{
  int fd = memfd_create("cli-output", MFD_CLOEXEC);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_GE(fd, 0);
  int result = quar_cli_command(fd, line.c_str());
  // The memory file has no name and goes away with its last descriptor, so it is read before the
  // close.
  std::string output = read_all(fd);
  close(fd);
  return {result, output};
}

// The port is the number the command ends up with, not the text typed: an empty port prints as 0,
// and 65536 + port prints as port.
std::string probing(const std::string &host, int port)
{
  return "Probing '" + host + ":" + std::to_string(port) + "'. Please wait...\n";
}

// What follows the probing line after a successful connect: blank fields and no attributes.
const std::string kItemLines = "Model:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n";
const std::string kConnectError = "ERROR: 'Failed to connect to sensor'\n";

class ProbeCommandTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Counted before the load, so that everything the load creates must be gone again after the
    // unload.
    counts_ = quartest::LiveCounts();
    load_module();
  }
  void TearDown() override
  {
    // The unload has to come before the leak check, or the module's own registrations could be
    // counted as leaks.
    unload_module();
    EXPECT_NO_LEAKS(counts_);
  }
  quartest::LiveCounts counts_;
  // As a member it exists before SetUp runs, so a test that expects an empty log also covers what
  // load_module logs.
  quartest::LogCapture log_;
};

TEST_F(ProbeCommandTest, ListenerAnswersWithEmptyItem)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  const std::string line = "sensor probe pathfinder 127.0.0.1:" + std::to_string(peer.port());
  CommandRun run = run_command(line);
  EXPECT_EQ(run.result, 0) << "input: " << line;
  EXPECT_EQ(run.output, probing("127.0.0.1", peer.port()) + kItemLines) << "input: " << line;
  // The kernel can complete a connect before the peer has accepted it, so the command may return
  // first; hence the wait.
  EXPECT_TRUE(peer.wait_accepted(1, 2000)) << "input: " << line;
  EXPECT_TRUE(peer.wait_client_closed(0, 2000)) << "the probe closes its socket, input: " << line;
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();
}

// One endpoint as typed, the full output it must give, and whether it reaches the listener.
struct EndpointCase {
  const char *name;
  std::string words;    // after "sensor probe pathfinder "
  std::string output;   // exact
  bool connects;        // the listener sees a connection
};

// One listener serves the whole table, so the connection count is a running total over the rows.
TEST_F(ProbeCommandTest, EndpointForms)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  const int port = peer.port();
  const std::string p = std::to_string(port);
  const uint16_t closed = quar_test::unused_loopback_port();
  // With a listener on port 40000, the row above 16 bits types 105536 and the far one 498752; both
  // keep only their low 16 bits, which are 40000 again. "40000abc" and "40000:9999:1" stop at the
  // first character that is not a digit. Without a colon nothing is probed at all, while an empty
  // port is still tried, as 0.
  const EndpointCase cases[] = {
      {"closed port", "127.0.0.1:" + std::to_string(closed), probing("127.0.0.1", closed) + kConnectError, false},
      {"no colon", "127.0.0.1", "Wrong tcp endpoint '127.0.0.1'. Expected addr:port\n", false},
      {"no colon, name", "localhost", "Wrong tcp endpoint 'localhost'. Expected addr:port\n", false},
      {"empty port", "127.0.0.1:", probing("127.0.0.1", 0) + kConnectError, false},
      {"port above 16 bits", "127.0.0.1:" + std::to_string(65536 + port), probing("127.0.0.1", port) + kItemLines,
       true},
      {"port far above 16 bits", "127.0.0.1:" + std::to_string(7 * 65536 + port),
       probing("127.0.0.1", port) + kItemLines, true},
      {"trailing letters", "127.0.0.1:" + p + "abc", probing("127.0.0.1", port) + kItemLines, true},
      {"several colons", "127.0.0.1:" + p + ":9999:1", probing("127.0.0.1", port) + kItemLines, true},
      {"extra words", "127.0.0.1:" + p + " extra words here", probing("127.0.0.1", port) + kItemLines, true},
      {"host name", "localhost:" + p, probing("localhost", port) + kItemLines, true},
  };
  size_t accepted = 0;
  for (const auto &c : cases) {
    const std::string line = "sensor probe pathfinder " + c.words;
    CommandRun run = run_command(line);
    EXPECT_EQ(run.result, 0) << "input: " << line;
    EXPECT_EQ(run.output, c.output) << "input: " << line << "\n" << log_.dump();
    if (c.connects)
      accepted++;
    EXPECT_TRUE(peer.wait_accepted(accepted, 2000)) << "input: " << line;
    // The wait above only shows that enough connections came. The exact count shows that a row
    // marked false added none.
    EXPECT_EQ(peer.accepted(), accepted) << "input: " << line;
  }
}

TEST_F(ProbeCommandTest, BracketedIpv6EndpointAndTheFirstColonSplitOtherwise)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold}, true);
  ASSERT_TRUE(peer.ok()) << peer.error();
  const int port = peer.port();
  const std::string p = std::to_string(port);
  // The brackets count only when a colon follows the closing one. Otherwise the first colon
  // splits: "[::1]" gives the host "[" and the port text ":1]", which reads as 0; "::1:40000"
  // gives an empty host and ":1:40000", again 0.
  const EndpointCase cases[] = {
      {"[v6]:port", "[::1]:" + p, probing("::1", port) + kItemLines, true},
      {"[v6]:port above 16 bits", "[::1]:" + std::to_string(65536 + port), probing("::1", port) + kItemLines, true},
      {"[v6]:port and more words", "[::1]:" + p + " extra", probing("::1", port) + kItemLines, true},
      {"[v6] without a port", "[::1]", probing("[", 0) + kConnectError, false},
      {"bare v6 and port", "::1:" + p, probing("", 0) + kConnectError, false},
      {"text after the bracket", "[::1]x:" + p, probing("[", 0) + kConnectError, false},
  };
  size_t accepted = 0;
  for (const auto &c : cases) {
    const std::string line = "sensor probe pathfinder " + c.words;
    CommandRun run = run_command(line);
    EXPECT_EQ(run.result, 0) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name << "\n" << log_.dump();
    if (c.connects)
      accepted++;
    EXPECT_TRUE(peer.wait_accepted(accepted, 2000)) << c.name;
    EXPECT_EQ(peer.accepted(), accepted) << c.name;
  }
}

// The command itself is three words and the endpoint the fourth. The second line ends in blanks,
// which do not count as a word.
TEST_F(ProbeCommandTest, FewerThanFourWordsShowsUsage)
{
  for (const char *line : {"sensor probe pathfinder", "sensor probe pathfinder   "}) {
    CommandRun run = run_command(line);
    EXPECT_EQ(run.result, 1) << "input: '" << line << "'";
    EXPECT_NE(run.output.find(kUsage), std::string::npos) << "input: '" << line << "'\noutput: " << run.output;
    // No probing line may appear, since there is no endpoint to split.
    EXPECT_EQ(run.output.find("Probing"), std::string::npos) << "input: '" << line << "'";
  }
}

// The console gets one general error; the address and the system's reason go to the log only.
TEST_F(ProbeCommandTest, ClosedPortLogsConnectFailure)
{
  const uint16_t closed = quar_test::unused_loopback_port();
  CommandRun run = run_command("sensor probe pathfinder 127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(run.output, probing("127.0.0.1", closed) + kConnectError);
  auto lines = log_.lines();
  // ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(lines.size(), 1u) << log_.dump();
  EXPECT_EQ(lines[0].message, "Unable to connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused\n");
}

// Calls the handler directly with its two special requests: -2 fills in the command and usage
// text, -3 leaves the entry alone. Both must work with null arguments.
TEST_F(ProbeCommandTest, HandlerRequestsInitAndGenerate)
{
  struct quar_cli_entry entry;
  // Zeroed first, so a non-null field afterwards can only have been set by the handler.
  std::memset(&entry, 0, sizeof(entry));
  EXPECT_EQ(cli_pathfinder_handle_probe(&entry, -2, nullptr), nullptr);
  ASSERT_NE(entry.command, nullptr);
  ASSERT_NE(entry.usage, nullptr);
  EXPECT_STREQ(entry.command, "sensor probe pathfinder");
  EXPECT_STREQ(entry.usage, kUsage);

  struct quar_cli_entry untouched;
  std::memset(&untouched, 0, sizeof(untouched));
  EXPECT_EQ(cli_pathfinder_handle_probe(&untouched, -3, nullptr), nullptr);
  EXPECT_EQ(untouched.command, nullptr);
  EXPECT_EQ(untouched.usage, nullptr);
}

// The handler writes into the caller's argument, so the endpoint must be in writable memory and no
// longer holds the port text as part of the same string afterwards.
TEST_F(ProbeCommandTest, HandlerSplitsEndpointInPlace)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  std::string endpoint = "127.0.0.1:" + std::to_string(peer.port());
  std::vector<char> word(endpoint.begin(), endpoint.end());
  // The vector was filled from the string's characters alone, which leaves out the terminator that
  // a C string needs.
  word.push_back('\0');
  char w0[] = "sensor", w1[] = "probe", w2[] = "pathfinder";
  char *argv[] = {w0, w1, w2, word.data(), nullptr};
  int fd = memfd_create("cli-output", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The count is 4 words; the null that closes argv is not included.
  struct quar_cli_args args = {fd, 4, argv};
  struct quar_cli_entry entry;
  std::memset(&entry, 0, sizeof(entry));
  EXPECT_EQ(cli_pathfinder_handle_probe(&entry, 0, &args), nullptr);
  EXPECT_STREQ(word.data(), "127.0.0.1") << "the colon became a terminator";
  EXPECT_EQ(read_all(fd), probing("127.0.0.1", peer.port()) + kItemLines);
  close(fd);
}

// ---- the probe itself -----------------------------------------------------------

struct ProbeCase {
  const char *name;
  // The host and port as named text values; the port is text here as well, so the 16-bit cut
  // applies.
  std::vector<pftest::Attr> variables;
  const char *error; // null: none expected
  // "Pathfinder" only when the connect succeeded, otherwise empty.
  const char *interface_name;
};

// The probe returns an item even when it fails, so failure shows in the error text and the empty
// interface name, not in a null item.
TEST_F(ProbeCommandTest, ProbeDirectly)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  const std::string p = std::to_string(peer.port());
  const std::string closed = std::to_string(quar_test::unused_loopback_port());
  // Both variables are required and their names are case-sensitive: "HOST" and "PORT" count as
  // missing.
  const ProbeCase cases[] = {
      {"listener", {{"host", "127.0.0.1"}, {"port", p}}, nullptr, "Pathfinder"},
      {"listener, 16-bit cut", {{"host", "127.0.0.1"}, {"port", std::to_string(65536 + peer.port())}}, nullptr,
       "Pathfinder"},
      {"closed port", {{"host", "127.0.0.1"}, {"port", closed}}, "Failed to connect to sensor", ""},
      {"no variables", {}, "Missing 'host' or 'port' variable", ""},
      {"host only", {{"host", "127.0.0.1"}}, "Missing 'host' or 'port' variable", ""},
      {"port only", {{"port", p}}, "Missing 'host' or 'port' variable", ""},
      {"other names", {{"HOST", "127.0.0.1"}, {"PORT", p}}, "Missing 'host' or 'port' variable", ""},
  };
  size_t accepted = 0;
  for (const auto &c : cases) {
    pftest::Attributes variables(c.variables);
    // The closed-port row logs a connect failure; left in place, it would break the empty-log
    // check of the rows after it.
    log_.clear();
    char *error = nullptr;
    struct quar_discovery_item *item = pathfinder_sensor_probe(variables.get(), &error);
    ASSERT_NE(item, nullptr) << "case: " << c.name;
    EXPECT_STREQ(item->interface_name, c.interface_name) << "case: " << c.name;
    EXPECT_STREQ(item->model, "") << "case: " << c.name;
    EXPECT_EQ(quar_category_first(item->attrs), nullptr) << "case: " << c.name;
    if (c.error) {
      ASSERT_NE(error, nullptr) << "case: " << c.name;
      EXPECT_STREQ(error, c.error) << "case: " << c.name;
    } else {
      EXPECT_EQ(error, nullptr) << "case: " << c.name;
      accepted++;
    }
    // True when the text begins with "Missing". Those rows must fail before any connect is tried,
    // so nothing may be logged.
    if (c.error && std::string(c.error).rfind("Missing", 0) == 0) {
      EXPECT_TRUE(log_.lines().empty()) << "no connect attempt, case: " << c.name << "\n" << log_.dump();
    }
    EXPECT_TRUE(peer.wait_accepted(accepted, 2000)) << "case: " << c.name;
    EXPECT_EQ(peer.accepted(), accepted) << "case: " << c.name;
    // The caller owns both results: the error text is freed here, and the -1 below gives up the
    // item's reference.
    __quar_free(error, __FILE__, __LINE__, __func__);
    __refo_ref(item, -1, "", __FILE__, __LINE__, __func__);
  }
}

// Six threads run the command five times each, so 30 outputs must match exactly; a mix of two
// threads' text would lower the count.
TEST_F(ProbeCommandTest, ProbesFromManyThreadsAtOnce)
{
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::close});
  ASSERT_TRUE(peer.ok());
  const std::string line = "sensor probe pathfinder 127.0.0.1:" + std::to_string(peer.port());
  const std::string expected = probing("127.0.0.1", peer.port()) + kItemLines;
  // The workers only count, and the single check is made after the joins. The joins also keep the
  // captured locals alive for as long as the threads use them.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++)
        if (run_command(line).output == expected)
          good++;
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(good.load(), 30) << log_.dump();
}

// ---- discovery through the device interface ----------------------------------------

TEST(ProbeDiscovery, SensorDiscoverReachesProbe)
{
  quartest::LogCapture log;
  char error[256] = {0};
  struct quar_runtime_config config = {nullptr, nullptr, 0, 0};
  // The runtime is started before the module is loaded, and further down the module is unloaded
  // before the runtime stops.
  ASSERT_EQ(quar_runtime_start(&config, error, sizeof(error)), 0) << error;
  load_module();
  quar_test::LoopbackPeer peer({{}, quar_test::PeerEnd::hold});
  ASSERT_TRUE(peer.ok());
  const std::string line = "sensor discover 127.0.0.1:" + std::to_string(peer.port());
  CommandRun run = run_command(line);
  const uint16_t closed = quar_test::unused_loopback_port();
  CommandRun refused = run_command("sensor discover 127.0.0.1:" + std::to_string(closed));
  unload_module();
  quar_runtime_stop();
  EXPECT_EQ(run.result, 0) << "input: " << line;
  // Only the part for this interface is compared, not the whole output.
  EXPECT_NE(run.output.find("Pathfinder: found\n   Interface:    'Pathfinder'\n"), std::string::npos)
      << "input: " << line << "\noutput:\n" << run.output;
  EXPECT_TRUE(peer.wait_accepted(1, 2000));
  EXPECT_NE(refused.output.find("Pathfinder: ERROR: 'Failed to connect to sensor'\n"), std::string::npos)
      << "output:\n" << refused.output;
}

} // namespace
