// A reload's files read and checked before anything changes.
#include "runtime/reload_check.h"

#include "runtime/attribute_rules.h"

namespace quar_program {

namespace {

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
    devices.clear();
    file.errors.push_back(why);
    return file;
  }
  for (const DeviceProblem &problem : devices_check(devices))
    (problem.warning ? file.warnings : file.errors).push_back(problem.text());
  return file;
}

} // namespace

bool ReloadInput::refused() const
{
  for (const CheckedFile &file : files)
    if (!file.errors.empty())
      return true;
  return false;
}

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

ReloadInput reload_read(const std::string &devices_file)
{
  ReloadInput input;
  input.files.push_back(check_devices_file(devices_file, input.devices));
  return input;
}

} // namespace quar_program
