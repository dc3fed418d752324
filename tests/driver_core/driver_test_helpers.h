// Small fixtures shared by the driver's test programs: attribute lists,
// sensor instances that destroy themselves, the host's debug settings put
// back after each test, and descriptor counting.
#ifndef PATHFINDER_TEST_DRIVER_HELPERS_H
#define PATHFINDER_TEST_DRIVER_HELPERS_H

#include <dirent.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pathfinder.h"
#include "quar/quar.h"

namespace pftest {

using Attr = std::pair<std::string, std::string>;

// A host attribute list built from name/value pairs, destroyed with the object.
class Attributes {
public:
  Attributes(std::initializer_list<Attr> attrs) : Attributes(std::vector<Attr>(attrs)) {}
  explicit Attributes(const std::vector<Attr> &attrs) : category_(quar_category_new("test", "", -1))
  {
    for (const auto &[name, value] : attrs)
      quar_variable_append(category_, quar_variable_new(name.c_str(), value.c_str(), ""));
  }
  ~Attributes() { quar_category_destroy(category_); }
  Attributes(const Attributes &) = delete;
  Attributes &operator=(const Attributes &) = delete;

  struct quar_category *get() const { return category_; }

  // "name=value; ..." for assertion messages.
  static std::string describe(const std::vector<Attr> &attrs)
  {
    std::string text;
    for (const auto &[name, value] : attrs)
      text += name + "=" + value + "; ";
    return text;
  }

private:
  struct quar_category *category_;
};

// A sensor instance made by pathfinder_sensor_init, destroyed with the object.
class Sensor {
public:
  Sensor(struct quar_category *attributes, const char *device_id)
  {
    void *made = nullptr;
    result_ = pathfinder_sensor_init(attributes, device_id, &made);
    sensor_ = static_cast<pathfinder_sensor *>(made);
  }
  ~Sensor() { reset(); }
  Sensor(const Sensor &) = delete;
  Sensor &operator=(const Sensor &) = delete;

  void reset()
  {
    if (sensor_)
      pathfinder_sensor_destroy(sensor_);
    sensor_ = nullptr;
  }
  int result() const { return result_; }
  pathfinder_sensor *get() const { return sensor_; }
  pathfinder_sensor *operator->() const { return sensor_; }
  explicit operator bool() const { return sensor_ != nullptr; }

private:
  int result_ = -1;
  pathfinder_sensor *sensor_ = nullptr;
};

// Restores option_debug, quar_options and the per-module levels.
class DebugSettingsGuard {
public:
  DebugSettingsGuard() : debug_(option_debug), options_(quar_options) {}
  ~DebugSettingsGuard()
  {
    option_debug = debug_;
    quar_options = options_;
    quar_debug_clear_modules();
  }
  DebugSettingsGuard(const DebugSettingsGuard &) = delete;
  DebugSettingsGuard &operator=(const DebugSettingsGuard &) = delete;

private:
  int debug_;
  unsigned int options_;
};

// A parsed target report with the fields the track table reads.
inline nmea_RATTM_message make_report(int64_t track_id, char status = 'T', double distance = 1.0,
                                      double bearing = 90.0, char units = 'N')
{
  nmea_RATTM_message report;
  std::memset(&report, 0, sizeof(report));
  report.track_id = track_id;
  report.status = status;
  report.target_rate = distance;
  report.bearing = bearing;
  report.units = units;
  return report;
}

// The descriptors this process has open now.
inline int open_descriptor_count()
{
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      count++;
  }
  closedir(dir);
  return count - 1; // the directory's own descriptor
}

// The text form of a UUID, "" for none.
inline std::string uuid_text(const struct quar_uuid *uuid)
{
  char text[QUAR_UUID_STR_LEN] = {0};
  if (!uuid || !quar_uuid_to_str(uuid, text, sizeof(text)))
    return "";
  return text;
}

} // namespace pftest

#endif // PATHFINDER_TEST_DRIVER_HELPERS_H
