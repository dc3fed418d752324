// Peers of the control socket that do not play along, against a real quar:
// silent peers in every slot, a peer that stalls mid-command or never takes
// its replies, a command frame over the limit, and (as root) a member of
// quar's group by a supplementary group, the slot kept for root.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "control/control_protocol.h"
#include "control_test_util.h"
#include "loopback_peer.h"

namespace {

using control_test::eventually;
using control_test::quar_x;
using sim_test::ChildProcess;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// A raw connection to the control socket; -1 when it cannot connect.
int connect_to(const std::string &path)
{
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The greeting's status, or a string saying there was none.
std::string greeting(int fd)
{
  int32_t status = 0;
  std::string body;
  if (fd < 0)
    return "no connection";
  if (!quar_control::read_reply(fd, status, body, 5000))
    return "no greeting";
  return std::to_string(status) + " " + body;
}

// Whether the server ended the connection within timeout_ms, seen without
// reading (what it sent before stays unread).
bool ended_by_server(int fd, int timeout_ms)
{
  pollfd pfd{fd, POLLRDHUP, 0};
  return ::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0;
}

std::string frame_head(char kind, uint32_t length)
{
  std::string head(5, '\0');
  head[0] = kind;
  for (int i = 0; i < 4; ++i)
    head[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  return head;
}

// A quar on a radar that never sends (nothing else runs).
struct QuietQuar {
  QuietQuar() : peer({{}, quar_test::PeerEnd::hold})
  {
    if (peer.ok())
      quar = std::make_unique<QuarRun>(dir, radar_section("radar-a", peer.port()));
  }
  bool started() { return quar && wait_for_text(quar->log_path, "Control socket at", 10000); }
  bool served() { return quar_x(quar->control_path, {"status"}).status == 0; }
  TempDir dir;
  quar_test::LoopbackPeer peer;
  std::unique_ptr<QuarRun> quar;
};

TEST(ControlPeers, SilentPeersInEverySlotGiveWayToANewConsole)
{
  QuietQuar q;
  ASSERT_TRUE(q.started());
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(connect_to(q.quar->control_path));
    EXPECT_EQ(greeting(silent.back()).rfind("0 quar ", 0), 0u) << i;
  }
  // Each of them waits for its command for ever; a new console is served
  // once one of them has been idle a little while.
  EXPECT_TRUE(eventually([&] { return q.served(); }, 20000)) << read_file(q.quar->log_path);
  EXPECT_NE(read_file(q.quar->log_path).find("Control socket: ended an idle peer (pid "), std::string::npos);
  size_t ended = 0;
  for (int fd : silent)
    ended += ended_by_server(fd, 0) ? 1 : 0;
  EXPECT_GE(ended, 1u);
  for (int fd : silent)
    ::close(fd);
  long long elapsed = 0;
  EXPECT_TRUE(q.quar->terminate(8000, elapsed));
  EXPECT_TRUE(q.quar->process.exited_with(0)) << read_file(q.quar->log_path);
}

// Peers that start a command and stall, or ask and never read, all at
// once in every slot: each is ended after its time, and the slots are free
// again.
TEST(ControlPeers, APeerThatStallsOrLeavesItsRepliesIsEnded)
{
  struct Case {
    const char *name;
    const char *logged;
    std::function<void(int)> act;
  };
  const Case cases[] = {
      {"asks and never reads", "it did not take its reply within 10 s",
       [](int fd) {
         // Commands until neither side can send: the replies fill this
         // socket, then quar stops reading.
         const std::string frame = frame_head('R', 11) + "device show";
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
         for (long long until = sim_test::now_ms() + 5000; sim_test::now_ms() < until;) {
           ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
           if (n < 0 && errno == EAGAIN) {
             pollfd pfd{fd, POLLOUT, 0};
             if (::poll(&pfd, 1, 200) == 0)
               return;
           } else if (n < 0) {
             return;
           }
         }
       }},
      {"half a command", "its command did not arrive within 10 s", [](int fd) { (void)!::write(fd, "R\0\0", 3); }},
      {"a header without its body", "its command did not arrive within 10 s",
       [](int fd) {
         std::string frame = frame_head('R', 11) + "device";
         (void)!::write(fd, frame.data(), frame.size());
       }},
  };
  QuietQuar q;
  ASSERT_TRUE(q.started());
  std::vector<std::pair<const Case *, int>> peers;
  for (int i = 0; i < 16; ++i) {
    const Case &c = cases[i * 3 / 16];
    int fd = connect_to(q.quar->control_path);
    EXPECT_EQ(greeting(fd).rfind("0 quar ", 0), 0u) << c.name << " " << i;
    c.act(fd);
    peers.emplace_back(&c, fd);
  }
  EXPECT_EQ(quar_x(q.quar->control_path, {"status"}).status, 1) << "every slot is busy";
  long long until = sim_test::now_ms() + 40000;
  for (const auto &[c, fd] : peers)
    EXPECT_TRUE(ended_by_server(fd, static_cast<int>(std::max(0LL, until - sim_test::now_ms())))) << c->name;
  EXPECT_TRUE(q.served());
  for (const Case &c : cases)
    EXPECT_NE(read_file(q.quar->log_path).find(c.logged), std::string::npos) << c.name << "\n"
                                                                           << read_file(q.quar->log_path);
  for (const auto &[c, fd] : peers)
    ::close(fd);
  long long elapsed = 0;
  EXPECT_TRUE(q.quar->terminate(8000, elapsed));
  EXPECT_TRUE(q.quar->process.exited_with(0)) << read_file(q.quar->log_path);
}

// A frame that claims more than the limit is answered and closed from its
// header: quar neither waits for nor takes in the bytes it announced.
TEST(ControlFrames, ACommandOverTheLimitIsRefusedFromItsHeader)
{
  QuietQuar q;
  ASSERT_TRUE(q.started());
  const uint32_t lengths[] = {static_cast<uint32_t>(quar_control::kRequestMax) + 1, 0x7fffffffu, 0xffffffffu};
  for (uint32_t length : lengths) {
    SCOPED_TRACE(length);
    int fd = connect_to(q.quar->control_path);
    ASSERT_EQ(greeting(fd).rfind("0 quar ", 0), 0u);
    std::string frame = frame_head('R', length) + std::string(4096, 'x');
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    int32_t status = 0;
    std::string body;
    ASSERT_TRUE(quar_control::read_reply(fd, status, body, 5000)) << "no answer to an oversized command";
    EXPECT_EQ(status, 2);
    EXPECT_EQ(body, "refused: a command of " + std::to_string(length) + " bytes is over the limit of " +
                        std::to_string(quar_control::kRequestMax) + "\n");
    EXPECT_TRUE(ended_by_server(fd, 5000));
    ::close(fd);
    EXPECT_TRUE(q.served());
  }
  EXPECT_NE(read_file(q.quar->log_path).find("Control socket: refused a command of 65537 bytes from a peer (pid "),
            std::string::npos);
  long long elapsed = 0;
  EXPECT_TRUE(q.quar->terminate(8000, elapsed));
  EXPECT_TRUE(q.quar->process.exited_with(0)) << read_file(q.quar->log_path);
}

// A group and a user in it by a supplementary group only, removed at the end.
class TemporaryMember {
public:
  TemporaryMember()
  {
    const std::string tag = std::to_string(::getpid());
    group_ = "qctl-g" + tag;
    user_ = "qctl-u" + tag;
    if (std::system(("groupadd " + group_ + " >/dev/null 2>&1").c_str()) != 0)
      return;
    made_group_ = true;
    if (std::system(("useradd -M -N -g nogroup -G " + group_ + " -s /usr/sbin/nologin " + user_ + " >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    made_user_ = true;
    const passwd *pw = ::getpwnam(user_.c_str());
    const group *gr = ::getgrnam(group_.c_str());
    if (pw && gr) {
      uid = pw->pw_uid;
      primary = pw->pw_gid;
      gid = gr->gr_gid;
    }
  }
  ~TemporaryMember()
  {
    if (made_user_)
      (void)!std::system(("userdel " + user_ + " >/dev/null 2>&1").c_str());
    if (made_group_)
      (void)!std::system(("groupdel " + group_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return uid != 0 && gid != 0; }
  const std::string &user() const { return user_; }

  uid_t uid = 0;
  gid_t primary = 0; // the user's own group: not quar's
  gid_t gid = 0;     // the temporary group, the user's supplementary group

private:
  std::string group_, user_;
  bool made_group_ = false, made_user_ = false;
};

// Runs body in a child that became the member (its groups from the group
// database), and returns what the child wrote to its pipe.
// With a hold pipe, the child stays until the pipe's write end closes; its
// pid goes to held (the caller waits for it).
std::string as_member(const TemporaryMember &m, const std::function<std::string(int)> &body,
                      const int *hold = nullptr, pid_t *held = nullptr)
{
  int out[2];
  if (::pipe(out) != 0)
    return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (hold)
      ::close(hold[1]);
    std::string said;
    if (::initgroups(m.user().c_str(), m.primary) != 0 || ::setgid(m.primary) != 0 || ::setuid(m.uid) != 0)
      said = "cannot become the member";
    else
      said = body(out[1]);
    (void)!::write(out[1], said.data(), said.size());
    ::close(out[1]);
    // Held until the parent lets go.
    char c;
    if (hold)
      (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  if (held)
    *held = pid;
  else
    ::waitpid(pid, nullptr, 0);
  return said;
}

// setpriv (util-linux) where it is installed; "" when it is not.
std::string setpriv_path()
{
  for (const char *path : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (::access(path, X_OK) == 0)
      return path;
  return "";
}

// quar running with the temporary group as its own (its user stays root).
struct GroupQuar {
  explicit GroupQuar(gid_t gid)
      : peer({{}, quar_test::PeerEnd::hold}), control(dir.file("control")), log(dir.file("quar.log"))
  {
    ::chmod(dir.path().c_str(), 0755);
    sim_test::write_file(dir.file("devices.ini"), radar_section("radar-a", peer.port()));
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{setpriv_path(), "--regid", std::to_string(gid), "--clear-groups", QUAR_BINARY, "-M",
                                 QUAR_MODULE_DIR, "-c", dir.file("devices.ini"), "-a", dir.file("events.jsonl"), "-l",
                                 log, "--control", control},
        dir.file("quar.stderr"), false);
  }
  ~GroupQuar()
  {
    process->signal(SIGTERM);
    process->wait_exit(8000);
  }
  TempDir dir;
  quar_test::LoopbackPeer peer;
  std::string control, log;
  std::unique_ptr<ChildProcess> process;
};

TEST(ControlGroups, AMemberBySupplementaryGroupIsServedAndRootKeepsASlot)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to add a temporary user and group and to act as that user";
  if (setpriv_path().empty())
    GTEST_SKIP() << "needs setpriv (util-linux) to run quar with another group";
  TemporaryMember member;
  ASSERT_TRUE(member.ok()) << "groupadd/useradd failed";
  GroupQuar q(member.gid);
  ASSERT_TRUE(wait_for_text(q.log, "Control socket at", 10000)) << read_file(q.dir.file("quar.stderr"));
  struct stat st{};
  ASSERT_EQ(::stat(q.control.c_str(), &st), 0);
  ASSERT_EQ(st.st_gid, member.gid) << "the socket has quar's group";

  // Served, and its command runs there.
  std::string served = as_member(member, [&](int) {
    int fd = connect_to(q.control);
    std::string hello = greeting(fd);
    int32_t status = -1;
    std::string body;
    if (!quar_control::send_request(fd, quar_control::kRun, "status") ||
        !quar_control::read_reply(fd, status, body, 10000))
      return hello + " | no reply";
    return hello + " | " + std::to_string(status) + " " + body;
  });
  EXPECT_EQ(served.rfind("0 quar ", 0), 0u) << served;
  EXPECT_NE(served.find(" | 0 "), std::string::npos) << served;
  EXPECT_EQ(read_file(q.log).find("not quar's user or group"), std::string::npos) << read_file(q.log);

  // Fifteen of its consoles busy with commands they have not finished
  // sending: a sixteenth of the member's is refused, root is served.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t holder = -1;
  std::string sixteenth = as_member(
      member,
      [&](int) {
        for (int i = 0; i < 15; ++i) {
          int fd = connect_to(q.control);
          if (greeting(fd).rfind("0 quar ", 0) != 0)
            return "console " + std::to_string(i) + " not served";
          (void)!::write(fd, "R\0", 2);
        }
        return greeting(connect_to(q.control));
      },
      hold, &holder);
  EXPECT_EQ(sixteenth,
            std::to_string(quar_control::kRefused) + " refused: 16 consoles are attached already (the last one is kept "
                                                     "for root)\n");
  quartest::ProcessResult root = quar_x(q.control, {"status"});
  EXPECT_EQ(root.status, 0) << root.err;
  ::close(hold[1]);
  ::close(hold[0]);
  ::waitpid(holder, nullptr, 0);
}

} // namespace
