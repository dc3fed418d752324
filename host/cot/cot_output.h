/*
 * The Cursor on Target output: the track picture and the alarms as CoT
 * events to every target (--cot). Its thread "quar-cot" reads the picture's
 * changes every 100 ms (never the radar path: the picture is fed on its own
 * thread) and sends each track at most once per interval, with its trail;
 * a track not reported for the track-lost time, or gone from the picture, is
 * sent once more with its stale time now. Alarm log lines are taken as they
 * are written (a bounded queue on the alarm thread) and sent at once.
 */
#ifndef QUAR_HOST_COT_COT_OUTPUT_H
#define QUAR_HOST_COT_COT_OUTPUT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cot/cot_target.h"
#include "picture/track_picture.h"
#include "quar/api.h"

namespace quar_cot {

struct CotOptions {
  std::vector<std::string> targets;       // udp://, tcp://, tls:// (cot_address.h)
  int ttl = 1;                            // multicast TTL
  int64_t interval_ms = 1000;             // at most one event per track this often
  int64_t lost_after_ms = 10000;          // a track not reported this long is lost
  size_t queue_limit = 1024;              // events waiting per target
  TlsFiles tls;                           // for tls:// targets
  std::map<std::string, std::string> device_types;  // device -> its tracks' CoT type
  std::map<std::string, std::string> zone_types;    // zone kind ("alarm", "watch") -> type of tracks inside
};

// The options' own checks (targets, types, the TLS files' presence): each
// problem as the option's name ("cot-zone-type") and what is wrong.
struct CotProblem {
  std::string option, what;
};
QUAR_API std::vector<CotProblem> cot_options_check(const CotOptions &options);

// Starts the targets and the thread on picture; false with the cause.
QUAR_API bool cot_start(const CotOptions &options, std::shared_ptr<quar_picture::TrackPicture> picture,
                        std::string &why);
// Stops the thread and the targets (what waits is not sent); a no-op when
// none runs.
QUAR_API void cot_stop();

// Each target's state; empty when the output does not run.
QUAR_API std::vector<TargetStatus> cot_status();

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_OUTPUT_H
