// NATS subject tokens from names: every byte that cannot appear in a token
// ('.', '*', '>', '%', white space, control bytes) becomes %HH (its hex
// value), so distinct names stay distinct; an empty name is "_".
#ifndef QUAR_HOST_BUS_BUS_SUBJECT_H
#define QUAR_HOST_BUS_BUS_SUBJECT_H

#include <string>

#include "quar/api.h"

namespace quar_bus {

QUAR_API std::string subject_token(const std::string &name);
// The name back from its token ("_" gives ""); a %HH that is not two hex
// digits stays as it is.
QUAR_API std::string subject_name(const std::string &token);

} // namespace quar_bus

#endif // QUAR_HOST_BUS_BUS_SUBJECT_H
