# Install-time part of the install (run by cmake --install and by CPack):
# the files whose place or content follows the install prefix, which is
# only known now (cmake --install --prefix, CPack's /usr). A /usr install
# keeps its configuration in /etc, as GNU and Debian have it; any other
# prefix in PREFIX/etc. QUAR_PACKAGING_DIR and QUAR_PACKAGING_BINARY_DIR are
# set by the build before this script runs.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUAR_ETC_DIR "/etc")
else()
  set(QUAR_ETC_DIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(QUAR_BINDIR "${CMAKE_INSTALL_PREFIX}/sbin")
set(QUAR_DEVICES_FILE "${QUAR_ETC_DIR}/quar/devices.ini")

# The daemon lives in sbin; bin/quar, a link to it, is the console
# (quar -r, quar -x) for users whose PATH has no sbin.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
file(CREATE_LINK ../sbin/quar "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/quar" SYMBOLIC)

# The example devices file; an operator's own is never overwritten.
if(EXISTS "$ENV{DESTDIR}${QUAR_DEVICES_FILE}")
  message(STATUS "Kept: $ENV{DESTDIR}${QUAR_DEVICES_FILE}")
else()
  file(INSTALL DESTINATION "${QUAR_ETC_DIR}/quar" TYPE FILE FILES "${QUAR_PACKAGING_DIR}/devices.ini")
endif()

# The example settings file, all commented out; an operator's own is kept.
if(EXISTS "$ENV{DESTDIR}${QUAR_ETC_DIR}/quar/quar.conf")
  message(STATUS "Kept: $ENV{DESTDIR}${QUAR_ETC_DIR}/quar/quar.conf")
else()
  file(INSTALL DESTINATION "${QUAR_ETC_DIR}/quar" TYPE FILE FILES "${QUAR_PACKAGING_DIR}/quar.conf")
endif()

# Rotation of the service's audit log (a /usr install only: it names the
# service's /var/lib/quar).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(INSTALL DESTINATION "/etc/logrotate.d" TYPE FILE FILES "${QUAR_PACKAGING_DIR}/quar.logrotate" RENAME quar)
endif()

# The systemd unit and the service's user.
# Written in a folder of this destination's own, so that installs to
# different places at once do not share it.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(unit_dir "${QUAR_PACKAGING_BINARY_DIR}/unit-${destination}")
configure_file("${QUAR_PACKAGING_DIR}/quar.service.in" "${unit_dir}/quar.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${unit_dir}/quar.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" TYPE FILE
     FILES "${QUAR_PACKAGING_DIR}/quar.sysusers" RENAME quar.conf)
