// The fake cameras of tools/fake-camera, started for a test on a free
// loopback port and ended with it.
#ifndef QUAR_TESTS_CAMERAS_FAKE_CAMERA_H
#define QUAR_TESTS_CAMERAS_FAKE_CAMERA_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace camera_test {

class FakeCamera {
 public:
  // password_file: the digest and basic cameras' password; slow_s: the slow one's delay.
  FakeCamera(const quartest::TempDir &dir, const std::string &password_file, double slow_s = 3.0)
      : process_({"/usr/bin/python3", FAKE_CAMERA, "--listen", "127.0.0.1:0", "--password-file", password_file,
                  "--slow", std::to_string(slow_s), "--counts", dir.file("camera-counts")},
                 dir.file("camera.stderr"))
  {
    if (auto line = process_.read_line(10000))
      port_ = sim_test::listening_port(*line);
  }
  int port() const { return port_; }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  sim_test::ChildProcess process_;
  int port_ = 0;
};

// A test with the fake cameras running, their password in a file of its own.
class WithFakeCamera : public ::testing::Test {
 protected:
  void SetUp() override
  {
    pw_ = dir_.file("pw");
    quartest::write_file(pw_, "right-password\n");
    ::chmod(pw_.c_str(), 0600);
    camera_ = std::make_unique<FakeCamera>(dir_, pw_, 3.0);
    ASSERT_GT(camera_->port(), 0) << quartest::read_file(dir_.file("camera.stderr"));
  }
  quartest::TempDir dir_;
  std::string pw_;
  std::unique_ptr<FakeCamera> camera_;
};

} // namespace camera_test

#endif
