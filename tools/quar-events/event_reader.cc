// Reading an audit log into events.
#include "event_reader.h"

#include <jansson.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quar_events {

// Reads an audit log as lines and, separately, turns one line into an Event. read_lines has two
// paths: without follow, zlib reads the file once to its end; with follow, plain reads poll the
// file and watch for its replacement or truncation. Both gather bytes in a pending string through
// split_lines, so a line cut between two reads reaches the callback whole. parse_event takes a
// line's JSON apart and relies on parse_time to turn its time into epoch milliseconds.
std::optional<int64_t> parse_time(const std::string &text)
{
  if (text.empty())
    return std::nullopt;
  // Digits alone count as epoch milliseconds, so "20261222" is a number of milliseconds and not a
  // date.
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    long long ms = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0)
      return std::nullopt;
    return ms;
  }
  int y, mo, d, h = 0, mi = 0, s = 0, n = 0;
  // %n stores how many characters were consumed and doesn't count in sscanf's result, so 3 means
  // all date fields were read. For "2026-12-22" n is 10; a time part "T15:04:05" then moves at to
  // 19.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3)
    return std::nullopt;
  size_t at = static_cast<size_t>(n);
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ')
      return std::nullopt;
    int m = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &m) != 3)
      return std::nullopt;
    at += 1 + static_cast<size_t>(m);
  }
  int64_t frac_ms = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the third are skipped, not rounded: ".123456" gives 123. The loop below pads
      // short fractions, so ".5" goes from 5 to 50 to 500.
      if (digits < 3)
        frac_ms = frac_ms * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0)
      return std::nullopt;
    for (; digits < 3; ++digits)
      frac_ms *= 10;
  }
  if (at < text.size() && text[at] == 'Z')
    ++at;
  // The whole text must be used up by now. Second 60 is let through for leap seconds, and timegm
  // carries it into the next minute.
  if (at != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = s;
  // timegm takes the fields as UTC whatever the local time zone is.
  return static_cast<int64_t>(timegm(&parts)) * 1000 + frac_ms;
}

namespace {

// A missing key or a value that is not a string gives an empty text. The result is a copy, so it
// outlives the JSON tree.
std::string text_of(json_t *object, const char *key)
{
  json_t *v = json_object_get(object, key);
  return json_is_string(v) ? json_string_value(v) : std::string();
}

// A classifier's "value" as text (a string, or a number written out).
std::string classifier_value(json_t *classifiers, const char *key)
{
  json_t *c = json_object_get(classifiers, key);
  json_t *v = json_is_object(c) ? json_object_get(c, "value") : nullptr;
  if (json_is_string(v))
    return json_string_value(v);
  if (json_is_number(v)) {
    char buf[64];
    // Seventeen significant digits keep a double exact, while %g drops trailing zeros: 10001
    // becomes "10001".
    std::snprintf(buf, sizeof buf, "%.17g", json_number_value(v));
    return buf;
  }
  return "";
}

bool number(const std::string &text, double *out)
{
  if (text.empty())
    return false;
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // v != v is true only for NaN, which strtod accepts as the text "nan".
  if (*end != '\0' || v != v)
    return false;
  *out = v;
  return true;
}

} // namespace

// Once the line proves to be a JSON object, *e is reset and filled step by step, so after false it
// may hold some fields; use it only after true.
bool parse_event(const std::string &line, Event *e)
{
  json_error_t error;
  json_t *root = json_loadb(line.data(), line.size(), 0, &error);
  // Malformed JSON gives a null root, which json_is_object refuses and json_decref ignores, so one
  // branch covers both cases.
  if (!json_is_object(root)) {
    json_decref(root);
    return false;
  }
  *e = Event{};
  e->time = text_of(root, "time");
  e->device = text_of(root, "device");
  e->id = text_of(root, "id");
  auto ms = parse_time(e->time);
  // Only a readable time and a string device are required; an entry without id, track, position or
  // witnesses is still an event.
  bool ok = ms.has_value() && json_is_string(json_object_get(root, "device"));
  if (ok) {
    e->time_ms = *ms;
    json_t *classifiers = json_object_get(root, "classifiers");
    e->track = classifier_value(classifiers, "GEO-Pathfinder-trackid");
    // The latitude may already be stored when the longitude fails, so has_position must be tested
    // before lat and lon are used.
    e->has_position = number(classifier_value(classifiers, "GEO-lat"), &e->lat) &&
                      number(classifier_value(classifiers, "GEO-lng"), &e->lon) && e->lat >= -90 && e->lat <= 90;
    size_t i;
    json_t *w;
    // A missing or non-array "witnesses" has size 0 and skips the loop; entries that are not
    // strings are passed over.
    json_array_foreach(json_object_get(root, "witnesses"), i, w) if (json_is_string(w))
        e->witnesses.push_back(json_string_value(w));
  }
  json_decref(root);
  return ok;
}

namespace {

int open_input(const std::string &path)
{
  // The duplicate lets read_lines close its descriptor in every case without closing standard
  // input itself.
  if (path == "-")
    return dup(STDIN_FILENO);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// True when fd starts with gzip's magic bytes; fd is left at its start.
bool is_gzip(int fd)
{
  unsigned char magic[2];
  // pread leaves the file offset alone. On input that can't seek it fails, and the input then
  // counts as not compressed.
  const ssize_t n = pread(fd, magic, sizeof magic, 0);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Calls each with every whole line of text, keeping a part line in pending.
void split_lines(std::string &pending, const char *data, size_t size,
                 const std::function<void(const std::string &)> &each)
{
  pending.append(data, size);
  size_t start = 0, nl;
  // With "ab" pending and "c\nde" arriving, each gets "abc" and "de" stays for the next call. The
  // used part is erased once after the loop, not per line.
  while ((nl = pending.find('\n', start)) != std::string::npos) {
    each(pending.substr(start, nl - start));
    start = nl + 1;
  }
  pending.erase(0, start);
}

// A file read through to its end, plain or gzip-compressed (a rotated audit
// log; zlib passes plain text through as it is, and reads several members
// one after another as one text, as gzip -d does).
bool read_whole_lines(int fd, const std::string &path, const std::function<void(const std::string &)> &each)
{
  // On success the gzFile owns fd and gzclose closes it; on failure fd is still ours and has to be
  // closed here.
  gzFile in = gzdopen(fd, "rb");
  if (in == nullptr) {
    close(fd);
    std::fprintf(stderr, "quar-events: cannot read '%s': out of memory\n", path.c_str());
    return false;
  }
  std::string pending;
  char buf[65536];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0)
    split_lines(pending, buf, static_cast<size_t>(n), each);
  bool ok = true;
  int code = Z_OK;
  // The message belongs to the gzFile, so it must be printed before gzclose. For Z_ERRNO the cause
  // is in errno instead.
  const char *why = gzerror(in, &code);
  if (n < 0 || code != Z_OK) {  // a damaged or cut file ends with Z_BUF_ERROR
    std::fprintf(stderr, "quar-events: cannot read '%s': %s\n", path.c_str(),
                 code == Z_ERRNO ? std::strerror(errno) : why);
    ok = false;
  }
  if (!pending.empty())
    each(pending);  // a last line without its newline
  gzclose(in);
  return ok;
}

} // namespace

bool read_lines(const std::string &path, bool follow, const std::function<bool()> &stop,
                const std::function<void(const std::string &)> &each)
{
  int fd = open_input(path);
  if (fd < 0) {
    std::fprintf(stderr, "quar-events: cannot open '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!follow)
    return read_whole_lines(fd, path, each);
  if (path != "-" && is_gzip(fd)) {
    std::fprintf(stderr, "quar-events: '%s' is compressed; --follow reads a file quar is writing\n", path.c_str());
    close(fd);
    return false;
  }
  std::string pending;
  char buf[65536];
  // Bytes read so far from the file now open; a file size below this reveals truncation.
  off_t offset = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n > 0) {
      offset += n;
      split_lines(pending, buf, static_cast<size_t>(n), each);
      continue;
    }
    if (n < 0) {
      std::fprintf(stderr, "quar-events: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
      close(fd);
      return false;
    }
    // At the end.
    if (path == "-" || stop())
      break;
    struct stat now_at_path{}, ours{};
    if (stat(path.c_str(), &now_at_path) == 0 && fstat(fd, &ours) == 0) {
      // Inode numbers are unique only within one file system, so the device is compared too. If
      // the path is missing for a moment or can't be opened, the old file is kept and tried again
      // after the pause.
      if (now_at_path.st_ino != ours.st_ino || now_at_path.st_dev != ours.st_dev) {
        int fresh = open_input(path);  // rotated: the old file is read out
        if (fresh >= 0) {
          close(fd);
          fd = fresh;
          offset = 0;
          pending.clear();
          continue;
        }
      } else if (ours.st_size < offset) {
        lseek(fd, 0, SEEK_SET);  // truncated
        offset = 0;
        pending.clear();
        continue;
      }
    }
    usleep(200000);
  }
  close(fd);
  return true;
}

} // namespace quar_events
