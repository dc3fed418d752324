// Under systemd (Type=notify) quar says READY=1 once its devices run and
// STOPPING=1 when a signal begins the stop: seen here on a datagram socket
// of the test's own, given to quar as NOTIFY_SOCKET.
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installed_run.h"

namespace {

// Stands in for the service manager: a datagram socket bound to a path, which quar is given as
// NOTIFY_SOCKET, so that each message it sends can be read back as text. The socket must be bound
// before quar starts, because a sender finds it by its path. One test follows a whole run, reading
// a message at the start and another after SIGTERM; the other lets quar fail and then checks that
// nothing was sent.
class NotifySocket {
public:
  explicit NotifySocket(const std::string &path) : path_(path)
  {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // The && keeps bind from being tried on a failed socket; either failure leaves bound_ false,
    // which the tests check through ok().
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  }
  ~NotifySocket()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return bound_; }

  // The next message, "" after timeout_ms.
  std::string receive(int timeout_ms)
  {
    struct pollfd p {fd_, POLLIN, 0};
    // 0 is the time-out and -1 an error; both give "", so a caller can't tell them apart.
    if (::poll(&p, 1, timeout_ms) <= 0)
      return "";
    char buffer[4096];
    // On a datagram socket one recv takes one whole message, so READY and STOPPING can't run
    // together.
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotify, ReadyOnceTheDevicesRunStoppingAtTheSignal)
{
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "1", "--interval", "50"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first.has_value());
  int port = sim_test::listening_port(*first);

  sim_test::TempDir dir("quar-notify");
  NotifySocket socket(dir.file("notify"));
  ASSERT_TRUE(socket.ok());
  sim_test::write_file(dir.file("devices.ini"), sim_test::radar_section("radar-n", port));
  sim_test::ChildProcess quar({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a",
                               dir.file("events.jsonl"), "-l", dir.file("quar.log"), "--control", dir.file("control")},
                              dir.file("quar.stderr"), false, {"NOTIFY_SOCKET=" + dir.file("notify")});
  // This is also the wait for the start: the log is read only after the message has come.
  std::string ready = socket.receive(10000);
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=Running the devices of " + dir.file("devices.ini")), std::string::npos) << ready;
  // Ready means running: the device was started before it was said.
  EXPECT_NE(sim_test::read_file(dir.file("quar.log")).find("Device 'radar-n' started"), std::string::npos);

  quar.signal(SIGTERM);
  std::string stopping = socket.receive(10000);
  EXPECT_EQ(stopping, "STOPPING=1");
  ASSERT_TRUE(quar.wait_exit(10000));
  EXPECT_TRUE(quar.exited_with(0));
}

TEST(ServiceNotify, AFileThatStartsNoDeviceIsNeverReady)
{
  sim_test::TempDir dir("quar-notify");
  NotifySocket socket(dir.file("notify"));
  ASSERT_TRUE(socket.ok());
  sim_test::write_file(dir.file("devices.ini"), "[x]\ninterface = NoSuchInterface\n");
  quartest::ProcessResult r = installtest::run({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-c", dir.file("devices.ini")},
                                               10000, {{"NOTIFY_SOCKET", dir.file("notify")}});
  EXPECT_EQ(r.status, 1) << r.err;
  // quar has already exited, so a message from it would be queued by now and 100 ms is plenty.
  EXPECT_EQ(socket.receive(100), "");
}

} // namespace
