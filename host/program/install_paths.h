// Where an installed quar finds its modules, devices file and audit log
// (private to libquar). An installed quar is one whose program sits in
// PREFIX/bin beside PREFIX/lib/quar/modules; its paths follow from the
// program's own location, so an install moved elsewhere still runs.
#ifndef QUAR_HOST_PROGRAM_INSTALL_PATHS_H
#define QUAR_HOST_PROGRAM_INSTALL_PATHS_H

#include <string>

// Set by the build from the install prefix (see host/CMakeLists.txt).
#ifndef QUAR_INSTALLED_DEVICES_FILE
#define QUAR_INSTALLED_DEVICES_FILE "/etc/quar/devices.ini"
#endif
#ifndef QUAR_INSTALLED_AUDIT_FILE
#define QUAR_INSTALLED_AUDIT_FILE "/var/lib/quar/audit.jsonl"
#endif
// The module folder relative to the program's folder.
#define QUAR_INSTALLED_MODULE_DIR_FROM_BIN "../lib/quar/modules"

namespace quar_program {

struct InstallPaths {
  bool installed = false;
  std::string module_dir;   // PREFIX/lib/quar/modules
  std::string devices_file; // QUAR_INSTALLED_DEVICES_FILE
  std::string audit;        // QUAR_INSTALLED_AUDIT_FILE
};

// The paths of the running program: installed only when its module folder
// exists beside it.
InstallPaths install_paths_of_this_program();

} // namespace quar_program

#endif // QUAR_HOST_PROGRAM_INSTALL_PATHS_H
