// The devices file: an INI file with one section per device.
//
// Parsed here rather than with a general INI library because the format
// needs exact line numbers for every error, sees empty and duplicate
// sections, keeps values of any length as written, and must not treat an
// indented line as the continuation of the previous value.
#include "runtime/devices_file.h"

#include "core/text_parts.h"
#include "core/error_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace quar_runtime {

namespace {

using quar_core::trim;

// One pass over the file's lines; the first mistake ends it with
// "NAME:LINE: what".
class DevicesParser {
 public:
  DevicesParser(const std::string &name, std::string &error) : name_(name), error_(error) {}

  bool parse(const std::string &text)
  {
    size_t start = 0;
    int lineno = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
        end = text.size();
      std::string raw = text.substr(start, end - start);
      start = end + 1;
      if (!line(raw, ++lineno))
        return false;
    }
    for (const DeviceConfig &device : parsed_)
      if (device.interface_name.empty())
        return fail(device.line, "device '" + device.id + "' has no 'interface'");
    return true;
  }

  std::vector<DeviceConfig> take() { return std::move(parsed_); }

 private:
  bool fail(int line, const std::string &what)
  {
    error_ = name_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  bool line(std::string raw, int lineno)
  {
    if (lineno == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
      raw.erase(0, 3);
    if (!raw.empty() && raw.back() == '\r')
      raw.pop_back();
    if (raw.find('\0') != std::string::npos)
      return fail(lineno, "unexpected NUL byte");
    const std::string text = trim(raw);
    if (text.empty() || text[0] == ';' || text[0] == '#')
      return true;
    return text[0] == '[' ? section(text, lineno) : setting(text, lineno);
  }

  bool section(const std::string &line, int lineno)
  {
    if (line.back() != ']')
      return fail(lineno, "section header without closing ']'");
    std::string id = trim(line.substr(1, line.size() - 2));
    if (id.empty())
      return fail(lineno, "empty device name");
    if (id.find_first_of("[]") != std::string::npos)
      return fail(lineno, "device name '" + id + "' contains '[' or ']'");
    for (const DeviceConfig &other : parsed_)
      if (other.id == id)
        return fail(lineno, "duplicate device '" + id + "' (first at line " + std::to_string(other.line) + ")");
    DeviceConfig device;
    device.id = id;
    device.file = name_;
    device.line = lineno;
    parsed_.push_back(std::move(device));
    return true;
  }

  bool setting(const std::string &line, int lineno)
  {
    size_t equals = line.find('=');
    if (equals == std::string::npos)
      return fail(lineno, "expected '[device]' or 'name = value', got '" + line + "'");
    std::string key = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    if (key.empty())
      return fail(lineno, "missing name before '='");
    if (parsed_.empty())
      return fail(lineno, "'" + key + "' is outside a device section");
    DeviceConfig &device = parsed_.back();
    if (key == "interface") {
      if (device.interface_line != 0)
        return fail(lineno, "duplicate 'interface' in device '" + device.id + "' (first at line " +
                                std::to_string(device.interface_line) + ")");
      if (value.empty())
        return fail(lineno, "empty 'interface' in device '" + device.id + "'");
      device.interface_name = value;
      device.interface_line = lineno;
      return true;
    }
    for (size_t i = 0; i < device.attributes.size(); ++i)
      if (device.attributes[i].first == key)
        return fail(lineno, "duplicate attribute '" + key + "' in device '" + device.id + "' (first at line " +
                                std::to_string(device.attribute_lines[i]) + ")");
    device.attributes.emplace_back(key, value);
    device.attribute_lines.push_back(lineno);
    return true;
  }

  const std::string &name_;
  std::string &error_;
  std::vector<DeviceConfig> parsed_;
};

} // namespace

bool devices_parse(const std::string &text, const std::string &name, std::vector<DeviceConfig> &devices,
                   std::string &error)
{
  DevicesParser parser(name, error);
  if (!parser.parse(text))
    return false;
  devices = parser.take();
  return true;
}

bool devices_load(const std::string &path, std::vector<DeviceConfig> &devices, std::string &error)
{
  // Plain reads, so that every failure has its cause: a folder, say, opens
  // but cannot be read (EISDIR) and must not pass for an empty file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot read the devices file: " + std::strerror(errno);
    return false;
  }
  std::string content;
  char chunk[8192];
  // A read may return less than a full chunk, so only 0 counts as the end of the file.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // The message is built before close, which could change errno.
      error = path + ": cannot read the devices file: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0)
      break;
    // Checked before appending, so content never grows past the limit; a file of exactly 16 MiB
    // still passes.
    if (content.size() + static_cast<size_t>(n) > kDevicesFileMax) {
      // /dev/zero, a log given by mistake: never read without end.
      error = path + ": the devices file is larger than " + std::to_string(kDevicesFileMax >> 20) + " MiB";
      ::close(fd);
      return false;
    }
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return devices_parse(content, path, devices, error);
}

} // namespace quar_runtime

struct quar_devices_file {
  std::vector<quar_runtime::DeviceConfig> devices;
};

namespace {

quar_devices_file *finish(bool ok, std::vector<quar_runtime::DeviceConfig> &devices, const std::string &why,
                          char *error, size_t error_size)
{
  if (!ok) {
    quar_core::error_text_set(error, error_size, why);
    return nullptr;
  }
  auto file = new quar_devices_file;
  file->devices = std::move(devices);
  return file;
}

const quar_runtime::DeviceConfig *device_at(const quar_devices_file *file, size_t device)
{
  if (!file || device >= file->devices.size())
    return nullptr;
  return &file->devices[device];
}

} // namespace

namespace {

// Writes straight into the caller's buffer, since building a std::string could run out of memory
// again.
quar_devices_file *out_of_memory(char *error, size_t error_size)
{
  if (error && error_size > 0)
    std::snprintf(error, error_size, "out of memory for the devices file");
  return nullptr;
}

} // namespace

struct quar_devices_file *quar_devices_file_load(const char *path, char *error, size_t error_size)
{
  try {
    std::vector<quar_runtime::DeviceConfig> devices;
    std::string why = "no devices file given";
    bool ok = path && quar_runtime::devices_load(path, devices, why);
    return finish(ok, devices, why, error, error_size);
  } catch (const std::bad_alloc &) {
    return out_of_memory(error, error_size);
  }
}

struct quar_devices_file *quar_devices_file_parse(const char *text, const char *name, char *error,
                                                  size_t error_size)
{
  try {
    std::vector<quar_runtime::DeviceConfig> devices;
    std::string why;
    bool ok = quar_runtime::devices_parse(text ? text : "", name ? name : "(text)", devices, why);
    return finish(ok, devices, why, error, error_size);
  } catch (const std::bad_alloc &) {
    return out_of_memory(error, error_size);
  }
}

void quar_devices_file_free(struct quar_devices_file *file) { delete file; }

size_t quar_devices_file_count(const struct quar_devices_file *file) { return file ? file->devices.size() : 0; }

const char *quar_devices_file_id(const struct quar_devices_file *file, size_t device)
{
  const quar_runtime::DeviceConfig *d = device_at(file, device);
  return d ? d->id.c_str() : nullptr;
}

const char *quar_devices_file_interface(const struct quar_devices_file *file, size_t device)
{
  const quar_runtime::DeviceConfig *d = device_at(file, device);
  return d ? d->interface_name.c_str() : nullptr;
}

int quar_devices_file_lineno(const struct quar_devices_file *file, size_t device)
{
  const quar_runtime::DeviceConfig *d = device_at(file, device);
  return d ? d->line : -1;
}

size_t quar_devices_file_attribute_count(const struct quar_devices_file *file, size_t device)
{
  const quar_runtime::DeviceConfig *d = device_at(file, device);
  return d ? d->attributes.size() : 0;
}

int quar_devices_file_attribute(const struct quar_devices_file *file, size_t device, size_t index,
                                const char **name, const char **value)
{
  const quar_runtime::DeviceConfig *d = device_at(file, device);
  if (!d || index >= d->attributes.size())
    return -1;
  if (name)
    *name = d->attributes[index].first.c_str();
  if (value)
    *value = d->attributes[index].second.c_str();
  return 0;
}
