// Line taps: a stream made on a thread with a tap hands every piece gets
// returns to it, marking the rest of a line that overflowed the buffer;
// streams made without one see nothing.
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/line_tap.h"
#include "quar/iostream.h"

namespace {

struct Pieces {
  std::vector<std::pair<std::string, bool>> seen;
  static void record(void *data, const char *piece, size_t len, bool continued)
  {
    static_cast<Pieces *>(data)->seen.emplace_back(std::string(piece, len), continued);
  }
  quar_io::LineTap tap() { return {record, this}; }
};

// A stream over one end of a socket pair; the other end in *peer.
quar_iostream *stream_pair(int *peer)
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return nullptr;
  *peer = fds[1];
  return quar_iostream_from_fd(&fds[0]);
}

TEST(LineTap, SeesEveryPieceAndMarksTheRestOfAnOverlongLine)
{
  Pieces pieces;
  quar_io::line_tap_bind(pieces.tap());
  int peer = -1;
  quar_iostream *stream = stream_pair(&peer);
  quar_io::line_tap_bind({});
  ASSERT_NE(stream, nullptr);
  const std::string input = "$RAGLL,1\r\nabcdefghijklmnopqrstuvwxy\n$RATTM\nlast";
  ASSERT_EQ(write(peer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(peer);
  char buf[10];
  std::vector<std::string> got;
  for (;;) {
    ssize_t n = quar_iostream_gets(stream, buf, sizeof buf);
    if (n < 0)
      break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  quar_iostream_close(stream);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"$RAGLL,1\r", false}, {"\n", true},         {"abcdefghi", false}, {"jklmnopqr", true},
      {"stuvwxy\n", true},   {"$RATTM\n", false},  {"last", false},
  };
  EXPECT_EQ(pieces.seen, expected);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], expected[i].first);
}

TEST(LineTap, OnlyStreamsMadeWhileBoundUseIt)
{
  Pieces pieces;
  int peer_before = -1, peer_other = -1;
  quar_iostream *before = stream_pair(&peer_before);  // made before the binding
  quar_io::line_tap_bind(pieces.tap());
  quar_iostream *other = nullptr;
  std::thread([&] { other = stream_pair(&peer_other); }).join();  // made on a thread without a tap
  EXPECT_EQ(quar_io::line_tap_bound().data, &pieces);
  quar_io::line_tap_bind({});
  EXPECT_EQ(quar_io::line_tap_bound().fn, nullptr);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(other, nullptr);
  for (int peer : {peer_before, peer_other}) {
    ASSERT_EQ(write(peer, "x\n", 2), 2);
    close(peer);
  }
  char buf[16];
  EXPECT_EQ(quar_iostream_gets(before, buf, sizeof buf), 2);
  EXPECT_EQ(quar_iostream_gets(other, buf, sizeof buf), 2);
  quar_iostream_close(before);
  quar_iostream_close(other);
  EXPECT_TRUE(pieces.seen.empty());
}

} // namespace
