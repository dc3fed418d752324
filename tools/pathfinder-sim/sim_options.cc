// Command-line options of the radar simulator.
#include "sim_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pathfinder_sim {

namespace {

// Turns the command line into a SimOptions and holds the help text. parse_sim_options walks the
// arguments once, splits each into a name and a value, and passes the value to a small parser that
// checks syntax and range. Conflicts between options are checked after that walk, so their order
// on the command line doesn't matter. The parsers share one rule: they write their result only on
// success and leave it untouched when they return false.
bool parse_integer(const std::string &text, long long min, long long max, long long &value)
{
  if (text.empty())
    return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll reports overflow only through errno, which is why errno is cleared first. The test on
  // end refuses text left over after the number, such as "10x".
  if (errno != 0 || *end != '\0' || v < min || v > max)
    return false;
  value = v;
  return true;
}

// Same scheme as parse_integer; isfinite also refuses "inf" and "nan", which strtod accepts as
// numbers.
bool parse_real(const std::string &text, double &value)
{
  if (text.empty())
    return false;
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v))
    return false;
  value = v;
  return true;
}

bool parse_position(const std::string &text, GeoPoint &position)
{
  size_t comma = text.find(',');
  if (comma == std::string::npos)
    return false;
  double lat = 0, lon = 0;
  // The split is at the first comma and each half must be a number to its end, so "48.1,11.5,3"
  // fails on its second half "11.5,3".
  if (!parse_real(text.substr(0, comma), lat) || !parse_real(text.substr(comma + 1), lon))
    return false;
  if (lat < -90 || lat > 90 || lon < -180 || lon > 180)
    return false;
  position = {lat, lon};
  return true;
}

bool numeric_address(const std::string &address)
{
  // Sixteen bytes hold an IPv6 address, the larger of the two; the converted bytes are dropped, as
  // only the verdict counts. inet_pton looks up no names, so "localhost" is refused.
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

} // namespace

bool parse_endpoint(const std::string &text, std::string &address, uint16_t &port)
{
  std::string host, port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // For "[::1]:20020" the bracket closes at index 4 and index 5 must be the colon; the host is
    // then "::1" and the port text starts at index 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Searching from the right lets a bare IPv6 address keep its own colons: "::1:20020" gives
    // "::1" and "20020".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
      return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  long long value = 0;
  // An empty port fails in parse_integer, and its range makes the cast to uint16_t below lossless.
  if (!numeric_address(host) || !parse_integer(port_text, 0, 65535, value))
    return false;
  address = host;
  port = static_cast<uint16_t>(value);
  return true;
}

// The defaults in this text are typed by hand, so a changed initialiser in SimOptions needs the
// same change here.
const char *sim_usage()
{
  return "usage: pathfinder-sim [options]\n"
         "  --listen ADDR:PORT        listen there (default 127.0.0.1:20020); port 0 picks a free port\n"
         "                            and \"listening on ADDR:PORT\" is printed first\n"
         "  --position LAT,LON        the radar's position (default 48.137,11.575), sent as $RAGLL\n"
         "                            at connect and every 10 s\n"
         "  --targets N               targets on straight courses, one $RATTM each per interval (default 3)\n"
         "  --interval MS             time between rounds of reports (default 1000)\n"
         "  --replay FILE             send FILE's lines (CR LF added where missing), one per interval, then close\n"
         "  --scenario FILE           play the scripted targets of a JSON scenario file (see pathfinder-sim(1));\n"
         "                            its interval_ms is scenario time per round, --interval the pause between rounds\n"
         "  --flood N                 send $RAGLL and N target reports as fast as the client takes them, then close\n"
         "  --duration S              stop after S seconds (default: at SIGINT or SIGTERM)\n"
         "  --seed N                  seed of the targets' random courses (default 1)\n"
         "  --bad-checksum-every K    every K-th line carries a wrong checksum\n"
         "  --garbage-every K         every K-th line is garbage (random bytes with NUL, or longer than 254 bytes)\n"
         "  --close-after N           close each connection after N lines\n"
         "  -h, --help                this text\n"
         "Each client gets its own radar: client n (counted from 0) numbers its targets from n*10000+1.\n"
         "When a client's connection ends, one line sums up what it was sent.\n";
}

bool parse_sim_options(int argc, char **argv, SimOptions &options, std::string &error)
{
  // Options collect in a local copy, so the caller's struct stays as it was if a later argument is
  // refused.
  SimOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      // Parsing goes on after a help flag, so a bad option behind it still makes the call fail.
      continue;
    }
    std::string name = arg, value;
    bool have_value = false;
    size_t equals = arg.find('=');
    // Only the first equals sign splits, so "--replay=a=b" names the file "a=b".
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      have_value = true;
    }
    static const char *const kWithValue[] = {"--listen", "--position", "--targets", "--interval",
                                             "--replay", "--scenario", "--flood", "--duration", "--seed",
                                             "--bad-checksum-every", "--garbage-every", "--close-after"};
    bool known = false;
    for (const char *k : kWithValue)
      known = known || name == k;
    // Checked before a value is fetched, so an unknown last option is reported as unknown and not
    // as lacking a value.
    if (!known) {
      error = "unknown option '" + arg + "'";
      return false;
    }
    if (!have_value) {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, even with leading dashes; advancing i
      // keeps the loop from reading it as an option.
      value = argv[++i];
    }
    long long n = 0;
    bool good = true;
    if (name == "--listen") {
      good = parse_endpoint(value, o.address, o.port);
    } else if (name == "--position") {
      good = parse_position(value, o.position);
      o.position_given = true;
    } else if (name == "--targets") {
      good = parse_integer(value, 0, 10000, n);
      // n is still 0 if parsing failed; that does no harm, because o is dropped when good is
      // false.
      o.targets = static_cast<int>(n);
      o.targets_given = true;
    } else if (name == "--interval") {
      good = parse_integer(value, 1, 3600000, n);
      o.interval_ms = static_cast<int>(n);
      o.interval_given = true;
    } else if (name == "--replay") {
      good = !value.empty();
      o.replay = value;
    } else if (name == "--scenario") {
      good = !value.empty();
      o.scenario = value;
    } else if (name == "--flood") {
      // Zero is a valid count and switches flood mode on; only the negative default means off,
      // hence the >= 0 tests below.
      good = parse_integer(value, 0, 1000000000000LL, n);
      o.flood = n;
    } else if (name == "--duration") {
      // Negative durations are refused because a negative value stands for no limit.
      good = parse_real(value, o.duration) && o.duration >= 0;
    } else if (name == "--seed") {
      good = parse_integer(value, 0, INT64_MAX, n);
      o.seed = static_cast<uint64_t>(n);
    } else if (name == "--bad-checksum-every") {
      // The minimum is 1 because 0 means off in SimOptions, and the INT32_MAX limit fits a long of
      // 32 bits too.
      good = parse_integer(value, 1, INT32_MAX, n);
      o.bad_checksum_every = static_cast<long>(n);
    } else if (name == "--garbage-every") {
      good = parse_integer(value, 1, INT32_MAX, n);
      o.garbage_every = static_cast<long>(n);
    } else if (name == "--close-after") {
      good = parse_integer(value, 1, INT32_MAX, n);
      o.close_after = static_cast<long>(n);
    }
    if (!good) {
      error = "option " + name + ": bad value '" + value + "'";
      return false;
    }
  }
  if (!o.replay.empty() && o.flood >= 0) {
    error = "--replay and --flood exclude each other";
    return false;
  }
  if (!o.scenario.empty()) {
    // Picks the first conflicting option for the message, in the order replay, flood, targets.
    // --position and --interval may accompany a scenario.
    const char *other = !o.replay.empty() ? "--replay" : o.flood >= 0 ? "--flood" : o.targets_given ? "--targets" : nullptr;
    if (other) {
      error = std::string("--scenario and ") + other + " exclude each other";
      return false;
    }
  }
  options = o;
  return true;
}

} // namespace pathfinder_sim
