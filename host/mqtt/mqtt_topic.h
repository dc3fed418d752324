// MQTT topic levels from names: every byte that would add a level or a
// wildcard ('/', '+', '#', NUL), and '%', white space and control bytes,
// becomes %HH (its hex value), as the bus does for its subject tokens, so
// distinct names stay distinct and a name is always one level; an empty
// name is "_".
#ifndef QUAR_HOST_MQTT_MQTT_TOPIC_H
#define QUAR_HOST_MQTT_MQTT_TOPIC_H

#include <string>

#include "quar/api.h"

namespace quar_mqtt {

QUAR_API std::string topic_level(const std::string &name);

// A topic prefix given by the operator: one or more levels, no wildcard, no
// empty level, no NUL; false with the cause.
QUAR_API bool topic_prefix_check(const std::string &prefix, std::string &error);

} // namespace quar_mqtt

#endif // QUAR_HOST_MQTT_MQTT_TOPIC_H
