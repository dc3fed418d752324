// Camera settings from a device's attributes.
#include "cameras/camera_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quar/category.h"

namespace quar_cameras {

namespace {

// Turns a device's attributes into a CameraConfig and refuses the whole set at the first setting
// that cannot be used. camera_config_read checks the URL first, then takes the optional user name,
// has password_file_read fetch the password, and passes the numbers through read_number, which
// keeps the default for an absent key. Every refusal puts its cause in why; config may then be
// partly filled and is not for use.
bool read_number(const quar_category *attributes, const char *key, long low, long high, long &value,
                 std::string &why)
{
  const char *text = quar_variable_find(attributes, key);
  if (!text)
    return true;
  char *end = nullptr;
  // strtol signals overflow through errno and leaves it alone on success, so an old error must be
  // cleared first. Below, end == text catches an empty value and *end catches trailing text:
  // "100ms" is refused, "100" is parsed.
  errno = 0;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
    why = std::string(key) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  value = parsed;
  return true;
}

} // namespace

bool password_file_read(const std::string &path, std::string &password, std::string &why)
{
  // O_NONBLOCK: a FIFO is refused below instead of holding the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot open PASSWORD_FILE '" + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "PASSWORD_FILE '" + path + "' is not a regular file";
    return false;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    ::close(fd);
    why = "PASSWORD_FILE '" + path + "' may be read by others than its owner (chmod 600 it)";
    return false;
  }
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) {
    why = "cannot read PASSWORD_FILE '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::string text(buffer, static_cast<size_t>(n));
  size_t end = text.find_first_of("\r\n");
  password = text.substr(0, end);
  // The copy on the stack is not left behind.
  explicit_bzero(buffer, sizeof buffer);
  explicit_bzero(text.data(), text.size());
  return true;
}

bool camera_config_read(const quar_category *attributes, const char *device_id, CameraConfig &config,
                        std::string &why)
{
  config = CameraConfig{};
  config.name = device_id ? device_id : "";
  const char *url = attributes ? quar_variable_find(attributes, "SNAPSHOT_URL") : nullptr;
  if (!url || !*url) {
    why = "no SNAPSHOT_URL attribute";
    return false;
  }
  config.url = url;
  if (config.url.rfind("http://", 0) != 0 && config.url.rfind("https://", 0) != 0) {
    why = "SNAPSHOT_URL must start with http:// or https://";
    return false;
  }
  // A password inside the URL would be logged and shown with it.
  size_t authority = config.url.find("//") + 2;
  size_t authority_end = config.url.find_first_of("/?#", authority);
  if (config.url.substr(authority, authority_end - authority).find('@') != std::string::npos) {
    why = "SNAPSHOT_URL must not hold a user name or password (use USERNAME and PASSWORD_FILE)";
    return false;
  }
  if (const char *user = quar_variable_find(attributes, "USERNAME"))
    config.username = user;
  if (const char *file = quar_variable_find(attributes, "PASSWORD_FILE")) {
    if (!password_file_read(file, config.password, why))
      return false;
  }
  if (!read_number(attributes, "TIMEOUT_MS", 100, 600000, config.timeout_ms, why) ||
      !read_number(attributes, "MIN_INTERVAL_MS", 0, 86400000, config.min_interval_ms, why) ||
      !read_number(attributes, "MAX_AGE_DAYS", 0, 36500, config.max_age_days, why))
    return false;
  const std::vector<PtzProblem> problems =
      ptz_config_parse([&](const char *key) { return quar_variable_find(attributes, key); }, config.ptz);
  if (!problems.empty()) {
    why = problems.front().key + ": " + problems.front().what;
    return false;
  }
  return true;
}

} // namespace quar_cameras
