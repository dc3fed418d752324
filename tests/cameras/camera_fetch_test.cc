// Snapshot fetches against fake cameras on loopback: each kind of answer a
// camera gives, and what the snapshot log calls it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cameras/snapshot_fetch.h"
#include "fake_camera.h"

namespace {

using quar_cameras::FetchOutcome;
using quartest::TempDir;

// A loopback port that refuses connections: bound, never listened on.
int refusing_port(int &fd)
{
  // The socket is handed to the caller, who must keep it open while the port is in use: once
  // closed, another program could take the port and answer on it.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  // The address was bound with port 0, so the port the system chose has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

using SnapshotFetchTest = camera_test::WithFakeCamera;

TEST_F(SnapshotFetchTest, EachKindOfAnswer)
{
  int closed_fd = -1;
  const int closed = refusing_port(closed_fd);
  // A status of 0 means that no HTTP answer came at all, as with a timeout or a refused
  // connection. The dropped case still has 200, because the status line arrives before the body
  // breaks off.
  struct Case {
    const char *name;
    std::string url;
    std::string user, password;
    long timeout_ms;
    FetchOutcome want;
    long status;
  } cases[] = {
      {"picture", camera_->url("/snapshot.jpg"), "", "", 2000, FetchOutcome::ok, 200},
      {"digest", camera_->url("/digest/snapshot.jpg"), "operator", "right-password", 2000, FetchOutcome::ok, 200},
      {"digest, wrong password", camera_->url("/digest/snapshot.jpg"), "operator", "wrong", 2000,
       FetchOutcome::auth_failed, 401},
      {"digest, no user", camera_->url("/digest/snapshot.jpg"), "", "", 2000, FetchOutcome::auth_failed, 401},
      {"basic", camera_->url("/basic/snapshot.jpg"), "operator", "right-password", 2000, FetchOutcome::ok, 200},
      {"slow", camera_->url("/slow/snapshot.jpg"), "", "", 500, FetchOutcome::timeout, 0},
      {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/snapshot.jpg", "", "", 2000,
       FetchOutcome::refused, 0},
      {"html", camera_->url("/html/snapshot.jpg"), "", "", 2000, FetchOutcome::not_jpeg, 200},
      {"dropped mid-body", camera_->url("/drop/snapshot.jpg"), "", "", 2000, FetchOutcome::dropped, 200},
      {"server error", camera_->url("/status/500"), "", "", 2000, FetchOutcome::http_status, 500},
      {"no such picture", camera_->url("/nothing"), "", "", 2000, FetchOutcome::http_status, 404},
  };
  // This flag is the stop signal of snapshot_fetch and stays false, so no case can end as stopped.
  const std::atomic<bool> running{false};
  for (const Case &c : cases) {
    quar_cameras::CameraConfig config;
    config.name = "cam";
    config.url = c.url;
    config.username = c.user;
    config.password = c.password;
    config.timeout_ms = c.timeout_ms;
    quar_cameras::FetchResult r = quar_cameras::snapshot_fetch(config, running);
    // Names are compared, not enum values, so that a failure prints words.
    EXPECT_EQ(quar_cameras::fetch_outcome_name(r.outcome), std::string(quar_cameras::fetch_outcome_name(c.want)))
        << c.name << ": " << r.error;
    EXPECT_EQ(r.http_status, c.status) << c.name;
    if (c.want == FetchOutcome::ok) {
      EXPECT_EQ(r.body, quartest::read_file(TEST_PICTURE)) << c.name;
      EXPECT_EQ(r.content_type, "image/jpeg") << c.name;
    } else {
      // A refused body must not be handed on, even when bytes did arrive, as with the HTML page
      // and the picture cut off midway.
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
    // The error text must not repeat the password. An empty password would be found at position 0
    // of any text and fail the check, so a character not expected in an error is searched for
    // instead.
    EXPECT_EQ(r.error.find(c.password.empty() ? std::string("\x01") : c.password), std::string::npos) << c.name;
  }
  ::close(closed_fd);
}

TEST_F(SnapshotFetchTest, AStopEndsAFetchEarly)
{
  quar_cameras::CameraConfig config;
  config.url = camera_->url("/slow/snapshot.jpg");
  // The timeout of 10 s lies beyond the camera's 3 s, so only the stop, set after 300 ms, can end
  // the fetch within the 2 s allowed.
  config.timeout_ms = 10000;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  quar_cameras::FetchResult r = quar_cameras::snapshot_fetch(config, stop);
  auto took = std::chrono::steady_clock::now() - start;
  // The thread uses the local stop flag and must be joined before that goes out of scope;
  // destroying a thread that is still joinable ends the program.
  stopper.join();
  EXPECT_EQ(r.outcome, FetchOutcome::stopped) << r.error;
  EXPECT_LT(took, std::chrono::seconds(2)); // the slow camera answers after 3 s
}

} // namespace
