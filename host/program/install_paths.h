// Where an installed quar finds its modules, devices file and audit log
// (private to libquar). An installed quar is one whose program sits in
// PREFIX/bin beside PREFIX/lib/quar/modules. Its paths follow from its own
// place, so an install moved elsewhere still runs:
//   modules       PREFIX/lib/quar/modules
//   devices file  PREFIX/etc/quar/devices.ini   (/etc/quar/devices.ini for /usr)
//   settings file PREFIX/etc/quar/quar.conf     (/etc/quar/quar.conf for /usr)
//   zones file    PREFIX/etc/quar/zones.geojson (/etc/quar/zones.geojson for /usr), when it exists
//   audit log     PREFIX/var/lib/quar/audit.jsonl (/var/lib/quar/... for /usr)
#ifndef QUAR_HOST_PROGRAM_INSTALL_PATHS_H
#define QUAR_HOST_PROGRAM_INSTALL_PATHS_H

#include <string>

namespace quar_program {

struct InstallPaths {
  bool installed = false;
  std::string prefix;
  std::string module_dir;
  std::string devices_file;
  std::string settings_file;
  std::string zones_file;
  std::string audit;
};

// The paths of an install at prefix (GNU layout: /usr keeps its
// configuration in /etc and its state in /var).
InstallPaths install_paths_at(const std::string &prefix);

// The paths of the running program: installed only when its module folder
// exists beside it.
InstallPaths install_paths_of_this_program();

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_INSTALL_PATHS_H
