/*
 * Private parts of the NMEA codec: the field parsers that the sentence
 * parsers share, and the codec's announcement of the optional host API it
 * uses. Not exported from the module library.
 */
#ifndef PATHFINDER_NMEA_INTERNAL_H
#define PATHFINDER_NMEA_INTERNAL_H

#include <stdint.h>
#include <time.h>

#include "nmea.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NMEA_INTERNAL __attribute__((visibility("hidden")))

/* One latitude or longitude as written in a sentence (ddmm.mmmm or dddmm.mmmm). */
typedef struct nmea_coord {
  double minutes;  /* minutes of arc with their fraction */
  int32_t degrees; /* whole degrees */
  char hemisphere; /* 'E', 'N', 'S', 'W' or 0; set by the sentence parser only */
} nmea_coord;

/* *when = gmtime(now), field for field. The date is kept per thread for the
 * day of the last call, so only the first call of a day asks the C library. */
NMEA_INTERNAL void nmea_utc_time(time_t now, struct tm *when);

/* Fills *when with today's UTC date and the hhmmss[.fraction] time of text.
 * 0 on success; -1 for an empty text, fewer than six characters converted
 * or an hour, minute or second out of range (when then holds the values
 * computed). */
NMEA_INTERNAL int nmea_parse_time(const char *text, struct tm *when);

/* Splits text (cut in place: pass a private copy) into degrees and the
 * minutes that start two characters before its ".". 0 on success, -1 when
 * text is empty, has no "." or fewer than two characters before it
 * (minutes and degrees are then 0). */
NMEA_INTERNAL int nmea_parse_coord(char *text, nmea_coord *coord);

/* The codec's binding of the optional host API "quar_create_webrtc_channel":
 * null until announced; nothing calls through it. */
NMEA_INTERNAL extern int (*nmea_quar_create_webrtc_channel)(void);

/* Announces / withdraws the codec's optional-API use. Called by the module's
 * library construction and destruction steps, in their order. */
NMEA_INTERNAL void nmea_optional_apis_use(void);
NMEA_INTERNAL void nmea_optional_apis_unuse(void);

#ifdef __cplusplus
}
#endif

#endif /* PATHFINDER_NMEA_INTERNAL_H */
