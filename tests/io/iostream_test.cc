// Buffered line streams against a scripted loopback peer.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "live_counts.h"
#include "loopback_peer.h"
#include "quar/iostream.h"
#include "quar/memory.h"
#include "quar/netsock.h"
#include "shown.h"

namespace {

using quartest::shown;

using quar_test::LoopbackPeer;
using quar_test::PeerChunk;
using quar_test::PeerEnd;
using quar_test::PeerScript;


// A socket connected to the peer, with a receive time-out.
int connect_to(const LoopbackPeer &peer, int rcvtimeo_ms)
{
  quar_sockaddr *addrs = nullptr;
  if (quar_sockaddr_resolve(&addrs, peer.endpoint().c_str(), 0, 0) < 1)
    return -1;
  int fd = socket(addrs[0].ss.ss_family, SOCK_STREAM, 0);
  if (fd >= 0) {
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 us. The
    // microseconds must stay below one million.
    timeval tv{rcvtimeo_ms / 1000, (rcvtimeo_ms % 1000) * 1000};
    // With this set, a read on a silent connection fails with EAGAIN instead of blocking for good;
    // several tests below rely on that.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // A failed connect closes the socket and falls through with -1, so the address list is freed
    // on this path too.
    if (quar_connect(fd, addrs) != 0) {
      close(fd);
      fd = -1;
    }
  }
  __quar_free(addrs, QUAR_LOCATION);
  return fd;
}

// A stream over a fresh connection to the peer.
quar_iostream *open_stream(const LoopbackPeer &peer, int rcvtimeo_ms = 2000)
{
  int fd = connect_to(peer, rcvtimeo_ms);
  if (fd < 0)
    return nullptr;
  quar_iostream *stream = quar_iostream_from_fd(&fd);
  EXPECT_EQ(fd, -1) << "the stream must take the descriptor over";
  return stream;
}

// One gets result as text: the line, or "<-1 NAME>" with the errno's name.
std::string read_one(quar_iostream *stream, size_t size)
{
  // Filled with a byte other than NUL, so that a missing terminator is seen; the extra byte keeps
  // the look at buf[n] inside the vector even if n equals size.
  std::vector<char> buf(size + 1, '\x7f');
  // Cleared first, so that a failure which sets no errno shows as "no errno" and not as some older
  // error.
  errno = 0;
  ssize_t n = quar_iostream_gets(stream, buf.data(), size);
  if (n < 0) {
    // Saved before the strings are built, since those calls may change errno.
    int error = errno;
    std::string name = error == ECONNRESET ? "ECONNRESET"
                       : error == EAGAIN  ? "EAGAIN"
                       : error == 0       ? "no errno"
                                          : std::to_string(error);
    return "<-1 " + name + ">";
  }
  std::string line(buf.data(), static_cast<size_t>(n));
  if (buf[static_cast<size_t>(n)] != '\0')
    return "<not terminated: " + line + ">";
  if (std::strlen(buf.data()) != static_cast<size_t>(n) && line.find('\0') == std::string::npos)
    return "<count " + std::to_string(n) + " but text " + buf.data() + ">";
  return line;
}

// One row of the table below: what the peer sends, how it ends, and what the reads must give. The
// length of expect sets the number of reads, so listing the end twice checks that a second read at
// the end fails in the same way.
struct StreamCase {
  const char *name;
  std::vector<PeerChunk> chunks;
  PeerEnd end;
  size_t size;                      // given to each gets
  std::vector<std::string> expect;  // results in order
};

// The trace text for a failing row. A delay is named only when there is one: {"partial", 20} ends
// in " after 20 ms]".
std::string describe(const StreamCase &c)
{
  std::string text = std::string(c.name) + ": size " + std::to_string(c.size) + ", chunks";
  for (const auto &chunk : c.chunks)
    text += " [" + shown(chunk.bytes) + (chunk.delay_ms ? " after " + std::to_string(chunk.delay_ms) + " ms]" : "]");
  return text;
}

// Used with a read size of 200000, so the caller's buffer has room for the whole line and it must
// come back in one piece.
const std::string kLong(100000, 'x');

// A read of size n gives at most n-1 bytes and the terminator. With size 8 the 17 bytes of
// "0123456789abcdef\n" come back as 7, 7 and 3; "abcdefg\n" fills the first read with its seven
// letters, and the line feed comes alone in the next. With size 1 there is room for no byte at
// all, and the result is an empty string, not an error.
const StreamCase kStreamCases[] = {
    {"lines in one segment", {{"$A,1*00\r\n$B,22*00\r\n$C,333*00\r\n"}}, PeerEnd::close, 254,
     {"$A,1*00\r\n", "$B,22*00\r\n", "$C,333*00\r\n", "<-1 ECONNRESET>"}},
    {"line split over many segments",
     {{"$RA"}, {"TTM,1", 10}, {",2.5,", 10}, {"N*1", 10}, {"2\r", 10}, {"\n", 10}},
     PeerEnd::close, 254, {"$RATTM,1,2.5,N*12\r\n", "<-1 ECONNRESET>"}},
    {"line longer than the read size", {{"0123456789abcdef\n"}}, PeerEnd::close, 8,
     {"0123456", "789abcd", "ef\n", "<-1 ECONNRESET>"}},
    {"exactly size-1 bytes then LF", {{"abcdefg\nh\n"}}, PeerEnd::close, 8,
     {"abcdefg", "\n", "h\n", "<-1 ECONNRESET>"}},
    {"line longer than the stream buffer", {{kLong + "\n"}, {"tail\n"}}, PeerEnd::close, 200000,
     {kLong + "\n", "tail\n", "<-1 ECONNRESET>"}},
    {"peer closes mid-line", {{"L1\r\n"}, {"partial", 20}}, PeerEnd::close, 254,
     {"L1\r\n", "partial", "<-1 ECONNRESET>", "<-1 ECONNRESET>"}},
    {"peer resets after a line", {{"L1\r\n"}}, PeerEnd::reset, 254, {"L1\r\n", "<-1 ECONNRESET>"}},
    {"peer closes at once", {}, PeerEnd::close, 254, {"<-1 ECONNRESET>", "<-1 ECONNRESET>"}},
    {"empty lines and bare CR", {{"\n\r\n\r"}}, PeerEnd::close, 254, {"\n", "\r\n", "\r", "<-1 ECONNRESET>"}},
    {"embedded NUL is counted", {{std::string("a\0b\n", 4)}}, PeerEnd::close, 254,
     {std::string("a\0b\n", 4), "<-1 ECONNRESET>"}},
    {"size 1 leaves room for the terminator only", {{"ab\n"}}, PeerEnd::close, 1, {"", ""}},
};

TEST(IostreamGets, ScriptedPeers)
{
  for (const auto &c : kStreamCases) {
    SCOPED_TRACE(describe(c));
    // Taken before the stream exists and compared after it is closed, so what the stream allocates
    // must be gone by then.
    quartest::LiveCounts counts;
    LoopbackPeer peer(PeerScript{c.chunks, c.end});
    ASSERT_TRUE(peer.ok()) << peer.error();
    quar_iostream *stream = open_stream(peer);
    ASSERT_NE(stream, nullptr);
    for (size_t i = 0; i < c.expect.size(); ++i) {
      std::string got = read_one(stream, c.size);
      EXPECT_EQ(shown(got), shown(c.expect[i])) << "read " << i;
    }
    EXPECT_EQ(quar_iostream_close(stream), 0);
    EXPECT_NO_LEAKS(counts);
  }
}

TEST(IostreamGets, ErrnoOfAClosedPeerNeverReadsSuccess)
{
  for (PeerEnd end : {PeerEnd::close, PeerEnd::reset}) {
    LoopbackPeer peer(PeerScript{{{"x"}}, end});
    ASSERT_TRUE(peer.ok()) << peer.error();
    quar_iostream *stream = open_stream(peer);
    ASSERT_NE(stream, nullptr);
    // Waits for the peer to finish first, so the byte has to be delivered even though the
    // connection has already ended.
    ASSERT_TRUE(peer.wait_finished(0, 2000));
    char buf[64];
    int results[3];
    int errors[3];
    for (int i = 0; i < 3; ++i) {
      // Without this, an errno left by the read before could hide a failure that sets none.
      errno = 0;
      results[i] = static_cast<int>(quar_iostream_gets(stream, buf, sizeof(buf)));
      errors[i] = errno;
    }
    const char *how = end == PeerEnd::close ? "orderly close" : "reset";
    // The single "x" has no line feed; at the end of the connection it is given as a partial line
    // of one byte.
    EXPECT_EQ(results[0], 1) << how;
    // Two further reads, because the end must be reported again each time and not just once.
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(results[i], -1) << how << ", read " << i;
      EXPECT_NE(errors[i], 0) << how << ", read " << i;
      EXPECT_STRNE(std::strerror(errors[i]), "Success") << how << ", read " << i;
    }
    errno = 0;
    // The wait must tell an ended connection (-1) from a quiet one (0), and it gives ECONNRESET
    // even after an orderly close.
    EXPECT_EQ(quar_iostream_wait_for_input(stream, 100), -1) << how;
    EXPECT_EQ(errno, ECONNRESET) << how << ": " << std::strerror(errno);
    quar_iostream_close(stream);
  }
}

TEST(IostreamWait, BufferedLinesAreReadyWithoutWaiting)
{
  // The peer holds the connection open, so that the last wait finds an idle socket and not an
  // ended one.
  LoopbackPeer peer(PeerScript{{{"one\r\ntwo\r\nthree\r\n"}}, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(quar_iostream_wait_for_input(stream, 2000), 1);
  // The first wait read the whole segment; the rest comes from the buffer:
  // with a zero time-out, a look at the (idle) socket would give 0.
  for (const char *expect : {"one\r\n", "two\r\n", "three\r\n"}) {
    EXPECT_EQ(quar_iostream_wait_for_input(stream, 0), 1) << "before: " << shown(expect);
    EXPECT_EQ(shown(read_one(stream, 254)), shown(expect));
  }
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 0), 0) << "nothing left, the peer holds the line open";
  quar_iostream_close(stream);
}

TEST(IostreamWait, SilentPeerTimesOutAndReadsAreBounded)
{
  LoopbackPeer peer;  // accepts, sends nothing, holds
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The 100 ms is the limit of a blocking read; the waits below have time-outs of their own.
  quar_iostream *stream = open_stream(peer, 100);
  ASSERT_NE(stream, nullptr);
  for (int timeout : {0, 1, 50}) {
    EXPECT_EQ(quar_iostream_wait_for_input(stream, timeout), 0) << "timeout: " << timeout;
  }
  // gets gives up after the socket's receive time-out (100 ms).
  EXPECT_EQ(read_one(stream, 254), "<-1 EAGAIN>");
  // The stream is still usable afterwards.
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 10), 0);
  quar_iostream_close(stream);
}

// Waits of 100 ms and more end on the last beat before their end (a
// multiple of 100 ms on the monotonic clock, common to all streams), never
// before it and never later than their length; shorter waits last their
// whole length.
TEST(IostreamWait, LongWaitsEndOnACommonBeat)
{
  LoopbackPeer peer;  // accepts, sends nothing, holds
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer);
  ASSERT_NE(stream, nullptr);
  using Clock = std::chrono::steady_clock;
  // Keeps the fraction: 1234567 us become 1234.567 ms. The beat worked out below fits only if this
  // clock counts from the same zero as the stream's; on Linux steady_clock is the monotonic clock.
  auto ms_of = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() / 1000.0;
  };
  // A fixed seed gives the same sleeps in each run.
  std::mt19937 rng(3);
  for (int timeout : {100, 100, 100, 250, 250}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));  // any phase of the beat
    const double started = ms_of(Clock::now());
    ASSERT_EQ(quar_iostream_wait_for_input(stream, timeout), 0);
    const double ended = ms_of(Clock::now());
    // The cast and the integer division cut down to a multiple of 100: a wait of 250 begun at
    // 1234.5 could last until 1484.5, so its beat is 1400 and it ends after about 165 ms.
    const double beat = static_cast<double>(static_cast<long long>(started + timeout) / 100 * 100);
    EXPECT_GE(ended, beat) << "started at " << started << ", waited " << timeout;
    // Rounding down takes off less than 100 ms, so in the example above the wait must last more
    // than 150.
    EXPECT_GT(ended - started, timeout - 100) << "at most one beat sooner";
    EXPECT_LT(ended - beat, 40) << "ended well after the beat (a loaded machine can delay it a little)";
  }
  // 60 ms is below the limit for beats: a wait begun at 1250 must not stop at 1300 but go on to
  // 1310.
  const double started = ms_of(Clock::now());
  ASSERT_EQ(quar_iostream_wait_for_input(stream, 60), 0);
  EXPECT_GE(ms_of(Clock::now()) - started, 60) << "a short wait lasts its length";
  quar_iostream_close(stream);
}

TEST(IostreamGets, PartialLineIsGivenAtTheReceiveTimeout)
{
  LoopbackPeer peer(PeerScript{{{"$RATTM,1"}}, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer, 100);
  ASSERT_NE(stream, nullptr);
  // A partial line is no input for the wait, however long it waits.
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 300), 0);
  // The read blocks until the 100 ms run out and then hands over the eight bytes it has. That
  // empties the buffer, so the next read has nothing to give and fails with EAGAIN.
  EXPECT_EQ(read_one(stream, 254), "$RATTM,1");
  EXPECT_EQ(read_one(stream, 254), "<-1 EAGAIN>");
  quar_iostream_close(stream);
}

// A line that stalls half way is reported by the wait only once it is whole,
// so a reader that waits first never sits in a blocking read.
TEST(IostreamWait, PartialLineIsReadyOnlyOnceWhole)
{
  // The rest of the line comes 400 ms after the first part: too late for the wait of 150 ms, well
  // within the one of 3000.
  LoopbackPeer peer(PeerScript{{{"$RATTM,1,2"}, {",3\r\n", 400}}, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The receive time-out is longer than both waits together, so a wait that blocked in a read
  // would show up as a late or wrong result.
  quar_iostream *stream = open_stream(peer, 5000);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 150), 0) << "only \"$RATTM,1,2\" has come";
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 3000), 1);
  EXPECT_EQ(read_one(stream, 254), "$RATTM,1,2,3\r\n");
  quar_iostream_close(stream);
}

// Bytes enough for one read of the last size count as ready without a line
// feed, and a closed peer's last partial line is ready too.
TEST(IostreamWait, FullReadAndLastPartialLineAreReady)
{
  // Twenty bytes make exactly two reads of size 11, each ten bytes and a terminator.
  LoopbackPeer peer(PeerScript{{{std::string(20, 'x')}, {"tail", 1500}}, PeerEnd::close});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer, 5000);
  ASSERT_NE(stream, nullptr);
  // This read also sets the size that the next wait goes by: from here on, ten buffered bytes
  // count as a full read.
  EXPECT_EQ(read_one(stream, 11), std::string(10, 'x'));
  // The other ten bytes came in the same segment and wait in the buffer: they
  // are ready at once, not only when more data (the tail, 1.5 s later) comes.
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 0), 1) << "ten buffered bytes fill a read of size 11";
  EXPECT_EQ(read_one(stream, 11), std::string(10, 'x'));
  // "tail" has neither a line feed nor ten bytes, so only the close that follows it makes it
  // ready.
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 3000), 1) << "the closed peer's partial line";
  EXPECT_EQ(read_one(stream, 11), "tail");
  // With the tail read, nothing is left but the end, which the wait reports as -1.
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 100), -1);
  quar_iostream_close(stream);
}

// A peer that drips one byte at a time cannot hold one read longer than the
// receive time-out: the line read so far comes back as a partial line.
TEST(IostreamGets, DrippingPeerCannotHoldAReadPastTheReceiveTimeout)
{
  // 102 bytes at 20 ms each take about 2 s, ten times the receive time-out of 200 ms set below. A
  // time-out that started afresh with each byte would never run out.
  const std::string line = std::string(100, 'd') + "\r\n";
  std::vector<PeerChunk> drip;
  for (char c : line)
    drip.push_back({std::string(1, c), 20});  // the whole line takes 2 s
  LoopbackPeer peer(PeerScript{drip, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer, 200);
  ASSERT_NE(stream, nullptr);
  std::string first = read_one(stream, 254);
  EXPECT_GT(first.size(), 0u) << "read: " << shown(first);
  EXPECT_LT(first.size(), line.size()) << "one read waited for the whole dripped line: " << shown(first);
  // The partial line must be an exact beginning of the whole one, with no byte lost or changed.
  EXPECT_EQ(first, line.substr(0, first.size())) << "read: " << shown(first);
  peer.release();
  quar_iostream_close(stream);
}

TEST(IostreamWait, LaterDataWakesTheWait)
{
  LoopbackPeer peer(PeerScript{{{"late\n", 100}}, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer);
  ASSERT_NE(stream, nullptr);
  int result = 0;
  // One wait is not enough: a wait of 100 ms ends on a beat and may be much shorter, such as 10 ms
  // when begun at 1290, before the data comes. The loop stops at the first result other than 0,
  // and the limit on turns keeps it from running for good.
  for (int turn = 0; turn < 100 && result == 0; ++turn)
    result = quar_iostream_wait_for_input(stream, 100);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(read_one(stream, 254), "late\n");
  quar_iostream_close(stream);
}

TEST(IostreamFromFd, TakesTheDescriptorOver)
{
  quartest::LiveCounts counts;
  int bad = -1;
  errno = 0;
  // A descriptor of -1 and a null pointer are both refused with a null stream.
  EXPECT_EQ(quar_iostream_from_fd(&bad), nullptr);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(quar_iostream_from_fd(nullptr), nullptr);

  LoopbackPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  int fd = connect_to(peer, 2000);
  ASSERT_GE(fd, 0);
  // Kept because fd is set to -1 when the stream takes the descriptor, and the number is needed
  // for the checks below.
  const int original = fd;
  quar_iostream *stream = quar_iostream_from_fd(&fd);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(quar_iostream_get_fd(stream), original);
  EXPECT_EQ(quar_iostream_get_fd(nullptr), -1);
  // The connection must have been accepted before the peer can be asked about connection 0.
  ASSERT_TRUE(peer.wait_accepted(1, 2000));
  EXPECT_FALSE(peer.client_closed(0));
  EXPECT_EQ(quar_iostream_close(stream), 0);
  // Closing the stream closed the descriptor: the peer sees the end.
  EXPECT_TRUE(peer.wait_client_closed(0, 2000));
  // fcntl fails on a closed descriptor. This holds only while nothing has been opened since the
  // close, as the kernel gives out the lowest free number again.
  EXPECT_EQ(fcntl(original, F_GETFD), -1) << "descriptor " << original << " still open";
  EXPECT_EQ(quar_iostream_close(nullptr), 0);
  EXPECT_NO_LEAKS(counts);
}

TEST(IostreamWrite, SendsEverything)
{
  LoopbackPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer);
  ASSERT_NE(stream, nullptr);
  // One MiB, more than a single send can be counted on to take, so the write has to go on until
  // all of it is out.
  std::string big(1 << 20, 'w');
  for (const std::string &data : {std::string("hello\r\n"), big}) {
    EXPECT_EQ(quar_iostream_write(stream, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Both writes arrive on one connection: 7 + 1048576 = 1048583 bytes.
  EXPECT_TRUE(peer.wait_received(0, 7 + big.size(), 5000));
  EXPECT_EQ(peer.received(0).substr(0, 7), "hello\r\n");
  // Writing no bytes succeeds even with a null buffer, while a null stream is an error.
  EXPECT_EQ(quar_iostream_write(stream, nullptr, 0), 0);
  EXPECT_EQ(quar_iostream_write(nullptr, "x", 1), -1);
  quar_iostream_close(stream);
}

TEST(IostreamGets, WorksOverAPipe)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is not a socket, and recv on it would fail with ENOTSOCK, so the stream must be able to
  // read without socket calls.
  quar_iostream *stream = quar_iostream_from_fd(&fds[0]);
  ASSERT_NE(stream, nullptr);
  const char text[] = "a\nbc\n";
  ASSERT_EQ(write(fds[1], text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
  // The writing end is closed before the first read, so the end follows right after the two lines.
  // It is reported as ECONNRESET, just as on a socket.
  close(fds[1]);
  EXPECT_EQ(quar_iostream_wait_for_input(stream, 1000), 1);
  EXPECT_EQ(read_one(stream, 64), "a\n");
  EXPECT_EQ(read_one(stream, 64), "bc\n");
  EXPECT_EQ(read_one(stream, 64), "<-1 ECONNRESET>");
  quar_iostream_close(stream);
}

// Any stream cut into any segments reads back whole: each read ends at an
// LF or fills the buffer, and the reads put together are the stream.
TEST(IostreamGets, RandomSegmentsAndSizesReadBackWhole)
{
  // Each seed fixes the data and the read sizes, so a failure can be repeated from the seed in its
  // message.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::string data;
    while (data.size() < 300000) {
      // About one line in eight may be up to 2999 bytes long, the others up to 119; a length of 0
      // gives an empty line.
      size_t len = rng() % 8 == 0 ? rng() % 3000 : rng() % 120;
      // About a quarter of the bytes are CR, NUL, '$' or ','. None is a line feed, so a line feed
      // in the data always ends a line.
      for (size_t i = 0; i < len; ++i)
        data += static_cast<char>(rng() % 4 == 0 ? "\r\0$,"[rng() % 4] : 'a' + rng() % 26);
      data += '\n';
    }
    // Odd seeds end without a line feed, so their last read may be a partial line.
    if (seed % 2)
      data += "no final LF";
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval tv{5, 0};
    // Turns a stalled stream into a failed read after 5 s instead of a test that hangs.
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The data may be more than the socket buffers hold, so it has to be written while the main
    // thread reads. The writer has a generator of its own because the reader uses rng at the same
    // time.
    std::thread writer([&, seed] {
      std::mt19937 cut(seed * 7919);
      size_t at = 0;
      while (at < data.size()) {
        size_t n = std::min(data.size() - at, static_cast<size_t>(1 + cut() % (cut() % 5 == 0 ? 100000 : 200)));
        // send may take less than n bytes, so at moves on by what was really sent. With
        // MSG_NOSIGNAL a closed reader gives an error here and not a SIGPIPE that ends the test
        // program.
        ssize_t sent = send(fds[1], data.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0)
          break;
        at += static_cast<size_t>(sent);
      }
      // The close is what ends the stream; without it the reader would finish with EAGAIN and not
      // the ECONNRESET expected below.
      close(fds[1]);
    });
    quar_iostream *stream = quar_iostream_from_fd(&fds[0]);
    ASSERT_NE(stream, nullptr);
    std::string joined;
    std::vector<char> buf(5000);
    size_t reads = 0;
    int end_error = 0;
    for (;;) {
      // Sizes run from 2 to 4001: at least 2 so that each read has room for a byte, which the n >
      // 0 check needs, and below the 5000 bytes of buf.
      size_t size = 2 + rng() % (rng() % 3 == 0 ? 4000 : 300);
      ssize_t n = quar_iostream_gets(stream, buf.data(), size);
      if (n < 0) {
        end_error = errno;
        break;
      }
      ++reads;
      ASSERT_GT(n, 0) << "seed " << seed << ", read " << reads;
      ASSERT_EQ(buf[static_cast<size_t>(n)], '\0') << "seed " << seed << ", read " << reads;
      const bool ends_line = buf[static_cast<size_t>(n) - 1] == '\n';
      const bool full = static_cast<size_t>(n) == size - 1;
      // Measured before this read is added to joined: true when it brings the total to the length
      // of the data.
      const bool last = joined.size() + static_cast<size_t>(n) == data.size();
      EXPECT_TRUE(ends_line || full || last)
          << "seed " << seed << ", read " << reads << " of size " << size << " gave " << n << " bytes";
      // Leaves out the last byte, the one place where a line feed may stand; for a read of one
      // byte nothing is searched.
      EXPECT_EQ(std::memchr(buf.data(), '\n', static_cast<size_t>(n) - 1), nullptr)
          << "seed " << seed << ", read " << reads << ": an LF inside the line";
      joined.append(buf.data(), static_cast<size_t>(n));
      // Stops at the first bad read, as those after it would mostly repeat the same failure.
      if (::testing::Test::HasFailure())
        break;
    }
    writer.join();
    quar_iostream_close(stream);
    EXPECT_EQ(end_error, ECONNRESET) << "seed " << seed << ": " << std::strerror(end_error);
    ASSERT_EQ(joined.size(), data.size()) << "seed " << seed;
    // Compared with == inside EXPECT_TRUE, so a failure does not print both strings of 300000
    // bytes and more.
    EXPECT_TRUE(joined == data) << "seed " << seed << ": the reads differ from the stream";
  }
}

TEST(IostreamGets, BadArguments)
{
  char buf[4];
  errno = 0;
  // gets must name the null stream with EINVAL; for the wait only the -1 is checked.
  EXPECT_EQ(quar_iostream_gets(nullptr, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(quar_iostream_wait_for_input(nullptr, 0), -1);
}

} // namespace
