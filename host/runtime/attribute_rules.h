/*
 * Device attribute rules: what each device interface reads from a device's
 * attributes, and the checks of a devices file against it (private to
 * libquar's runtime).
 *
 * The rules of an interface are data, in a small INI text (a
 * "NAME.attributes" file that a module ships beside its NAME.so, or a text
 * a host service registers with its interface):
 *
 *   [Pathfinder]
 *   DEVIP = required host -- the radar's address
 *   HTTP_PORT = required port16 -- the TCP port of its NMEA stream
 *
 * One section per interface; each key is "required" or "optional", then a
 * value type of the host's vocabulary (attribute_value_types) with its
 * arguments, then after " -- " the text the manual shows. quar --check and
 * every start check the devices against the same rules.
 */
#ifndef QUAR_HOST_ATTRIBUTE_RULES_H
#define QUAR_HOST_ATTRIBUTE_RULES_H

#include <optional>
#include <string>
#include <vector>

#include "runtime/devices_file.h"

namespace quar_runtime {

// A value type of the rules vocabulary. check returns what is wrong with a
// value, "what is wrong (what would be right)", or nothing when it is sound.
struct AttributeValueType {
  const char *name;
  int arguments; // how many numbers follow the type name
  const char *summary;
  std::optional<std::string> (*check)(const std::string &value, const std::vector<double> &arguments);
};

// The vocabulary, for the rules parser and the manual.
const std::vector<AttributeValueType> &attribute_value_types();

// The strings of a JSON array of names (a sound "string-array" value).
std::vector<std::string> string_array_items(const std::string &value);

struct AttributeRule {
  std::string key;
  bool required = false;
  const AttributeValueType *type = nullptr;
  std::vector<double> arguments;
  std::string description;
};

struct InterfaceRules {
  std::string interface_name;
  std::string origin; // "FILE:LINE" of its section
  std::vector<AttributeRule> rules;
};

// Parses a rules text; problems with the text itself ("NAME:LINE: what")
// go to errors and the line is skipped.
std::vector<InterfaceRules> attribute_rules_parse(const std::string &text, const std::string &name,
                                                  std::vector<std::string> &errors);

// The section of rules that the host itself reads of every device: each
// interface's rules have them too.
constexpr const char *kEveryInterface = "*";

// Registers rules that stay for the life of the process (a host service's
// interfaces, or [*]). An interface described twice keeps its first rules.
void attribute_rules_add_builtin(const std::string &text, const std::string &name);

// Reads every *.attributes file of a module folder, in name order, in place
// of those read before; problems are logged as warnings. Returns the number
// of interfaces described.
size_t attribute_rules_load_dir(const std::string &dir);

// Forgets the rules read from module folders.
void attribute_rules_clear_loaded();

// The rules of an interface, when some are known.
std::optional<InterfaceRules> attribute_rules_find(const std::string &interface_name);

// One problem of a devices file. An error is what quar --check rejects
// and a reload refuses; a warning is shown, and the file still runs.
struct DeviceProblem {
  std::string file;
  int line = 0;
  std::string device;
  std::string key;
  std::string what; // "what is wrong (what would be right)"
  bool warning = false;

  // "FILE:LINE: device 'NAME': key 'KEY': what" (without the key part
  // for a problem of the device as a whole), with "warning: " after
  // "FILE:LINE: " for a warning.
  std::string text() const;
};

// A check of the whole device list that a host service adds for the
// devices of an interface it provides (cameras that would share a folder);
// kept for the life of the process, run by devices_check after the rules.
using DevicesCheck = std::vector<DeviceProblem> (*)(const std::vector<DeviceConfig> &devices);
void devices_check_add(DevicesCheck check);

// Checks every device against the loaded interfaces and their rules, and
// the names of its device lists (witnesses) against the file's devices.
std::vector<DeviceProblem> devices_check(const std::vector<DeviceConfig> &devices);

// How many of problems are errors.
size_t problem_errors(const std::vector<DeviceProblem> &problems);

// Why a devices file started no device: it has none, none has a loaded
// interface, or none could start.
std::string devices_none_started_reason(const std::string &file, const std::vector<DeviceConfig> &devices);

// The edit distance between two texts, letters compared without case.
size_t text_distance(const std::string &a, const std::string &b);

} // namespace quar_runtime

#endif // QUAR_HOST_ATTRIBUTE_RULES_H
