// Device attribute rules: read from the rules texts, kept per interface,
// and the check of a devices file's devices against them.
#include "runtime/attribute_rules.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quar/device.h"
#include "core/host_log.h"
#include "core/text_parts.h"

namespace quar_runtime {

namespace {

using quar_core::trim;

std::vector<std::string> words(const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word)
    out.push_back(word);
  return out;
}

// Matches the name exactly, case included. Parsed rules keep the returned pointer in rule.type, so
// the table of value types has to outlive every rule.
const AttributeValueType *find_type(const std::string &name)
{
  for (const AttributeValueType &type : attribute_value_types())
    if (name == type.name)
      return &type;
  return nullptr;
}

// Two lists, because their lifetimes differ: a directory load replaces loaded as a whole, while
// builtin only grows. The mutex guards both.
struct Registry {
  std::mutex mutex;
  std::vector<InterfaceRules> builtin;
  std::vector<InterfaceRules> loaded;
};

// Allocated once and never deleted, so code that still runs while the process exits finds a live
// registry and mutex.
Registry &registry()
{
  static Registry *instance = new Registry;
  return *instance;
}

bool described(const std::vector<InterfaceRules> &list, const std::string &name)
{
  return std::any_of(list.begin(), list.end(), [&](const InterfaceRules &r) { return r.interface_name == name; });
}

std::string read_whole(const std::string &path, bool &ok)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves the stream failed without end-of-file, which gives false.
  // An empty file sets the fail bit on text and not on in, so it still counts as read, with an
  // empty text.
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// Callback for quar_device_interface_foreach; data is the vector that loaded_interfaces passes in.
// The name is copied, so the list does not depend on the interface afterwards.
void collect_interface(quar_device_interface *iface, void *data)
{
  if (iface && iface->name)
    static_cast<std::vector<std::string> *>(data)->push_back(iface->name);
}

std::vector<std::string> loaded_interfaces()
{
  std::vector<std::string> names;
  quar_device_interface_foreach(collect_interface, &names);
  return names;
}

std::string joined(const std::vector<std::string> &items)
{
  std::string out;
  for (const std::string &item : items)
    out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The nearest of candidates to text; "" when none is near enough to be a
// likely slip (a third of its letters, at least one, may differ).
std::string nearest(const std::string &text, const std::vector<std::string> &candidates)
{
  std::string best;
  size_t best_distance = std::string::npos;
  for (const std::string &candidate : candidates) {
    size_t distance = text_distance(text, candidate);
    // Strictly less, so among equally near candidates the first one stays.
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // The longer of the two texts sets the limit, rounded down: "Camra" against "Camera" is 1 edit
  // away with 6 / 3 = 2 allowed, so it is suggested; "ab" against "cd" is 2 away with 1 allowed,
  // so it is not. Without candidates the distance is still npos and the answer is "".
  size_t allowed = std::max<size_t>(1, std::max(text.size(), best.size()) / 3);
  return best_distance <= allowed ? best : std::string();
}

} // namespace

// Edit distance (insert, delete, replace) that ignores case, computed with a single row of the
// usual table. After round i, row[j] holds the distance between the first i letters of a and the
// first j of b. "IP" to "ips" gives 1, and swapped neighbours cost 2, since a swap is not an edit
// of its own.
size_t text_distance(const std::string &a, const std::string &b)
{
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left has to be saved before row[0] is overwritten; the same goes for
    // above further down, which becomes the diagonal of the next column.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                  std::tolower(static_cast<unsigned char>(b[j - 1]));
      // Here row[j] is still the previous round's value (drop a letter of a), row[j - 1] is
      // already this round's (add a letter of b), and diagonal keeps or replaces the letter.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Reads line by line and does not stop at a mistake: a bad line adds "name:line: reason" to errors
// and is skipped, while the good lines around it still count. An interface with two sections gives
// two entries here; the callers keep the first.
std::vector<InterfaceRules> attribute_rules_parse(const std::string &text, const std::string &name,
                                                  std::vector<std::string> &errors)
{
  std::vector<InterfaceRules> result;
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  auto error = [&](const std::string &what) { errors.push_back(name + ":" + std::to_string(lineno) + ": " + what); };
  while (std::getline(in, raw)) {
    ++lineno;
    if (!raw.empty() && raw.back() == '\r')
      raw.pop_back();
    std::string line = trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#')
      continue;
    if (line[0] == '[') {
      // A lone "[" does not end in "]" and "[]" has nothing between its brackets; both end up as
      // an empty name and are reported.
      std::string interface_name = line.back() == ']' ? trim(line.substr(1, line.size() - 2)) : "";
      if (interface_name.empty()) {
        error("expected '[INTERFACE]', got '" + line + "'");
        continue;
      }
      result.push_back(InterfaceRules{interface_name, name + ":" + std::to_string(lineno), {}});
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos || result.empty()) {
      error(result.empty() ? "a rule outside an '[INTERFACE]' section" : "expected 'KEY = required|optional TYPE'");
      continue;
    }
    AttributeRule rule;
    rule.key = trim(line.substr(0, equals));
    std::string rule_text = line.substr(equals + 1);
    // The description is cut off before the rule is split into words, or its words would be
    // counted as arguments. "K = optional T 1 10 -- some text" leaves the parts optional, T, 1 and
    // 10.
    size_t dashes = rule_text.find(" -- ");
    if (dashes != std::string::npos) {
      rule.description = trim(rule_text.substr(dashes + 4));
      rule_text = rule_text.substr(0, dashes);
    }
    std::vector<std::string> parts = words(rule_text);
    if (rule.key.empty() || parts.size() < 2 || (parts[0] != "required" && parts[0] != "optional")) {
      error("expected 'KEY = required|optional TYPE', got '" + line + "'");
      continue;
    }
    rule.required = parts[0] == "required";
    rule.type = find_type(parts[1]);
    if (!rule.type) {
      error("unknown value type '" + parts[1] + "'");
      continue;
    }
    // The subtraction cannot wrap, since fewer than two parts were refused above. With the parts
    // optional, T, 1 and 10, the type has to take exactly 2 numbers.
    if (parts.size() - 2 != static_cast<size_t>(rule.type->arguments)) {
      error("type '" + parts[1] + "' takes " + std::to_string(rule.type->arguments) + " numbers");
      continue;
    }
    bool numbers = true;
    for (size_t i = 2; i < parts.size(); ++i) {
      char *end = nullptr;
      double value = std::strtod(parts[i].c_str(), &end);
      // A word from words() is never empty, so *end is the terminator only when strtod consumed
      // all of it: "5x" stops at the x and "abc" at its first letter, and both are refused.
      numbers = numbers && *end == '\0';
      rule.arguments.push_back(value);
    }
    if (!numbers) {
      error("the arguments of '" + parts[1] + "' are not numbers");
      continue;
    }
    auto &rules = result.back().rules;
    // Within a section the first rule for a key stays and later ones are reported. Keys are
    // compared with case.
    if (std::any_of(rules.begin(), rules.end(), [&](const AttributeRule &r) { return r.key == rule.key; })) {
      error("key '" + rule.key + "' described twice");
      continue;
    }
    rules.push_back(std::move(rule));
  }
  return result;
}

// Mistakes in the text are logged and the remaining rules are still added. The first description
// of an interface wins without a message, so adding the same text again changes nothing.
void attribute_rules_add_builtin(const std::string &text, const std::string &name)
{
  std::vector<std::string> errors;
  std::vector<InterfaceRules> parsed = attribute_rules_parse(text, name, errors);
  for (const std::string &e : errors)
    HOST_LOG(QUAR_LOG_WARNING, "Attribute rules %s\n", e.c_str());
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  for (InterfaceRules &rules : parsed)
    if (!described(r.builtin, rules.interface_name))
      r.builtin.push_back(std::move(rules));
}

// Replaces the whole loaded set with what the directory holds now and returns the number of
// interfaces described. A directory that cannot be opened counts as one without files: the loaded
// set becomes empty and the result is 0.
size_t attribute_rules_load_dir(const std::string &dir)
{
  std::vector<std::string> files;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (struct dirent *entry = ::readdir(d)) {
      std::string file = entry->d_name;
      const std::string suffix = ".attributes";
      // Strictly longer than the suffix, so a file named just ".attributes" is passed over.
      if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
        files.push_back(file);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order. Sorting makes the winner predictable when two files describe one
  // interface: a.attributes goes before b.attributes.
  std::sort(files.begin(), files.end());

  std::vector<InterfaceRules> loaded;
  for (const std::string &file : files) {
    std::string path = dir + "/" + file;
    bool ok = false;
    std::string text = read_whole(path, ok);
    if (!ok) {
      HOST_LOG(QUAR_LOG_WARNING, "Attribute rules %s: cannot be read\n", path.c_str());
      continue;
    }
    std::vector<std::string> errors;
    for (InterfaceRules &rules : attribute_rules_parse(text, path, errors)) {
      // Looks only at this load, not at the built-in rules. A file may describe a built-in
      // interface without a warning here, but attribute_rules_find looks at the built-in list
      // first.
      if (described(loaded, rules.interface_name)) {
        HOST_LOG(QUAR_LOG_WARNING, "Attribute rules %s: interface '%s' is described already; ignored\n",
                 rules.origin.c_str(), rules.interface_name.c_str());
        continue;
      }
      loaded.push_back(std::move(rules));
    }
    for (const std::string &e : errors)
      HOST_LOG(QUAR_LOG_WARNING, "Attribute rules %s\n", e.c_str());
  }
  // The files were read and parsed without the lock; it is held just for the exchange, so a lookup
  // sees either the old set or the new one, not a mixture.
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.loaded = std::move(loaded);
  return r.loaded.size();
}

void attribute_rules_clear_loaded()
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.loaded.clear();
}

// Built-in rules come before loaded ones. The result is a copy, so the caller may use it without
// the lock and across a later reload.
std::optional<InterfaceRules> attribute_rules_find(const std::string &interface_name)
{
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto *list : {&r.builtin, &r.loaded})
    for (const InterfaceRules &rules : *list)
      if (rules.interface_name == interface_name) {
        // The common keys are added to this copy and not to the registry. A key that the interface
        // describes itself keeps its own rule, so an interface can make a common optional key
        // required.
        InterfaceRules found = rules;
        // The keys that the host reads of every device, after the interface's own.
        for (const InterfaceRules &every : r.builtin)
          if (every.interface_name == kEveryInterface && interface_name != kEveryInterface)
            for (const AttributeRule &rule : every.rules)
              if (std::none_of(found.rules.begin(), found.rules.end(),
                               [&](const AttributeRule &own) { return own.key == rule.key; }))
                found.rules.push_back(rule);
        return found;
      }
  // An interface without a description gets nothing, not even the common keys, and devices_check
  // then skips the rule checks for its devices.
  return std::nullopt;
}

// Gives, for example, "FILE:12: warning: device 'cam1': key 'K': REASON"; the warning and key
// parts are left out when they do not apply.
std::string DeviceProblem::text() const
{
  return file + ":" + std::to_string(line) + ": " + (warning ? "warning: " : "") + "device '" + device + "': " +
         (key.empty() ? "" : "key '" + key + "': ") + what;
}

namespace {

struct DevicesChecks {
  std::mutex mutex;
  std::vector<DevicesCheck> checks;
};

DevicesChecks &devices_checks()
{
  static DevicesChecks *instance = new DevicesChecks;
  return *instance;
}

} // namespace

// Ignores a null check and one that is registered already, so repeated registration does not
// double its problems. Checks run in the order they were added.
void devices_check_add(DevicesCheck check)
{
  DevicesChecks &c = devices_checks();
  std::lock_guard lock(c.mutex);
  if (check && std::find(c.checks.begin(), c.checks.end(), check) == c.checks.end())
    c.checks.push_back(check);
}

// Leaves warnings out: three problems of which one is a warning give 2.
size_t problem_errors(const std::vector<DeviceProblem> &problems)
{
  return static_cast<size_t>(
      std::count_if(problems.begin(), problems.end(), [](const DeviceProblem &p) { return !p.warning; }));
}

namespace {

using Problems = std::vector<DeviceProblem>;

void add_problem(Problems &problems, const DeviceConfig &device, int line, const std::string &key, const std::string &what)
{
  problems.push_back(DeviceProblem{device.file, line, device.id, key, what});
}

// A device whose interface no loaded module provides, with the nearest name.
void check_unknown_interface(Problems &problems, const DeviceConfig &device, const std::vector<std::string> &interfaces)
{
  std::string near = nearest(device.interface_name, interfaces);
  std::string right = interfaces.empty() ? "no module loaded provides one" : "loaded interfaces: " + joined(interfaces);
  if (!near.empty())
    right = "did you mean '" + near + "'? " + right;
  // An interface_line of 0 means that no line is known for it, so the problem points at the
  // device's own line.
  add_problem(problems, device, device.interface_line ? device.interface_line : device.line, "interface",
              "no loaded module provides the interface '" + device.interface_name + "', so the device does not start (" +
                  right + ")");
}

// A witness that no device of the file is gets no picture.
void check_witnesses(Problems &problems, const DeviceConfig &device, const std::vector<DeviceConfig> &devices, int line,
                     const std::string &key, const std::string &value)
{
  for (const std::string &name : string_array_items(value))
    if (std::none_of(devices.begin(), devices.end(), [&](const DeviceConfig &d) { return d.id == name; })) {
      add_problem(problems, device, line, key,
                  "no device of this file is named '" + name + "', so no picture is taken for it (declare it "
                  "as a camera: [" + name + "] with interface = Camera and its SNAPSHOT_URL)");
      // add_problem has just appended this entry, so back() is the one to mark. As a warning it
      // stays out of problem_errors.
      problems.back().warning = true;
    }
}

// Each attribute: a key the interface reads, a value of its type.
void check_attributes(Problems &problems, const DeviceConfig &device, const std::vector<DeviceConfig> &devices,
                      const InterfaceRules &rules)
{
  std::vector<std::string> keys;
  for (const AttributeRule &rule : rules.rules)
    keys.push_back(rule.key);
  for (size_t i = 0; i < device.attributes.size(); ++i) {
    const std::string &key = device.attributes[i].first, &value = device.attributes[i].second;
    // attribute_lines runs parallel to attributes; where it is shorter, the device's line stands
    // in.
    int line = i < device.attribute_lines.size() ? device.attribute_lines[i] : device.line;
    auto rule = std::find_if(rules.rules.begin(), rules.rules.end(), [&](const AttributeRule &r) { return r.key == key; });
    if (rule == rules.rules.end()) {
      // The lookup above respects case but nearest does not, so a key "host" where the rule says
      // "HOST" is refused and gets "HOST" as the suggestion at distance 0.
      std::string near = nearest(key, keys);
      add_problem(problems, device, line, key,
                  "not read by interface '" + device.interface_name + "' (" +
                      (near.empty() ? "the keys it reads: " + joined(keys) : "did you mean " + near + "?") + ")");
      continue;
    }
    if (std::optional<std::string> wrong = rule->type->check(value, rule->arguments)) {
      add_problem(problems, device, line, key, *wrong);
      continue;
    }
    // Reached only by values that passed their type's check, so a malformed array is reported
    // once, above, and its items are not looked up.
    if (std::string(rule->type->name) == "string-array")
      check_witnesses(problems, device, devices, line, key, value);
  }
}

// Looks for the key alone: a key with a bad value counts as present here, as check_attributes
// reports it. A missing key has no line of its own, so the device's line is given.
void check_required(Problems &problems, const DeviceConfig &device, const InterfaceRules &rules)
{
  for (const AttributeRule &rule : rules.rules) {
    if (!rule.required)
      continue;
    bool present = std::any_of(device.attributes.begin(), device.attributes.end(),
                               [&](const auto &attribute) { return attribute.first == rule.key; });
    if (!present)
      add_problem(problems, device, device.line, rule.key,
                  "missing: interface '" + device.interface_name + "' requires it (" +
                      (rule.description.empty() ? std::string(rule.type->summary)
                                                : rule.description + ": " + rule.type->summary) +
                      ")");
  }
}

} // namespace

// Returns the problems device by device, in file order, followed by those of the registered
// checks. An empty result means that nothing was found.
std::vector<DeviceProblem> devices_check(const std::vector<DeviceConfig> &devices)
{
  Problems problems;
  const std::vector<std::string> interfaces = loaded_interfaces();
  for (const DeviceConfig &device : devices) {
    // Without a loaded interface the attributes are not checked, so a misspelt interface name
    // gives one problem instead of one for each key.
    if (std::find(interfaces.begin(), interfaces.end(), device.interface_name) == interfaces.end()) {
      check_unknown_interface(problems, device, interfaces);
      continue;
    }
    std::optional<InterfaceRules> rules = attribute_rules_find(device.interface_name);
    if (!rules)
      continue;
    check_attributes(problems, device, devices, *rules);
    check_required(problems, device, *rules);
  }
  // The list is copied so that the checks run without the lock; a check that calls
  // devices_check_add would otherwise deadlock on the mutex.
  std::vector<DevicesCheck> checks;
  {
    DevicesChecks &c = devices_checks();
    std::lock_guard lock(c.mutex);
    checks = c.checks;
  }
  // Each check gets the full device list, including devices whose interface is unknown or has no
  // rules.
  for (DevicesCheck check : checks)
    for (DeviceProblem &problem : check(devices))
      problems.push_back(std::move(problem));
  return problems;
}

} // namespace quar_runtime
