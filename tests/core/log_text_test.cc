// Host log text: bytes that are not valid UTF-8 are escaped, valid UTF-8 is
// kept, and a cut never splits a UTF-8 sequence.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quar/logger.h"

namespace {

// Escapes in two calls: the first, with no buffer, just returns the length needed, and the second
// writes. That length leaves out the closing NUL, hence one byte more for the buffer and the
// resize that cuts it off again.
std::string escape(const std::string &message)
{
  unsigned long need = quar_log_escape(message.data(), message.size(), nullptr, 0);
  std::string out(need + 1, '\0');
  quar_log_escape(message.data(), message.size(), out.data(), out.size());
  out.resize(need);
  return out;
}

TEST(LogEscapeUtf8, InvalidBytesAreEscapedValidSequencesKept)
{
  // Each byte of a bad sequence is escaped by itself, so the three bytes of a surrogate become
  // twelve characters. A good byte after a bad lead is kept: "\xc3(" still shows its parenthesis.
  struct Case {
    const char *name;
    std::string in, out;
  } cases[] = {
      {"two-byte sequence", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte sequence", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"four-byte sequence", "\xf0\x9f\x93\xa1", "\xf0\x9f\x93\xa1"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"Latin-1 byte", "caf\xe9!", "caf\\xe9!"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"bytes never in UTF-8", "\xfe\xff", "\\xfe\\xff"},
      {"overlong two-byte NUL", "\xc0\x80", "\\xc0\\x80"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"overlong four-byte form", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead byte then ASCII", "\xc3(", "\\xc3("},
      {"cut at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"valid after invalid", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
      {"control bytes still escaped", "\x1b\xc3\xa9\x7f", "\\x1b\xc3\xa9\\x7f"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(escape(c.in), c.out) << c.name;
}

TEST(LogEscapeUtf8, CutKeepsWholeSequences)
{
  // The message is valid throughout, so nothing is escaped and the output offsets equal the input
  // offsets.
  const std::string message = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa1z";
  // Whole units end after: a(1) é(3) €(6) 📡(10) z(11).
  const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
  // Runs from room for the NUL alone up to 12, which fits all 11 bytes and the NUL. With size 6
  // there is room for 5 bytes, but the three-byte sequence would end at 6, so the cut falls back
  // to 3.
  for (unsigned long size = 1; size <= message.size() + 1; ++size) {
    char out[32];
    // The return value is the full length even when the output was cut, which is how a caller
    // notices the cut.
    EXPECT_EQ(quar_log_escape(message.data(), message.size(), out, size), message.size());
    size_t got = std::strlen(out);
    bool on_boundary = false;
    for (size_t b : boundaries)
      on_boundary |= got == b;
    EXPECT_TRUE(on_boundary) << "size " << size << " kept " << got << " bytes";
    EXPECT_EQ(message.compare(0, got, out), 0) << "size " << size;
  }
}

TEST(LogEscapeUtf8, LogLineOfRandomBytesIsValidUtf8)
{
  // Every byte value once, in a message: the written text must be valid UTF-8.
  std::string all;
  // In rising order no byte above 0x7f can form a sequence: the continuation bytes 0x80 to 0xbf
  // come before any lead byte, and a lead such as 0xc3 is followed by 0xc4. The whole output must
  // therefore be ASCII.
  for (int b = 1; b < 256; ++b)
    all += static_cast<char>(b);
  std::string shown = escape(all);
  for (size_t i = 0; i < shown.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    ASSERT_LT(c, 0x80) << "a byte above 0x7f left unescaped at " << i << ": every one of them is invalid here";
  }
}

} // namespace
