// quar-events: an audit log as TSV, CSV or GeoJSON, filtered by device and
// time, followed as it grows with --follow.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "event_reader.h"
#include "event_writer.h"

namespace {

// Parses the command line, then lets read_lines pass each log line to a callback that parses it,
// filters it by device and time, and hands what is left to a Writer on stdout. The signal handler
// only sets g_stop, which read_lines can poll through its second callback, so the writing itself
// stays out of the handler. Writer calls must run in the order begin, write for each kept event,
// end.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "Usage: quar-events [options] [FILE]\n"
    "Reads an audit log (JSON Lines as quar writes it, plain or gzip-compressed; FILE,\n"
    "default standard input) and writes one row or feature per event.\n"
    "  -f, --follow           keep reading as the file grows (and after it is rotated)\n"
    "                         until SIGINT or SIGTERM\n"
    "  -d, --device NAME      only events of this device (repeatable)\n"
    "      --since TIME       only events at or after TIME\n"
    "      --until TIME       only events before TIME\n"
    "                         TIME: 2026-12-22T15:04:05Z (fraction optional, UTC), a date,\n"
    "                         or milliseconds since 1970\n"
    "  -o, --format FORMAT    tsv (default), csv, geojson (a FeatureCollection, RFC 7946),\n"
    "                         geojsonseq (GeoJSON Text Sequences, RFC 8142) or tracks\n"
    "                         (a FeatureCollection with one LineString per track)\n"
    "  -h, --help\n"
    "Columns of tsv and csv: time, device, track, id, lat, lon, witnesses. GeoJSON\n"
    "features are Points at [lon, lat] (null geometry for an event without a\n"
    "position) with the track number as an integer. Lines that are not audit\n"
    "entries are skipped and counted on stderr.\n"
    "Exit status: 0, 1 for bad usage, 2 when the file cannot be read.\n";

} // namespace

int main(int argc, char **argv)
{
  std::string path = "-";
  bool follow = false, have_path = false;
  std::set<std::string> devices;
  std::optional<int64_t> since, until;
  quar_events::Format format = quar_events::Format::tsv;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, captured by reference, so the value is not parsed again as an
    // option. Whatever follows is taken as it stands: "-d --follow" selects a device named
    // "--follow".
    auto value = [&](const char *what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quar-events: %s needs a value\n%s", what, kUsage);
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-f" || a == "--follow") {
      follow = true;
    } else if (a == "-d" || a == "--device") {
      devices.insert(value("--device"));
    } else if (a == "--since" || a == "--until") {
      const std::string t = value(a.c_str());
      auto ms = quar_events::parse_time(t);
      if (!ms) {
        std::fprintf(stderr, "quar-events: %s: '%s' is not a time (2026-12-22T15:04:05Z or epoch ms)\n", a.c_str(),
                     t.c_str());
        return 1;
      }
      (a == "--since" ? since : until) = ms;
    } else if (a == "-o" || a == "--format") {
      const std::string f = value("--format");
      auto named = quar_events::format_named(f);
      if (!named) {
        std::fprintf(stderr, "quar-events: unknown format '%s' (tsv, csv, geojson, geojsonseq, tracks)\n", f.c_str());
        return 1;
      }
      format = *named;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      // A lone "-" does not get here; it becomes the path, the same value as the default.
      std::fprintf(stderr, "quar-events: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 1;
    } else if (!have_path) {
      path = a;
      have_path = true;
    } else {
      std::fprintf(stderr, "quar-events: one file at most\n");
      return 1;
    }
  }
  // Checked after the loop so that the order of -f and -o does not matter.
  if (follow && (format == quar_events::Format::geojson || format == quar_events::Format::tracks)) {
    std::fprintf(stderr, "quar-events: --follow needs a format that streams (tsv, csv, geojsonseq)\n");
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // An ignored SIGPIPE is inherited across exec; restoring the default lets a closed pipe, as with
  // "| head", end the process.
  std::signal(SIGPIPE, SIG_DFL);

  quar_events::Writer writer(format, stdout);
  writer.begin();
  unsigned long bad = 0;
  const bool ok = quar_events::read_lines(
      path, follow, [] { return g_stop != 0; },
      [&](const std::string &line) {
        if (line.empty())
          return;
        quar_events::Event e;
        // Counted before the filters, so the total covers the whole input whatever devices or
        // times were asked for. Empty lines are dropped earlier and not counted.
        if (!quar_events::parse_event(line, &e)) {
          ++bad;
          return;
        }
        // An empty set means no device filter.
        if (!devices.empty() && !devices.count(e.device))
          return;
        // The range is half-open: with since 1000 and until 2000, events at 1000 and 1999 pass and
        // one at 2000 does not, so adjacent ranges share no event.
        if ((since && e.time_ms < *since) || (until && e.time_ms >= *until))
          return;
        writer.write(e);
        // Output to a pipe or file is normally block-buffered, so without this a follower would
        // see events late.
        if (follow)
          std::fflush(stdout);
      });
  // Runs even when read_lines returned false, before that result becomes exit status 2.
  writer.end();
  if (bad > 0)
    std::fprintf(stderr, "quar-events: %lu line(s) that are not audit entries skipped\n", bad);
  return ok ? 0 : 2;
}
