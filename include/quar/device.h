/*
 * quar host API: device interfaces.
 *
 * A device interface is a driver's record of operations. For each configured
 * device that names it, the host calls init with the device's attributes and
 * identifier (kept alive until destroy returns), runs loop on a thread of
 * its own, may call set_option and get_aux at any time, calls stop from
 * another thread to end the loop and destroy once the loop has returned.
 * Discovery calls probe.
 */
#ifndef QUAR_DEVICE_H
#define QUAR_DEVICE_H

#include <stdint.h>

#include "quar/api.h"
#include "quar/category.h"
#include "quar/discovery.h"

QUAR_BEGIN_DECLS

/* Kinds of device interface (quar_device_interface.kind). */
#define QUAR_DEVICE_KIND_UNSPECIFIED 0 /* no kind given (a probe-only interface, say) */
#define QUAR_DEVICE_KIND_SENSOR 3
#define QUAR_DEVICE_KIND_CAMERA 4 /* a picture source: snapshot requests are fetched from it */

/* Option codes of set_option. */
#define QUAR_OPTION_DEBUG 1 /* value: an int, non-zero turns data dumps on */

struct quar_option {
  int code;
  void *value;
};

/* The two auxiliary values of a sensor. */
struct quar_sensor_aux {
  int64_t aux_int;
  double aux_real;
};

/* Called by a loop once per turn, on the loop's thread. */
typedef int (*quar_tick_fn)(int reason, void *data);

struct quar_device_interface {
  int kind;         /* QUAR_DEVICE_KIND_* */
  const char *name; /* e.g. "Pathfinder"; devices name it as their interface */
  void *reserved0;
  /* A new item (caller owns a reference) or NULL; may store an error text
   * in *error, which the caller frees with __quar_free. */
  struct quar_discovery_item *(*probe)(struct quar_category *variables, char **error);
  /* 0 and a new instance in *sensor, or -1. */
  int (*init)(struct quar_category *attributes, const char *device_id, void **sensor);
  /* Runs until stopped or failed: -1 when it did not start, 0 when it ended. */
  int (*loop)(void *sensor, quar_tick_fn tick, void *tick_data);
  int (*set_option)(void *sensor, struct quar_option *option);
  struct quar_sensor_aux (*get_aux)(void *sensor);
  void (*stop)(void *sensor);
  void (*destroy)(void *sensor);
  void *reserved1;
};

/* Registers an interface under its name. Returns 0, or -1 when the name is
 * taken. */
QUAR_API int quar_device_interface_register(struct quar_device_interface *iface);

/* Removes an interface. Returns 0, or -1 when it was not registered. */
QUAR_API int quar_device_interface_unregister(struct quar_device_interface *iface);

/* The registered interface of that name, or NULL. */
QUAR_API struct quar_device_interface *quar_device_interface_find(const char *name);

/* Calls fn for every registered interface, in registration order. */
QUAR_API void quar_device_interface_foreach(void (*fn)(struct quar_device_interface *iface, void *data),
                                            void *data);

QUAR_END_DECLS

#endif /* QUAR_DEVICE_H */
