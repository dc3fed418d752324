// JSON text the host writes: strings escaped so that the result is valid
// JSON whatever the bytes (the audit log's lines and quar_json_dump).
#include "core/json_text.h"

#include <cstdint>
#include <cstring>

namespace quar_core {

namespace {

const char kHex[] = "0123456789abcdef";

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Whether any byte of word is zero (exact).
constexpr uint64_t has_zero_byte(uint64_t word) { return (word - kOnes) & ~word & kHigh; }

// Whether any byte of word is not plain (see kJsonPlain): below 0x20, '"',
// '\\', DEL or 0x80 and above.
constexpr bool word_has_unplain_byte(uint64_t word)
{
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | (word & kHigh) | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
          has_zero_byte(word ^ (kOnes * 0x7f))) != 0;
}

} // namespace

size_t utf8_sequence(const unsigned char *p, size_t avail, size_t *bad)
{
  const unsigned c = p[0];
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 3;
  } else if (c == 0xED) {
    need = 3;
    hi = 0x9F;  // no surrogates
  } else if (c == 0xF0) {
    need = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 4;
  } else if (c == 0xF4) {
    need = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= avail) {
      *bad = i;
      return 0;
    }
    const unsigned b = p[i];
    const unsigned low = i == 1 ? lo : 0x80u, high = i == 1 ? hi : 0xBFu;
    if (b < low || b > high) {
      *bad = i;
      return 0;
    }
  }
  return need;
}

char *json_write_string(char *out, const char *text, size_t len)
{
  const auto *u = reinterpret_cast<const unsigned char *>(text);
  *out++ = '"';
  size_t i = 0;
  while (i < len) {
    // Eight plain bytes at a time while there are eight, then byte by byte
    // up to the next byte that is not plain.
    while (i + 8 <= len) {
      uint64_t word;
      std::memcpy(&word, text + i, 8);
      if (word_has_unplain_byte(word))
        break;
      std::memcpy(out, text + i, 8);
      out += 8;
      i += 8;
    }
    while (i < len && kJsonPlain.plain[u[i]])
      *out++ = text[i++];
    if (i >= len)
      break;
    const unsigned char c = u[i];
    if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char short_form = 0;
      switch (c) {
      case '\b': short_form = 'b'; break;
      case '\f': short_form = 'f'; break;
      case '\n': short_form = 'n'; break;
      case '\r': short_form = 'r'; break;
      case '\t': short_form = 't'; break;
      default: break;
      }
      *out++ = '\\';
      if (short_form) {
        *out++ = short_form;
      } else {
        const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        std::memcpy(out, esc, sizeof esc);
        out += sizeof esc;
      }
      ++i;
    } else {
      size_t bad = 0;
      const size_t n = utf8_sequence(u + i, len - i, &bad);
      if (n > 0) {
        std::memcpy(out, text + i, n);
        out += n;
        i += n;
      } else {
        std::memcpy(out, "\\ufffd", 6);
        out += 6;
        i += bad;
      }
    }
  }
  *out++ = '"';
  return out;
}

void json_append_string(std::string &out, const char *text, size_t len)
{
  const size_t at = out.size();
  out.resize(at + json_string_bound(len));
  char *end = json_write_string(out.data() + at, text, len);
  out.resize(static_cast<size_t>(end - out.data()));
}

} // namespace quar_core
