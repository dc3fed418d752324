// The floor of the flood benchmark: one plain thread that does what quar
// and the module do for each line of a flood, and nothing else. It reads
// the flood from the radar's port, validates each line, parses it with the
// codec's exact parser, keeps the track table (a new identity for a new
// number, a lost report ends the track), geolocates with the module's
// formula, and writes the same JSON Lines entry quar writes, byte for byte
// apart from times and identities, to a file in large writes.
//
//   flood-floor PORT OUT DEVICE [WITNESS...]
//       connects to 127.0.0.1:PORT, reads until the close, writes OUT, prints
//       "floor: EVENTS events in SECONDS s = RATE events/s, CPU C s"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "nmea.h"
#include "pathfinder.h"

namespace {

// One live entry of the track table. The identity and first-seen time are set when the number
// first appears and repeated in its later events, until a lost report erases the entry.
struct Track {
  // The 36 characters of a UUID and the closing NUL that snprintf writes.
  char id[37];
  int64_t inited_ms;
};

// Gathers entries in memory and hands them to write in blocks of about 256 KiB, so that a system
// call is spread over many lines. It borrows the descriptor and does not close it.
class Output {
 public:
  // The 4096 bytes above the threshold leave room for the line that crosses it, so a line of up to
  // that length does not make the string grow.
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(kSize + 4096); }
  ~Output() { flush(); }
  void add(const char *text, size_t n) { buffer_.append(text, n); }
  void add(const char *text) { buffer_.append(text); }
  void add(char c) { buffer_.push_back(c); }
  void add_int(int64_t value)
  {
    char text[24];
    // to_chars ignores the locale and writes no NUL, so the length comes from the returned end
    // pointer. The longest int64_t takes 20 characters, which fit in 24.
    const auto result = std::to_chars(text, text + sizeof text, value);
    buffer_.append(text, static_cast<size_t>(result.ptr - text));
  }
  void add_fixed6(double value)
  {
    char text[64];
    // Six digits always follow the point: 48.137 becomes 48.137000.
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    buffer_.append(text, static_cast<size_t>(result.ptr - text));
  }
  void end_line()
  {
    buffer_.push_back('\n');
    // The size is tested at line ends, so a block written from here ends with a whole entry.
    if (buffer_.size() >= kSize)
      flush();
  }
  void flush()
  {
    size_t done = 0;
    while (done < buffer_.size()) {
      // write may take less than it was given, so the loop goes on from the bytes already done. A
      // signal causes a retry; another failure ends the loop, and the unwritten rest is discarded
      // by the clear.
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr size_t kSize = 1 << 18;
  int fd_;
  std::string buffer_;
};

// "YYYY-MM-DDTHH:MM:SS" of the UTC second, made once per second.
const char *utc_second(time_t second)
{
  // The cache and the text are static and unguarded, which suits the single thread here. The
  // returned pointer stays the same, and its text changes with the next new second.
  static time_t cached = -1;
  static char text[32];
  if (second != cached) {
    struct tm t;
    gmtime_r(&second, &t);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    cached = second;
  }
  return text;
}

// An identity in the form of a UUID (the comparison ignores identities).
void new_identity(uint64_t serial, char *out)
{
  // The low 48 bits of the serial fill the last group, and bits 16 to 47 are repeated in the
  // first. Serial 1 gives 00000000-0000-1000-8000-000000000001; serial 65536 gives
  // 00000001-0000-1000-8000-000000010000.
  snprintf(out, 37, "%08llx-0000-1000-8000-%012llx", static_cast<unsigned long long>((serial >> 16) & 0xffffffffULL),
           static_cast<unsigned long long>(serial & 0xffffffffffffULL));
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 4) {
    std::fprintf(stderr, "usage: flood-floor PORT OUT DEVICE [WITNESS...]\n");
    return 1;
  }
  const int port = std::atoi(argv[1]);
  const std::string device = argv[3];
  std::vector<std::string> witnesses(argv + 4, argv + argc);
  int out_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The clock starts before connect, so the reported time includes connecting and waiting for the
  // first bytes.
  const auto start = std::chrono::steady_clock::now();
  if (out_fd < 0 || fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "flood-floor: cannot open %s or connect to 127.0.0.1:%d: %s\n", argv[2], port,
                 std::strerror(errno));
    return 1;
  }
  // The fixed parts of every entry.
  const std::string head = "\",\"device\":\"" + device + "\",\"type\":3,\"subtype\":81,\"id\":\"";
  // Closes the track number's value, adds the empty message and closes the classifiers object. The
  // entry itself stays open for the witnesses and is closed by the last brace added below.
  std::string tail = "\"},\"message\":{\"text\":\"\"}}";
  if (!witnesses.empty()) {
    tail += ",\"witnesses\":[";
    for (size_t i = 0; i < witnesses.size(); ++i)
      tail += (i ? ",\"" : "\"") + witnesses[i] + "\"";
    tail += "],\"snapshots\":[";
    // A single witness cam-east gives [{"device":"cam-east","retry":0}]; a comma precedes the
    // later ones.
    for (size_t i = 0; i < witnesses.size(); ++i)
      tail += (i ? ",{\"device\":\"" : "{\"device\":\"") + witnesses[i] + "\",\"retry\":0}";
    tail += "]";
  }
  tail += "}";

  Output out(out_fd);
  std::unordered_map<int64_t, Track> tracks;
  uint64_t serial = 0;
  // This position serves as the origin until the first $RAGLL sentence that parses replaces it.
  double radar_lat = 48.137, radar_lon = 11.575;
  static char buffer[1 << 14];
  char line[256];
  size_t held = 0;
  long long events = 0;
  auto last = start;
  for (;;) {
    // New bytes go behind the unfinished line kept from the last round.
    const ssize_t n = ::recv(fd, buffer + held, sizeof buffer - held, 0);
    if (n <= 0)
      break;
    const size_t filled = held + static_cast<size_t>(n);
    size_t at = 0;
    for (;;) {
      const char *lf = static_cast<const char *>(std::memchr(buffer + at, '\n', filled - at));
      if (lf == nullptr)
        break;
      const size_t length = static_cast<size_t>(lf + 1 - (buffer + at));
      // A line of 256 bytes or more is cut to 255 to leave room for the NUL. The position still
      // advances by the full length, so the next line starts in the right place.
      const size_t kept = length < sizeof line ? length : sizeof line - 1;
      std::memcpy(line, buffer + at, kept);
      line[kept] = '\0';
      at += length;
      if (nmea_validate(line, kept, 1) != 0)
        continue;
      if (std::strncmp(line, "$RAGLL", 6) == 0) {
        nmea_RAGLL_message position{};
        if (nmea_RAGLL_parse(line, &position) == 0) {
          radar_lat = position.lat;
          radar_lon = position.lon;
        }
        // A position report writes no entry; it moves the origin for the target reports that
        // follow.
        continue;
      }
      if (std::strncmp(line, "$RATTM", 6) != 0)
        continue;
      nmea_RATTM_message report{};
      if (nmea_RATTM_parse(line, &report) != 0)
        continue;
      timeval now;
      gettimeofday(&now, nullptr);
      // The same reading supplies the entry's time and its created value, so the two agree to the
      // millisecond: 1797951845 s and 123456 us give 1797951845123.
      const int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
      auto found = tracks.find(report.track_id);
      // A lost report writes no entry and is not counted as an event. If the number comes back
      // later, it gets a new identity and a new first-seen time.
      if (report.status == 'L') {
        if (found != tracks.end())
          tracks.erase(found);
        continue;
      }
      if (found == tracks.end()) {
        Track track{};
        new_identity(++serial, track.id);
        track.inited_ms = now_ms;
        found = tracks.emplace(report.track_id, track).first;
      }
      double lat = 0, lon = 0;
      pathfinder_target_position(radar_lat, radar_lon, report.target_rate, report.units, report.bearing, &lat,
                                 &lon);
      out.add("{\"time\":\"");
      out.add(utc_second(now.tv_sec));
      char millis[8];
      snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
      // Five characters, such as .123Z, complete the time after the seconds.
      out.add(millis, 5);
      out.add(head.data(), head.size());
      out.add(found->second.id, 36);
      out.add("\",\"classifiers\":{\"EVENT-SOURCE\":{\"value\":\"sensor\"},\"EVENT-DESTINATION\":{\"value\":\"1\"},"
              "\"GEO-target\":{\"value\":\"target\",\"inited_at\":\"");
      out.add_int(found->second.inited_ms);
      out.add("\",\"created\":\"");
      out.add_int(now_ms);
      out.add("\"},\"GEO-lat\":{\"value\":\"");
      out.add_fixed6(lat);
      out.add("\"},\"GEO-lng\":{\"value\":\"");
      out.add_fixed6(lon);
      out.add("\"},\"GEO-Pathfinder-trackid\":{\"value\":\"");
      out.add_int(report.track_id);
      out.add(tail.data(), tail.size());
      out.end_line();
      ++events;
    }
    // Moves the unfinished line to the front. With 100 bytes filled and the last LF at the 66th,
    // 34 bytes are held and the next recv writes behind them.
    held = filled - at;
    std::memmove(buffer, buffer + at, held);
    last = std::chrono::steady_clock::now();
  }
  ::close(fd);
  // Must come before the descriptor is closed. It also empties the buffer, so the destructor has
  // nothing left to write.
  out.flush();
  ::close(out_fd);
  // Taken after the last flush, so that writing the remaining entries counts in the elapsed time.
  last = std::chrono::steady_clock::now();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time of the whole process, including its start before the clock was read.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const double seconds = std::chrono::duration<double>(last - start).count();
  std::printf("floor: %lld events in %.3f s = %.0f events/s, CPU %.3f s\n", events, seconds,
              seconds > 0 ? static_cast<double>(events) / seconds : 0.0, cpu);
  return 0;
}
