// quar --check: each devices-file mistake with the line and message it
// gives, the exit status, and that nothing starts or connects.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "program_test_util.h"

namespace {

const std::string kQuar = QUAR_BINARY;
const std::string kModules = QUAR_MODULE_DIR;

quartest::ProcessResult check(const std::string &file, const std::string &modules = kModules)
{
  quartest::ProcessSpec how;
  how.args = {kQuar, "--check", "-M", modules, "-c", file};
  return quartest::run_process(how);
}

// Every "@" of text replaced by the devices file's path.
std::string with_path(std::string text, const std::string &path)
{
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
    text.replace(at, 1, path);
  return text;
}

struct CheckCase {
  const char *name;
  std::string devices; // the file, below the sound radar of kHead
  std::string out;     // expected stdout; "@" stands for the file's path
};

// A sound radar first (lines 1-6), so that each case's own lines start at 7.
const std::string kHead = "; sound\n"
                          "[radar-ok]\n"
                          "interface = Pathfinder\n"
                          "DEVIP = 127.0.0.1\n"
                          "HTTP_PORT = 20020\n"
                          "\n";

std::string radar(const std::string &lines) { return "[r]\ninterface = Pathfinder\n" + lines; }
std::string addressed(const std::string &lines) { return radar("DEVIP = 192.0.2.10\nHTTP_PORT = 20020\n" + lines); }

const std::string kGeoRight = "(a JSON array of two numbers, [LATITUDE, LONGITUDE] in decimal degrees, such as "
                              "[48.137, 11.575]";
const std::string kNoPosition = ": no position is set, so no events until the radar sends its own";
const std::string kDevicesRight = "(a JSON array of device names, such as [\"cam-north\", \"cam-east\"], or [])";
const std::string kPortRight = "a decimal port number 1-65535";
const std::string kHostRight =
    "(a host name, an IPv4 address such as 192.0.2.10 or an IPv6 address such as 2001:db8::10)";

TEST(Check, EachMistakeIsNamedWithItsLineAndWhatWouldBeRight)
{
  const CheckCase cases[] = {
      // DEVIP
      {"DEVIP missing", radar("HTTP_PORT = 20020\n"),
       "@:7: device 'r': key 'DEVIP': missing: interface 'Pathfinder' requires it (the radar's address: a host name, "
       "IPv4 or IPv6 address)\n"},
      {"DEVIP with a comment at its end", radar("HTTP_PORT = 20020\nDEVIP = 192.0.2.10 # north mast\n"),
       "@:10: device 'r': key 'DEVIP': '192.0.2.10 # north mast' ends in the comment '# north mast', which is read as "
       "part of the value (comments are whole lines only: put it on a line of its own)\n"},
      {"DEVIP with a port", radar("DEVIP = 192.0.2.10:20020\nHTTP_PORT = 20020\n"),
       "@:9: device 'r': key 'DEVIP': '192.0.2.10:20020' holds a port (the address alone, '192.0.2.10'; the port has "
       "a key of its own)\n"},
      {"DEVIP not an IPv4 address", radar("DEVIP = 192.0.2.300\nHTTP_PORT = 20020\n"),
       "@:9: device 'r': key 'DEVIP': '192.0.2.300' is not an IPv4 address (four numbers 0-255 joined by dots, such as "
       "192.0.2.10)\n"},
      {"DEVIP empty", radar("DEVIP =\nHTTP_PORT = 20020\n"), "@:9: device 'r': key 'DEVIP': empty " + kHostRight + "\n"},
      {"DEVIP with a blank", radar("DEVIP = radar north\nHTTP_PORT = 20020\n"),
       "@:9: device 'r': key 'DEVIP': 'radar north' contains a blank " + kHostRight + "\n"},
      {"DEVIP not a name", radar("DEVIP = radar_-.\xc3\xa9x\nHTTP_PORT = 20020\n"),
       "@:9: device 'r': key 'DEVIP': 'radar_-.\xc3\xa9x' is not a host name, IPv4 or IPv6 address " + kHostRight + "\n"},
      // HTTP_PORT: the interface reads strtol and keeps 16 bits.
      {"HTTP_PORT missing", radar("DEVIP = 192.0.2.10\n"),
       "@:7: device 'r': key 'HTTP_PORT': missing: interface 'Pathfinder' requires it (the TCP port of the radar's "
       "NMEA stream: a decimal port number 1-65535 (read with strtol and cut to 16 bits))\n"},
      {"HTTP_PORT a word", radar("DEVIP = 192.0.2.10\nHTTP_PORT = twenty\n"),
       "@:10: device 'r': key 'HTTP_PORT': 'twenty' is not a decimal number: read as port 0 (" + kPortRight + ")\n"},
      {"HTTP_PORT above 16 bits", radar("DEVIP = 192.0.2.10\nHTTP_PORT = 86537\n"),
       "@:10: device 'r': key 'HTTP_PORT': '86537' is above 65535: cut to 16 bits, read as port 21001 (" + kPortRight +
           ")\n"},
      {"HTTP_PORT with letters after it", radar("DEVIP = 192.0.2.10\nHTTP_PORT = 21001x\n"),
       "@:10: device 'r': key 'HTTP_PORT': '21001x' has 'x' after the number: read as port 21001, the rest ignored (" +
           kPortRight + " alone)\n"},
      {"HTTP_PORT far beyond a long", radar("DEVIP = 192.0.2.10\nHTTP_PORT = 99999999999999999999\n"),
       "@:10: device 'r': key 'HTTP_PORT': '99999999999999999999' is above 65535: cut to 16 bits, read as port 65535 (" +
           kPortRight + ")\n"},
      {"HTTP_PORT zero", radar("DEVIP = 192.0.2.10\nHTTP_PORT = 0\n"),
       "@:10: device 'r': key 'HTTP_PORT': port 0 cannot be connected to (" + kPortRight + ")\n"},
      {"HTTP_PORT negative", radar("DEVIP = 192.0.2.10\nHTTP_PORT = -1\n"),
       "@:10: device 'r': key 'HTTP_PORT': '-1' has a sign: read as port 65535 (" + kPortRight + ", without a sign)\n"},
      {"HTTP_PORT empty", radar("DEVIP = 192.0.2.10\nHTTP_PORT =\n"),
       "@:10: device 'r': key 'HTTP_PORT': empty: read as port 0 (" + kPortRight + ")\n"},
      {"HTTP_PORT with a comment", radar("DEVIP = 192.0.2.10\nHTTP_PORT = 20020 ; sim\n"),
       "@:10: device 'r': key 'HTTP_PORT': '20020 ; sim' ends in the comment '; sim', which is read as part of the "
       "value (comments are whole lines only: put it on a line of its own)\n"},
      // GEO_POSITION
      {"GEO_POSITION with decimal commas", addressed("GEO_POSITION = [48,137, 11,575]\n"),
       "@:11: device 'r': key 'GEO_POSITION': '[48,137, 11,575]' has 4 elements: only the first two are read, latitude "
       "48 and longitude 137 " +
           kGeoRight + ", with '.' as the decimal point)\n"},
      {"GEO_POSITION not JSON", addressed("GEO_POSITION = 48.137, 11.575\n"),
       "@:11: device 'r': key 'GEO_POSITION': '48.137, 11.575' is not JSON" + kNoPosition + " " + kGeoRight + ")\n"},
      {"GEO_POSITION an object", addressed("GEO_POSITION = {\"lat\": 48.1, \"lon\": 11.5}\n"),
       "@:11: device 'r': key 'GEO_POSITION': '{\"lat\": 48.1, \"lon\": 11.5}' is an object, not an array" + kNoPosition +
           " " + kGeoRight + ")\n"},
      {"GEO_POSITION one number", addressed("GEO_POSITION = [48.1]\n"),
       "@:11: device 'r': key 'GEO_POSITION': '[48.1]' has 1 element" + kNoPosition + " " + kGeoRight + ")\n"},
      {"GEO_POSITION strings", addressed("GEO_POSITION = [\"48.137\", 11.575]\n"),
       "@:11: device 'r': key 'GEO_POSITION': the latitude is a string, which is read as 0 " + kGeoRight +
           ", numbers without quotes)\n"},
      {"GEO_POSITION latitude out of range", addressed("GEO_POSITION = [91, 11.5]\n"),
       "@:11: device 'r': key 'GEO_POSITION': latitude 91 is outside [-90, 90] " + kGeoRight + ")\n"},
      {"GEO_POSITION longitude out of range", addressed("GEO_POSITION = [48.1, -180.5]\n"),
       "@:11: device 'r': key 'GEO_POSITION': longitude -180.5 is outside [-180, 180] " + kGeoRight + ")\n"},
      {"GEO_POSITION with a comment", addressed("GEO_POSITION = [48.1, 11.5] # mast\n"),
       "@:11: device 'r': key 'GEO_POSITION': '[48.1, 11.5] # mast' ends in the comment '# mast', which is read as "
       "part of the value (comments are whole lines only: put it on a line of its own)\n"},
      // ASSOCIATED_DEVICES
      {"ASSOCIATED_DEVICES a bare name", addressed("ASSOCIATED_DEVICES = cam-north\n"),
       "@:11: device 'r': key 'ASSOCIATED_DEVICES': 'cam-north' is not JSON: every event of this device is dropped " +
           kDevicesRight + "\n"},
      {"ASSOCIATED_DEVICES an object", addressed("ASSOCIATED_DEVICES = {\"cam\": 1}\n"),
       "@:11: device 'r': key 'ASSOCIATED_DEVICES': '{\"cam\": 1}' is an object, not an array: every event of this "
       "device is dropped " +
           kDevicesRight + "\n"},
      {"ASSOCIATED_DEVICES a number in it", addressed("ASSOCIATED_DEVICES = [\"cam-north\", 2]\n"),
       "@:11: device 'r': key 'ASSOCIATED_DEVICES': element 2 is a number, not a device name " + kDevicesRight + "\n"},
      // Keys and interfaces
      {"a key near a known one", addressed("DEVIPP = 192.0.2.11\n"),
       "@:11: device 'r': key 'DEVIPP': not read by interface 'Pathfinder' (did you mean DEVIP?)\n"},
      {"a key in the wrong case", radar("devip = 192.0.2.10\nHTTP_PORT = 20020\n"),
       "@:9: device 'r': key 'devip': not read by interface 'Pathfinder' (did you mean DEVIP?)\n"
       "@:7: device 'r': key 'DEVIP': missing: interface 'Pathfinder' requires it (the radar's address: a host name, "
       "IPv4 or IPv6 address)\n"},
      {"a key far from every known one", addressed("COLOUR = red\n"),
       "@:11: device 'r': key 'COLOUR': not read by interface 'Pathfinder' (the keys it reads: DEVIP, HTTP_PORT, "
       "GEO_POSITION, ASSOCIATED_DEVICES, COT_TYPE)\n"},
      {"an interface in the wrong case", "[r]\ninterface = pathfinder\nDEVIP = 192.0.2.10\n",
       "@:8: device 'r': key 'interface': no loaded module provides the interface 'pathfinder', so the device does not "
       "start (did you mean 'Pathfinder'? loaded interfaces: Camera, Pathfinder)\n"},
      {"an unknown interface", "[r]\nDEVIP = 192.0.2.10\ninterface = Lighthouse\n",
       "@:9: device 'r': key 'interface': no loaded module provides the interface 'Lighthouse', so the device does not "
       "start (loaded interfaces: Camera, Pathfinder)\n"},
      // Several problems: in file order per device, missing keys last.
      {"several in one device", radar("HTTP_PORT = 0x50\nGEO_POSITION = [0, 200]\n"),
       "@:9: device 'r': key 'HTTP_PORT': '0x50' has 'x50' after the number: read as port 0, the rest ignored (" +
           kPortRight + " alone)\n"
           "@:10: device 'r': key 'GEO_POSITION': longitude 200 is outside [-180, 180] " +
           kGeoRight +
           ")\n"
           "@:7: device 'r': key 'DEVIP': missing: interface 'Pathfinder' requires it (the radar's address: a host "
           "name, IPv4 or IPv6 address)\n"},
      // The file itself
      {"a syntax error", "[r]\ninterface = Pathfinder\nthis is not a key\n",
       "@:9: expected '[device]' or 'name = value', got 'this is not a key'\n"},
  };
  quartest::TempDir dir;
  int n = 0;
  for (const CheckCase &c : cases) {
    std::string path = dir.write("devices-" + std::to_string(++n) + ".ini", kHead + c.devices);
    quartest::ProcessResult r = check(path);
    EXPECT_EQ(r.status, 1) << c.name << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.out, with_path(c.out, path)) << c.name;
    EXPECT_NE(r.err.find("quar: " + path + ": "), std::string::npos) << c.name << "\nstderr:\n" << r.err;
  }
}

TEST(Check, SoundFilesPassAndStartNothing)
{
  const std::string sound[] = {
      kHead,
      kHead + "[names]\ninterface = Pathfinder\nDEVIP = radar-1.example.org.\nHTTP_PORT = 65535\n"
              "GEO_POSITION = [-90, 180]\nASSOCIATED_DEVICES = []\n",
      kHead + "; every address form\n[v6]\ninterface = Pathfinder\nDEVIP = ::1\nHTTP_PORT = 1\n"
              "[v6-bracketed]\ninterface = Pathfinder\nDEVIP = [2001:db8::10]\nHTTP_PORT = 020020\n"
              "GEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = [\"cam-north\", \"cam # east\"]\n"
              "[cam-north]\ninterface = Camera\nSNAPSHOT_URL = http://192.0.2.21/snapshot.jpg\n"
              "[cam # east]\ninterface = Camera\nSNAPSHOT_URL = https://cam-east.example.org/snapshot.jpg\n",
  };
  quartest::TempDir dir;
  for (const std::string &text : sound) {
    std::string path = dir.write("devices.ini", text);
    quartest::ProcessResult r = check(path);
    EXPECT_EQ(r.status, 0) << text << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_EQ(r.err, "quar: " + path + ": sound\n") << text;
  }
}

TEST(Check, TheShippedExamplePasses)
{
  quartest::ProcessResult r = check(std::string(QUAR_SOURCE_DIR) + "/packaging/devices.ini");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Check, FilesThatRunNothingOrCannotBeReadFail)
{
  quartest::TempDir dir;
  struct Case {
    std::string path;
    int status;
    std::string out;
  } cases[] = {
      {dir.write("empty.ini", "; no devices\n"), 1, "@: no device section, so there is nothing to run\n"},
      {dir.path() + "/missing.ini", 1, "@: cannot read the devices file: No such file or directory\n"},
      {dir.path(), 1, "@: cannot read the devices file: Is a directory\n"},
  };
  for (const Case &c : cases) {
    quartest::ProcessResult r = check(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.err;
    EXPECT_EQ(r.out, with_path(c.out, c.path));
  }
  // A module that cannot be loaded is status 2, as for a run.
  std::string devices = dir.write("ok.ini", kHead);
  quartest::ProcessResult r = check(devices, dir.path() + "/no-modules");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("cannot open the module folder"), std::string::npos) << r.err;
}

TEST(Check, AnInterfaceWithoutRulesHasOnlyItsNameChecked)
{
  // The test modules ship no rules: any keys pass, an unknown interface not.
  quartest::TempDir dir;
  std::string path = dir.write("echo.ini", "[e]\ninterface = TestEcho\nANYTHING = at all\n[x]\ninterface = Pathfinder\n");
  quartest::ProcessResult r = check(path, QUAR_TEST_MODULES);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, path + ":5: device 'x': key 'interface': no loaded module provides the interface 'Pathfinder', so "
                          "the device does not start (loaded interfaces: Camera, TestEcho)\n");
}

TEST(Check, ConnectsNowhere)
{
  // A radar that listens: --check must not knock.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  quartest::TempDir dir;
  std::string path = dir.write("devices.ini", "[r]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = " +
                                                  std::to_string(port) + "\n");
  quartest::ProcessResult r = check(path);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "--check connected to the radar";
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  if (accepted >= 0)
    ::close(accepted);
  ::close(listener);
}

TEST(Check, ARulesFileThatCannotBeUsedIsNamedAndTheOthersStillApply)
{
  quartest::TempDir dir;
  const std::string modules = dir.path() + "/modules";
  std::filesystem::create_directory(modules);
  std::filesystem::create_symlink(kModules + "/mod_sensor_pathfinder.so", modules + "/mod_sensor_pathfinder.so");
  std::filesystem::copy_file(kModules + "/mod_sensor_pathfinder.attributes",
                             modules + "/mod_sensor_pathfinder.attributes");
  dir.write("modules/zz.attributes", "[Pathfinder]\nDEVIP = optional text\n[Other]\nKEY = required hostname\n"
                                     "NUMBER = optional integer 1\nLOOSE\n");
  std::string path = dir.write("devices.ini", kHead + "[r]\ninterface = Pathfinder\nHTTP_PORT = 1\n");
  quartest::ProcessResult r = check(path, modules);
  EXPECT_EQ(r.status, 1);
  // The first description of Pathfinder holds: DEVIP stays required.
  EXPECT_EQ(r.out, path + ":7: device 'r': key 'DEVIP': missing: interface 'Pathfinder' requires it (the radar's "
                          "address: a host name, IPv4 or IPv6 address)\n");
  const std::string rules = modules + "/zz.attributes";
  for (const std::string &warning :
       {"quar: warning: Attribute rules " + rules + ":1: interface 'Pathfinder' is described already; ignored\n",
        "quar: warning: Attribute rules " + rules + ":4: unknown value type 'hostname'\n",
        "quar: warning: Attribute rules " + rules + ":5: type 'integer' takes 2 numbers\n",
        "quar: warning: Attribute rules " + rules + ":6: expected 'KEY = required|optional TYPE'\n"})
    EXPECT_NE(r.err.find(warning), std::string::npos) << warning << "\nstderr:\n" << r.err;
}

// Every value type of the rules, through the test interface TestEcho and a
// rules file written for it here.
TEST(Check, EveryValueTypeSaysWhatIsWrong)
{
  quartest::TempDir dir;
  const std::string modules = dir.path() + "/modules";
  std::filesystem::create_directory(modules);
  std::filesystem::create_symlink(std::string(QUAR_TEST_MODULES) + "/mod_test_echo.so", modules + "/mod_test_echo.so");
  dir.write("modules/testecho.attributes", "[TestEcho]\nCOUNT = optional integer 1 10\nURL = optional url\n"
                                           "FILE = optional file\nNOTE = optional text\n");
  const std::string readable = dir.write("password", "secret\n");
  const std::string count = "(a whole number 1-10";
  const std::string url = "(an http:// or https:// URL, such as http://192.0.2.20/snapshot.jpg";
  const std::string file = "(the absolute path of a file that quar's user can read";
  struct Case {
    std::string line;
    std::string what; // "" when sound
  } cases[] = {
      {"COUNT = 10", ""},
      {"COUNT = 0", "'0' is outside 1-10 " + count + ")"},
      {"COUNT = -3", "'-3' is outside 1-10 " + count + ")"},
      {"COUNT = 5x", "'5x' has 'x' after the number " + count + " alone)"},
      {"COUNT = five", "'five' is not a whole number " + count + ")"},
      {"COUNT = 5 # five", "'5 # five' ends in the comment '# five', which is read as part of the value (comments are "
                           "whole lines only: put it on a line of its own)"},
      {"URL = http://192.0.2.20/snapshot.jpg", ""},
      {"URL = HTTPS://cam-1.example:8443/cgi?x=1#y", ""},
      {"URL = http://[2001:db8::1]:80/snap", ""},
      {"URL = ftp://192.0.2.20/snap", "'ftp://192.0.2.20/snap' is not an http:// or https:// URL " + url + ")"},
      {"URL = 192.0.2.20/snap", "'192.0.2.20/snap' is not an http:// or https:// URL " + url + ")"},
      {"URL = http://admin:s3cret@192.0.2.20/snap",
       "'http://'... holds a user name or password, which would sit in the clear in the devices file (the URL without "
       "them; the password in a file of its own)"},
      {"URL = http://cam /snap", "'http://cam /snap' contains a blank " + url + ", a blank written %20)"},
      {"URL = http://:80/snap", "'http://:80/snap' has no valid host " + url + ")"},
      {"URL = http://cam:99999/snap", "'http://cam:99999/snap' has no valid port after its host " + url + ")"},
      {"URL = http://[zz]/snap", "'http://[zz]/snap' has no valid host " + url + ")"},
      {"FILE = " + readable, ""},
      {"FILE = password", "'password' is not an absolute path " + file + ")"},
      {"FILE = " + dir.path() + "/none", "'" + dir.path() + "/none' cannot be found: No such file or directory " + file +
                                             ")"},
      {"FILE = " + dir.path(), "'" + dir.path() + "' is a folder " + file + ")"},
      {"NOTE =", "empty (a text)"},
  };
  for (const Case &c : cases) {
    std::string path = dir.write("devices.ini", "[e]\ninterface = TestEcho\n" + c.line + "\n");
    quartest::ProcessResult r = check(path, modules);
    if (c.what.empty()) {
      EXPECT_EQ(r.status, 0) << c.line << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << c.line;
    } else {
      std::string key = c.line.substr(0, c.line.find(' '));
      EXPECT_EQ(r.status, 1) << c.line;
      EXPECT_EQ(r.out, path + ":3: device 'e': key '" + key + "': " + c.what + "\n") << c.line;
    }
    // The password is never shown.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  }
}

} // namespace

namespace {

// quar --check with a settings file (--conf) beside the devices file.
quartest::ProcessResult check_with(const std::string &devices, const std::vector<std::string> &more)
{
  quartest::ProcessSpec how;
  how.args = {kQuar, "--check", "-M", kModules, "-c", devices};
  how.args.insert(how.args.end(), more.begin(), more.end());
  return quartest::run_process(how);
}

// Every "@" of text replaced by path, every "%" by the folder dir.
std::string placed(std::string text, const std::string &path, const std::string &dir)
{
  text = with_path(text, path);
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

const std::string kFileRight = "(the absolute path of a file that quar's user can read)";
const std::string kSecretRight = "(a regular file that only its owner may read: chmod 600 it)";

} // namespace

// The settings file: each mistake with its line, a value checked as the
// option's own; the files its keys name checked too.
TEST(Check, EachMistakeOfTheSettingsFileIsNamedWithItsLine)
{
  quartest::TempDir dir;
  const std::string devices = dir.write("devices.ini", kHead);
  const std::string secret = dir.write("secret", "token\n");
  ::chmod(secret.c_str(), 0600);
  const std::string shared = dir.write("shared", "token\n");
  ::chmod(shared.c_str(), 0644);
  const std::string sections = "(the sections: [program], [audit], [database], [bus], [cot], [mqtt], [cameras], [http])";
  const CheckCase cases[] = {
      {"a key misspelt", "[http]\nhttp-trial = 5\n", "@:2: unknown key 'http-trial' (did you mean 'http-trail'?)\n"},
      {"a key far from every one", "[program]\ncolour = red\n", "@:2: unknown key 'colour' (quar(8) lists the keys)\n"},
      {"an action is no key", "[program]\nversion = yes\n", "@:2: unknown key 'version' (quar(8) lists the keys)\n"},
      {"a value out of range", "[http]\nhttp-trail = 5000\n",
       "@:2: key 'http-trail': '5000' is not a number of positions from 2 to 1000\n"},
      {"a value not a number", "\n[program]\nlog-rate = many\n",
       "@:3: key 'log-rate': 'many' is not a number of messages a second (0: no limit)\n"},
      {"a switch neither yes nor no", "[program]\nsensor-debug = maybe\n",
       "@:2: key 'sensor-debug': 'maybe' is not yes or no\n"},
      {"an audit floor not a number", "[audit]\naudit-min-free = -5\n",
       "@:2: key 'audit-min-free': '-5' is not a number of MiB\n"},
      {"a key in another section", "[audit]\nhttp = 127.0.0.1:0\n", "@:2: key 'http' belongs in [http], not in [audit]\n"},
      {"an unknown section", "[zones]\nfile = x\n", "@:1: unknown section '[zones]' " + sections + "\n"},
      {"a key outside a section", "log-rate = 5\n", "@:1: key 'log-rate' outside a section " + sections + "\n"},
      {"a key twice", "[program]\nlog-rate = 5\n; again\nlog-rate = 6\n",
       "@:4: key 'log-rate' given twice (first on line 2)\n"},
      {"a line that is no key", "[program]\nlog rate 5\n", "@:2: expected '[section]' or 'key = value', got 'log rate 5'\n"},
      {"several, in file order", "[http]\nhttp-trail = 1\n[cameras]\nsnapshots =\nsnapshot-min-free = lots\n",
       "@:2: key 'http-trail': '1' is not a number of positions from 2 to 1000\n"
       "@:4: key 'snapshots': the snapshot folder is empty\n"
       "@:5: key 'snapshot-min-free': 'lots' is not a number of MiB\n"},
      // The files that keys name.
      {"a token file missing", "[http]\nhttp = 127.0.0.1:0\nhttp-token-file = %/none\n",
       "@:3: key 'http-token-file': the token file '%/none' cannot be found: No such file or directory " + kFileRight +
           "\n"},
      {"a token file others may read", "[http]\nhttp-token-file = " + shared + "\n",
       "@:2: key 'http-token-file': the token file '" + shared + "' may be read by others than its owner, so it is "
       "refused " + kSecretRight + "\n"},
      {"an HTTP address without an access rule", "[http]\nhttp = 127.0.0.1:0\n",
       "@:2: key 'http': --http 127.0.0.1:0 needs --http-token-file (a token for every request, loopback included), "
       "or --http-open-loopback to serve loopback without one\n"},
      {"open mode off loopback", "[http]\nhttp = 0.0.0.0:0\nhttp-open-loopback = yes\n",
       "@:2: key 'http': --http-open-loopback: --http 0.0.0.0:0 is not a loopback address\n"},
      {"a CA file missing", "[database]\naudit-db = host=127.0.0.1 sslmode=verify-full sslrootcert=%/ca.pem\n",
       "@:2: key 'audit-db': its sslrootcert '%/ca.pem' cannot be found: No such file or directory " + kFileRight + "\n"},
      {"a password file others may read", "[database]\naudit-db = host=127.0.0.1 passfile=" + shared + "\n",
       "@:2: key 'audit-db': its passfile '" + shared + "' may be read by others than its owner, so it is refused " +
           kSecretRight + "\n"},
      {"an MQTT password file others may read",
       "[mqtt]\nmqtt = mqtt://127.0.0.1:1883\nmqtt-user = quar\nmqtt-password-file = " + shared + "\n",
       "@:4: key 'mqtt-password-file': the MQTT password file '" + shared + "' may be read or written by others than "
       "its owner (chmod 600 it)\n"},
      {"an MQTT topic prefix with a wildcard", "[mqtt]\nmqtt = mqtt://127.0.0.1:1883\nmqtt-prefix = site/#\n",
       "@:3: key 'mqtt-prefix': the topic prefix 'site/#' holds a wildcard ('+' or '#') or a NUL\n"},
      {"an MQTT URL of another scheme", "[mqtt]\nmqtt = tcp://127.0.0.1:1883\n",
       "@:2: key 'mqtt': 'tcp://127.0.0.1:1883' is not an mqtt:// or mqtts:// URL\n"},
      {"a password in the connection string", "[database]\naudit-db = host=127.0.0.1 password=x\n",
       "@:2: key 'audit-db': the connection string holds a password, which every user of this machine can read from "
       "the process list; put it in a password file (PGPASSFILE or the passfile setting) or a service file\n"},
  };
  int n = 0;
  for (const CheckCase &c : cases) {
    const std::string conf = dir.write("quar-" + std::to_string(++n) + ".conf", placed(c.devices, "", dir.path()));
    quartest::ProcessResult r = check_with(devices, {"--conf", conf});
    EXPECT_EQ(r.status, 1) << c.name << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.out, placed(c.out, conf, dir.path())) << c.name;
    EXPECT_NE(r.err.find("quar: " + conf + ": "), std::string::npos) << c.name << "\nstderr:\n" << r.err;
  }

  // Sound: every section, a switch, the token file only its owner reads.
  const std::string sound = dir.write("sound.conf", "; the service\n[program]\nlog-rate = 5\nsensor-debug = no\n"
                                                    "silent-after = 10\n[audit]\naudit = " + dir.file("a.jsonl") +
                                                    "\n[database]\n[cameras]\nsnapshot-min-free = 10\n[http]\n"
                                                    "http = 127.0.0.1:0\nhttp-token-file = " + secret + "\n");
  quartest::ProcessResult r = check_with(devices, {"--conf", sound});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quar: " + devices + ": sound\n");
  // The same files named on the command line.
  r = check_with(devices, {"--http-token-file", shared});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "option '--http-token-file': the token file '" + shared +
                       "' may be read by others than its owner, so it is refused " + kSecretRight + "\n");
  r = check_with(devices, {"--conf", dir.path() + "/none.conf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dir.path() + "/none.conf: cannot read the settings file: No such file or directory\n");
}

// What --check says of a devices file beyond its syntax: a password file
// that others may read is an error (the camera would refuse it), a witness
// that no device of the file declares is a warning (the file is sound).
TEST(Check, PasswordFilesAndWitnessesAreChecked)
{
  quartest::TempDir dir;
  const std::string shared = dir.write("password", "secret\n");
  ::chmod(shared.c_str(), 0640);
  const std::string own = dir.write("own-password", "secret\n");
  ::chmod(own.c_str(), 0600);
  const std::string link = dir.file("password-link");
  std::filesystem::create_symlink(own, link);
  const std::string camera = "[cam-1]\ninterface = Camera\nSNAPSHOT_URL = http://192.0.2.21/snapshot.jpg\n";
  struct Case {
    const char *name;
    std::string devices; // below kHead
    int status;
    std::string out;
    std::string verdict; // stderr after "quar: @"
  } cases[] = {
      {"a password file others may read", camera + "PASSWORD_FILE = " + shared + "\n", 1,
       "@:10: device 'cam-1': key 'PASSWORD_FILE': '" + shared + "' may be read by others than its owner, so it is "
       "refused " + kSecretRight + "\n",
       ": 1 problem\n"},
      {"a password file through a link", camera + "PASSWORD_FILE = " + link + "\n", 1,
       "@:10: device 'cam-1': key 'PASSWORD_FILE': '" + link +
           "' is a symbolic link, which is not followed (the file's own path)\n",
       ": 1 problem\n"},
      {"a password file of its owner", camera + "PASSWORD_FILE = " + own + "\n", 0, "", ": sound\n"},
      {"a witness declared", addressed("ASSOCIATED_DEVICES = [\"cam-1\"]\n") + camera, 0, "", ": sound\n"},
      {"two witnesses, one declared", addressed("ASSOCIATED_DEVICES = [\"cam-1\", \"cam-2\"]\n") + camera, 0,
       "@:11: warning: device 'r': key 'ASSOCIATED_DEVICES': no device of this file is named 'cam-2', so no picture is "
       "taken for it (declare it as a camera: [cam-2] with interface = Camera and its SNAPSHOT_URL)\n",
       ": sound (1 warning)\n"},
      {"a warning beside an error", addressed("ASSOCIATED_DEVICES = [\"cam-2\"]\nGEO_POSITION = [91, 0]\n"), 1,
       "@:11: warning: device 'r': key 'ASSOCIATED_DEVICES': no device of this file is named 'cam-2', so no picture is "
       "taken for it (declare it as a camera: [cam-2] with interface = Camera and its SNAPSHOT_URL)\n"
       "@:12: device 'r': key 'GEO_POSITION': latitude 91 is outside [-90, 90] " + kGeoRight + ")\n",
       ": 1 problem and 1 warning\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = dir.write("devices-" + std::to_string(++n) + ".ini", kHead + c.devices);
    quartest::ProcessResult r = check(path);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, with_path(c.out, path)) << c.name;
    EXPECT_EQ(r.err, "quar: " + path + c.verdict) << c.name;
  }
}
