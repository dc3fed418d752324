// Test helper for end-to-end runs: a per-test temp dir with a devices file,
// the quar program started on it (audit log as JSON Lines, host log to a
// file), and readers for both files. Header-only, for the e2e test folders.
#ifndef PATHFINDER_TESTS_QUAR_RUN_H
#define PATHFINDER_TESTS_QUAR_RUN_H

#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace sim_test {

using quartest::read_file;
using quartest::TempDir;
using quartest::write_file;


// One parsed JSON Lines entry (owned jansson value).
struct JsonDeleter {
  void operator()(json_t *value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

struct AuditEvents {
  std::vector<Json> events;
  std::vector<std::string> lines;      // the raw lines, in order
  std::vector<std::string> bad_lines;  // lines that are not one JSON object
};

inline AuditEvents read_audit(const std::string &path)
{
  AuditEvents result;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    json_error_t error;
    json_t *value = json_loads(line.c_str(), 0, &error);
    if (!value || !json_is_object(value)) {
      result.bad_lines.push_back(line);
      json_decref(value);
      continue;
    }
    result.lines.push_back(line);
    result.events.emplace_back(value);
  }
  return result;
}

inline size_t count_lines(const std::string &path)
{
  std::string text = read_file(path);
  size_t n = 0;
  for (char c : text)
    n += c == '\n';
  return n;
}

inline std::string json_text(const json_t *object, const char *key)
{
  const json_t *v = json_object_get(object, key);
  return v && json_is_string(v) ? json_string_value(v) : std::string();
}

// The "value" text of a classifier, "" when absent.
inline std::string classifier_value(const json_t *event, const char *key, const char *field = "value")
{
  const json_t *classifiers = json_object_get(event, "classifiers");
  return json_text(json_object_get(classifiers, key), field);
}

inline std::vector<std::string> string_array(const json_t *event, const char *key)
{
  std::vector<std::string> out;
  const json_t *array = json_object_get(event, key);
  size_t i;
  const json_t *item;
  json_array_foreach(array, i, item) out.push_back(json_is_string(item) ? json_string_value(item) : "<not a string>");
  return out;
}

// Waits until the file holds at least `lines` lines; false after timeout_ms.
inline bool wait_for_lines(const std::string &path, size_t lines, int timeout_ms)
{
  long long deadline = now_ms() + timeout_ms;
  while (count_lines(path) < lines) {
    if (now_ms() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until text appears in the file; false after timeout_ms.
inline bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms)
{
  long long deadline = now_ms() + timeout_ms;
  while (read_file(path).find(text) == std::string::npos) {
    if (now_ms() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until the file's line count has not changed for quiet_ms; the count.
inline size_t wait_until_quiet(const std::string &path, int quiet_ms, int timeout_ms)
{
  long long deadline = now_ms() + timeout_ms;
  size_t last = count_lines(path);
  long long since = now_ms();
  while (now_ms() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t now = count_lines(path);
    if (now != last) {
      last = now;
      since = now_ms();
    } else if (now_ms() - since >= quiet_ms) {
      break;
    }
  }
  return last;
}

// quar on a devices file in dir, writing dir/events.jsonl and dir/quar.log.
class QuarRun {
public:
  QuarRun(const TempDir &dir, const std::string &devices, std::vector<std::string> extra = {})
      : events_path(dir.file("events.jsonl")), log_path(dir.file("quar.log")), control_path(dir.file("control")),
        process([&] {
          write_file(dir.file("devices.ini"), devices);
          std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"),
                                        "-a", dir.file("events.jsonl"), "-l", dir.file("quar.log"),
                                        "--control", dir.file("control")};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }(), dir.file("quar.stderr"), false)
  {
  }

  // SIGTERM; true when it exited within timeout_ms; elapsed_ms gets the time it took.
  bool terminate(int timeout_ms, long long &elapsed_ms)
  {
    long long start = now_ms();
    process.signal(SIGTERM);
    bool done = process.wait_exit(timeout_ms);
    elapsed_ms = now_ms() - start;
    return done;
  }

  std::string events_path;
  std::string log_path;
  std::string control_path; // its control socket
  ChildProcess process;
};

// A [section] of a devices file for a radar at 127.0.0.1:port; extra holds
// further "KEY = value" lines.
inline std::string radar_section(const std::string &id, int port, const std::string &extra = "")
{
  return "[" + id + "]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = " + std::to_string(port) + "\n" + extra +
         "\n";
}

// What the simulator's summary line of one client says: its index, line
// count and the reports per target number that should each make an event.
struct ClientSummary {
  int client = -1;
  long lines = 0;
  long rattm = 0;
  std::map<long, long> tracking;
};

inline bool parse_summary(const std::string &line, ClientSummary &summary)
{
  if (line.rfind("client ", 0) != 0 || line.find(" closed (") == std::string::npos)
    return false;
  summary = ClientSummary{};
  summary.client = std::atoi(line.c_str() + 7);
  size_t at = line.find(" lines ");
  if (at != std::string::npos)
    summary.lines = std::atol(line.c_str() + at + 7);
  at = line.find(" rattm ");
  if (at != std::string::npos)
    summary.rattm = std::atol(line.c_str() + at + 7);
  at = line.find(" tracking ");
  if (at == std::string::npos)
    return false;
  std::string list = line.substr(at + 10);
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    size_t equals = item.find('=');
    if (equals != std::string::npos)
      summary.tracking[std::atol(item.c_str())] = std::atol(item.c_str() + equals + 1);
  }
  return true;
}

} // namespace sim_test

#endif // PATHFINDER_TESTS_QUAR_RUN_H
