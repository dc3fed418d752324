// A line read from a radar that holds NUL bytes is logged whole (NULs as
// \x00) when a message shows it with "%s", instead of ending at the first NUL.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "loopback_peer.h"
#include "quar/iostream.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/netsock.h"
#include "temp_dir.h"

namespace {

using quar_test::LoopbackPeer;
using quar_test::PeerEnd;
using quar_test::PeerScript;

// Checks that a received line containing a NUL byte appears in full in the log when its buffer is
// printed with "%s". A loopback peer sends the bytes, open_stream connects and wraps the socket,
// and quar_iostream_gets fills a plain buffer that goes straight to quar_log. LogFile sends the
// log to a temporary file, whose text is then searched. The buffer is reused, so a line has to be
// logged before the next read overwrites it.
quar_iostream *open_stream(const LoopbackPeer &peer)
{
  quar_sockaddr *addrs = nullptr;
  if (quar_sockaddr_resolve(&addrs, peer.endpoint().c_str(), 0, 0) < 1)
    return nullptr;
  int fd = socket(addrs[0].ss.ss_family, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (fd >= 0 && quar_connect(fd, addrs) != 0) {
    close(fd);
    fd = -1;
  }
  __quar_free(addrs, QUAR_LOCATION);
  return fd < 0 ? nullptr : quar_iostream_from_fd(&fd);
}

// The host log written to a file for the test.
class LogFile {
public:
  LogFile() : path_(dir_.file("host.log")) { ok_ = quar_log_open(path_.c_str()) == 0; }
  // The body runs before the members are destroyed, so the log lets go of the file while dir_
  // still exists.
  ~LogFile() { quar_log_open(nullptr); }
  bool ok() const { return ok_; }
  std::string text() const { return quartest::read_file(path_); }

private:
  // dir_ must stay declared before path_, whose initialiser calls dir_.file.
  quartest::TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

// The length is given because construction from a bare literal would stop at the NUL, after two
// bytes.
const std::string kLine("\x01\xfe\x00garbage\x1b[2J\r\n", 16);
const std::string kShown = "\\x01\\xfe\\x00garbage\\x1b[2J\\r\\n";

TEST(ReceivedLineLog, NulInsideAReadLineIsShownNotCut)
{
  LoopbackPeer peer(PeerScript{{{kLine + "$RATTM,plain\r\n"}}, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer);
  ASSERT_NE(stream, nullptr);
  char line[256];
  ASSERT_EQ(quar_iostream_gets(stream, line, 254), static_cast<ssize_t>(kLine.size()));
  {
    LogFile file;
    ASSERT_TRUE(file.ok());
    // The format's own "\n" ends the entry, whereas the "\r\n" inside the line shows as escapes.
    quar_log(QUAR_LOG_WARNING, "m.cc", 1, "loop", "Could not validate NMEA msg: %s\n", line);
    EXPECT_NE(file.text().find("loop: Could not validate NMEA msg: " + kShown + "\n"), std::string::npos)
        << file.text();
  }
  // Other strings are shown as ever, up to their end; so is the next line.
  {
    LogFile file;
    const char other[] = "up to\0 here";
    quar_log(QUAR_LOG_WARNING, "m.cc", 2, "loop", "%s|%s\n", other, line);
    EXPECT_NE(file.text().find("loop: up to|" + kShown + "\n"), std::string::npos) << file.text();
    ASSERT_GT(quar_iostream_gets(stream, line, 254), 0);
    quar_log(QUAR_LOG_WARNING, "m.cc", 3, "loop", "next: %s\n", line);
    EXPECT_NE(file.text().find("loop: next: $RATTM,plain\\r\\n\n"), std::string::npos) << file.text();
  }
  quar_iostream_close(stream);
}

// With the line among other conversions, each is formatted as printf would.
TEST(ReceivedLineLog, OtherConversionsAroundTheLineAreFormattedAsPrintfDoes)
{
  LoopbackPeer peer(PeerScript{{{kLine}}, PeerEnd::hold});
  ASSERT_TRUE(peer.ok()) << peer.error();
  quar_iostream *stream = open_stream(peer);
  ASSERT_NE(stream, nullptr);
  char line[256];
  ASSERT_EQ(quar_iostream_gets(stream, line, 254), static_cast<ssize_t>(kLine.size()));
  LogFile file;
  ASSERT_TRUE(file.ok());
  // snprintf would stop at the NUL in the line, so it formats this marker instead, which kShown
  // then replaces. The other arguments are the same in both calls, so one consumed wrongly after
  // the line would show: %*d takes 6 and 12 and gives 12 padded to six columns.
  const char *place = "@@";
  long long id = 0xabcdef;
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "[%08llx] Got to TCP: '%s' %d|%5.2f|%-6s|%c|%zu|%*d|%.*s|%ld|%x|%%|%Lg|%hhd", id, place, -42, 3.14159,
                "ab", 'Q', static_cast<size_t>(77), 6, 12, 3, "abcdef", -9L, 255u, 2.5L, 300);
  quar_log(QUAR_LOG_INFO, "m.cc", 4, "dump",
           "[%08llx] Got to TCP: '%s' %d|%5.2f|%-6s|%c|%zu|%*d|%.*s|%ld|%x|%%|%Lg|%hhd\n", id, line, -42, 3.14159, "ab",
           'Q', static_cast<size_t>(77), 6, 12, 3, "abcdef", -9L, 255u, 2.5L, 300);
  std::string want = expected;
  want.replace(want.find(place), 2, kShown);
  EXPECT_NE(file.text().find("dump: " + want + "\n"), std::string::npos) << file.text() << "\nwanted: " << want;
  quar_iostream_close(stream);
}

} // namespace
