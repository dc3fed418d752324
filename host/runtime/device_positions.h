/*
 * Where each radar is: the position its devices-file attribute GEO_POSITION
 * gives at start, replaced by every position sentence ($RAGLL) the radar
 * sends on its stream, read as the radar driver reads them (so the host
 * and the driver always agree on where the radar is). The device runner
 * feeds it; the track picture and the device status read it.
 */
#ifndef QUAR_HOST_DEVICE_POSITIONS_H
#define QUAR_HOST_DEVICE_POSITIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "io/line_tap.h"
#include "quar/api.h"

namespace quar_runtime {

enum class PositionSource { none, attribute, radar };
QUAR_API const char *position_source_name(PositionSource source);  // "none", "GEO_POSITION", "RAGLL"

struct DevicePosition {
  std::string id;
  // A position of exactly 0,0 counts as none, as the driver counts it.
  bool known = false;
  double lat = 0, lon = 0;
  PositionSource source = PositionSource::none;
  int64_t updated_ms = 0;  // wall clock of the last change; 0 for none
  long reports = 0;        // position sentences read
};

// A device starts: its position from the GEO_POSITION attribute text
// (nullptr when it has none). Returns the tap its thread binds, which
// feeds the device's position sentences into this table.
QUAR_API quar_io::LineTap device_position_start(const std::string &id, const char *geo_position);

// Every device started so far, in start order.
QUAR_API std::vector<DevicePosition> device_positions();
// One device; false when it never started.
QUAR_API bool device_position(const std::string &id, DevicePosition *out);

// The position of a GEO_POSITION attribute text: a JSON array of at least
// two numbers, latitude first. False when the driver would take none.
QUAR_API bool parse_geo_position(const char *text, double *lat, double *lon);
// The position of a "$RAGLL,..." line, exactly as the driver parses it.
QUAR_API bool parse_ragll_position(const char *line, double *lat, double *lon);

} // namespace quar_runtime

#endif // QUAR_HOST_DEVICE_POSITIONS_H
