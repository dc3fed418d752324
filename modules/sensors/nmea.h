/*
 * NMEA 0183 sentence codec of the Pathfinder radar module.
 *
 * nmea_validate checks the framing (and, on request, the checksum) of one
 * received line; the parsers turn "$RATTM" target reports and "$RAGLL"
 * positions into the plain records below, and the dumps render a record as
 * text. The five functions are exported from the module library for other
 * modules; they are reentrant, never log and allocate nothing except the
 * text buffers that the dumps return.
 *
 * Plain C: usable from C (C11) and C++.
 */
#ifndef PATHFINDER_NMEA_H
#define PATHFINDER_NMEA_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the codec's exported functions; the module is built with hidden visibility. */
#define NMEA_API __attribute__((visibility("default")))

/* The host's growable text buffer (quar/strings.h); freed with __quar_free. */
struct quar_str;

/* One "$RATTM" target report. time: today's UTC date with the sentence's time of day. */
typedef struct nmea_RATTM_message {
  int64_t track_id;        /* field 1: target number */
  double target_rate;      /* field 2: target distance, in units */
  double bearing;          /* field 3: bearing from the radar, degrees true */
  double speed;            /* field 5: target speed */
  double course;           /* field 6: target course, degrees true */
  double approach;         /* field 8: distance of the closest point of approach */
  double time_to_approach; /* field 9: time to the closest point of approach */
  char units;              /* field 10: speed and distance unit letter, as received */
  char status;             /* field 12: target status letter, as received ('L' = lost) */
  struct tm time;          /* field 14: time of the data */
} nmea_RATTM_message;

/* One "$RAGLL" position. lat and lon in signed decimal degrees (S and W negative). */
typedef struct nmea_RAGLL_message {
  double lat;     /* fields 1 and 2 */
  double lon;     /* fields 3 and 4 */
  struct tm time; /* field 5: today's UTC date with the sentence's time of day */
  char fixed;     /* field 6: status letter, as received */
} nmea_RAGLL_message;

/*
 * 0 when the length bytes at sentence are one well-framed sentence ("$",
 * five upper-case letters, ",", fields, CR LF, 9 to 82 bytes), else -1.
 * When check_checksum is 1 and the sentence carries "*hh" before its CR LF,
 * the checksum must match too. Reads no byte beyond length.
 */
NMEA_API int nmea_validate(const char *sentence, size_t length, int check_checksum);

/* Parses a NUL-terminated "$RATTM," line into *message (written in place,
 * never cleared). 0 on success, -1 when the line is refused. */
NMEA_API int nmea_RATTM_parse(const char *sentence, nmea_RATTM_message *message);

/* A new text buffer holding the rendering of *message; the caller frees it
 * with __quar_free. NULL when the buffer cannot be made. */
NMEA_API struct quar_str *nmea_dump_RATTM_message(const nmea_RATTM_message *message);

/* Parses a NUL-terminated "$RAGLL," line into *message (written in place,
 * never cleared). 0 on success, -1 when the line is refused. */
NMEA_API int nmea_RAGLL_parse(const char *sentence, nmea_RAGLL_message *message);

/* As nmea_dump_RATTM_message, for a position. */
NMEA_API struct quar_str *nmea_dump_RAGLL_message(const nmea_RAGLL_message *message);

#ifdef __cplusplus
}
#endif

#endif /* PATHFINDER_NMEA_H */
