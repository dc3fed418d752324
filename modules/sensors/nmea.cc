// NMEA 0183 codec: sentence validation, the time and coordinate field
// parsers, "$RATTM" and "$RAGLL" parsers and their text dumps.
//
// Everything here is reentrant: no state, no logging, and no allocation
// except the text buffers that the dumps hand back.

#include "nmea.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nmea_fields.h"
#include "nmea_internal.h"
#include "quar/memory.h"
#include "quar/module.h"
#include "quar/strings.h"

// The track number is read as the C library reads a long.
static_assert(std::is_same_v<int64_t, long>, "the RATTM track number is a long");

namespace {

constexpr size_t kMinSentence = 9;   // "$" address "," CR LF
constexpr size_t kMaxSentence = 82;  // NMEA 0183 maximum
constexpr size_t kTimeText = 16;     // 15 characters and the terminator

constexpr bool is_address_letter(unsigned char c) { return static_cast<unsigned>(c - 'A') < 26u; }

constexpr bool is_checksum_stop(unsigned char c) { return c == '*' || c == '\r' || c == '\0'; }

// White space as strtol skips it in the C locale.
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr int hex_digit(unsigned char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Hexadecimal digit values by byte, -1 for every other byte.
struct HexTable {
  signed char value[256];
  constexpr HexTable() : value()
  {
    for (int c = 0; c < 256; ++c)
      value[c] = static_cast<signed char>(hex_digit(static_cast<unsigned char>(c)));
  }
};
constexpr HexTable kHex;

// The low 8 bits of the two-character text c0 c1 read as strtol(text, 16)
// reads it: leading white space and one sign are taken, the conversion
// stops at the first byte that is not a hexadecimal digit, no digit reads 0.
// (A "0x" prefix cannot be followed by a digit within two characters, so it
// reads 0 either way.)
unsigned checksum_digits(unsigned char c0, unsigned char c1)
{
  const int h0 = kHex.value[c0];
  const int h1 = kHex.value[c1];
  if ((h0 | h1) >= 0)  // the usual case: two digits
    return static_cast<unsigned>(h0 * 16 + h1);
  if (h0 >= 0)  // one digit, then the conversion stops
    return static_cast<unsigned>(h0);
  const unsigned char text[2] = {c0, c1};
  size_t i = 0;
  while (i < 2 && is_space(text[i]))
    ++i;
  bool negative = false;
  if (i < 2 && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const unsigned value = i < 2 && kHex.value[text[i]] >= 0 ? static_cast<unsigned>(kHex.value[text[i]]) : 0u;
  return (negative ? 0u - value : value) & 0xffu;
}

// XOR of the bytes from p up to, not including, the first '*', CR or NUL.
// The caller guarantees such a byte at star (p <= star), so no byte at or
// beyond star is read.
unsigned checksum_xor(const unsigned char *p, const unsigned char *star)
{
#if defined(__SSE2__)
  if (star - p >= 16) {
    // kOnes + 16 - n starts a run of n 0xff bytes followed by zeros.
    alignas(16) static constexpr unsigned char kOnes[32] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const auto prefix = [](unsigned n) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(kOnes + 16 - n));
    };
    const auto stop_mask = [](__m128i chunk) {
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('*')),
                                                      _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r'))),
                                         _mm_cmpeq_epi8(chunk, _mm_setzero_si128()));
      return static_cast<unsigned>(_mm_movemask_epi8(stops));
    };
    __m128i acc = _mm_setzero_si128();
    __m128i chunk;
    __m128i keep;
    for (;;) {
      if (star - p <= 16) {
        // Last chunk: the 16 bytes that end just before star; its first
        // `seen` bytes were XORed already.
        const unsigned seen = static_cast<unsigned>(16 - (star - p));
        chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(star - 16));
        const unsigned stops = stop_mask(chunk) & (0xffffu << seen);
        const unsigned upto = stops != 0 ? static_cast<unsigned>(__builtin_ctz(stops)) : 16u;
        keep = _mm_andnot_si128(prefix(seen), prefix(upto));
        break;
      }
      chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const unsigned stops = stop_mask(chunk);
      if (stops != 0) {
        keep = prefix(static_cast<unsigned>(__builtin_ctz(stops)));
        break;
      }
      acc = _mm_xor_si128(acc, chunk);
      p += 16;
    }
    acc = _mm_xor_si128(acc, _mm_and_si128(chunk, keep));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 8));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 4));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 2));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 1));
    return static_cast<unsigned>(_mm_cvtsi128_si32(acc)) & 0xffu;
  }
#endif
  unsigned sum = 0;
  for (; p < star && !is_checksum_stop(*p); ++p)
    sum ^= *p;
  return sum;
}

// strtod(text): "dd.ddd" (two digits, the point, up to 13 digits) is
// converted here exactly; every other text by strtod itself.
[[gnu::always_inline]] inline double coord_minutes(const char *text)
{
  const auto *t = reinterpret_cast<const unsigned char *>(text);
  if (nmea_fields::is_digit(t[0]) && nmea_fields::is_digit(t[1]) && t[2] == '.') {
    uint64_t mantissa = static_cast<uint64_t>((t[0] - '0') * 10 + (t[1] - '0'));
    int fraction = 0;
    const unsigned char *q = t + 3;
    while (nmea_fields::is_digit(*q) && fraction < 13) {
      mantissa = mantissa * 10 + (*q++ - '0');
      ++fraction;
    }
    if (!nmea_fields::is_digit(*q) && nmea_fields::lower(*q) != 'e')
      return static_cast<double>(mantissa) / nmea_fields::kPow10[fraction];
  }
  return strtod(text, nullptr);
}

// (int32_t)strtol(text, 10) of the whole degrees before the minutes: plain
// digits are converted here, every other text by strtol itself.
[[gnu::always_inline]] inline int32_t coord_degrees(const char *text)
{
  long value = 0;
  size_t n = 0;
  for (; n < 18 && nmea_fields::is_digit(static_cast<unsigned char>(text[n])); ++n)
    value = value * 10 + (text[n] - '0');
  if (text[n] != '\0')
    value = strtol(text, nullptr, 10);
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" void nmea_utc_time(time_t now, struct tm *when)
{
  struct Day {
    bool kept = false;  // no day kept yet
    time_t start = 0;
    struct tm midnight {};
  };
  thread_local Day day;
  const time_t since = now - day.start;
  if (day.kept && since >= 0 && since < 86400) {
    *when = day.midnight;
    when->tm_hour = static_cast<int>(since / 3600);
    when->tm_min = static_cast<int>(since / 60 % 60);
    when->tm_sec = static_cast<int>(since % 60);
    return;
  }
  gmtime_r(&now, when);
  if (when->tm_hour < 0 || when->tm_hour > 23 || when->tm_min < 0 || when->tm_min > 59 || when->tm_sec < 0 ||
      when->tm_sec > 59)
    return;
  day.midnight = *when;
  day.kept = true;
  day.start = now - (when->tm_hour * 3600 + when->tm_min * 60 + when->tm_sec);
  day.midnight.tm_hour = day.midnight.tm_min = day.midnight.tm_sec = 0;
}

namespace {

// The value of a coordinate in decimal degrees, negated for the hemisphere
// letters 'S' and 'W'. Stores the reduced letter in coord->hemisphere.
double signed_degrees(nmea_coord *coord, char letter)
{
  const bool known = letter == 'E' || letter == 'N' || letter == 'S' || letter == 'W';
  coord->hemisphere = known ? letter : '\0';
  double value = coord->degrees + coord->minutes / 60.0;
  if (coord->hemisphere == 'S' || coord->hemisphere == 'W')
    value = -value;
  return value;
}

}  // namespace

extern "C" {

int nmea_validate(const char *sentence, size_t length, int check_checksum)
{
  const auto *s = reinterpret_cast<const unsigned char *>(sentence);
  if (length < kMinSentence || length > kMaxSentence)
    return -1;
  if (s[0] != '$')
    return -1;
  if (s[length - 1] != '\n' || s[length - 2] != '\r')
    return -1;
  if (!is_address_letter(s[1]) || !is_address_letter(s[2]) || !is_address_letter(s[3]) ||
      !is_address_letter(s[4]) || !is_address_letter(s[5]))
    return -1;
  if (s[6] != ',')
    return -1;
  if (check_checksum != 1)
    return 0;
  const unsigned char *star = s + length - 5;
  if (*star != '*')
    return 0;
  const unsigned sum = checksum_xor(s + 1, star);
  return checksum_digits(star[1], star[2]) == sum ? 0 : -1;
}

int nmea_parse_time(const char *text, struct tm *when)
{
  nmea_utc_time(time(nullptr), when);
  if (text[0] == '\0')
    return -1;
  unsigned long value = 0;
  long consumed = 0;
  if (nmea_fields::is_digit(static_cast<unsigned char>(text[0]))) {
    // A run of digits (at most 15 from the sentence parsers; strtoul for
    // longer ones, which may saturate).
    while (consumed < 19 && nmea_fields::is_digit(static_cast<unsigned char>(text[consumed])))
      value = value * 10 + static_cast<unsigned>(text[consumed++] - '0');
    if (nmea_fields::is_digit(static_cast<unsigned char>(text[consumed]))) {
      char *end = nullptr;
      value = strtoul(text, &end, 10);
      consumed = end - text;
    }
  } else {
    char *end = nullptr;
    value = strtoul(text, &end, 10);
    consumed = end - text;
  }
  const auto v = static_cast<uint32_t>(value);
  when->tm_hour = static_cast<int>(v / 10000);
  when->tm_min = static_cast<int>((v % 10000) / 100);
  when->tm_sec = static_cast<int>(v % 100);
  if (v % 10000 > 5999 || v > 239999 || v % 100 > 59 || consumed <= 5)
    return -1;
  return 0;
}

int nmea_parse_coord(char *text, nmea_coord *coord)
{
  coord->minutes = 0.0;
  coord->degrees = 0;
  if (text[0] == '\0')
    return -1;
  char *dot = text;
  while (*dot != '.' && *dot != '\0')  // strchr(text, '.'), for texts of a few bytes
    ++dot;
  if (*dot == '\0' || dot - text < 2)
    return -1;
  char *cut = dot - 2;
  coord->minutes = coord_minutes(cut);
  *cut = '\0';
  coord->degrees = coord_degrees(text);
  return 0;
}

// The scans follow the formats
//   "$RATTM,%ld,%lf,%lf,T,%lf,%lf,T,%lf,%lf,%c,,%c,,%15[^,],"
//   "$RAGLL,%15[^,],%c,%15[^,],%c,%15[^,],%c,"
// field by field: each stored field is written as soon as it is read, and a
// refused field leaves the later ones as they were.
int nmea_RATTM_parse(const char *sentence, nmea_RATTM_message *message)
{
  char time_text[kTimeText] = {};
  nmea_fields::Cursor in(sentence);
  const bool scanned = in.literal("$RATTM,") && in.integer(&message->track_id) && in.literal(',') &&
                       in.real(&message->target_rate) && in.literal(',') && in.real(&message->bearing) &&
                       in.literal(",T,") && in.real(&message->speed) && in.literal(',') &&
                       in.real(&message->course) && in.literal(",T,") && in.real(&message->approach) &&
                       in.literal(',') && in.real(&message->time_to_approach) && in.literal(',') &&
                       in.letter(&message->units) && in.literal(",,") && in.letter(&message->status) &&
                       in.literal(",,") && in.text(time_text);
  if (!scanned)
    return -1;
  if (nmea_parse_time(time_text, &message->time) != 0)
    return -1;
  return 0;
}

int nmea_RAGLL_parse(const char *sentence, nmea_RAGLL_message *message)
{
  char lat_text[kTimeText] = {};
  char lon_text[kTimeText] = {};
  char time_text[kTimeText] = {};
  char lat_letter = '\0';
  char lon_letter = '\0';
  nmea_fields::Cursor in(sentence);
  const bool scanned = in.literal("$RAGLL,") && in.text(lat_text) && in.literal(',') && in.letter(&lat_letter) &&
                       in.literal(',') && in.text(lon_text) && in.literal(',') && in.letter(&lon_letter) &&
                       in.literal(',') && in.text(time_text) && in.literal(',') && in.letter(&message->fixed);
  if (!scanned)
    return -1;
  if (nmea_parse_time(time_text, &message->time) != 0)
    return -1;
  nmea_coord coord{};
  if (nmea_parse_coord(lat_text, &coord) != 0)
    return -1;
  message->lat = signed_degrees(&coord, lat_letter);
  if (nmea_parse_coord(lon_text, &coord) != 0)
    return -1;
  message->lon = signed_degrees(&coord, lon_letter);
  return 0;
}

// A dump whose text could not be completed is not handed back: the buffer
// is freed and the caller gets NULL, as when it cannot be created.
struct quar_str *nmea_dump_RATTM_message(const nmea_RATTM_message *message)
{
  struct quar_str *buf = quar_str_create(128);
  if (buf == nullptr)
    return nullptr;
  const bool ok = quar_str_append(&buf, 0, "$RATTM:\n") >= 0 &&
                  quar_str_append(&buf, 0, "\ttrack_id:\t%ld\n", message->track_id) >= 0 &&
                  quar_str_append(&buf, 0, "\ttarget_rate:\t%f\n", message->target_rate) >= 0 &&
                  quar_str_append(&buf, 0, "\tbearing:\t%f\n", message->bearing) >= 0 &&
                  quar_str_append(&buf, 0, "\tspeed:\t%f\n", message->speed) >= 0 &&
                  quar_str_append(&buf, 0, "\tcourse:\t%f\n", message->course) >= 0 &&
                  quar_str_append(&buf, 0, "\tapproach:\t%f\n", message->approach) >= 0 &&
                  quar_str_append(&buf, 0, "\ttime_to_approach:\t%f\n", message->time_to_approach) >= 0 &&
                  quar_str_append(&buf, 0, "\tunits:\t%c\n", message->units) >= 0 &&
                  quar_str_append(&buf, 0, "\tstatus:\t%c\n", message->status) >= 0 &&
                  quar_str_append(&buf, 0, "\ttime:\t%02d:%02d:%02d\n", message->time.tm_hour,
                                  message->time.tm_min, message->time.tm_sec) >= 0;
  if (!ok) {
    quar_free(buf);
    return nullptr;
  }
  return buf;
}

struct quar_str *nmea_dump_RAGLL_message(const nmea_RAGLL_message *message)
{
  struct quar_str *buf = quar_str_create(128);
  if (buf == nullptr)
    return nullptr;
  const bool ok = quar_str_append(&buf, 0, "$RAGLL:\n") >= 0 &&
                  quar_str_append(&buf, 0, "\tlat:\t%f\n", message->lat) >= 0 &&
                  quar_str_append(&buf, 0, "\tlon:\t%f\n", message->lon) >= 0 &&
                  quar_str_append(&buf, 0, "\ttime:\t%02d:%02d:%02d\n", message->time.tm_hour,
                                  message->time.tm_min, message->time.tm_sec) >= 0 &&
                  quar_str_append(&buf, 0, "\tfixed:\t%c\n", message->fixed) >= 0;
  if (!ok) {
    quar_free(buf);
    return nullptr;
  }
  return buf;
}

// Optional host API announced by the codec. Nothing calls through the
// variable or the stub; the host only learns that the module uses the API.
int (*nmea_quar_create_webrtc_channel)(void) = nullptr;

static int nmea_create_webrtc_channel_stub(void) { return 0; }

void nmea_optional_apis_use(void)
{
  quar_optional_api_use("quar_create_webrtc_channel", (quar_optional_fn *)&nmea_quar_create_webrtc_channel,
                        (quar_optional_fn)nmea_create_webrtc_channel_stub, "mod_sensor_pathfinder");
}

void nmea_optional_apis_unuse(void)
{
  quar_optional_api_unuse("quar_create_webrtc_channel", (quar_optional_fn *)&nmea_quar_create_webrtc_channel,
                          "mod_sensor_pathfinder");
}

}  // extern "C"
