// Reading an audit log: its lines as events (time, device, identity,
// track number, position, witnesses), whole lines only, following the file
// as it grows and across a rotation when asked.
#ifndef QUAR_EVENTS_READER_H
#define QUAR_EVENTS_READER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quar_events {

struct Event {
  std::string time;  // as written, "2026-12-22T15:04:05.123Z"
  int64_t time_ms = 0;
  std::string device, id, track;
  bool has_position = false;
  double lat = 0, lon = 0;
  std::vector<std::string> witnesses;
};

// "2026-12-22T15:04:05.123Z" (fraction and Z optional, UTC) or epoch
// milliseconds, as epoch milliseconds.
std::optional<int64_t> parse_time(const std::string &text);

// One audit line as an event; false when it is not an audit entry.
bool parse_event(const std::string &line, Event *event);

struct ReadCounts {
  uint64_t lines = 0, bad = 0;
};

// Reads path ("-": standard input) line by line, calling each with every
// whole line. With follow, waits for more at the end (every 200 ms), reads
// a file that was replaced (rotated) from its start once the old one is
// read out, and one that shrank (truncated) from its new start; returns
// when stop() says so. False with a message on stderr when the file cannot
// be opened.
bool read_lines(const std::string &path, bool follow, const std::function<bool()> &stop,
                const std::function<void(const std::string &)> &each);

} // namespace quar_events

#endif // QUAR_EVENTS_READER_H
