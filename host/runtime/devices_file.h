/*
 * The devices file (libquar's runtime; exported for tests).
 *
 * An INI file: a section is one device, its name the device identifier;
 * the key "interface" names the device interface that drives it; every other
 * key is a device attribute, in file order, its value as written with the
 * surrounding blanks trimmed. Lines whose first non-blank character is ';'
 * or '#' are comments. Errors ("FILE:LINE: what") reject the whole file: a
 * line that is neither a section nor "name = value", a key outside a
 * section, an empty name, a duplicate device or attribute, a device without
 * interface.
 */
#ifndef QUAR_HOST_DEVICES_FILE_H
#define QUAR_HOST_DEVICES_FILE_H

#include <stddef.h>

#include "quar/api.h"

QUAR_BEGIN_DECLS

struct quar_devices_file;

/* Reads and parses the file at path. NULL with the cause in error on failure. */
QUAR_API struct quar_devices_file *quar_devices_file_load(const char *path, char *error, size_t error_size);

/* Parses text; name stands for the file in messages. */
QUAR_API struct quar_devices_file *quar_devices_file_parse(const char *text, const char *name, char *error,
                                                           size_t error_size);

QUAR_API void quar_devices_file_free(struct quar_devices_file *file);

/* The devices, in file order. Texts belong to the file. */
QUAR_API size_t quar_devices_file_count(const struct quar_devices_file *file);
QUAR_API const char *quar_devices_file_id(const struct quar_devices_file *file, size_t device);
QUAR_API const char *quar_devices_file_interface(const struct quar_devices_file *file, size_t device);
QUAR_API int quar_devices_file_lineno(const struct quar_devices_file *file, size_t device);
QUAR_API size_t quar_devices_file_attribute_count(const struct quar_devices_file *file, size_t device);
/* Attribute index of a device: 0 and its name and value, or -1 out of range. */
QUAR_API int quar_devices_file_attribute(const struct quar_devices_file *file, size_t device, size_t index,
                                         const char **name, const char **value);

QUAR_END_DECLS

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

namespace quar_runtime {

struct DeviceConfig {
  std::string id;
  std::string interface_name;
  std::string file;
  int line = 0; // of the section header
  int interface_line = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<int> attribute_lines; // the line of each attribute
};

// Parses a devices file's text; false with "NAME:LINE: what" in error.
bool devices_parse(const std::string &text, const std::string &name, std::vector<DeviceConfig> &devices,
                   std::string &error);

// The largest devices file read; a larger one (or /dev/zero) is refused.
constexpr size_t kDevicesFileMax = size_t{16} << 20;

// Reads and parses the file at path (at most kDevicesFileMax bytes).
bool devices_load(const std::string &path, std::vector<DeviceConfig> &devices, std::string &error);

} // namespace quar_runtime
#endif

#endif /* QUAR_HOST_DEVICES_FILE_H */
