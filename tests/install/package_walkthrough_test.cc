// A newcomer's path through the built package: the .deb unpacked into a
// temporary root (dpkg-deb -x; the machine's dpkg database is not touched),
// its settings and devices files edited there, checked, run with the unit's
// command line against the simulator, its logs rotated by the shipped
// logrotate file and the real logrotate, reloaded with a typo in the devices
// file, started a second time; and the shipped settings file sound as
// shipped and with each of its commented keys in force.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_run.h"
#include "program/options.h"

namespace {

using installtest::replace_all;
using installtest::run;
using installtest::which;

// The package's absolute paths moved under root: what an installed system
// has at /usr, /etc/quar, /var/lib/quar, /var/log/quar and /run/quar.
std::string into_root(std::string text, const std::string &root)
{
  for (const char *part : {"/usr/", "/etc/quar/", "/etc/logrotate.d/", "/var/lib/quar", "/var/log/quar", "/run/quar"})
    text = replace_all(text, part, root + part);
  return text;
}

// The value of KEY= in a systemd unit ("" when absent).
std::string unit_value(const std::string &unit, const std::string &key)
{
  const size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos)
    return "";
  const size_t start = at + key.size() + 2;
  return unit.substr(start, unit.find('\n', start) - start);
}

std::vector<std::string> words(const std::string &text)
{
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;)
    out.push_back(word);
  return out;
}

// The number of the first line of text that starts with prefix; 0: none.
int line_of(const std::string &text, const std::string &prefix)
{
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind(prefix, 0) == 0)
      return number;
  }
  return 0;
}

size_t count_of(const std::string &text, const std::string &part)
{
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
    ++n;
  return n;
}

// A loopback port bound but not listening: a connection to it is refused.
struct RefusingPort {
  RefusingPort()
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~RefusingPort()
  {
    if (fd >= 0)
      ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

// The package built and unpacked under dir/root, with the folders that
// systemd makes for its unit (StateDirectory=, LogsDirectory=,
// RuntimeDirectory=) and nothing else.
struct UnpackedPackage {
  explicit UnpackedPackage(const sim_test::TempDir &dir) : root(dir.file("root"))
  {
    std::string failure;
    const std::string deb = installtest::build_deb(dir.file("package"), failure);
    if (deb.empty()) {
      ADD_FAILURE() << failure;
      return;
    }
    if (run({which("dpkg-deb"), "-x", deb, root}).status != 0) {
      ADD_FAILURE() << "dpkg-deb -x " << deb;
      return;
    }
    unit = sim_test::read_file(root + "/usr/lib/systemd/system/quar.service");
    for (const auto &[key, under] : {std::pair<std::string, std::string>{"StateDirectory", "/var/lib/"},
                                     {"LogsDirectory", "/var/log/"},
                                     {"RuntimeDirectory", "/run/"}})
      for (const std::string &name : words(unit_value(unit, key)))
        std::filesystem::create_directories(root + under + name);
    service = words(into_root(unit_value(unit, "ExecStart"), root));
    service.insert(service.begin() + 1, {"--conf", conf()});
    ok = !service.empty() && service[0] == root + "/usr/sbin/quar";
  }
  std::string conf() const { return root + "/etc/quar/quar.conf"; }
  std::string devices() const { return root + "/etc/quar/devices.ini"; }
  std::string audit() const { return root + "/var/lib/quar/audit.jsonl"; }

  std::string root;
  std::string unit;
  std::vector<std::string> service; // the unit's ExecStart, under root, with --conf
  bool ok = false;
};

bool have_package_tools()
{
  return !which("dpkg-deb").empty() && !which("dpkg-shlibdeps").empty();
}

TEST(PackageWalkthrough, UnpackedChecksRunsRotatesRefusesATypoOnReloadAndASecondStart)
{
  if (!have_package_tools() || ::access("/usr/sbin/logrotate", X_OK) != 0)
    GTEST_SKIP() << "no dpkg-deb, dpkg-shlibdeps or logrotate on this machine";
  sim_test::TempDir dir("quar-walk");
  UnpackedPackage package(dir);
  ASSERT_TRUE(package.ok) << package.unit;
  const std::string &root = package.root;
  installtest::forget_build_paths();

  sim_test::ChildProcess sim({root + "/usr/bin/pathfinder-sim", "--listen", "127.0.0.1:0", "--targets", "2",
                              "--interval", "100"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first.has_value()) << "the packaged simulator did not start";
  const int port = sim_test::listening_port(*first);
  ASSERT_GT(port, 0) << *first;
  RefusingPort camera;
  ASSERT_GT(camera.port, 0);

  // The edits: the example radar pointed at the simulator, its cameras at a
  // loopback port that refuses, the host log into a file and the control
  // socket where the service's would be, as the settings file shows them.
  std::string devices = sim_test::read_file(package.devices());
  const std::string shipped_devices = devices;
  devices = replace_all(devices, "DEVIP = 192.0.2.10\n", "DEVIP = 127.0.0.1\n");
  devices = replace_all(devices, "HTTP_PORT = 20020\nGEO_POSITION", "HTTP_PORT = " + std::to_string(port) + "\nGEO_POSITION");
  devices = replace_all(devices, "http://192.0.2.2", "http://127.0.0.1:" + std::to_string(camera.port) + "/2");
  ASSERT_NE(devices, shipped_devices);
  sim_test::write_file(package.devices(), devices);
  std::string conf = sim_test::read_file(package.conf());
  for (const char *key : {"log", "control"}) {
    const std::string line = std::string("\n; ") + key + " = ";
    ASSERT_NE(conf.find(line), std::string::npos) << key << " in the shipped quar.conf";
    conf = replace_all(conf, line, std::string("\n") + key + " = ");
  }
  sim_test::write_file(package.conf(), into_root(conf, root));
  const std::string log = root + "/var/log/quar/quar.log";
  const std::string control = root + "/run/quar/control";

  quartest::ProcessResult check = run({package.service[0], "--check", "--conf", package.conf(), "-c", package.devices()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.err.find(package.devices() + ": sound"), std::string::npos) << check.err;
  EXPECT_EQ(::access(log.c_str(), F_OK), -1) << "--check wrote the service's host log";

  sim_test::ChildProcess quar(package.service, dir.file("quar.stderr"), false);
  ASSERT_TRUE(quar.started());
  const bool events = sim_test::wait_for_lines(package.audit(), 3, 20000);
  ASSERT_TRUE(events) << "no events from the packaged quar\nlog:\n" << sim_test::read_file(log) << "\nstderr:\n"
                      << sim_test::read_file(dir.file("quar.stderr"));
  const std::string snapshots = root + "/var/lib/quar/snapshots/snapshots.jsonl";
  EXPECT_TRUE(sim_test::wait_for_lines(snapshots, 1, 20000)) << "no snapshot request answered";

  // The shipped logrotate file as it is, but for the folder, the user it
  // switches to (the package's postinst makes it; not here) and the signal,
  // sent to this quar rather than through systemctl.
  std::string rotate = sim_test::read_file(root + "/etc/logrotate.d/quar");
  const std::string signal_line = "systemctl kill --signal=USR1 --kill-who=main quar.service >/dev/null 2>&1";
  ASSERT_NE(rotate.find(signal_line), std::string::npos) << rotate;
  rotate = replace_all(into_root(rotate, root), signal_line, "kill -USR1 " + std::to_string(quar.pid()));
  rotate = replace_all(rotate, "\tsu quar quar\n", "");
  sim_test::write_file(dir.file("logrotate.conf"), rotate);
  std::filesystem::create_directories(root + "/var/lib/logrotate");
  quartest::ProcessResult rotated =
      run({"/usr/sbin/logrotate", "-f", "-s", root + "/var/lib/logrotate/status", dir.file("logrotate.conf")}, 30000);
  ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err << rotate;
  for (const std::string &file : {package.audit(), snapshots, log})
    EXPECT_EQ(::access((file + ".1").c_str(), F_OK), 0) << file << " was not rotated";
  EXPECT_TRUE(sim_test::wait_for_lines(package.audit(), 2, 20000)) << "no events in the new audit file";
  EXPECT_TRUE(sim_test::wait_for_text(log, "Log reopened on SIGUSR1", 10000)) << sim_test::read_file(log);
  EXPECT_TRUE(sim_test::read_audit(package.audit() + ".1").bad_lines.empty());

  // A typo in the devices file: the reload is refused with the file and
  // line, the radar in force keeps its connection and its events.
  const int devip_line = line_of(devices, "DEVIP = ");
  ASSERT_GT(devip_line, 0);
  sim_test::write_file(package.devices(), replace_all(devices, "\nDEVIP = ", "\nDEVIPP = "));
  quar.signal(SIGHUP);
  const std::string where = package.devices() + ":" + std::to_string(devip_line) + ": device 'radar-north': key 'DEVIPP'";
  EXPECT_TRUE(sim_test::wait_for_text(log, where, 10000)) << sim_test::read_file(log);
  EXPECT_NE(sim_test::read_file(log).find("Reload refused"), std::string::npos) << sim_test::read_file(log);
  const size_t before = sim_test::count_lines(package.audit());
  EXPECT_TRUE(sim_test::wait_for_lines(package.audit(), before + 3, 20000)) << "events stopped after the reload";
  const std::string whole_log = sim_test::read_file(log + ".1") + sim_test::read_file(log);
  EXPECT_EQ(count_of(whole_log, "radar-north: connected to 127.0.0.1:" + std::to_string(port) + "\n"), 1u)
      << whole_log;

  // A second start with the same command line is refused and leaves the
  // first one running, its control socket answering.
  quartest::ProcessResult second = run(package.service, 30000);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("in use by pid " + std::to_string(quar.pid())), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("not starting a second quar"), std::string::npos) << second.err;
  EXPECT_EQ(::kill(quar.pid(), 0), 0) << "the first quar is gone";
  quartest::ProcessResult status = run({root + "/usr/bin/quar", "--control", control, "-x", "device show"}, 20000);
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("radar-north"), std::string::npos) << status.out;

  quar.signal(SIGTERM);
  ASSERT_TRUE(quar.wait_exit(20000));
  EXPECT_TRUE(quar.exited_with(0)) << sim_test::read_file(dir.file("quar.stderr"));
  EXPECT_TRUE(sim_test::read_audit(package.audit()).bad_lines.empty());
}

// A value for key that the setting understands, with what it needs: the
// example's own, moved under root, its file made when it names one.
struct KeyCase {
  const char *key;
  const char *with;      // a further key uncommented along with it ("" none)
  const char *file;      // a file it names, made before the check ("" none)
  const char *contents;  // the file's contents
  mode_t mode;
};

TEST(PackageWalkthrough, TheShippedSettingsFileIsSoundAsShippedAndWithEachKeyInForce)
{
  if (!have_package_tools())
    GTEST_SKIP() << "no dpkg-deb or dpkg-shlibdeps on this machine";
  sim_test::TempDir dir("quar-walk-conf");
  UnpackedPackage package(dir);
  ASSERT_TRUE(package.ok) << package.unit;
  const std::string &root = package.root;
  installtest::forget_build_paths();
  const std::string shipped = sim_test::read_file(package.conf());

  // As shipped, with the shipped devices file: sound, and nothing written.
  quartest::ProcessResult as_shipped = run({package.service[0], "--check", "--conf", package.conf(), "-c", package.devices()});
  EXPECT_EQ(as_shipped.status, 0) << as_shipped.out << as_shipped.err;
  EXPECT_EQ(as_shipped.out, "");

  const KeyCase special[] = {
      {"zones", "", "/etc/quar/zones.geojson", "{\"type\": \"FeatureCollection\", \"features\": []}\n", 0644},
      {"http", "http-token-file", "/etc/quar/http-token", "a-token-of-the-site\n", 0600},
      {"http-token-file", "", "/etc/quar/http-token", "a-token-of-the-site\n", 0600},
      {"bus-creds", "", "/etc/quar/bus.creds", "creds\n", 0600},
      {"bus-nkey", "", "/etc/quar/bus.nk", "SUAKEY\n", 0600},
      {"bus-token-file", "", "/etc/quar/bus-token", "token\n", 0600},
      {"bus-ca", "", "/etc/quar/bus-ca.pem", "pem\n", 0644},
      // A centre views the cluster it is given.
      {"bus-view", "bus", "/etc/quar/bus-view-note", "a centre of the cluster\n", 0644},
  };
  std::vector<std::string> keys;
  for (size_t at = 0; (at = shipped.find("\n; ", at)) != std::string::npos; ++at) {
    const size_t end = shipped.find('\n', at + 1);
    const std::string line = shipped.substr(at + 3, end - at - 3);
    const size_t eq = line.find(" = ");
    if (eq != std::string::npos && line.find_first_of(" ;") == eq)
      keys.push_back(line.substr(0, eq));
  }
  for (const quar_program::OptionKey &key : quar_program::option_keys())
    EXPECT_NE(std::find(keys.begin(), keys.end(), key.key), keys.end()) << key.key << " is not in the example";

  for (const std::string &key : keys) {
    SCOPED_TRACE(key);
    std::string conf = replace_all(shipped, "\n; " + key + " = ", "\n" + key + " = ");
    for (const KeyCase &c : special) {
      if (c.key != key)
        continue;
      if (*c.with)
        conf = replace_all(conf, std::string("\n; ") + c.with + " = ", std::string("\n") + c.with + " = ");
      if (*c.file) {
        sim_test::write_file(root + c.file, c.contents);
        ::chmod((root + c.file).c_str(), c.mode);
      }
    }
    if (key == "http-root") // the page's own folder, where a developer has it
      conf = replace_all(conf, "/home/dev/quar/host/http/www", std::string(QUAR_SOURCE_DIR) + "/host/http/www");
    sim_test::write_file(dir.file("quar.conf"), into_root(conf, root));
    // Checked as the service runs it (its command line, with --check) and
    // as the guide shows it (the devices file alone).
    std::vector<std::string> as_service = package.service;
    as_service[2] = dir.file("quar.conf");
    as_service.insert(as_service.begin() + 1, "--check");
    for (const std::vector<std::string> &args :
         {as_service, {package.service[0], "--check", "--conf", dir.file("quar.conf"), "-c", package.devices()}}) {
      quartest::ProcessResult r = run(args, 20000);
      EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(::access((root + "/var/log/quar/quar.log").c_str(), F_OK), -1) << "--check wrote the service's host log";
}

} // namespace
