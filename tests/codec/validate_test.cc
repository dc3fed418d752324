// Sentence framing and checksum: the edge-case table, every way of writing
// the two checksum digits, reads bounded by the length, and agreement with
// a plain byte-at-a-time validator on generated sentences.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea.h"
#include "nmea_reference.h"

namespace {

using codec_test::printable;

// A copy of the bytes placed so that the byte after the last one is on an
// inaccessible page: any read beyond the length faults.
class GuardedBytes {
public:
  explicit GuardedBytes(const std::string &bytes)
  {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
      return;
    base_ = static_cast<char *>(map);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
      return;
    data_ = base_ + page_ - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes()
  {
    if (base_)
      munmap(base_, 2 * page_);
  }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;
  const char *data() const { return data_; }

private:
  size_t page_ = 0;
  char *base_ = nullptr;
  char *data_ = nullptr;
};

struct ValidateCase {
  std::string sentence;  // as received, CR LF included
  size_t bytes;          // the byte count the row gives
  int check_checksum;
  int expected;
  const char *why;
};

const std::string kTtm = "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A";
const std::string kGll = "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A";

const std::vector<ValidateCase> kValidateCases = {
    {kTtm + "*02\r\n", 66, 1, 0, "target report with its checksum"},
    {kTtm + "*03\r\n", 66, 1, -1, "wrong checksum"},
    {kTtm + "*03\r\n", 66, 0, 0, "wrong checksum, verification off (0)"},
    {kTtm + "*03\r\n", 66, 2, 0, "wrong checksum, verification off (2)"},
    {kTtm + "*03\r\n", 66, -1, 0, "wrong checksum, verification off (-1)"},
    {kTtm + "*03\r\n", 66, INT_MAX, 0, "wrong checksum, verification off (INT_MAX)"},
    {kTtm + "\r\n", 63, 1, 0, "no checksum present"},
    {kTtm + "*02\n", 65, 1, -1, "LF alone"},
    {kTtm + "*02\r", 65, 1, -1, "CR alone"},
    {kTtm + "*02\n\r", 66, 1, -1, "LF CR"},
    {kGll + "*7A\r\n", 48, 1, 0, "position with its checksum"},
    {kGll + "*7a\r\n", 48, 1, 0, "lower-case checksum digits"},
    {"$RAXYZ,\r\n", 9, 1, 0, "shortest accepted"},
    {"$RAXYZ\r\n", 8, 1, -1, "too short"},
    {"$RAXYZ," + std::string(70, 'A') + "*64\r\n", 82, 1, 0, "longest accepted"},
    {"$RAXYZ," + std::string(71, 'A') + "*25\r\n", 83, 1, -1, "too long, checksum right"},
    {"$RAXYZ," + std::string(71, 'A') + "*25\r\n", 83, 0, -1, "too long, verification off"},
    {"$raTTM,1,2,3*42\r\n", 17, 1, -1, "lower-case address"},
    {"$RA1TM,1,2,3*27\r\n", 17, 1, -1, "digit in the address"},
    {"$RATTMX,1,2*05\r\n", 16, 1, -1, "no comma at position 6"},
    {"$RAXYZ,A*B,C*25\r\n", 17, 1, 0, "XOR up to the first *"},
    {"!RAXYZ,\r\n", 9, 0, -1, "no $ at position 0"},
    {"$RA@YZ,\r\n", 9, 0, -1, "@ just below A in the address"},
    {"$RA[YZ,\r\n", 9, 0, -1, "[ just above Z in the address"},
    {"$RAXYZ;\r\n", 9, 0, -1, "semicolon at position 6"},
};

TEST(NmeaValidate, EdgeCaseTable)
{
  for (const ValidateCase &c : kValidateCases) {
    ASSERT_EQ(c.sentence.size(), c.bytes) << "byte count of the row, input: " << printable(c.sentence);
    GuardedBytes guarded(c.sentence);
    ASSERT_NE(guarded.data(), nullptr) << "cannot map a guard page";
    EXPECT_EQ(nmea_validate(guarded.data(), c.bytes, c.check_checksum), c.expected)
        << c.why << ", check_checksum " << c.check_checksum << ", input: " << printable(c.sentence);
  }
}

// The length decides what the sentence is: the same bytes with a shorter
// length lose their CR LF; the function never looks past the length.
TEST(NmeaValidate, LengthBoundsTheSentence)
{
  const std::string line = kGll + "*7A\r\n";
  const std::string with_trailer = line + "garbage";
  EXPECT_EQ(nmea_validate(with_trailer.data(), line.size(), 1), 0) << "input: " << printable(with_trailer);
  EXPECT_EQ(nmea_validate(line.data(), line.size() - 1, 1), -1) << "input: " << printable(line);
  EXPECT_EQ(nmea_validate(line.data(), 0, 0), -1) << "length 0";
}

// A NUL or CR among the fields ends the XOR early, like the first "*".
TEST(NmeaValidate, ChecksumStopsAtFirstStarCrOrNul)
{
  struct Case {
    std::string fields;  // between "$RAXYZ," and the checksum
  };
  const std::vector<Case> cases = {{"AB"}, {"A*B"}, {"A\rB"}, {std::string("A\0B", 3)}, {"A*\r"}, {""}};
  for (const Case &c : cases) {
    const std::string body = "$RAXYZ," + c.fields;
    unsigned sum = 0;
    for (size_t i = 1; i < body.size() && body[i] != '*' && body[i] != '\r' && body[i] != '\0'; ++i)
      sum ^= static_cast<unsigned char>(body[i]);
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", sum);
    const std::string right = body + "*" + digits + "\r\n";
    std::snprintf(digits, sizeof digits, "%02X", sum ^ 0x40u);
    const std::string wrong = body + "*" + digits + "\r\n";
    EXPECT_EQ(nmea_validate(right.data(), right.size(), 1), 0) << "input: " << printable(right);
    EXPECT_EQ(nmea_validate(wrong.data(), wrong.size(), 1), -1) << "input: " << printable(wrong);
  }
}

// Fields whose XOR is value: "RAXYZ," followed by one or two filler bytes.
std::string body_with_xor(unsigned value)
{
  std::string body = "$RAXYZ,";
  unsigned sum = 0;
  for (size_t i = 1; i < body.size(); ++i)
    sum ^= static_cast<unsigned char>(body[i]);
  auto usable = [](unsigned c) { return c != 0 && c != '*' && c != '\r'; };
  const unsigned need = (sum ^ value) & 0xffu;
  if (usable(need)) {
    body += static_cast<char>(need);
  } else {
    body += static_cast<char>(0x41);
    body += static_cast<char>(need ^ 0x41u);
  }
  return body;
}

// Every pair of bytes in the two checksum positions is read as strtol with
// base 16 reads the two-character text: white space, signs, case, stops.
TEST(NmeaValidate, ChecksumDigitsReadAsBase16Text)
{
  for (unsigned c0 = 0; c0 < 256; ++c0) {
    for (unsigned c1 = 0; c1 < 256; ++c1) {
      const char text[3] = {static_cast<char>(c0), static_cast<char>(c1), '\0'};
      const unsigned value = static_cast<unsigned long>(strtol(text, nullptr, 16)) & 0xffu;
      const std::string tail = std::string("*") + static_cast<char>(c0) + static_cast<char>(c1) + "\r\n";
      const std::string match = body_with_xor(value) + tail;
      const std::string mismatch = body_with_xor(value ^ 0x5au) + tail;
      ASSERT_EQ(nmea_validate(match.data(), match.size(), 1), 0)
          << "digits read as " << value << ", input: " << printable(match);
      ASSERT_EQ(nmea_validate(mismatch.data(), mismatch.size(), 1), -1) << "input: " << printable(mismatch);
    }
  }
}

// Bytes that matter to the rules, weighted towards the ones that stop a scan.
std::string random_sentence(std::mt19937 &rng)
{
  static const char kAlphabet[] = "$*,\r\n AZaz09Ff+-.xX\t\v";
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<size_t> length(0, 90);
  const size_t n = length(rng);
  std::string s;
  auto byte = [&]() -> char {
    return percent(rng) < 60 ? kAlphabet[pick(rng)] : static_cast<char>(any_byte(rng));
  };
  for (size_t i = 0; i < n; ++i)
    s += byte();
  // Make most of them well framed so that the checksum path is exercised.
  if (percent(rng) < 80 && n >= 9) {
    s[0] = '$';
    for (size_t i = 1; i <= 5; ++i)
      s[i] = static_cast<char>('A' + i);
    s[6] = ',';
    s[n - 2] = '\r';
    s[n - 1] = '\n';
    if (percent(rng) < 80)
      s[n - 5] = '*';
    if (percent(rng) < 50) {  // a correct checksum now and then
      unsigned sum = 0;
      for (size_t i = 1; s[i] != '*' && s[i] != '\r' && s[i] != '\0'; ++i)
        sum ^= static_cast<unsigned char>(s[i]);
      static const char hex[] = "0123456789ABCDEF";
      if (s[n - 5] == '*') {
        s[n - 4] = hex[sum >> 4];
        s[n - 3] = hex[sum & 15];
      }
    }
  }
  return s;
}

TEST(NmeaValidate, AgreesWithPlainValidator)
{
  std::mt19937 rng(20261224);
  for (int i = 0; i < 200000; ++i) {
    const std::string s = random_sentence(rng);
    for (int check : {0, 1, 2}) {
      ASSERT_EQ(nmea_validate(s.data(), s.size(), check), nmea_reference::validate(s.data(), s.size(), check))
          << "check_checksum " << check << ", input: " << printable(s);
    }
  }
}

// Every position of an early stop byte, at every sentence length: the
// vector and byte paths of the XOR must agree.
TEST(NmeaValidate, StopByteAtEveryPosition)
{
  for (size_t length = 9; length <= 82; ++length) {
    for (size_t at = 7; at + 5 < length; ++at) {
      for (char stop : {'*', '\r', '\0'}) {
        std::string s = "$RAXYZ," + std::string(length - 7, 'G');
        for (size_t i = 7; i < length; ++i)
          s[i] = static_cast<char>('A' + (i * 7) % 26);
        s[at] = stop;
        s[length - 5] = '*';
        s[length - 2] = '\r';
        s[length - 1] = '\n';
        unsigned sum = 0;
        for (size_t i = 1; s[i] != '*' && s[i] != '\r' && s[i] != '\0'; ++i)
          sum ^= static_cast<unsigned char>(s[i]);
        static const char hex[] = "0123456789ABCDEF";
        s[length - 4] = hex[sum >> 4];
        s[length - 3] = hex[sum & 15];
        GuardedBytes guarded(s);
        ASSERT_NE(guarded.data(), nullptr);
        ASSERT_EQ(nmea_validate(guarded.data(), length, 1), 0) << "input: " << printable(s);
        s[length - 3] = hex[(sum & 15) ^ 1];
        GuardedBytes wrong(s);
        ASSERT_NE(wrong.data(), nullptr);
        ASSERT_EQ(nmea_validate(wrong.data(), length, 1), -1) << "input: " << printable(s);
      }
    }
  }
}

// A read-write page between two inaccessible ones: a sentence placed at
// the start of the page faults on any read before its first byte, one
// placed at the end on any read after its last.
class FencedPage {
public:
  FencedPage()
  {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
      return;
    base_ = static_cast<char *>(map);
    if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + 2 * page_, page_, PROT_NONE) != 0)
      return;
    ok_ = true;
  }
  ~FencedPage()
  {
    if (base_)
      munmap(base_, 3 * page_);
  }
  FencedPage(const FencedPage &) = delete;
  FencedPage &operator=(const FencedPage &) = delete;
  bool ok() const { return ok_; }
  const char *at_start(const std::string &bytes)
  {
    std::memcpy(base_ + page_, bytes.data(), bytes.size());
    return base_ + page_;
  }
  const char *at_end(const std::string &bytes)
  {
    char *data = base_ + 2 * page_ - bytes.size();
    std::memcpy(data, bytes.data(), bytes.size());
    return data;
  }

private:
  size_t page_ = 0;
  char *base_ = nullptr;
  bool ok_ = false;
};

// The XOR of the plain rule: bytes after the "$" up to the first "*", CR or
// NUL. Only for sentences that have such a byte.
unsigned plain_xor(const std::string &s)
{
  unsigned sum = 0;
  for (size_t i = 1; s[i] != '*' && s[i] != '\r' && s[i] != '\0'; ++i)
    sum ^= static_cast<unsigned char>(s[i]);
  return sum;
}

void set_digits(std::string *s, unsigned value)
{
  static const char hex[] = "0123456789ABCDEF";
  (*s)[s->size() - 4] = hex[(value >> 4) & 15];
  (*s)[s->size() - 3] = hex[value & 15];
}

// Field bytes of 0x80 and above, different from their neighbours, so that
// a byte XORed twice, left out or taken past the stop changes the sum.
char high_filler(size_t i) { return static_cast<char>(0x80 | ((i * 37 + 11) & 0x7f)); }

// Every byte value at every position of a well-framed sentence of every
// length from 9 to 82: the result is that of the plain rules, with the
// checksum digits right and wrong, and no byte outside the length is read
// on either side. Covers early "*", CR and NUL at each position (the
// vector path's chunk edges included), bytes of 0x80 and above, and every
// framing byte.
TEST(NmeaValidate, EveryByteAtEveryPositionOfEveryLength)
{
  FencedPage fence;
  ASSERT_TRUE(fence.ok()) << "cannot map guard pages";
  for (size_t length = 9; length <= 82; ++length) {
    std::string base = "$RAXYZ," + std::string(length - 7, '\0');
    for (size_t i = 7; i < length; ++i)
      base[i] = high_filler(i);
    base[length - 2] = '\r';
    base[length - 1] = '\n';
    const bool has_star = length >= 12;
    if (has_star)
      base[length - 5] = '*';
    for (size_t at = 0; at < length; ++at) {
      for (unsigned v = 0; v < 256; ++v) {
        std::string s = base;
        s[at] = static_cast<char>(v);
        const bool in_fields = has_star && at >= 7 && at < length - 5;
        if (has_star && at < length - 4)  // the digits themselves are not set where the byte under test is one
          set_digits(&s, plain_xor(s));
        for (int variant = 0; variant < 2; ++variant) {
          if (variant == 1) {
            if (!has_star || at >= length - 5)
              break;
            set_digits(&s, plain_xor(s) ^ 0x21u);  // wrong digits
          }
          const int expected = nmea_reference::validate(s.data(), length, 1);
          if (in_fields) {
            ASSERT_EQ(expected, variant == 0 ? 0 : -1) << "reference, input: " << printable(s);
          }
          const char *front = fence.at_start(s);
          ASSERT_EQ(nmea_validate(front, length, 1), expected)
              << "byte " << v << " at " << at << ", length " << length << ", input: " << printable(s);
          const char *back = fence.at_end(s);
          ASSERT_EQ(nmea_validate(back, length, 1), expected)
              << "byte " << v << " at " << at << ", length " << length << ", input: " << printable(s);
          ASSERT_EQ(nmea_validate(back, length, 0), nmea_reference::validate(s.data(), length, 0))
              << "check_checksum 0, input: " << printable(s);
        }
      }
    }
  }
}

// Fields of body_length - 7 bytes after "$RAXYZ,", none of them a stop
// byte, whose XOR (with RAXYZ,) is value. body_length is at least 9.
std::string fields_with_xor(size_t body_length, unsigned value)
{
  std::string body = "$RAXYZ," + std::string(body_length - 7, '\0');
  for (size_t i = 7; i < body_length; ++i)
    body[i] = high_filler(i);
  unsigned sum = 0;
  for (size_t i = 1; i + 1 < body_length; ++i)
    sum ^= static_cast<unsigned char>(body[i]);
  unsigned last = (sum ^ value) & 0xffu;
  if (last == 0 || last == '*' || last == '\r') {
    body[body_length - 2] = static_cast<char>(body[body_length - 2] ^ 1);  // stays 0x80 and above
    last ^= 1u;
  }
  body[body_length - 1] = static_cast<char>(last);
  return body;
}

// The two digit bytes read as strtol with base 16 reads them, also after
// fields long enough for the vector XOR (lengths around its 16-byte steps).
TEST(NmeaValidate, ChecksumDigitsReadAsBase16TextAfterLongFields)
{
  for (size_t length : {14u, 21u, 22u, 23u, 37u, 38u, 39u, 54u, 55u, 70u, 81u, 82u}) {
    for (unsigned c0 = 0; c0 < 256; ++c0) {
      for (unsigned c1 = 0; c1 < 256; ++c1) {
        const char text[3] = {static_cast<char>(c0), static_cast<char>(c1), '\0'};
        const unsigned value = static_cast<unsigned long>(strtol(text, nullptr, 16)) & 0xffu;
        const std::string tail = std::string("*") + static_cast<char>(c0) + static_cast<char>(c1) + "\r\n";
        const std::string match = fields_with_xor(length - 5, value) + tail;
        const std::string mismatch = fields_with_xor(length - 5, value ^ 0xa5u) + tail;
        ASSERT_EQ(match.size(), length) << "input: " << printable(match);
        ASSERT_EQ(nmea_validate(match.data(), length, 1), 0)
            << "digits read as " << value << ", length " << length << ", input: " << printable(match);
        ASSERT_EQ(nmea_validate(mismatch.data(), length, 1), -1)
            << "length " << length << ", input: " << printable(mismatch);
      }
    }
  }
}

// The function changes nothing: the input bytes stay as they were.
TEST(NmeaValidate, LeavesInputUnchanged)
{
  for (const ValidateCase &c : kValidateCases) {
    std::string copy = c.sentence;
    (void)nmea_validate(copy.data(), copy.size(), c.check_checksum);
    EXPECT_EQ(copy, c.sentence) << "input: " << printable(c.sentence);
  }
}

}  // namespace
