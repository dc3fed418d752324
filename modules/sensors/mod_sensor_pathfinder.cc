/*
 * Pathfinder radar driver: sensor instances, the TCP connection, the track
 * table, target geolocation, audit events, the read loop, the probe and its
 * operator command, and the module's registration with the host.
 */
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>

#include "nmea.h"
#include "nmea_internal.h"
#include "pathfinder.h"
#include "quar/quar.h"

#ifndef PATHFINDER_BUILD_DIGEST
#error "PATHFINDER_BUILD_DIGEST must be defined by the build (32 hexadecimal digits)"
#endif
// Connects to a radar over TCP, reads NMEA lines and turns target reports into audit events.
// Loading the library registers the module with the host; load_module then registers the device
// interface and the operator command. The host creates a sensor with pathfinder_sensor_init and
// runs pathfinder_sensor_loop on it, which keeps the radar position and the track table in the
// sensor and passes each accepted target through pathfinder_track_update and
// pathfinder_create_event. Stop and debug settings reach the running loop through atomic fields.
// The probe shares only pathfinder_connect with that path and needs no sensor.
static_assert(sizeof(PATHFINDER_BUILD_DIGEST) == 33, "PATHFINDER_BUILD_DIGEST must be 32 hexadecimal digits");
static_assert(sizeof(void *) >= sizeof(int64_t), "track numbers travel as search keys in a pointer");

namespace {

/* Log lines carry the source base name; memory and object calls the path. */
#define PF_LOG(level, function, ...) quar_log((level), PATHFINDER_SOURCE_NAME, __LINE__, (function), __VA_ARGS__)
#define PF_VERBOSE(function, ...) __quar_verbose(PATHFINDER_SOURCE_NAME, __LINE__, (function), -1, __VA_ARGS__)
// The arguments are evaluated only when the threshold is passed, so they must have no side
// effects. The do/while wrapper makes the macro one statement, so it can stand in an unbraced if
// with an else.
#define PF_DEBUG(threshold, function, ...)       \
  do {                                           \
    if (pathfinder_debug_enabled(threshold))     \
      PF_LOG(0, (function), __VA_ARGS__);        \
  } while (0)

constexpr const char kLoopFunction[] = "pathfinder_sensor_loop";
// Size handed to quar_iostream_gets, terminator included, so a full read is 253 bytes of text. The
// overlong-line test in the loop depends on that same figure.
constexpr int kReadSize = 254;
// Upper bound of one wait for input, and so roughly how late a quiet loop notices the stop flag
// and calls the tick callback.
constexpr int kWaitMs = 100;
constexpr double kPi = 3.141592653589793;
// In metres, because it divides a distance in metres to give an angle in radians.
constexpr double kEarthRadius = 6378137;

// The pointer carries the number itself, not an address: track 17 travels as pointer value 17. It
// must never be dereferenced, and goes with QUAR_REFO_SEARCH_KEY so that the hash and compare
// callbacks turn it back into a number.
inline void *track_key(int64_t track_id) { return reinterpret_cast<void *>(static_cast<intptr_t>(track_id)); }

/* The device identifier read as base 16, for the verbose prefix. */
inline unsigned long long verbose_id(const pathfinder_sensor *sensor)
{
  return static_cast<unsigned long long>(strtoll(sensor->device_id ? sensor->device_id : "", NULL, 16));
}

} // namespace

extern "C" {

// The comparison is strict: option_debug 3 passes threshold 2 but not threshold 3.
int pathfinder_debug_enabled(int threshold)
{
  if (option_debug > threshold)
    return 1;
  // The per-module levels count only while this option bit is set, and either name, the module's
  // or the source file's, is enough to enable output.
  if ((quar_options & 0x800000u) && (quar_debug_get_by_module(PATHFINDER_MODULE_NAME) > threshold ||
                                     quar_debug_get_by_module(PATHFINDER_SOURCE_NAME) > threshold))
    return 1;
  return 0;
}

/* ---- sensor instance ---------------------------------------------------- */

static void pathfinder_read_geo_position(pathfinder_sensor *sensor, const char *text)
{
  // Expects text such as "[55.75,37.61]", latitude first; elements after the second are ignored.
  // Text that does not parse and an empty array change nothing and log nothing here, so the
  // position stays 0,0 and pathfinder_create_event makes no events until a RAGLL sentence supplies
  // one.
  quar_json *json = quar_json_load_string(text, NULL);
  if (json) {
    if (quar_json_typeof(json) != QUAR_JSON_ARRAY) {
      PF_LOG(4, "pathfinder_sensor_init", "Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array\n", text);
    } else {
      size_t size = quar_json_array_size(json);
      if (size == 1) {
        PF_LOG(4, "pathfinder_sensor_init",
               "Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array size >= 2\n", text);
      } else if (size >= 2) {
        sensor->radar_lat = quar_json_real_get(quar_json_array_get(json, 0));
        sensor->radar_lon = quar_json_real_get(quar_json_array_get(json, 1));
        PF_DEBUG(PATHFINDER_DEBUG_INFO, "pathfinder_sensor_init", "Set initial radar position: %f,%f\n",
                 sensor->radar_lat, sensor->radar_lon);
      }
    }
  }
  quar_json_unref(json);
}

// Attributes are checked before anything is allocated, so those failures have nothing to undo.
// device_id and attributes are kept as pointers, not copied, and must outlive the sensor. A bad
// GEO_POSITION is logged at most and does not fail the call.
int pathfinder_sensor_init(struct quar_category *attributes, const char *device_id, void **result)
{
  if (!quar_variable_find(attributes, "DEVIP")) {
    PF_LOG(4, __func__, "No 'DEVIP' attribute\n");
    return -1;
  }
  if (!quar_variable_find(attributes, "HTTP_PORT")) {
    PF_LOG(4, __func__, "No 'HTTP_PORT' attribute\n");
    return -1;
  }

  /* Without a place for the result the new instance would be lost with
   * its track table: nothing is made. */
  if (!result)
    return -1;

  void *memory = __quar_calloc(1, sizeof(pathfinder_sensor), __FILE__, __LINE__, __func__);
  if (!memory)
    return -1;
  // Placement new starts the lifetime of the C++ members, the atomics included, in memory that the
  // host allocated. pathfinder_sensor_destroy gives the memory back with __quar_free and runs no
  // C++ destructor, so a member that needs one would have to be destroyed there by hand.
  pathfinder_sensor *sensor = new (memory) pathfinder_sensor{};
  sensor->device_id = device_id;
  sensor->attributes = attributes;
  // Zero is a valid descriptor, so "no connection" needs its own value; the loop and
  // pathfinder_sensor_destroy both compare with -1.
  sensor->fd = -1;
  // The loop tests this value only for non-zero, so the masked bit serves as it is;
  // pathfinder_sensor_set_option may replace it with a plain level.
  sensor->debug.store(static_cast<int>(quar_options & 0x40000000u), std::memory_order_relaxed);

  sensor->tracks = __refo_container_alloc_hash(2, 0, 256, pathfinder_tracks_hash, NULL, pathfinder_tracks_cmp,
                                               "allocate pathfinder tracks hash", __FILE__, __LINE__, __func__);
  if (!sensor->tracks) {
    __quar_free(sensor, __FILE__, __LINE__, __func__);
    return -1;
  }

  const char *geo = quar_variable_find(attributes, "GEO_POSITION");
  if (geo)
    pathfinder_read_geo_position(sensor, geo);

  *result = sensor;
  return 0;
}

// Must not run while the loop still uses the sensor. Releasing the container drops its reference
// to each linked track, and a track whose last reference goes this way frees its UUID in
// pathfinder_track_destructor.
void pathfinder_sensor_destroy(void *opaque)
{
  pathfinder_sensor *sensor = static_cast<pathfinder_sensor *>(opaque);
  if (!sensor)
    return;
  if (sensor->fd != -1) {
    close(sensor->fd);
    sensor->fd = -1;
  }
  __refo_cleanup_debug(sensor->tracks, "cleanup pathfinder tracks", __FILE__, __LINE__, __func__);
  __quar_free(sensor, __FILE__, __LINE__, __func__);
}

// Only raises a flag; the loop sees it at the top of its next round and closes the stream itself.
// Relaxed order is enough because the flag publishes no other data.
void pathfinder_sensor_stop(void *opaque)
{
  static_cast<pathfinder_sensor *>(opaque)->stop.store(1, std::memory_order_relaxed);
}

int pathfinder_sensor_set_option(void *opaque, struct quar_option *option)
{
  pathfinder_sensor *sensor = static_cast<pathfinder_sensor *>(opaque);
  // value is read as a pointer to int. Other options, and a debug option without a value, are
  // ignored and still answered with 0.
  if (option && option->code == QUAR_OPTION_DEBUG && option->value)
    sensor->debug.store(*static_cast<const int *>(option->value), std::memory_order_relaxed);
  return 0;
}

struct quar_sensor_aux pathfinder_sensor_get_aux(void *opaque)
{
  const pathfinder_sensor *sensor = static_cast<const pathfinder_sensor *>(opaque);
  struct quar_sensor_aux aux;
  aux.aux_int = sensor->aux_int;
  aux.aux_real = sensor->aux_real;
  return aux;
}

/* ---- connection --------------------------------------------------------- */

int pathfinder_connect(const char *host, uint16_t port)
{
  char address[256];
  // snprintf returns the length without the terminator, so a result equal to the buffer size
  // already means a cut text. With port 20020 a host of 249 characters gives 255 and fits; one of
  // 250 gives 256 and is refused.
  int needed = snprintf(address, sizeof(address), "%s:%d", host ? host : "", port);
  /* A cut text would lose (part of) the port and reach another endpoint:
   * such an address is refused as unresolvable. */
  if (needed < 0 || static_cast<size_t>(needed) >= sizeof(address)) {
    PF_LOG(4, __func__, "Unable to resolve address %s\n", address);
    return -1;
  }

  struct quar_sockaddr *addrs = NULL;
  if (quar_sockaddr_resolve(&addrs, address, 0, 0) <= 0) {
    PF_LOG(4, __func__, "Unable to resolve address %s\n", address);
    __quar_free(addrs, __FILE__, __LINE__, __func__);
    return -1;
  }

  // Only the first resolved address is used, and the socket family has to match it for the connect
  // to work.
  int family = quar_sockaddr_is_ipv6(&addrs[0]) ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    // errno is saved at once because the logging and clean-up calls that follow may overwrite it.
    int error = errno;
    PF_LOG(4, __func__, "Unable to allocate socket for %s: %s\n", address, strerror(error));
    __quar_free(addrs, __FILE__, __LINE__, __func__);
    return -1;
  }

  struct timeval timeout;
  timeout.tv_sec = 5;
  timeout.tv_usec = 0;
  // Set before connecting because the send time-out also limits a blocking connect: a silent host
  // ends in ETIMEDOUT after about five seconds. The receive time-out limits later blocking reads
  // on the same socket.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  if (quar_connect(fd, &addrs[0]) == -1) {
    int error = errno;
    PF_LOG(4, __func__, "Unable to connect to %s: %s\n", address, strerror(error));
    close(fd);
    __quar_free(addrs, __FILE__, __LINE__, __func__);
    return -1;
  }

  __quar_free(addrs, __FILE__, __LINE__, __func__);
  // The caller owns the returned descriptor and has to close it or hand it on.
  return fd;
}

/* ---- track table -------------------------------------------------------- */

int64_t pathfinder_tracks_hash(const void *obj, int flags)
{
  // A key and an object with the same track number must hash alike, or __refo_find would look in
  // the wrong bucket and the same target would get a second track. Negative numbers are allowed,
  // as the host reduces the value to a bucket.
  if (flags & QUAR_REFO_SEARCH_KEY)
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(obj));
  return static_cast<const pathfinder_track *>(obj)->track_id;
}

// obj is always a track, while arg is a number or a track depending on the flag. The result 3 is
// MATCH and STOP together, since one track per number is enough.
int pathfinder_tracks_cmp(void *obj, void *arg, int flags)
{
  int64_t other = (flags & QUAR_REFO_SEARCH_KEY) ? static_cast<int64_t>(reinterpret_cast<intptr_t>(arg))
                                                  : static_cast<const pathfinder_track *>(arg)->track_id;
  return static_cast<const pathfinder_track *>(obj)->track_id == other ? 3 : 0;
}

// Runs when the last reference goes, whether the container or a caller held it. Only the UUID is
// freed here; the host frees the track itself.
void pathfinder_track_destructor(void *obj)
{
  pathfinder_track *track = static_cast<pathfinder_track *>(obj);
  if (track->uuid) {
    __quar_free(track->uuid, __FILE__, __LINE__, __func__);
    track->uuid = NULL;
  }
}

// Finds or creates the track for a report and returns it with one reference that the caller must
// release. NULL means that the track was lost or could not be allocated, so there is nothing to
// release and no event to make.
struct pathfinder_track *pathfinder_track_update(struct refo_container *tracks,
                                                 const struct nmea_RATTM_message *target)
{
  const int64_t number = target->track_id;
  pathfinder_track *track = static_cast<pathfinder_track *>(
      __refo_find(tracks, track_key(number), QUAR_REFO_SEARCH_KEY, "", __FILE__, __LINE__, __func__));

  if (track && target->status == 'L') {
    PF_DEBUG(PATHFINDER_DEBUG_TRACE, kLoopFunction, "Track lost: %ld\n", number);
    // Two references are in play: the unlink drops the container's and the next call drops the one
    // __refo_find gave. Leaving out the second would keep the track and its UUID alive for good.
    __refo_unlink(tracks, track, 0, "unlink track from container, it's lost", __FILE__, __LINE__, __func__);
    __refo_ref(track, -1, "", __FILE__, __LINE__, __func__);
    return NULL;
  }

  struct timeval report_time;
  gettimeofday(&report_time, NULL);

  if (track) {
    PF_DEBUG(PATHFINDER_DEBUG_TRACE, kLoopFunction, "Got existing track: %ld\n", number);
  } else {
    PF_DEBUG(PATHFINDER_DEBUG_TRACE, kLoopFunction, "Creating new track: %ld\n", number);
    track = static_cast<pathfinder_track *>(
        __refo_alloc(sizeof(pathfinder_track), pathfinder_track_destructor, 0, "", __FILE__, __LINE__, __func__));
    if (!track) {
      PF_LOG(4, kLoopFunction, "Failed to allocate track %ld, report skipped\n", number);
      return NULL;
    }
    // The number has to be set before linking, because the container hashes the object by it. The
    // UUID is made from the report time, which pathfinder_create_event later reads back as the
    // track's start.
    track->track_id = number;
    track->uuid = quar_uuid_generate_time(&report_time);
    // The container takes a reference of its own; the one from __refo_alloc goes to the caller, so
    // new and found tracks are returned on equal terms.
    __refo_link(tracks, track, 0, "link track into pathfinder tracks container", __FILE__, __LINE__, __func__);
  }

  // last_seen is 0 only on a freshly zeroed track, which skips the age test. A silence exactly
  // equal to the limit keeps the UUID, and so does a clock that stepped back, as the difference is
  // then negative.
  int64_t now = report_time.tv_sec;
  /* Signed difference, computed wide so that no clock value can overflow it. */
  if (track->last_seen != 0 &&
      static_cast<__int128>(now) - static_cast<__int128>(track->last_seen) > PATHFINDER_TRACK_MAX_SILENCE) {
    PF_DEBUG(PATHFINDER_DEBUG_TRACE, kLoopFunction, "Track: %ld is too old (%ld)\n", track->track_id,
             track->last_seen);
    if (track->uuid)
      __quar_free(track->uuid, __FILE__, __LINE__, __func__);
    // The radar is using the number again after a long silence, so later events get a new
    // identifier and start time while the table entry stays the same.
    track->uuid = quar_uuid_generate_time(&report_time);
    now = report_time.tv_sec;
  }
  track->last_seen = now;
  return track;
}

/* ---- geolocation -------------------------------------------------------- */

void pathfinder_target_position(double radar_lat, double radar_lon, double distance, char units, double bearing,
                                double *target_lat, double *target_lon)
{
  // Unit 'N' counts 1852 metres and every other letter 1000: a distance of 2 is 3704 metres with
  // 'N' and 2000 otherwise.
  double metres = units == 'N' ? distance * 1852 : distance * 1000;

  double sin_phi1, cos_phi1;
  sincos((radar_lat * kPi) / 180, &sin_phi1, &cos_phi1);
  double sin_theta, cos_theta;
  sincos((kPi * bearing) / 180, &sin_theta, &cos_theta);
  double sin_delta, cos_delta;
  // Distance as an angle at the Earth's centre, in radians: 1000 metres give about 0.000157.
  sincos(metres / kEarthRadius, &sin_delta, &cos_delta);

  // Great-circle destination on a sphere, from start point, bearing and angular distance. From 0,0
  // with bearing 90 and 1000 metres, phi2 is practically 0 and delta_lambda equals the angular
  // distance, so the target lies at longitude 0.00898 degrees. atan2 keeps the quadrant, which a
  // plain quotient would lose for westerly bearings.
  double phi2 = asin((cos_phi1 * sin_delta) * cos_theta + sin_phi1 * cos_delta);
  double delta_lambda = atan2(cos_phi1 * (sin_theta * sin_delta), cos_delta - sin_phi1 * sin(phi2));
  double lambda1 = (radar_lon * kPi) / 180;

  *target_lat = (phi2 * 180) / kPi;
  *target_lon = ((delta_lambda + lambda1) * 180) / kPi;
}

/* ---- audit event -------------------------------------------------------- */

void pathfinder_create_event(struct pathfinder_sensor *sensor, struct pathfinder_track *track,
                             const struct nmea_RATTM_message *target)
{
  // Both coordinates at exactly 0 stand for "position not known yet"; target positions are
  // relative to the radar and could not be computed without it.
  if (sensor->radar_lat == 0.0 && sensor->radar_lon == 0.0) {
    PF_DEBUG(PATHFINDER_DEBUG_INFO, __func__, "Radar does not have geo position. Skipping events creation\n");
    return;
  }

  double lat, lon;
  pathfinder_target_position(sensor->radar_lat, sensor->radar_lon, target->target_rate, target->units,
                             target->bearing, &lat, &lon);

  struct timeval inited_at = {0, 0};
  // The start time is not stored in the track but recovered from its UUID, so it moves forward
  // when pathfinder_track_update renews the UUID. created is the time of this event.
  quar_uuid_get_time(track->uuid, &inited_at);
  struct timeval created;
  gettimeofday(&created, NULL);

  char id_text[40];
  memset(id_text, 0, sizeof(id_text));
  quar_uuid_to_str(track->uuid, id_text, sizeof(id_text));

  PF_DEBUG(PATHFINDER_DEBUG_TRACE, __func__, "Track %ld, %s, lat: %.6f, lon: %.6f\n", track->track_id, id_text, lat,
           lon);

  struct quar_auditentry *entry = quar_auditentry_alloc2(sensor->device_id, 3, 81, id_text, created);
  if (!entry) {
    PF_LOG(4, __func__, "Failed to allocate audit entry for track %ld\n", track->track_id);
    return;
  }

  quar_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
  quar_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"1\"}");
  // Each time is written as seconds directly followed by three digits of milliseconds, which reads
  // as one millisecond count: 1700000000 s and 45000 us become "1700000000045". The zero padding
  // matters, since "45" alone would shorten the number.
  quar_auditentry_add_classifier2(entry, "GEO-target",
                                  "{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
                                  static_cast<long>(inited_at.tv_sec), static_cast<long>(inited_at.tv_usec / 1000),
                                  static_cast<long>(created.tv_sec), static_cast<long>(created.tv_usec / 1000));
  quar_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
  quar_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
  quar_auditentry_add_classifier2(entry, "GEO-Pathfinder-trackid", "{\"value\":\"%ld\"}",
                                  static_cast<long>(target->track_id));
  quar_auditentry_add_classifier2(entry, "message", "{\"text\":\"\"}");

  const char *associated = quar_variable_find(sensor->attributes, "ASSOCIATED_DEVICES");
  if (associated) {
    quar_json *devices = quar_json_load_string(associated, NULL);
    // A malformed device list drops the whole event: the entry is released without being pushed. A
    // missing attribute is fine and gives an event without witnesses or snapshots.
    if (!devices || quar_json_typeof(devices) != QUAR_JSON_ARRAY) {
      PF_LOG(4, __func__, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'\n", associated);
      quar_json_unref(devices);
      __refo_ref(entry, -1, "", __FILE__, __LINE__, __func__);
      return;
    }
    size_t count = quar_json_array_size(devices);
    for (size_t i = 0; i < count; i++) {
      const char *device = quar_json_string_get(quar_json_array_get(devices, i));
      quar_auditentry_add_witness(entry, device);
      quar_auditentry_add_snapshot_w_retry(entry, device, 0);
    }
    quar_json_unref(devices);
  }

  quar_auditlog_push(entry);
  // Gives up the reference obtained at allocation, which this function holds until it leaves by
  // either way.
  __refo_ref(entry, -1, "", __FILE__, __LINE__, __func__);
}

/* ---- read loop ---------------------------------------------------------- */

/* "[id] Got to TCP: '<line>' 0x.. 0x.. '" for every line read while debug is on. */
static void pathfinder_dump_line(const pathfinder_sensor *sensor, const char *line, ssize_t length)
{
  // 128 bytes is only a starting size: each input byte takes five characters, so a full read of
  // 253 bytes needs 1265 and the buffer grows. Growing may move it, hence the address passed to
  // each append.
  struct quar_str *dump = _quar_str_create(128, __FILE__, __LINE__, kLoopFunction);
  if (!dump)
    return; /* no text to show: the verbose line is skipped */
  /* A dump whose buffer cannot grow would be cut: the line is skipped, as
   * the sentence dumps are, rather than shown as if whole. */
  bool whole = true;
  // The cast through unsigned char keeps bytes from 0x80 up at two digits; where char is signed,
  // 0xb0 would otherwise print as 0xffffffb0.
  for (ssize_t i = 0; i < length && whole; i++)
    whole = quar_str_append(&dump, 0, "0x%02x ", static_cast<unsigned int>(static_cast<unsigned char>(line[i]))) >= 0;
  if (whole)
    whole = quar_str_append(&dump, 0, "'") >= 0;
  if (whole)
    PF_VERBOSE(kLoopFunction, "[%08llx] Got to TCP: '%s' %s\n", verbose_id(sensor), line, quar_str_buffer(dump));
  __quar_free(dump, __FILE__, __LINE__, kLoopFunction);
}

/* "[id] '<sentence dump>'" for a parsed sentence; skipped without dump text. */
static void pathfinder_dump_sentence(const pathfinder_sensor *sensor, struct quar_str *dump)
{
  // Takes over the dump text and frees it after printing, so callers can pass the result of a dump
  // call directly.
  if (!dump)
    return;
  PF_VERBOSE(kLoopFunction, "[%08llx] '%s'\n", verbose_id(sensor), quar_str_buffer(dump));
  __quar_free(dump, __FILE__, __LINE__, kLoopFunction);
}

/* Whether line starts with prefix (what strstr(line, prefix) == line
 * tells, without searching the rest of the line). */
static inline int pathfinder_line_starts_with(const char *line, const char *prefix)
{
  return strncmp(line, prefix, strlen(prefix)) == 0;
}

// Runs on the calling thread until stopped or until reading fails; both end in 0, while -1 means
// that no stream was ever set up. Reconnecting is left to the caller, who may call again: tracks
// and radar position live in the sensor and carry over.
int pathfinder_sensor_loop(void *opaque, quar_tick_fn tick_cb, void *tick_data)
{
  pathfinder_sensor *sensor = static_cast<pathfinder_sensor *>(opaque);
  const char *devip = quar_variable_find(sensor->attributes, "DEVIP");
  const char *port_text = quar_variable_find(sensor->attributes, "HTTP_PORT");
  if (!devip) {
    PF_LOG(4, kLoopFunction, "No 'DEVIP' attribute\n");
    return -1;
  }
  if (!port_text) {
    PF_LOG(4, kLoopFunction, "No 'HTTP_PORT' attribute\n");
    return -1;
  }
  uint16_t port = static_cast<uint16_t>(strtol(port_text, NULL, 10));

  /* A descriptor left by an earlier run whose stream was not made is of no
   * further use: close it rather than lose it (and its connection to the
   * radar) under the new one. */
  if (sensor->fd != -1) {
    close(sensor->fd);
    sensor->fd = -1;
  }
  sensor->fd = pathfinder_connect(devip, port);
  if (sensor->fd == -1)
    return -1;
  struct quar_iostream *stream = quar_iostream_from_fd(&sensor->fd);
  if (!stream) {
    PF_LOG(4, kLoopFunction, "Internal error\n");
    // The descriptor stays in sensor->fd here; the next run or pathfinder_sensor_destroy closes
    // it.
    return -1;
  }

  char line[kReadSize + 2];
  memset(line, 0, sizeof(line));
  // One line fills one kind of record, so both share storage. It is zeroed before each parse so
  // that no bytes of an earlier sentence show through.
  union {
    struct nmea_RAGLL_message position;
    struct nmea_RATTM_message report;
  } record;

  /* Set while the line being read is longer than one read takes. */
  bool in_overlong_line = false;

  for (;;) {
    // Tested at the top so that each continue below, for a timeout or a rejected line, passes
    // through it.
    if (sensor->stop.load(std::memory_order_relaxed)) {
      quar_iostream_close(stream);
      return 0;
    }
    if (tick_cb)
      tick_cb(0, tick_data);

    int ready = quar_iostream_wait_for_input(stream, kWaitMs);
    if (ready == -1)
      break;
    if (ready != 1)
      continue;

    ssize_t length = quar_iostream_gets(stream, line, kReadSize);
    if (length < 0) /* -1 is the stream's failure; no other negative count is a line */
      break;

    if (sensor->debug.load(std::memory_order_relaxed))
      pathfinder_dump_line(sensor, line, length);

    /* The rest of a line longer than one read is no sentence of its own,
     * even when it looks like one: sentences start at the start of a line. */
    const bool tail = in_overlong_line;
    // A full read without a newline means that more of the line follows. Of a 300-byte line the
    // first read takes 253 bytes and sets the flag, and the second takes 47, clears it and is
    // skipped as a tail. The length test comes first, which also keeps line[length - 1] from being
    // reached with length 0.
    in_overlong_line = length == kReadSize - 1 && line[length - 1] != '\n';
    if (tail)
      continue;

    // A failed check is only logged; the line still goes on to the parsers, whose result decides
    // whether it is used.
    if (nmea_validate(line, static_cast<size_t>(length), 1) == -1)
      PF_LOG(4, kLoopFunction, "Could not validate NMEA msg: %s\n", line);

    if (pathfinder_line_starts_with(line, "$RAGLL")) {
      memset(&record, 0, sizeof(record));
      if (nmea_RAGLL_parse(line, &record.position) != 0) {
        PF_LOG(4, kLoopFunction, "Could not parse RAGLL msg: %s\n", line);
        continue;
      }
      if (sensor->debug.load(std::memory_order_relaxed))
        pathfinder_dump_sentence(sensor, nmea_dump_RAGLL_message(&record.position));
      // A position reported by the radar replaces the one from GEO_POSITION and applies to the
      // targets that follow.
      sensor->radar_lat = record.position.lat;
      sensor->radar_lon = record.position.lon;
    } else if (pathfinder_line_starts_with(line, "$RATTM")) {
      memset(&record, 0, sizeof(record));
      if (nmea_RATTM_parse(line, &record.report) != 0) {
        PF_LOG(4, kLoopFunction, "Could not parse RATTM msg: %s\n", line);
        continue;
      }
      if (sensor->debug.load(std::memory_order_relaxed))
        pathfinder_dump_sentence(sensor, nmea_dump_RATTM_message(&record.report));
      pathfinder_track *track = pathfinder_track_update(sensor->tracks, &record.report);
      if (!track)
        continue;
      pathfinder_create_event(sensor, track, &record.report);
      // Drops the reference from pathfinder_track_update; the container's own keeps the track for
      // the next report.
      __refo_ref(track, -1, "", __FILE__, __LINE__, kLoopFunction);
    }
  }

  int error = errno;
  PF_LOG(4, kLoopFunction, "Failed to read from socket: %s\n", strerror(error));
  quar_iostream_close(stream);
  return 0;
}

/* ---- probe and command -------------------------------------------------- */

struct quar_discovery_item *pathfinder_sensor_probe(struct quar_category *variables, char **error)
{
  // The item is returned on failure as well, with the reason in *error when error is given. The
  // caller therefore releases both, and tells success from failure by the error text rather than
  // by the item.
  struct quar_discovery_item *item = quar_discovery_item_alloc();

  const char *host = quar_variable_find(variables, "host");
  const char *port_text = quar_variable_find(variables, "port");
  if (!host || !port_text) {
    if (error)
      *error = __quar_strdup("Missing 'host' or 'port' variable", __FILE__, __LINE__, __func__);
    return item;
  }
  uint16_t port = static_cast<uint16_t>(strtol(port_text, NULL, 10));

  int fd = pathfinder_connect(host, port);
  if (fd == -1) {
    if (error)
      *error = __quar_strdup("Failed to connect to sensor", __FILE__, __LINE__, __func__);
    return item;
  }

  // A successful connect is the whole test: nothing is read from the peer, and only the interface
  // name is filled in.
  if (item)
    quar_string_field_set(item, interface_name, "Pathfinder");
  close(fd);
  return item;
}

static void pathfinder_append_variable(struct quar_category *list, const char *name, const char *value)
{
  struct quar_variable *variable = _quar_variable_new(name, value, "", __FILE__, __LINE__, "cli_pathfinder_handle_probe");
  // The variable goes to the list or, when there is no list, is destroyed here, so the caller has
  // nothing to free either way.
  if (list)
    quar_variable_append(list, variable);
  else
    quar_variables_destroy(variable);
}

char *cli_pathfinder_handle_probe(struct quar_cli_entry *entry, int request, struct quar_cli_args *args)
{
  if (request == QUAR_CLI_INIT) {
    entry->command = "sensor probe pathfinder";
    entry->usage = "Usage: sensor probe pathfinder <tcp endpoint>\n"
                   "       Probe Pathfinder sensor\n"
                   "       Example: sensor probe pathfinder 192.168.0.1:20020\n";
    return QUAR_CLI_SUCCESS;
  }
  if (request == QUAR_CLI_GENERATE)
    return QUAR_CLI_SUCCESS;

  // The three command words fill argv[0] to argv[2], so the endpoint is the fourth argument.
  if (!args || args->argc < 4)
    return QUAR_CLI_SHOWUSAGE;

  char *endpoint = args->argv[3];
  char *colon = strchr(endpoint, ':');
  /* "[v6]:port": the host is inside the brackets and the port follows them;
   * every other form splits at the first colon. */
  char *close_bracket = endpoint[0] == '[' ? strchr(endpoint, ']') : NULL;
  // The endpoint is split in place, so argv[3] is changed. "[::1]:20020" becomes host "::1" and
  // port text "20020"; pathfinder_connect joins them again as "::1:20020", which the resolver
  // splits at the last colon.
  if (close_bracket && close_bracket[1] == ':') {
    *close_bracket = '\0';
    endpoint++;
    colon = close_bracket + 1;
  }
  if (!colon) {
    quar_cli(args->fd, "Wrong tcp endpoint '%s'. Expected addr:port\n", endpoint);
    return QUAR_CLI_SUCCESS;
  }
  *colon = '\0';
  const char *port_text = colon + 1;
  char *host = __quar_strdup(endpoint, __FILE__, __LINE__, __func__);
  uint16_t port = static_cast<uint16_t>(strtol(port_text, NULL, 10));

  quar_cli(args->fd, "Probing '%s:%d'. Please wait...\n", host ? host : endpoint, port);

  struct quar_category *variables = quar_category_new("", "", -1);
  // Falls back to endpoint when the copy failed; it already ends where the colon stood, so both
  // hold the same text.
  pathfinder_append_variable(variables, "host", host ? host : endpoint);
  pathfinder_append_variable(variables, "port", port_text);
  __quar_free(host, __FILE__, __LINE__, __func__);

  char *error = NULL;
  struct quar_discovery_item *item = pathfinder_sensor_probe(variables, &error);
  if (error) {
    quar_cli(args->fd, "ERROR: '%s'\n", error);
    __quar_free(error, __FILE__, __LINE__, __func__);
    if (item)
      __refo_ref(item, -1, "", __FILE__, __LINE__, __func__);
  } else if (item) {
    quar_cli(args->fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->model, item->firmware,
             item->serial);
    quar_cli(args->fd, "Attrs:\n");
    for (struct quar_variable *v = quar_category_first(item->attrs); v; v = v->next)
      quar_cli(args->fd, "   %s: '%s'\n", v->name, v->value);
    __refo_ref(item, -1, "", __FILE__, __LINE__, __func__);
  }

  quar_category_destroy(variables);
  return QUAR_CLI_SUCCESS;
}

} /* extern "C" */

/* ---- registration ------------------------------------------------------- */

namespace {

/* Optional-API bindings of the driver: announced to the host, never called. */
quar_optional_fn pathfinder_still_image_impl_ref;
quar_optional_fn pathfinder_webrtc_channel_ref;

int pathfinder_still_image_impl_stub(void) { return 0; }
int pathfinder_webrtc_channel_stub(void) { return 0; }

// The host writes self at registration, so the descriptor must stay writable and live as long as
// the library. The digest fills its 33 bytes exactly, 32 digits and the terminator, as asserted at
// the top.
struct quar_module_info module_info = {
    .self = NULL,
    .load = load_module,
    .reload = NULL,
    .unload = unload_module,
    .name = PATHFINDER_MODULE_NAME,
    .description = "Pathfinder sensors support",
    .flags = QUAR_MODFLAG_LOAD_ORDER,
    .build_options_digest = PATHFINDER_BUILD_DIGEST,
    .load_priority = 40,
    .depends_on = "extconfig",
    .optional_modules = NULL,
    .enhances = NULL,
    .reserved1 = NULL,
    .reserved2 = NULL,
    .reserved3 = NULL,
    .reserved4 = NULL,
    .trailing_code = QUAR_MODULE_TRAILER,
};

struct quar_device_interface pathfinder_interface = {
    .kind = QUAR_DEVICE_KIND_SENSOR,
    .name = "Pathfinder",
    .reserved0 = NULL,
    .probe = pathfinder_sensor_probe,
    .init = pathfinder_sensor_init,
    .loop = pathfinder_sensor_loop,
    .set_option = pathfinder_sensor_set_option,
    .get_aux = pathfinder_sensor_get_aux,
    .stop = pathfinder_sensor_stop,
    .destroy = pathfinder_sensor_destroy,
    .reserved1 = NULL,
};

struct quar_cli_entry cli_entries[1] = {{
    .command_words = {}, /* the command is given as text */
    .summary = "Probe Pathfinder sensor",
    .usage = NULL, /* set at QUAR_CLI_INIT */
    .inuse = 0,
    .module = NULL,
    .command = NULL, /* set at QUAR_CLI_INIT */
    .handler = cli_pathfinder_handle_probe,
    .registered = 0,
    .host_private = NULL,
}};

// Runs when the library is loaded, before the host calls load_module, which relies on the handle
// stored here. The binding variables have static storage and so are already NULL at this point.
__attribute__((constructor)) void pathfinder_library_construct(void)
{
  quar_module_register(&module_info);
  quar_optional_api_use("quar_device_still_image_impl", &pathfinder_still_image_impl_ref,
                        reinterpret_cast<quar_optional_fn>(pathfinder_still_image_impl_stub), PATHFINDER_MODULE_NAME);
  quar_optional_api_use("quar_create_webrtc_channel", &pathfinder_webrtc_channel_ref,
                        reinterpret_cast<quar_optional_fn>(pathfinder_webrtc_channel_stub), PATHFINDER_MODULE_NAME);
  nmea_optional_apis_use();
}

__attribute__((destructor)) void pathfinder_library_destruct(void)
{
  // Undoes the construction steps in reverse, so the module descriptor is withdrawn last, after
  // the bindings announced under its name.
  nmea_optional_apis_unuse();
  quar_optional_api_unuse("quar_create_webrtc_channel", &pathfinder_webrtc_channel_ref, PATHFINDER_MODULE_NAME);
  quar_optional_api_unuse("quar_device_still_image_impl", &pathfinder_still_image_impl_ref, PATHFINDER_MODULE_NAME);
  quar_module_unregister(&module_info);
}

} // namespace

extern "C" {

int load_module(void)
{
  quar_device_interface_register(&pathfinder_interface);
  // The commands are registered under the module's own handle, which is set only once
  // quar_module_register has run.
  __quar_cli_register_multiple(cli_entries, 1, __internal_sensor_pathfinder_self());
  return 0;
}

int unload_module(void)
{
  // Both registrations hand the host pointers into this library, so they have to be withdrawn
  // before it is unloaded.
  quar_device_interface_unregister(&pathfinder_interface);
  quar_cli_unregister_multiple(cli_entries, 1);
  return 0;
}

struct quar_module *__internal_sensor_pathfinder_self(void) { return module_info.self; }

struct quar_module_info *pathfinder_module_descriptor(void) { return &module_info; }

} /* extern "C" */
