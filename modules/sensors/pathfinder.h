/*
 * Pathfinder radar driver: private declarations shared by the driver source
 * and its tests. Nothing here is exported from the module; the host reaches
 * the driver through the records registered at load time.
 */
#ifndef PATHFINDER_H
#define PATHFINDER_H

#include <atomic>
#include <cstdint>

#include "nmea.h"
#include "quar/quar.h"

#define PATHFINDER_HIDDEN __attribute__((visibility("hidden")))

/* Module name and source base name, as the debug test and the log use them. */
#define PATHFINDER_MODULE_NAME "mod_sensor_pathfinder"
#define PATHFINDER_SOURCE_NAME "mod_sensor_pathfinder.cc"

/* Debug thresholds in use. */
#define PATHFINDER_DEBUG_INFO 3
#define PATHFINDER_DEBUG_TRACE 7

/* Track ageing: a track silent for longer than this gets a new identity. */
#define PATHFINDER_TRACK_MAX_SILENCE 21600

/* One radar. Allocated zeroed with __quar_calloc. stop and debug are written
 * by other threads and read by the loop with relaxed atomic accesses. */
struct pathfinder_sensor {
  const char *device_id;              /* the host's text, kept as given */
  struct refo_container *tracks;      /* the track table; one reference held */
  struct quar_category *attributes;   /* the host's list, kept as given */
  std::atomic<int> stop;              /* non-zero ends the loop at its next turn */
  int fd;                             /* owned socket, -1 when none */
  double radar_lat;                   /* radar position, degrees; 0,0 = unset */
  double radar_lon;
  int64_t aux_int;                    /* never changed by the driver */
  double aux_real;                    /* never changed by the driver */
  std::atomic<int> debug;             /* non-zero turns the data dumps on */
};

/* One radar track: a reference-counted host object owned by the table. */
struct pathfinder_track {
  struct quar_uuid *uuid; /* current identity, owned; may be NULL */
  int64_t track_id;       /* the radar's target number, the table key */
  int64_t last_seen;      /* seconds of the latest report; 0 before the first */
};

extern "C" {

/* Debug test: option_debug > threshold, else (with per-module levels on)
 * the module's or the source file's level > threshold. */
PATHFINDER_HIDDEN int pathfinder_debug_enabled(int threshold);

/* Sensor instance (device interface operations). */
PATHFINDER_HIDDEN int pathfinder_sensor_init(struct quar_category *attributes, const char *device_id, void **sensor);
PATHFINDER_HIDDEN void pathfinder_sensor_destroy(void *sensor);
PATHFINDER_HIDDEN void pathfinder_sensor_stop(void *sensor);
PATHFINDER_HIDDEN int pathfinder_sensor_set_option(void *sensor, struct quar_option *option);
PATHFINDER_HIDDEN struct quar_sensor_aux pathfinder_sensor_get_aux(void *sensor);
PATHFINDER_HIDDEN int pathfinder_sensor_loop(void *sensor, quar_tick_fn tick_cb, void *tick_data);
PATHFINDER_HIDDEN struct quar_discovery_item *pathfinder_sensor_probe(struct quar_category *variables, char **error);

/* TCP connect to host:port with 5 s send/receive time-outs; descriptor or -1. */
PATHFINDER_HIDDEN int pathfinder_connect(const char *host, uint16_t port);

/* Track table. */
PATHFINDER_HIDDEN int64_t pathfinder_tracks_hash(const void *obj, int flags);
PATHFINDER_HIDDEN int pathfinder_tracks_cmp(void *obj, void *arg, int flags);
PATHFINDER_HIDDEN void pathfinder_track_destructor(void *obj);
/* A counted track reference for the report, or NULL when the report dropped
 * a lost track (or the track could not be allocated). */
PATHFINDER_HIDDEN struct pathfinder_track *pathfinder_track_update(struct refo_container *tracks,
                                                                   const struct nmea_RATTM_message *target);

/* Destination point on a sphere from the radar position, distance (units
 * 'N' = nautical miles, anything else = kilometres) and true bearing. */
PATHFINDER_HIDDEN void pathfinder_target_position(double radar_lat, double radar_lon, double distance, char units,
                                                  double bearing, double *target_lat, double *target_lon);

/* Builds and pushes the audit event of one accepted report. */
PATHFINDER_HIDDEN void pathfinder_create_event(struct pathfinder_sensor *sensor, struct pathfinder_track *track,
                                               const struct nmea_RATTM_message *target);

/* The "sensor probe pathfinder" command. */
PATHFINDER_HIDDEN char *cli_pathfinder_handle_probe(struct quar_cli_entry *entry, int request,
                                                    struct quar_cli_args *args);

/* Module load and unload steps. */
PATHFINDER_HIDDEN int load_module(void);
PATHFINDER_HIDDEN int unload_module(void);

/* The module's descriptor record (for tests that check its fields). */
PATHFINDER_HIDDEN struct quar_module_info *pathfinder_module_descriptor(void);

/* Exported: the host's handle of this module (NULL before registration). */
__attribute__((visibility("default"))) struct quar_module *__internal_sensor_pathfinder_self(void);

} /* extern "C" */

#endif /* PATHFINDER_H */
