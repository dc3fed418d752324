// A pan-tilt-zoom camera's own thread: each round it learns the open
// alarms that name the camera (and the operator's track), runs the cueing
// rules and drives the camera's mover, waiting for each move to end. A
// camera that is slow or never answers holds its own thread only: the
// operator's commands are queued for it, the rules of other cameras run on
// their own threads.
#ifndef QUAR_HOST_CAMERAS_PTZ_WORKER_H
#define QUAR_HOST_CAMERAS_PTZ_WORKER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cameras/ptz_controller.h"
#include "cameras/ptz_mover.h"
#include "quar/api.h"

namespace quar_cameras {

// Fills the open alarms naming camera and, when manual_track is not empty,
// that track's fix. Called on the camera's PTZ thread each round.
using CueSource = std::function<void(const std::string &camera, const std::string &manual_track, int64_t now_ms,
                                     std::vector<CueAlarm> &alarms, std::optional<TargetFix> &manual_fix)>;

struct PtzStats {
  uint64_t moves = 0;          // moves ended (idle or past the settle limit)
  uint64_t move_failures = 0;  // moves or presets the camera refused or did not answer
  uint64_t homes = 0;          // returns to the home preset
  int64_t move_ms_total = 0;   // the moves' time, added up
  int64_t last_move_ms = 0;    // the last move's time
  int64_t last_move_at_ms = 0; // when it ended
  bool pointed = false;        // position and aim below are known
  PtzPosition position;
  Aim aim;
  std::string following = "-";
  std::string last_failure;
  double lat = 0, lon = 0;     // where the camera stands (GEO_POSITION)
};

// Where the camera pointed when a picture was taken.
struct PtzShot {
  bool known = false;
  PtzPosition position;
  int64_t move_ms = 0;  // the last move's time
};

class QUAR_API PtzWorker {
 public:
  PtzWorker(std::string camera, PtzConfig config, std::unique_ptr<PtzMover> mover, CueSource source);
  ~PtzWorker();
  PtzWorker(const PtzWorker &) = delete;
  PtzWorker &operator=(const PtzWorker &) = delete;

  void start();
  // Ends the thread once its call to the mover (if any) returns.
  void stop();
  // Asks the thread to end without waiting for it.
  void request_stop();

  // The operator's commands, from any thread, applied at the next round.
  void point(double lat, double lon);
  void follow(const std::string &track);
  void release();
  // Starts the next round now (an alarm opened or changed), from any thread.
  void wake();

  PtzStats stats() const;
  const std::string &camera() const { return camera_; }

  // For a witness picture: waits for a round begun after the call and for
  // the move it started to end, at most max_ms; where the camera points.
  PtzShot settled(int64_t max_ms);

  // The time between rounds.
  static constexpr int64_t kRoundMs = 100;

 private:
  struct Command {
    enum class Kind { point, follow, release } kind;
    double lat = 0, lon = 0;
    std::string track;
  };
  void run();
  void execute(const CueAction &action);
  bool pause(int64_t ms);

  const std::string camera_;
  const PtzConfig config_;
  std::unique_ptr<PtzMover> mover_;
  CueSource source_;
  PtzController controller_;  // the thread's own
  std::string logged_failure_;  // the thread's own: the failure last logged, until a move succeeds
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;    // commands, stop
  std::condition_variable rounds_;  // a round ended
  std::vector<Command> commands_;   // under mutex_
  bool stopping_ = false;           // under mutex_
  bool woken_ = false;              // under mutex_
  uint64_t rounds_done_ = 0;        // under mutex_
  bool moving_ = false;             // under mutex_
  PtzStats stats_;                  // under mutex_
};

} // namespace quar_cameras

#endif // QUAR_HOST_CAMERAS_PTZ_WORKER_H
