// A reload's files read and checked before anything changes.
#include "runtime/reload_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/attribute_rules.h"
#include "zones/zone_file.h"

namespace quar_runtime {

namespace {

// Adds an s for every count but one: 1 gives "1 error", 3 gives "3 errors".
std::string counted(size_t n, const char *what)
{
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The devices file: its syntax first (a file that cannot be read is one
// error), then every device against the loaded interfaces and rules.
CheckedFile check_devices_file(const std::string &path, std::vector<DeviceConfig> &devices)
{
  CheckedFile file{path, {}, {}};
  std::string why;
  if (!devices_load(path, devices, why)) {
    // Whatever the load had filled in is dropped, so the caller never sees a half-read list.
    devices.clear();
    file.errors.push_back(why);
    return file;
  }
  for (const DeviceProblem &problem : devices_check(devices))
    (problem.warning ? file.warnings : file.errors).push_back(problem.text());
  return file;
}

} // namespace

// Only errors refuse a reload; a file with nothing but warnings passes.
bool ReloadInput::refused() const
{
  for (const CheckedFile &file : files)
    if (!file.errors.empty())
      return true;
  return false;
}

// Gathers the counts in heads and the errors in lines, so the first line holds the whole verdict
// however many files failed: "a: 1 error; b: 2 errors", then three error lines.
// quar_runtime_reload splits the text at its newlines to log each part by itself.
std::string ReloadInput::refusal() const
{
  std::string heads, lines;
  for (const CheckedFile &file : files) {
    if (file.errors.empty())
      continue;
    heads += (heads.empty() ? "" : "; ") + file.path + ": " + counted(file.errors.size(), "error");
    for (const std::string &error : file.errors)
      lines += "\n" + error;
  }
  return heads + lines;
}

std::vector<std::string> ReloadInput::warnings() const
{
  std::vector<std::string> all;
  for (const CheckedFile &file : files)
    all.insert(all.end(), file.warnings.begin(), file.warnings.end());
  return all;
}

CheckedFile check_zones_file(const std::string &path, const std::vector<DeviceConfig> &devices, bool devices_known,
                             std::vector<quar_zones::Zone> &zones)
{
  std::vector<std::string> radars, cameras;
  // Only the interface name Camera makes a camera; a device with any other interface is listed as
  // a radar.
  for (const DeviceConfig &device : devices)
    (device.interface_name == "Camera" ? cameras : radars).push_back(device.id);
  quar_zones::KnownNames known;
  if (devices_known) {
    known.devices = &radars;
    known.cameras = &cameras;
  }
  quar_zones::ZoneFile read = quar_zones::read_zone_file(path, known);
  zones = std::move(read.zones);
  return CheckedFile{path, std::move(read.errors), std::move(read.warnings)};
}

bool zones_file_readable(const std::string &path, std::string &why)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

ReloadInput reload_read(const std::string &devices_file, const std::string &zones_file)
{
  ReloadInput input;
  input.files.push_back(check_devices_file(devices_file, input.devices));
  if (zones_file.empty())
    return input;
  // A zones file that is gone or unreadable now is no reason to run
  // without zones: those in force stay.
  std::string why;
  if (!zones_file_readable(zones_file, why)) {
    input.zones_kept = zones_file + ": cannot be read (" + why + "); the zones in force stay";
    return input;
  }
  // The devices file was pushed first, so front() is its result. When it has errors the device
  // list may be empty or wrong, and checking the zones' names against it would only add misleading
  // errors.
  const bool devices_known = input.files.front().errors.empty();
  input.files.push_back(check_zones_file(zones_file, input.devices, devices_known, input.zones));
  // quar_runtime_reload replaces the zones in force only when this is set; the early returns above
  // leave it false.
  input.zones_read = input.files.back().errors.empty();
  return input;
}

} // namespace quar_runtime
