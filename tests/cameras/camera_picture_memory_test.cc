// A camera's latest picture to many slow readers: each connection costs a
// descriptor and a small buffer, never a copy of the picture; the memory
// is the same after they have gone; a reader that reads gets it whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "child_process.h"
#include "http_test_util.h"
#include "quar_run.h"

namespace {

using quartest::TempDir;
using sim_test::ChildProcess;

// The process's resident memory in KiB.
long resident_kib(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

// A JPEG of about `bytes`: the test picture's start, padding, its end marker.
std::string big_picture(size_t bytes)
{
  std::string picture = quartest::read_file(TEST_PICTURE);
  picture.resize(picture.size() - 2);
  for (size_t i = 0; picture.size() < bytes - 2; ++i)
    picture += static_cast<char>('a' + i % 26);
  return picture + "\xFF\xD9";
}

TEST(CameraPicture, SlowReadersOfALargePictureTakeNoCopyOfIt)
{
  constexpr size_t kPicture = 4u << 20;
  constexpr int kReaders = 40;
  TempDir dir;
  quartest::write_file(dir.file("pw"), "right-password\n");
  const std::string picture = big_picture(kPicture);
  quartest::write_file(dir.file("big.jpg"), picture);
  ChildProcess camera({"/usr/bin/python3", FAKE_CAMERA, "--listen", "127.0.0.1:0", "--password-file", dir.file("pw"),
                       "--picture", dir.file("big.jpg")},
                      dir.file("camera.stderr"));
  auto camera_line = camera.read_line(10000);
  ASSERT_TRUE(camera_line) << quartest::read_file(dir.file("camera.stderr"));
  const int camera_port = sim_test::listening_port(*camera_line);
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "1", "--interval", "500", "--duration", "60"});
  auto sim_line = sim.read_line(5000);
  ASSERT_TRUE(sim_line);
  http_test::Token token;
  const std::string devices =
      sim_test::radar_section("radar-north", sim_test::listening_port(*sim_line),
                              "ASSOCIATED_DEVICES = [\"cam-big\"]\n") +
      "[cam-big]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1:" + std::to_string(camera_port) +
      "/snapshot.jpg\nMIN_INTERVAL_MS = 60000\n";
  sim_test::QuarRun quar(dir, devices,
                         {"-s", dir.file("snaps"), "--http", "127.0.0.1:0", "--http-token-file", token.file()});
  const std::string url = http_test::wait_for_url(quar.log_path, 10000);
  ASSERT_FALSE(url.empty()) << quartest::read_file(quar.log_path);
  const std::string path = "api/cameras/cam-big/latest.jpg";
  http_test::Reply first;
  for (long long until = sim_test::now_ms() + 20000; first.status != 200 && sim_test::now_ms() < until;) {
    first = http_test::request(url + path, {token.header()}, "GET", "", 10000);
    if (first.status != 200)
      usleep(100000);
  }
  ASSERT_EQ(first.status, 200) << first.body << quartest::read_file(quar.log_path);
  ASSERT_TRUE(first.body == picture) << "the picture came back with " << first.body.size() << " bytes of "
                                     << picture.size();
  sim.signal(SIGTERM);  // no more fetches: the memory is the picture's alone
  sim.wait_exit(5000);

  const pid_t pid = quar.process.pid();
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);
  // Readers with a small receive buffer that ask and then read no more than
  // the reply's head: each reply has begun (its head came) when measured.
  std::vector<int> readers;
  const int port = http_test::url_port(url);
  for (int i = 0; i < kReaders; ++i) {
    int fd = http_test::connect_raw(port, 4096);
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    ASSERT_TRUE(http_test::send_text(fd, "GET /" + path + " HTTP/1.1\r\nHost: x\r\n" + token.header() + "\r\n\r\n"));
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    const std::string head = http_test::read_raw(readers[i], "\r\n\r\n", 10000);
    ASSERT_EQ(http_test::raw_status(head), 200) << "reader " << i << ": " << head.substr(0, 200);
  }
  const long during = resident_kib(pid);
  for (int fd : readers)
    close(fd);
  // All 40 at once held less than two pictures' worth (a copy each would be 40).
  EXPECT_LT(during - before, static_cast<long>(2 * kPicture / 1024))
      << "resident " << before << " KiB before, " << during << " KiB with " << kReaders << " slow readers";
  std::cout << "resident memory: " << before << " KiB before, " << during << " KiB with " << kReaders
            << " slow readers of a " << kPicture / 1024 << " KiB picture\n";

  // After them, a reader that reads gets the whole picture.
  http_test::Reply again = http_test::request(url + path, {token.header()}, "GET", "", 10000);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == picture) << again.body.size() << " bytes";
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << quartest::read_file(quar.log_path);
}

} // namespace
