// One client of the simulator: its own radar, sentence stream and faults.
#ifndef PATHFINDER_SIM_SESSION_H
#define PATHFINDER_SIM_SESSION_H

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "scenario.h"
#include "sim_options.h"

namespace pathfinder_sim {

// What a client was sent, counted for lines that the socket accepted whole.
struct SessionStats {
  long lines = 0;        // every line, faults included
  long ragll = 0;
  long rattm = 0;        // target reports, lost ones and wrong checksums included
  long lost = 0;         // reports with status L
  long garbage = 0;      // garbage lines
  long bad_checksum = 0; // lines sent with a wrong checksum
  long replayed = 0;     // lines from the replay file
  // Reports with status T per target number: each should make one event in
  // the host (a wrong checksum is reported by the host but the line is
  // handled all the same).
  std::map<long, long> tracking;
};

// The summary line printed when a client's connection ends.
std::string summary_line(int index, const std::string &peer, const SessionStats &stats, const std::string &reason);

class Session {
public:
  // Serves the connected socket fd (owned from here on) as client `index`.
  // replay_lines: the replay file's lines, or null; scenario: the scenario
  // to play, or null.
  Session(int fd, int index, const SimOptions &options, const std::vector<std::string> *replay_lines,
          const Scenario *scenario, const std::atomic<bool> &stopping);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Runs until the stream ends, the client goes, or stopping turns true;
  // closes the socket. Returns why it ended.
  std::string run();
  const SessionStats &stats() const { return stats_; }

private:
  enum class Kind { ragll, rattm, garbage, replay };
  struct Pending {
    size_t end; // offset in out_ just past the line
    Kind kind;
    long track;
    char status;
    bool bad_checksum;
  };

  void run_interval();
  void run_flood();
  void run_replay();
  void run_scenario();

  // Queues a sentence, applying the fault options; false once no more lines
  // may be sent (close-after reached).
  bool emit(std::string_view line, Kind kind, long track = 0, char status = 0);
  void queue(std::string_view line, Kind kind, long track, char status, bool bad);
  void emit_ragll(GeoPoint position);
  void emit_report(TargetReport report);
  std::string garbage_line();

  // Sends everything queued; false when the client is gone or stopping.
  bool flush();
  // Waits until deadline while watching the socket; false when the client
  // went away or stopping turned true.
  bool idle_until(long long deadline_ms);
  void close_gracefully();
  TimeOfDay now_of_day();

  int fd_;
  int index_;
  const SimOptions &options_;
  const std::vector<std::string> *replay_;
  const Scenario *scenario_;
  const std::atomic<bool> &stopping_;
  SessionStats stats_;
  std::string out_;
  std::vector<Pending> pending_;
  long queued_lines_ = 0;
  bool done_ = false;   // close-after reached
  bool gone_ = false;   // client closed or failed
  std::string reason_;
  unsigned long long garbage_random_;
  long garbage_made_ = 0;
  long long cached_second_ = -1;
  TimeOfDay cached_time_{};
};

} // namespace pathfinder_sim

#endif // PATHFINDER_SIM_SESSION_H
