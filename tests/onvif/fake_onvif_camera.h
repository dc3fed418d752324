// The fake ONVIF camera of tools/fake-onvif-camera, started for a test on a
// free loopback port with its request log, and ended with it.
#ifndef QUAR_TESTS_ONVIF_FAKE_ONVIF_CAMERA_H
#define QUAR_TESTS_ONVIF_FAKE_ONVIF_CAMERA_H

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace onvif_test {

class FakeOnvifCamera {
 public:
  // extra: further options ("--skew", "30", ...).
  FakeOnvifCamera(const quartest::TempDir &dir, const std::string &password_file, const std::vector<std::string> &extra)
      : log_(dir.file("onvif-camera.jsonl")), stderr_(dir.file("onvif-camera.stderr")),
        process_(argv(password_file, extra), stderr_)
  {
    if (auto line = process_.read_line(15000))
      port_ = sim_test::listening_port(*line);
  }
  int port() const { return port_; }
  std::string url(const std::string &path = "/onvif/device_service") const
  {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string &log_path() const { return log_; }
  // Sets the camera's clock --jump seconds on; true once it says so.
  bool jump_clock()
  {
    process_.signal(SIGUSR1);
    return process_.read_line_starting("skew now", 15000).has_value();
  }
  std::string stderr_text() const { return quartest::read_file(stderr_); }

  // The logged requests as (operation, result) with the position when one was logged.
  struct Logged {
    std::string operation, result;
    bool has_position = false;
    double pan = 0, tilt = 0, zoom = 0;
  };
  std::vector<Logged> requests() const
  {
    std::vector<Logged> out;
    for (const std::string &line : quartest::split_lines(quartest::read_file(log_))) {
      json_error_t error;
      json_t *j = json_loads(line.c_str(), 0, &error);
      if (!j)
        continue;
      Logged l;
      l.operation = json_string_value(json_object_get(j, "operation")) ?: "";
      l.result = json_string_value(json_object_get(j, "result")) ?: "";
      if (json_t *p = json_object_get(j, "position")) {
        l.has_position = true;
        l.pan = json_number_value(json_object_get(p, "pan"));
        l.tilt = json_number_value(json_object_get(p, "tilt"));
        l.zoom = json_number_value(json_object_get(p, "zoom"));
      }
      json_decref(j);
      out.push_back(l);
    }
    return out;
  }
  // The logged requests of one operation.
  std::vector<Logged> requests(const std::string &operation) const
  {
    std::vector<Logged> out;
    for (const Logged &l : requests())
      if (l.operation == operation)
        out.push_back(l);
    return out;
  }

 private:
  std::vector<std::string> argv(const std::string &password_file, const std::vector<std::string> &extra) const
  {
    std::vector<std::string> a = {"/usr/bin/python3", FAKE_ONVIF_CAMERA, "--listen", "127.0.0.1:0", "--password-file",
                                  password_file, "--log", log_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string log_, stderr_;
  sim_test::ChildProcess process_;
  int port_ = 0;
};

// A test with a password file of its own; start() runs the camera.
class WithFakeOnvifCamera : public ::testing::Test {
 protected:
  void SetUp() override
  {
    pw_ = dir_.file("pw");
    quartest::write_file(pw_, "right-password\n");
    ::chmod(pw_.c_str(), 0600);
  }
  void start(const std::vector<std::string> &extra = {})
  {
    camera_ = std::make_unique<FakeOnvifCamera>(dir_, pw_, extra);
    ASSERT_GT(camera_->port(), 0) << camera_->stderr_text();
  }
  quartest::TempDir dir_;
  std::string pw_;
  std::unique_ptr<FakeOnvifCamera> camera_;
};

} // namespace onvif_test

#endif // QUAR_TESTS_ONVIF_FAKE_ONVIF_CAMERA_H
