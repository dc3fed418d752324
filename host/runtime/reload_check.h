// What a reload reads and checks before it changes anything (private to
// libquar's runtime): every file the running setup comes from, read and
// checked as quar --check checks it. One error in any of them refuses the
// reload whole; warnings are shown and the files applied.
#ifndef QUAR_HOST_RUNTIME_RELOAD_CHECK_H
#define QUAR_HOST_RUNTIME_RELOAD_CHECK_H

#include <string>
#include <vector>

#include "runtime/devices_file.h"
#include "zones/zone.h"

namespace quar_runtime {

// One file read for a reload and what its check found, as "FILE:LINE: ..."
// lines.
struct CheckedFile {
  std::string path;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The files of a reload, read and checked.
struct ReloadInput {
  std::vector<DeviceConfig> devices; // as read, when the devices file could be read
  std::vector<CheckedFile> files;    // in the order read
  // The zones file, when one is in force: its zones as read (zones_read),
  // or why the zones in force stay (it cannot be read now).
  bool zones_read = false;
  std::vector<quar_zones::Zone> zones;
  std::string zones_kept;

  bool refused() const;
  // Why the reload is refused: "FILE: N errors" per file with errors, then
  // each error on a line of its own.
  std::string refusal() const;
  // Every warning, a line each.
  std::vector<std::string> warnings() const;
};

// Reads and checks the devices file, then each further file the setup
// takes (the zones file, when zones_file is not empty). Needs the modules
// and their rules loaded.
ReloadInput reload_read(const std::string &devices_file, const std::string &zones_file = "");

// The zones file read and checked against the devices: the zones' devices
// must be declared radars, their cameras declared cameras (not checked when
// devices_known is false). zones gets the zones when there is no error.
CheckedFile check_zones_file(const std::string &path, const std::vector<DeviceConfig> &devices, bool devices_known,
                             std::vector<quar_zones::Zone> &zones);

// False with the reason when the file at path cannot be opened for reading.
bool zones_file_readable(const std::string &path, std::string &why);

} // namespace quar_runtime

#endif // QUAR_HOST_RUNTIME_RELOAD_CHECK_H
