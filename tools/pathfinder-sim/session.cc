// One client of the simulator: its own radar, sentence stream and faults.
#include "session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "radar_world.h"
#include "scenario_world.h"

namespace pathfinder_sim {

namespace {

// Serves one connected client from first sentence to close. run() picks one source of lines:
// replay, scenario, flood or timed rounds. Each source hands its lines to emit(), which applies
// the line limit and the faults and queues them; flush() sends the queue and counts what went out
// whole, and idle_until() paces the rounds while watching the client. done_ marks the line limit,
// gone_ a lost connection, and both steer how the run ends.
constexpr long long kRagllPeriodMs = 10000;
constexpr size_t kFlushBytes = 64 * 1024;
constexpr int kSliceMs = 50; // longest wait between looks at the stop flag

// A steady clock, so that setting the system time neither stretches nor skips a pause.
long long monotonic_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double monotonic_seconds()
{
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string summary_line(int index, const std::string &peer, const SessionStats &s, const std::string &reason)
{
  // Tracked targets follow as number=count pairs, such as "tracking 10001=5,10002=4", or "-" if
  // none was sent.
  std::string line = "client " + std::to_string(index) + " " + peer + " closed (" + reason + "):" +
                     " lines " + std::to_string(s.lines) + " ragll " + std::to_string(s.ragll) + " rattm " +
                     std::to_string(s.rattm) + " lost " + std::to_string(s.lost) + " garbage " +
                     std::to_string(s.garbage) + " bad-checksum " + std::to_string(s.bad_checksum) + " replayed " +
                     std::to_string(s.replayed) + " tracking";
  if (s.tracking.empty())
    line += " -";
  bool first = true;
  for (const auto &[track, count] : s.tracking) {
    line += first ? " " : ",";
    line += std::to_string(track) + "=" + std::to_string(count);
    first = false;
  }
  return line;
}

// The session owns fd from here on: close_gracefully() closes it at the end of run(), the
// destructor if run() never got there. The + 1 gives client 0 with seed 0 a generator state other
// than zero, which the shifts and XORs of garbage_line() could never leave.
Session::Session(int fd, int index, const SimOptions &options, const std::vector<std::string> *replay_lines,
                 const Scenario *scenario, const std::atomic<bool> &stopping)
    : fd_(fd), index_(index), options_(options), replay_(replay_lines), scenario_(scenario), stopping_(stopping),
      garbage_random_(options.seed * 0x9E3779B97F4A7C15ull + static_cast<unsigned>(index) + 1)
{
}

Session::~Session()
{
  if (fd_ >= 0)
    ::close(fd_);
}

std::string Session::run()
{
  if (replay_)
    run_replay();
  else if (scenario_)
    run_scenario();
  else if (options_.flood >= 0)
    run_flood();
  else
    run_interval();
  // Sends what a source left queued, such as the last part of a flood below kFlushBytes or the
  // position line of a scenario without targets.
  if (!gone_)
    flush();
  // A reason set by a failed send or a vanished client wins. Otherwise a stop is named before the
  // line limit, and a source that simply ran out comes last.
  if (reason_.empty())
    reason_ = stopping_.load() ? "stopped" : done_ ? "close-after" : "end of stream";
  close_gracefully();
  return reason_;
}

TimeOfDay Session::now_of_day()
{
  long long second = static_cast<long long>(::time(nullptr));
  // Converts only when the second changes, since a flood asks for the time with every report.
  if (second != cached_second_) {
    cached_second_ = second;
    cached_time_ = utc_time_of_day(second);
  }
  return cached_time_;
}

void Session::run_interval()
{
  WorldOptions world_options;
  world_options.radar = options_.position;
  world_options.targets = options_.targets;
  // Client 0 numbers its targets from 1, client 2 from 20001, so clients' numbers stay apart up to
  // 10000 targets each.
  world_options.first_number = static_cast<long>(index_) * 10000 + 1;
  world_options.seed = options_.seed + static_cast<uint64_t>(index_);
  RadarWorld world(world_options);

  long long start = monotonic_ms();
  long long last_ragll = start;
  emit_ragll(options_.position);
  for (long long round = 0; !done_; ++round) {
    long long now = monotonic_ms();
    if (now - last_ragll >= kRagllPeriodMs) {
      last_ragll = now;
      emit_ragll(options_.position);
    }
    double t = static_cast<double>(now - start) / 1000.0;
    for (size_t slot = 0; slot < world.targets().size() && !done_; ++slot) {
      TargetReport report = world.report(slot, t);
      report.time = now_of_day();
      emit_report(report);
    }
    if (!flush() || done_)
      return;
    // Deadlines count from the start, not from the last round, so delays do not add up: with 1000
    // ms, round 2 ends at 3000 ms even if round 1 ran late. After a long stall the overdue rounds
    // follow without a pause.
    if (!idle_until(start + (round + 1) * options_.interval_ms))
      return;
  }
}

void Session::run_flood()
{
  WorldOptions world_options;
  world_options.radar = options_.position;
  // At least one target, because the number of slots is the divisor that deals the reports out in
  // turn.
  world_options.targets = std::max(1, options_.targets);
  world_options.first_number = static_cast<long>(index_) * 10000 + 1;
  world_options.seed = options_.seed + static_cast<uint64_t>(index_);
  RadarWorld world(world_options);

  double start = monotonic_seconds();
  emit_ragll(options_.position);
  size_t slots = world.targets().size();
  for (long long i = 0; i < options_.flood && !done_; ++i) {
    double t = monotonic_seconds() - start;
    TargetReport report = world.report(static_cast<size_t>(i) % slots, t);
    report.time = now_of_day();
    emit_report(report);
    // Sends in batches of about 64 KiB to spare a system call per line. There is no pause, so the
    // client's reading sets the pace once the socket buffer is full.
    if (out_.size() >= kFlushBytes && !flush())
      return;
  }
}

void Session::run_replay()
{
  long long start = monotonic_ms();
  long long round = 0;
  for (const std::string &line : *replay_) {
    if (!emit(line, Kind::replay) || !flush())
      return;
    ++round;
    // The pause also follows the last line, so the connection stays open for one more interval.
    if (!idle_until(start + round * options_.interval_ms))
      return;
  }
}

void Session::run_scenario()
{
  GeoPoint radar = scenario_->radar.value_or(options_.position);
  int step_ms = scenario_->interval_ms.value_or(options_.interval_ms);
  // The scenario's own step is scenario time; --interval, when given, sets
  // the pause between rounds, so a scenario can be played faster or slower.
  int pause_ms = options_.interval_given || !scenario_->interval_ms ? options_.interval_ms : step_ms;
  ScenarioWorld world(*scenario_, radar, step_ms, static_cast<long>(index_) * 10000 + 1,
                      options_.seed + static_cast<uint64_t>(index_));
  long long start = monotonic_ms();
  long long last_ragll = start;
  emit_ragll(radar);
  for (long long round = 0; !done_ && !world.finished(); ++round) {
    long long now = monotonic_ms();
    if (now - last_ragll >= kRagllPeriodMs) {
      last_ragll = now;
      emit_ragll(radar);
    }
    for (TargetReport report : world.round(round)) {
      report.time = now_of_day();
      emit_report(report);
      if (done_)
        break;
    }
    // Asking finished() again here ends the session right after the last lost report instead of
    // one pause later.
    if (!flush() || done_ || world.finished())
      return;
    if (!idle_until(start + (round + 1) * pause_ms))
      return;
  }
}

void Session::emit_ragll(GeoPoint position)
{
  char buffer[kMaxSentence];
  size_t n = format_ragll(buffer, sizeof buffer, position, now_of_day());
  emit(std::string_view(buffer, n), Kind::ragll);
}

void Session::emit_report(TargetReport report)
{
  char buffer[kMaxSentence];
  size_t n = format_rattm(buffer, sizeof buffer, report);
  emit(std::string_view(buffer, n), Kind::rattm, report.track, report.status);
}

// Returns false once the line limit is reached, and sets done_ then. The limit is noticed by the
// first line too many: with close_after 5 the fifth line is queued normally and the sixth call
// ends the stream. Callers that ignore the result must look at done_.
bool Session::emit(std::string_view line, Kind kind, long track, char status)
{
  auto slot_free = [&] { return options_.close_after == 0 || queued_lines_ < options_.close_after; };
  if (done_ || !slot_free()) {
    done_ = true;
    return false;
  }
  long slot = ++queued_lines_;
  // Garbage takes a slot of its own and pushes the real line to the next. With garbage_every 3,
  // slots 1 and 2 are real, 3 is garbage, 4 and 5 are real and 6 is garbage again. It counts
  // towards close_after, so it may use up the last slot and the real line is then dropped.
  if (options_.garbage_every > 0 && slot % options_.garbage_every == 0) {
    queue(garbage_line(), Kind::garbage, 0, 0, false);
    if (!slot_free()) {
      done_ = true;
      return false;
    }
    slot = ++queued_lines_;
  }
  if (options_.bad_checksum_every > 0 && slot % options_.bad_checksum_every == 0) {
    std::string spoiled = with_wrong_checksum(std::string(line));
    // A replay line without a checksum at its end comes back unchanged and must not be counted as
    // spoiled.
    queue(spoiled, kind, track, status, spoiled != line);
  } else {
    queue(line, kind, track, status, false);
  }
  return true;
}

void Session::queue(std::string_view line, Kind kind, long track, char status, bool bad)
{
  out_.append(line.data(), line.size());
  // The end offset is taken after the append and counts from the start of out_, so out_ and
  // pending_ must be cleared together.
  pending_.push_back({out_.size(), kind, track, status, bad});
}

std::string Session::garbage_line()
{
  auto next = [&] {
    garbage_random_ ^= garbage_random_ << 13;
    garbage_random_ ^= garbage_random_ >> 7;
    garbage_random_ ^= garbage_random_ << 17;
    return garbage_random_;
  };
  std::string line;
  // The two kinds take turns, starting with the binary one.
  if (garbage_made_++ % 2 == 0) {
    // Random bytes with NUL bytes among them; no LF inside, so it stays one line.
    size_t length = 16 + next() % 48;
    for (size_t i = 0; i < length; ++i) {
      unsigned char byte = static_cast<unsigned char>(next() & 0xFF);
      // A '$' is replaced too, so that nothing inside looks like the start of a sentence.
      if (byte == '\n' || byte == '$')
        byte = 0;
      line.push_back(static_cast<char>(byte));
    }
    // Guarantees one NUL even if none was drawn; the length is at least 16, so the index is in
    // range.
    line[length / 2] = '\0';
  } else {
    // Longer than the 254 bytes a reader takes in one line; no '$' after the first byte.
    line = "$RAXXX,";
    size_t length = 300 + next() % 100;
    while (line.size() < length)
      line.push_back(static_cast<char>('A' + next() % 26));
  }
  line += "\r\n";
  return line;
}

// Sends the queue and empties it whatever happens. Only lines sent to their last byte are counted:
// with lines ending at 40 and 100 and 70 bytes sent, one line counts and the rest is dropped.
// False means that the caller should end the stream, because of a stop or a lost client.
bool Session::flush()
{
  size_t sent = 0;
  size_t committed = 0; // pending_ entries already counted
  auto commit_upto = [&](size_t offset) {
    while (committed < pending_.size() && pending_[committed].end <= offset) {
      const Pending &p = pending_[committed++];
      ++stats_.lines;
      if (p.bad_checksum)
        ++stats_.bad_checksum;
      switch (p.kind) {
      case Kind::ragll:
        ++stats_.ragll;
        break;
      case Kind::garbage:
        ++stats_.garbage;
        break;
      case Kind::replay:
        ++stats_.replayed;
        break;
      case Kind::rattm:
        ++stats_.rattm;
        if (p.status == 'L')
          ++stats_.lost;
        else
          ++stats_.tracking[p.track];
        break;
      }
    }
  };
  bool ok = true;
  long long stop_deadline = 0;
  while (sent < out_.size()) {
    if (stopping_.load()) {
      // Stop at a line boundary only: a cut line would reach the client as
      // a fragment that nobody counted.
      bool at_boundary = sent == 0;
      for (const Pending &p : pending_)
        at_boundary = at_boundary || p.end == sent;
      // A client that does not read could hold up the rest of a line for ever, so a stop waits one
      // second at most for the boundary.
      if (stop_deadline == 0)
        stop_deadline = monotonic_ms() + 1000;
      if (at_boundary || monotonic_ms() >= stop_deadline) {
        ok = false;
        break;
      }
    }
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps a full socket buffer from blocking the look at the stop flag.
    ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {fd_, POLLOUT, 0};
      // Waits for room in the socket buffer, but no longer than a slice, so the loop returns to
      // the stop flag.
      int r = ::poll(&p, 1, kSliceMs);
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        gone_ = true;
        reason_ = "client gone";
        ok = false;
        break;
      }
      continue;
    }
    gone_ = true;
    reason_ = std::string("send failed: ") + std::strerror(errno);
    ok = false;
    break;
  }
  commit_upto(sent);
  out_.clear();
  pending_.clear();
  return ok;
}

// True once the deadline has passed, at once if it lies behind; false on a stop or when the client
// has gone.
bool Session::idle_until(long long deadline_ms)
{
  for (;;) {
    if (stopping_.load())
      return false;
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0)
      return true;
    struct pollfd p {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
    if (r > 0) {
      char discard[4096];
      // What the client sends is thrown away, but reading it reveals the end: 0 bytes means that
      // it has closed its side, and an error other than "nothing there" or an interruption counts
      // the same.
      ssize_t n = ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        gone_ = true;
        reason_ = "client gone";
        return false;
      }
    }
  }
}

void Session::close_gracefully()
{
  if (fd_ < 0)
    return;
  if (!gone_) {
    // Half-close, then read until the client closes too, so that everything
    // sent reaches it (a close with unread input would reset the connection).
    ::shutdown(fd_, SHUT_WR);
    // A client that never closes is given two seconds.
    long long deadline = monotonic_ms() + 2000;
    while (monotonic_ms() < deadline) {
      struct pollfd p {fd_, POLLIN, 0};
      int r = ::poll(&p, 1, kSliceMs);
      if (r < 0 && errno != EINTR)
        break;
      if (r > 0) {
        char discard[4096];
        ssize_t n = ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
          break;
      }
      // During a stop one quiet slice is enough, so that open clients do not hold up the shutdown.
      if (stopping_.load() && r == 0)
        break;
    }
  }
  ::close(fd_);
  // Keeps the destructor from closing the number again, which might by then belong to another
  // connection.
  fd_ = -1;
}

} // namespace pathfinder_sim
