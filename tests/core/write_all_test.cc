// write_all: the whole buffer, and what each policy does with a full
// descriptor and a closed reader.
#include "core/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/formatted_text.h"

namespace {

// Owns both ends of a pipe. A descriptor of -1 means already closed, and the destructor skips it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe()
  {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  void close_reader()
  {
    ::close(fds[0]);
    // Without this the destructor would close the number again, and by then it might belong to
    // another file.
    fds[0] = -1;
  }
};

// Bytes the pipe's buffer takes before a non-blocking write says EAGAIN.
size_t fill(int fd)
{
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Written until the pipe refuses. Non-blocking mode stays on afterwards, so the write under test
  // gets EAGAIN where it would otherwise hang.
  std::string chunk(4096, 'x');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0)
      return total;
    total += static_cast<size_t>(n);
  }
}

// Stops at a byte count and not just at end of file, because the tests keep the write end open and
// a read for the end would wait for good.
std::string drain(int fd, size_t bytes)
{
  std::string got;
  char buf[8192];
  while (got.size() < bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(WriteAll, WritesEverythingToAPipe)
{
  Pipe p;
  // More than the 65536 bytes a Linux pipe holds by default, so one write can't take it all and
  // the rest depends on the reader running alongside.
  const std::string text(100000, 'a');
  std::thread reader([&] { EXPECT_EQ(drain(p.fds[0], text.size()), text); });
  size_t done = 0;
  EXPECT_TRUE(quar_core::write_all(p.fds[1], text.data(), text.size(), {}, &done));
  EXPECT_EQ(done, text.size());
  // The reader uses the pipe's descriptor, so it has to finish before the pipe is closed at the
  // end of the test.
  reader.join();
}

struct FullCase {
  const char *what;
  quar_core::WritePolicy policy;
  bool reader_makes_room;  // a reader empties the pipe 200 ms after the write starts
  bool written;
};

TEST(WriteAll, FullDescriptorFollowsThePolicy)
{
  // Room comes after 200 ms. A wait of 0 or a single one of 20 ms ends before that, one of 2000 ms
  // covers it, and waits of 20 ms repeated until there is room get there after about ten rounds.
  const FullCase cases[] = {
      {"give up at once", {.full_wait_ms = 0, .wait_until_room = false, .take_pending_sigpipe = false}, true, false},
      {"one short wait, no room", {.full_wait_ms = 20, .wait_until_room = false, .take_pending_sigpipe = false}, false,
       false},
      {"one long wait, room comes", {.full_wait_ms = 2000, .wait_until_room = false, .take_pending_sigpipe = false},
       true, true},
      {"short waits until room", {.full_wait_ms = 20, .wait_until_room = true, .take_pending_sigpipe = false}, true,
       true},
  };
  for (const FullCase &c : cases) {
    Pipe p;
    // The amount is needed later: the reader takes out exactly what was put in to make room.
    const size_t filled = fill(p.fds[1]);
    ASSERT_GT(filled, 0u);
    std::thread reader;
    if (c.reader_makes_room)
      reader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        drain(p.fds[0], filled);
      });
    // A start value that is neither 0 nor 10, so both outcomes show that the count was really
    // written.
    size_t done = 99;
    errno = 0;
    const bool ok = quar_core::write_all(p.fds[1], "0123456789", 10, c.policy, &done);
    EXPECT_EQ(ok, c.written) << c.what;
    if (ok) {
      EXPECT_EQ(done, 10u) << c.what;
    } else {
      EXPECT_EQ(errno, EAGAIN) << c.what;
      EXPECT_EQ(done, 0u) << c.what;
    }
    // Joined even when the write gave up early, as the reader still sleeps and then reads from
    // this round's pipe.
    if (reader.joinable())
      reader.join();
  }
}

// With SIGPIPE blocked, a write to a closed reader leaves one pending unless
// the policy takes it away.
TEST(WriteAll, ClosedReaderLeavesNoPendingSigpipeWhenAsked)
{
  // Runs in a thread of its own because the signal mask belongs to the thread: the blocking ends
  // with it and the other tests keep their mask.
  std::thread([] {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocked, the signal stays pending where it can be looked at; unblocked, its default action
    // would end the process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr), 0);
    for (bool take : {false, true}) {
      Pipe p;
      p.close_reader();
      errno = 0;
      EXPECT_FALSE(quar_core::write_all(p.fds[1], "x", 1, {.take_pending_sigpipe = take}));
      EXPECT_EQ(errno, EPIPE) << "take: " << take;
      sigset_t pending;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE), take ? 0 : 1) << "take: " << take;
      timespec zero{0, 0};
      // Takes away the signal left by the round without the policy, with no waiting. Otherwise it
      // would still be pending in the next round and look like a failure of the policy.
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }).join();
}

// Declared apart from the definition because GCC doesn't accept the attribute there. With it the
// compiler checks the arguments against the format.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...)
{
  // Stays in place if the callback isn't run, which an empty string couldn't show, since empty is
  // a valid result.
  std::string out = "(not called)";
  va_list ap;
  va_start(ap, format);
  quar_core::with_formatted<16>(format, ap, [&](const char *text, size_t length) { out.assign(text, length); });
  va_end(ap);
  return out;
}

// Texts around the stack buffer's size come out whole either way.
TEST(WithFormatted, ShortAndLongTexts)
{
  // With 16 bytes on the stack, 15 characters and the terminator just fit and 16 no longer do.
  for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{5000}}) {
    const std::string text(length, 'k');
    EXPECT_EQ(formatted("%s", text.c_str()), text) << "length " << length;
    // Adds five characters around the text, so the edge falls elsewhere: a length of 15 makes 20.
    // The number behind the text shows that arguments are read correctly if the format has to run
    // a second time.
    EXPECT_EQ(formatted("<%s|%d>", text.c_str(), 42), "<" + text + "|42>") << "length " << length;
  }
  // Needs the explicit length of 3 on both sides; measured as a C string the text would end after
  // "a".
  EXPECT_EQ(formatted("a%cb", 0), std::string("a\0b", 3)) << "the length counts a formatted NUL";
}

} // namespace
