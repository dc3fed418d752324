// quar -r through a pseudo-terminal: attached to a running quar (line
// editing, completion, history, help, quit leaves it running), several
// consoles at once, an instance that stops under them, one detached for a
// newcomer when every slot is taken, and the owning
// console of a quar that runs alone.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "control_test_util.h"
#include "runtime/runtime.h"

namespace {

using control_test::quar_x;
using control_test::Sim;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// A program on a pseudo-terminal: what it writes is read back, keys typed.
class PtyChild {
public:
  // The default home does not exist, so a test that passes none neither reads nor changes the
  // command history of whoever runs it.
  explicit PtyChild(const std::vector<std::string> &args, const std::string &home = "/nonexistent")
  {
    // A wide window leaves room for the prompt and a typed command on one row. expect() compares
    // raw output, so a line broken up by redrawing would not match.
    struct winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    // Returns in both processes: the child gets 0 and has the terminal as its stdin, stdout and
    // stderr, the parent gets the child's pid and the other end in master_. On failure it is -1,
    // which started() reports as false.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TERM", "dumb", 1);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("INPUTRC");
      // The pointers refer to the strings in args, which stay alive in the child's own copy of
      // memory until execv replaces it. If execv fails, _exit ends the child with 127 without
      // running the exit handlers inherited from the test program.
      std::vector<char *> argv;
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PtyChild()
  {
    // After wait() has collected the child its pid may belong to another process, so exited_
    // guards the kill. Otherwise the waitpid after it leaves no zombie behind.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
      ::close(master_);
  }
  // A copy would kill the same child and close the same descriptor a second time.
  PtyChild(const PtyChild &) = delete;
  PtyChild &operator=(const PtyChild &) = delete;

  // Tells that the fork worked, not that the program runs: a failed execv shows up later as exit
  // status 127.
  bool started() const { return pid_ > 0 && master_ >= 0; }
  // Keys are sent as a terminal would send them, so Enter is "\r". The odd cast discards the
  // result of write without a compiler warning.
  void type(const std::string &keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // Reads until text appears after position from (of everything read); true when it did.
  bool expect(const std::string &text, int timeout_ms = 5000, size_t from = 0)
  {
    long long deadline = sim_test::now_ms() + timeout_ms;
    for (;;) {
      // Looks before it reads, so text that has already arrived counts at once. Searching all of
      // seen_ again from the same position also finds text that was split over two reads.
      if (seen_.find(text, from) != std::string::npos)
        return true;
      long long left = deadline - sim_test::now_ms();
      if (left <= 0)
        return false;
      // Waits for what is left of the total time, so a steady trickle of output cannot stretch the
      // timeout.
      read_some(static_cast<int>(left));
    }
  }
  const std::string &seen() const { return seen_; }

  // The exit status once it exits within timeout_ms; -1 otherwise.
  int wait(int timeout_ms)
  {
    long long deadline = sim_test::now_ms() + timeout_ms;
    while (sim_test::now_ms() < deadline) {
      // Goes on reading while it waits: a child whose output nobody takes could block on a full
      // terminal buffer and not exit.
      read_some(20);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Picks up what the child wrote just before it exited, so that seen() holds its last
        // message.
        read_some(50);
        // An end by signal is told apart the way a shell does it: SIGKILL, signal 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // The child has not been collected, so exited_ stays false and the destructor kills it.
    return -1;
  }

private:
  // Takes at most one chunk. A timeout or a failed read, as when the child's end is closed, leaves
  // seen_ as it was; the callers keep track of the time.
  void read_some(int timeout_ms)
  {
    struct pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
      return;
    char chunk[4096];
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n > 0)
      seen_.append(chunk, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string seen_;
};

size_t count_of(const std::string &text, const std::string &part)
{
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(ControlConsole, AttachedConsoleEditsCompletesAndLeavesQuarRunning)
{
  TempDir dir;
  Sim sim({"--targets", "2", "--interval", "100", "--position", "48.1,11.5"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-sim", sim.port));
  // The radar must be connected before the console asks, since the answers below are expected to
  // say so.
  ASSERT_TRUE(wait_for_text(quar.log_path, "radar-sim: connected to", 10000)) << read_file(quar.log_path);

  PtyChild console({QUAR_BINARY, "--control", quar.control_path, "-r"});
  ASSERT_TRUE(console.started());
  // The same pid is looked for on attaching, on leaving and in the status afterwards, which shows
  // that one process lived through it all.
  const std::string pid = std::to_string(quar.process.pid());
  ASSERT_TRUE(console.expect("Attached to quar " QUAR_VERSION " pid " + pid + " on '" + quar.control_path + "'"))
      << console.seen();
  ASSERT_TRUE(console.expect("quar> ")) << console.seen();

  console.type("device show\r");
  ASSERT_TRUE(console.expect("1 devices")) << console.seen();
  EXPECT_TRUE(console.expect("radar-sim  Pathfinder  connected")) << console.seen();

  // Completion of command words and of device names, through the instance.
  size_t mark = console.seen().size();
  console.type("dev\t");
  // The typed "dev" echoes no "ice ", so a match can come from the completion alone, which also
  // adds the space before the next word.
  ASSERT_TRUE(console.expect("device ", 15000, mark)) << console.seen().substr(mark);
  console.type("sh\t");
  ASSERT_TRUE(console.expect("show ", 15000, mark)) << console.seen().substr(mark);
  console.type("radar-s\t");
  ASSERT_TRUE(console.expect("radar-sim", 15000, mark)) << console.seen().substr(mark);
  // Sends the line put together by the three completions, "device show radar-sim".
  console.type("\r");
  ASSERT_TRUE(console.expect("Interface:       Pathfinder", 15000, mark)) << console.seen().substr(mark);
  ASSERT_TRUE(console.expect("Data dumps:", 15000, mark)) << console.seen().substr(mark);
  // Searches from the last "Data dumps:" on, so it waits for the prompt after the answer and not
  // for an earlier one. The next key then reaches a console that is ready for it.
  ASSERT_TRUE(console.expect("quar> ", 15000, console.seen().rfind("Data dumps:"))) << console.seen();

  // History: the previous line again with the up arrow.
  mark = console.seen().size();
  // ESC [ A is what a terminal sends for the up arrow.
  console.type("\x1b[A\r");
  ASSERT_TRUE(console.expect("Interface:       Pathfinder", 15000, mark)) << console.seen().substr(mark);

  // Line editing: a typo taken back with backspace.
  mark = console.seen().size();
  // 0x7f is the backspace key: "statux" becomes "statu", and the "s" makes it "status".
  console.type("statux\x7fs\r");
  ASSERT_TRUE(console.expect("Devices: 1: 1 connected", 15000, mark)) << console.seen().substr(mark);

  // help and ? list the commands; typed control bytes come back escaped.
  for (const char *help : {"help\r", "?\r"}) {
    // Taken anew in each round, or the list printed for "help" would satisfy the check for "?".
    mark = console.seen().size();
    console.type(help);
    EXPECT_TRUE(console.expect("device debug", 15000, mark)) << console.seen().substr(mark);
    EXPECT_TRUE(console.expect(" commands\r\n", 15000, mark)) << console.seen().substr(mark);
  }
  mark = console.seen().size();
  console.type("no\x16\x07pe\r"); // ^V makes readline take the BEL as typed
  // The doubled backslash stands for one, so the answer must show the four characters \x07 and not
  // the byte itself.
  EXPECT_TRUE(console.expect("No such command 'no\\x07pe'", 15000, mark)) << console.seen().substr(mark);

  console.type("quit\r");
  EXPECT_TRUE(console.expect("Leaving the console; quar " QUAR_VERSION " pid " + pid + " keeps running."))
      << console.seen();
  EXPECT_EQ(console.wait(5000), 0) << console.seen();
  quartest::ProcessResult status = quar_x(quar.control_path, {"status"});
  EXPECT_EQ(status.status, 0) << "quar runs on after quit: " << status.err;
  EXPECT_NE(status.out.find("pid " + pid), std::string::npos) << status.out;
}

TEST(ControlConsole, SeveralConsolesAtOnceAndAnInstanceThatStopsUnderThem)
{
  TempDir dir;
  Sim sim({"--targets", "1", "--interval", "200"});
  ASSERT_NE(sim.port, 0);
  // Both devices use the one simulator. Waiting for the control socket is enough here, as the test
  // counts device names and not connections.
  QuarRun quar(dir, radar_section("radar-a", sim.port) + radar_section("radar-b", sim.port));
  ASSERT_TRUE(wait_for_text(quar.log_path, "Control socket at", 5000));

  std::vector<std::unique_ptr<PtyChild>> consoles;
  for (int i = 0; i < 3; ++i) {
    consoles.push_back(std::make_unique<PtyChild>(std::vector<std::string>{QUAR_BINARY, "--control",
                                                                           quar.control_path, "-r"}));
    // Waiting for each prompt makes sure that all three are attached before the first command is
    // typed.
    ASSERT_TRUE(consoles.back()->expect("quar> ")) << consoles.back()->seen();
  }
  // All commands go out before any answer is read, so the instance has several requests at hand at
  // once.
  for (auto &console : consoles)
    console->type("device show\r");
  for (auto &console : consoles) {
    EXPECT_TRUE(console->expect("2 devices")) << console->seen();
    // Exactly once: an answer that also reached the other consoles would raise the count.
    EXPECT_EQ(count_of(console->seen(), "radar-b "), 1u) << console->seen();
  }

  long long elapsed = 0;
  // Allows 5 seconds for the stop itself, while the next line asks for less than 3, so a slow stop
  // is told apart from none.
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_LT(elapsed, 3000) << "attached consoles must not hold the stop";
  for (auto &console : consoles) {
    EXPECT_TRUE(console->expect("quar: the running quar went away", 3000)) << console->seen();
    // Status 1 marks a lost instance, where leaving with quit gives 0.
    EXPECT_EQ(console->wait(3000), 1) << console->seen();
  }
}

TEST(ControlConsole, OwningConsoleCompletesLocallyAndSaysQuitStopsQuar)
{
  TempDir dir;
  // The socket path lies in a new, empty folder, so there is no instance to attach to and -r runs
  // a quar of its own.
  PtyChild console({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--control", dir.file("nobody-listens"), "-r"});
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.expect("quar> ")) << console.seen();
  EXPECT_EQ(console.seen().find("Attached"), std::string::npos) << console.seen();
  console.type("sensor pr\t");
  ASSERT_TRUE(console.expect("sensor probe ")) << console.seen();
  console.type("\x15"); // ^U: the line taken back
  // ^U has emptied the line by now; without it "module show" would be added to "sensor probe ".
  size_t mark = console.seen().size();
  console.type("module show\r");
  EXPECT_TRUE(console.expect("mod_sensor_pathfinder", 5000, mark)) << console.seen().substr(mark);
  console.type("exit\r");
  EXPECT_TRUE(console.expect("Stopping quar.")) << console.seen();
  EXPECT_EQ(console.wait(5000), 0) << console.seen();
}

// The history outlives the console: $HOME/.quar_history.
// Every slot taken: the console that waited longest gives its slot to a
// newcomer and says why it was detached.
TEST(ControlConsole, AConsoleDetachedForANewcomerSaysWhy)
{
  TempDir dir;
  Sim sim({"--targets", "1", "--interval", "200"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-a", sim.port));
  ASSERT_TRUE(wait_for_text(quar.log_path, "Control socket at", 5000));
  // Attached before the other connections are opened, which makes it the one that has waited
  // longest.
  PtyChild console({QUAR_BINARY, "--control", quar.control_path, "-r"});
  ASSERT_TRUE(console.expect("quar> ")) << console.seen();
  std::vector<int> others;
  // Bare connections that send nothing. With the console they make 16 held open, and the status
  // request below comes on top of them as the newcomer.
  for (int i = 0; i < 15; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, quar.control_path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // Kept open until the end, since closing one would give up its connection and the console
    // might not have to make way.
    others.push_back(fd);
  }
  // Asked again until it succeeds, because making room for the newcomer may take a while.
  EXPECT_TRUE(control_test::eventually([&] { return quar_x(quar.control_path, {"status"}).status == 0; }, 20000));
  EXPECT_TRUE(console.expect("quar: detached: every console slot was taken and this one waited longest", 5000))
      << console.seen();
  EXPECT_EQ(console.wait(3000), 1) << console.seen();
  for (int fd : others)
    ::close(fd);
}

TEST(ControlConsole, HistoryIsKeptInTheHomeFolder)
{
  TempDir home;
  // Both consoles get the same arguments and the same home, so the history file is what links the
  // second to the first.
  const std::vector<std::string> args{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--control", home.file("nobody-listens"),
                                      "-r"};
  {
    PtyChild first(args, home.path());
    ASSERT_TRUE(first.expect("quar> ")) << first.seen();
    first.type("module show\r");
    ASSERT_TRUE(first.expect("modules loaded")) << first.seen();
    first.type("quit\r");
    // The first console must have exited before its history file is read here and by the second
    // one.
    ASSERT_EQ(first.wait(5000), 0) << first.seen();
  }
  EXPECT_NE(read_file(home.file(".quar_history")).find("module show"), std::string::npos);
  PtyChild second(args, home.path());
  ASSERT_TRUE(second.expect("quar> ")) << second.seen();
  size_t mark = second.seen().size();
  // The first up arrow brings back "quit", the second "module show"; one press too few would end
  // the console instead.
  second.type("\x1b[A\x1b[A\r"); // the first console's line before its quit
  EXPECT_TRUE(second.expect("modules loaded", 5000, mark)) << second.seen().substr(mark);
  second.type("quit\r");
  EXPECT_EQ(second.wait(5000), 0) << second.seen();
}

} // namespace
