// Helpers of the control socket tests: a simulator on a free loopback port,
// quar -x against a control path, and readers for device show's output.
#ifndef QUARTEST_CONTROL_TEST_UTIL_H
#define QUARTEST_CONTROL_TEST_UTIL_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_runner.h"
#include "quar_run.h"

namespace control_test {

using sim_test::ChildProcess;

// The simulator on 127.0.0.1 (port 0: a free one), with further options.
struct Sim {
  explicit Sim(std::vector<std::string> options, int listen_port = 0)
      : process([&] {
          std::vector<std::string> args{SIM_BINARY, "--listen", "127.0.0.1:" + std::to_string(listen_port)};
          args.insert(args.end(), options.begin(), options.end());
          return args;
        }(), "/dev/null")
  {
    if (listen_port != 0) {
      port = listen_port;
      return;
    }
    if (std::optional<std::string> line = process.read_line_starting("listening on ", 5000))
      port = sim_test::listening_port(*line);
  }
  ChildProcess process;
  int port = 0;
};

// quar -x COMMAND... against the instance at control (the commands in order).
inline quartest::ProcessResult quar_x(const std::string &control, const std::vector<std::string> &commands,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(15000))
{
  quartest::ProcessSpec how;
  how.args = {QUAR_BINARY, "--control", control};
  for (const std::string &command : commands) {
    how.args.push_back("-x");
    how.args.push_back(command);
  }
  how.limit = limit;
  return quartest::run_process(how);
}

// Waits until pred holds, checking every 50 ms.
inline bool eventually(const std::function<bool()> &pred, int timeout_ms)
{
  long long deadline = sim_test::now_ms() + timeout_ms;
  for (;;) {
    if (pred())
      return true;
    if (sim_test::now_ms() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The blank-separated words of a line.
inline std::vector<std::string> words(const std::string &line)
{
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
    size_t end = line.find(' ', at);
    out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return out;
}

// The row of one device in "device show" output; "" when none.
inline std::string device_row(const std::string &table, const std::string &id)
{
  size_t at = table.find("\n" + id + " ");
  if (at == std::string::npos)
    return "";
  size_t end = table.find('\n', at + 1);
  return table.substr(at + 1, end - at - 1);
}

// The value after "Name:" in a "device show NAME" record; "" when none.
inline std::string record_field(const std::string &record, const std::string &name)
{
  size_t at = record.find(name + ":");
  if (at == std::string::npos || (at > 0 && record[at - 1] != '\n'))
    return "";
  size_t begin = record.find_first_not_of(' ', at + name.size() + 1);
  size_t end = record.find('\n', at);
  return record.substr(begin, end - begin);
}

// The state of a device as "device show" lists it; "" when not listed.
inline std::string state_of(const std::string &control, const std::string &id)
{
  std::vector<std::string> fields = words(device_row(quar_x(control, {"device show"}).out, id));
  return fields.size() > 2 ? fields[2] : "";
}

} // namespace control_test

#endif // QUARTEST_CONTROL_TEST_UTIL_H
