// "track show": the live tracks of the picture, or one of them.
#include "picture/track_commands.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/utc_time.h"
#include "picture/picture.h"
#include "quar/cli.h"
#include "registry/host_command.h"
#include "registry/command_words.h"

namespace quar_picture {

namespace {

// The most rows the list shows (the newest reports).
constexpr size_t kMaxRows = 1000;

// Gives "-" when utc_time_text has no text for the time, so the output field is never blank.
std::string time_text(int64_t ms)
{
  const std::string text = quar_core::utc_time_text(ms, false);
  return text.empty() ? "-" : text;
}

// Seconds with one decimal: now 12500 and a report at 10000 give "2.5 s". A report stamped ahead
// of this clock gives a negative age, such as "-0.5 s" for 500 ms.
std::string age_text(int64_t now_ms, int64_t ms)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(now_ms - ms) / 1000.0);
  return text;
}

// The radar as shown: a site's (a picture fed from the bus) as SITE/DEVICE.
std::string radar_of(const Track &t) { return quar_registry::cli_shown(t.site.empty() ? t.device : t.site + "/" + t.device); }

// The trail must hold at least one position, since its last one is printed as the track's place;
// handle_track_show turns away a track with an empty trail before calling this.
void show_track(int fd, const Track &t, int64_t now_ms)
{
  const TrackPoint &p = t.trail.back();
  quar_cli(fd, "Track:        %s\n", quar_registry::cli_shown(t.id).c_str());
  if (!t.site.empty())
    quar_cli(fd, "Site:         %s\n", quar_registry::cli_shown(t.site).c_str());
  quar_cli(fd, "Radar:        %s\n", radar_of(t).c_str());
  quar_cli(fd, "Number:       %s\n", t.number.empty() ? "-" : quar_registry::cli_shown(t.number).c_str());
  quar_cli(fd, "First seen:   %s\n", time_text(t.first_ms).c_str());
  quar_cli(fd, "Last report:  %s (%s ago)\n", time_text(t.last_ms).c_str(), age_text(now_ms, t.last_ms).c_str());
  quar_cli(fd, "Reports:      %ld\n", t.reports);
  quar_cli(fd, "Position:     %.6f, %.6f\n", p.lat, p.lon);
  // Speed and course mean something only with has_motion set, hence the dashes otherwise. One knot
  // is 1852 m an hour, so 10 m/s prints as 19.4 kn.
  if (t.has_motion) {
    quar_cli(fd, "Speed:        %.1f m/s (%.1f kn)\n", t.speed_mps, t.speed_mps * 3600.0 / 1852.0);
    quar_cli(fd, "Course:       %.1f degrees\n", t.course_deg);
  } else {
    quar_cli(fd, "Speed:        -\nCourse:       -\n");
  }
  quar_cli(fd, "Trail:        %zu positions\n", t.trail.size());
  std::string witnesses;
  // The separator goes before each name but the first, so two witnesses print as "a, b" and none
  // leaves the text empty for the "-" below.
  for (const std::string &w : t.witnesses)
    witnesses += (witnesses.empty() ? "" : ", ") + quar_registry::cli_shown(w);
  quar_cli(fd, "Witnesses:    %s\n", witnesses.empty() ? "-" : witnesses.c_str());
}

// Prints the tracks in the order given. TrackPicture::tracks hands them over newest report first,
// so cutting the list at kMaxRows drops the ones reported longest ago.
void list_tracks(int fd, const std::vector<Track> &tracks, int64_t now_ms)
{
  const size_t rows = std::min(tracks.size(), kMaxRows);
  // Both widths start at the heading's length and are measured on the text as printed, so short
  // identities still line up under their heading.
  size_t id_width = std::string("Track").size(), radar_width = std::string("Radar").size();
  // Measures just the rows that will be printed; a long identity beyond the limit does not widen
  // the table.
  for (size_t i = 0; i < rows; ++i) {
    id_width = std::max(id_width, quar_registry::cli_shown(tracks[i].id).size());
    radar_width = std::max(radar_width, radar_of(tracks[i]).size());
  }
  // The * width in a printf format takes an int, not a size_t.
  const int iw = static_cast<int>(id_width), rw = static_cast<int>(radar_width);
  // The widths here must match those of the row format below. Ten columns hold a latitude like
  // -89.123456 and eleven a longitude like -179.123456.
  quar_cli(fd, "%-*s  %-*s  %-6s  %-27s  %8s  %10s  %11s  %8s  %6s\n", iw, "Track", rw, "Radar", "Number",
           "Last report", "Age", "Lat", "Lon", "Speed kn", "Course");
  for (size_t i = 0; i < rows; ++i) {
    const Track &t = tracks[i];
    const TrackPoint &p = t.trail.back();
    // Set afresh for each row, so a track without motion shows dashes and not the figures of the
    // row above.
    char speed[32] = "-", course[32] = "-";
    if (t.has_motion) {
      std::snprintf(speed, sizeof speed, "%.1f", t.speed_mps * 3600.0 / 1852.0);
      std::snprintf(course, sizeof course, "%.1f", t.course_deg);
    }
    quar_cli(fd, "%-*s  %-*s  %-6s  %-27s  %8s  %10.6f  %11.6f  %8s  %6s\n", iw,
             quar_registry::cli_shown(t.id).c_str(), rw, radar_of(t).c_str(),
             t.number.empty() ? "-" : quar_registry::cli_shown(t.number).c_str(), time_text(t.last_ms).c_str(),
             age_text(now_ms, t.last_ms).c_str(), p.lat, p.lon, speed, course);
  }
  // With 1200 live tracks this tells the full count and that 1000 are shown.
  if (rows < tracks.size())
    quar_cli(fd, "%zu live tracks (the %zu reported last shown)\n", tracks.size(), rows);
  else
    quar_cli(fd, "%zu live tracks\n", tracks.size());
}

// Called first with QUAR_CLI_INIT to fill in the command and its usage, then with QUAR_CLI_HANDLER
// to run it.
char *handle_track_show(quar_cli_entry *entry, int request, quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "track show";
    entry->usage = "Usage: track show [<track>]\n"
                   "       Lists the live tracks of the track picture, the last reported first:\n"
                   "       identity, radar, track number, last report, its age, position, speed\n"
                   "       and course; with a track's identity, its whole record.\n";
    return QUAR_CLI_SUCCESS;
  }
  // Other requests succeed without doing anything.
  if (request != QUAR_CLI_HANDLER)
    return QUAR_CLI_SUCCESS;
  // argc counts the command's own two words: 2 lists the tracks, 3 names one in argv[2].
  if (args->argc != 2 && args->argc != 3)
    return QUAR_CLI_SHOWUSAGE;
  // The shared pointer keeps the picture alive until the command has printed, even if the program
  // lets go of it meanwhile.
  const std::shared_ptr<TrackPicture> picture = current_picture();
  if (!picture) {
    quar_cli(args->fd, "The track picture does not run (it runs with --http or --track-picture)\n");
    return QUAR_CLI_FAILURE;
  }
  // One reading of the clock serves both the time-out and the printed ages, so the two agree.
  const int64_t now = quar_core::wall_clock_ms();
  if (args->argc == 3) {
    // A copy of the track, so printing to the operator's terminal goes on without the picture's
    // lock.
    const std::optional<Track> track = picture->track(args->argv[2], now);
    if (!track || track->trail.empty()) {
      quar_cli(args->fd, "No live track '%s'\n", quar_registry::cli_shown(args->argv[2]).c_str());
      return QUAR_CLI_FAILURE;
    }
    show_track(args->fd, *track, now);
    return QUAR_CLI_SUCCESS;
  }
  list_tracks(args->fd, picture->tracks(now), now);
  return QUAR_CLI_SUCCESS;
}

quar_cli_entry g_entries[] = {
    quar_registry::host_entry("Show the live tracks of the track picture", handle_track_show),
};
constexpr int kEntryCount = static_cast<int>(sizeof(g_entries) / sizeof(g_entries[0]));

} // namespace

bool track_commands_register() { return __quar_cli_register_multiple(g_entries, kEntryCount, nullptr) == 0; }

void track_commands_unregister()
{
  // Goes from last to first and passes over entries that are not registered, so it also copes with
  // a registration that was refused or took only some of them.
  for (int i = kEntryCount - 1; i >= 0; --i)
    if (g_entries[i].registered)
      quar_cli_unregister_multiple(&g_entries[i], 1);
}

} // namespace quar_picture
