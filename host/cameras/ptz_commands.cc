// camera NAME goto|follow|release: the operator points a camera. The
// command is queued for the camera's PTZ thread; it never waits on the
// camera.
#include "cameras/ptz_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cameras/cameras.h"
#include "core/host_log.h"
#include "registry/command_actor.h"
#include "registry/command_words.h"
#include "registry/host_command.h"
#include "quar/cli.h"
#include "quar/memory.h"

namespace quar_cameras {

namespace {

using quar_registry::cli_shown;

// Turns one command word into degrees. Both limits are inclusive, and value is written only on
// success.
bool parse_degrees(const char *text, double low, double high, double &value)
{
  // Empty text has to be refused here: strtod would return 0 with end on the terminator, and the
  // checks below would take that for a valid 0 degrees.
  if (!text || !*text)
    return false;
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  // The end test refuses trailing text such as "48.1N". The isfinite test is needed because strtod
  // also reads "nan", and a NaN passes both range comparisons.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high)
    return false;
  value = v;
  return true;
}

// One function serves three requests: INIT fills in the entry's texts, GENERATE returns
// completions, and HANDLER checks the words and passes an order to ptz_order.
char *handle_camera(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "camera";
    entry->usage = "Usage: camera <camera> goto <latitude> <longitude>\n"
                   "       camera <camera> follow <track>\n"
                   "       camera <camera> release\n"
                   "       Points a camera that points (ONVIF_URL) at a place or keeps it on a track\n"
                   "       (its identity or number); this wins over the alarms until released or\n"
                   "       its MANUAL_TIMEOUT_MS runs out.\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request == QUAR_CLI_GENERATE) {
    std::string candidates;
    // With argc 2 the camera name is being completed, so names are filtered by what is typed so
    // far. With argc 3 the three verbs are returned unfiltered, one per line.
    if (args->argc == 2) {
      for (const std::string &name : pointing_cameras())
        if (name.compare(0, std::string(args->argv[1]).size(), args->argv[1]) == 0)
          candidates += name + "\n";
    } else if (args->argc == 3) {
      candidates = "goto\nfollow\nrelease\n";
    }
    // The list is duplicated because candidates is destroyed on return.
    return candidates.empty() ? QUAR_CLI_SUCCESS : quar_strdup(candidates.c_str());
  }
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  // argv[1] and argv[2] are read right after this, so both must exist.
  if (args->argc < 3)
    return QUAR_CLI_SHOWUSAGE;
  const std::string camera = args->argv[1], verb = args->argv[2];
  PtzOrder order;
  // Each verb is tied to its exact word count, so "release" with an extra word or "goto" with one
  // number shows the usage instead of a half-read order. "camera gate goto 48.1 11.5" has argc 5.
  if (verb == "goto" && args->argc == 5) {
    // order.lat may already be set when the longitude fails. That does no harm, since the order is
    // dropped by the return below.
    if (!parse_degrees(args->argv[3], -90, 90, order.lat) || !parse_degrees(args->argv[4], -180, 180, order.lon)) {
      quar_cli(args->fd, "'%s %s' is not a latitude (-90 to 90) and a longitude (-180 to 180)\n",
               cli_shown(args->argv[3]).c_str(), cli_shown(args->argv[4]).c_str());
      return QUAR_CLI_FAILURE;
    }
    order.kind = PtzOrder::Kind::point;
  } else if (verb == "follow" && args->argc == 4) {
    order.kind = PtzOrder::Kind::follow;
    order.track = args->argv[3];
  } else if (verb == "release" && args->argc == 3) {
    order.kind = PtzOrder::Kind::release;
  } else {
    return QUAR_CLI_SHOWUSAGE;
  }
  std::string why;
  // Success means that the order was accepted for the camera, not that the camera has moved. The
  // reply below is sent without waiting for the movement.
  if (!ptz_order(camera, order, quar_registry::command_actor(), why)) {
    quar_cli(args->fd, "Not done: %s\n", cli_shown(why).c_str());
    return QUAR_CLI_FAILURE;
  }
  // The place as the operator typed it.
  const std::string done = order.kind == PtzOrder::Kind::point
                               ? "points at " + std::string(args->argv[3]) + ", " + args->argv[4]
                               : ptz_order_text(order);
  quar_cli(args->fd, "Camera %s %s\n", cli_shown(camera).c_str(), cli_shown(done).c_str());
  return QUAR_CLI_SUCCESS;
}

quar_cli_entry g_entries[] = {
    quar_registry::host_entry("Point a camera at a place or a track, or release it", handle_camera),
};
// Derived from the array, so registering and unregistering cover an added entry without another
// edit.
constexpr int kEntryCount = static_cast<int>(sizeof(g_entries) / sizeof(g_entries[0]));

} // namespace

// The wording continues a sentence that starts with "Camera NAME", as both the command's reply and
// the log line in ptz_order use it.
std::string ptz_order_text(const PtzOrder &order)
{
  if (order.kind == PtzOrder::Kind::point) {
    // Within the valid ranges the longest text, "points at -90.000000, -180.000000", has 33
    // characters. Larger numbers from another caller would be cut by snprintf, not overrun the
    // buffer.
    char text[80];
    std::snprintf(text, sizeof text, "points at %.6f, %.6f", order.lat, order.lon);
    return text;
  }
  if (order.kind == PtzOrder::Kind::follow)
    return "follows track " + order.track;
  return "is released to the alarms";
}

bool ptz_order(const std::string &camera, const PtzOrder &order, const std::string &by, std::string &why)
{
  // The lambda holds order by reference, so it must have run by the time camera_ptz_command
  // returns. It only translates the kind into the matching call on the camera's worker.
  const bool ok = camera_ptz_command(
      camera,
      [&](PtzWorker &w) {
        if (order.kind == PtzOrder::Kind::point)
          w.point(order.lat, order.lon);
        else if (order.kind == PtzOrder::Kind::follow)
          w.follow(order.track);
        else
          w.release();
      },
      why);
  // Only an accepted order is logged. For a refused one the cause goes back through why, and the
  // caller reports it.
  if (ok)
    HOST_LOG(QUAR_LOG_NOTICE, "Camera %s %s, by %s\n", cli_shown(camera).c_str(), cli_shown(ptz_order_text(order)).c_str(),
             cli_shown(by).c_str());
  return ok;
}

bool ptz_commands_register() { return __quar_cli_register_multiple(g_entries, kEntryCount, nullptr) == 0; }

void ptz_commands_unregister()
{
  // Entries are taken one at a time, last first, and those not marked registered are skipped, so
  // this also suits a registration that did not complete.
  for (int i = kEntryCount - 1; i >= 0; --i)
    if (g_entries[i].registered)
      quar_cli_unregister_multiple(&g_entries[i], 1);
}

} // namespace quar_cameras
