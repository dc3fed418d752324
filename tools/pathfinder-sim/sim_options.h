// Command-line options of the radar simulator.
#ifndef PATHFINDER_SIM_OPTIONS_H
#define PATHFINDER_SIM_OPTIONS_H

#include <cstdint>
#include <string>

#include "sentences.h"

namespace pathfinder_sim {

struct SimOptions {
  std::string address = "127.0.0.1"; // numeric IPv4 or IPv6 address to listen on
  uint16_t port = 20020;             // 0: a free port, printed at start
  GeoPoint position{48.137, 11.575};
  int targets = 3;
  int interval_ms = 1000;
  std::string replay;   // file whose lines are sent, one per interval
  std::string scenario; // scenario file whose targets are played
  long long flood = -1; // number of reports to send as fast as possible; < 0: off
  double duration = -1; // seconds; < 0: until SIGINT/SIGTERM
  uint64_t seed = 1;
  long bad_checksum_every = 0; // 0: off
  long garbage_every = 0;      // 0: off
  long close_after = 0;        // 0: off
  bool help = false;
  // Which of these the command line set (a scenario may set them too).
  bool position_given = false;
  bool interval_given = false;
  bool targets_given = false;
};

// Parses argv[1..argc-1]; false with the cause in error.
bool parse_sim_options(int argc, char **argv, SimOptions &options, std::string &error);

// Splits "ADDR:PORT" ("[v6]:PORT" or a bare v6 address whose last colon
// starts the port); false when it is not a numeric address and a port 0..65535.
bool parse_endpoint(const std::string &text, std::string &address, uint16_t &port);

const char *sim_usage();

} // namespace pathfinder_sim

#endif // PATHFINDER_SIM_OPTIONS_H
