/*
 * quar host API: discovery items, the answers of device probes.
 *
 * A discovery item is a reference-counted object (see quar/refobj.h);
 * whoever receives one owns one reference and releases it with
 * __refo_ref(item, -1, ...). Its string fields always hold a text, "" when
 * unset; set them with quar_string_field_set(item, field, text).
 */
#ifndef QUAR_DISCOVERY_H
#define QUAR_DISCOVERY_H

#include "quar/api.h"
#include "quar/category.h"
#include "quar/stringfields.h"

QUAR_BEGIN_DECLS

struct quar_discovery_item {
  struct quar_string_field_mgr field_mgr;
  quar_string_field interface_name; /* the device interface that answered */
  quar_string_field model;
  quar_string_field firmware;
  quar_string_field serial;
  struct quar_category *attrs; /* further attributes; an empty list when none */
};

/* A new item with empty texts and an empty attribute list, holding one
 * reference owned by the caller. NULL (logged) on failure. */
QUAR_API struct quar_discovery_item *quar_discovery_item_alloc(void);

QUAR_END_DECLS

#endif /* QUAR_DISCOVERY_H */
