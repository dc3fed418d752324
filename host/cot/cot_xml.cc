// XML text for the Cursor on Target events.
#include "cot/cot_xml.h"

#include <cctype>

#include "core/utc_time.h"

namespace quar_cot {

namespace {

// Makes outside text fit for XML, gives event times as text and checks type strings. xml_escaped
// walks the bytes once: ASCII goes through a switch, and a byte from 0x80 up goes to utf8_length,
// whose answer decides between copying the whole sequence and writing U+FFFD for that one byte. No
// state is kept between calls.
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at text[i] (a scalar value
// that XML allows), else 0.
size_t utf8_length(std::string_view text, size_t i)
{
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t value = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by n: the smallest value that needs n bytes. E0 80 80 decodes to 0 in three bytes,
  // below 0x800, so it is refused as overlong.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
      value == 0xFFFF)
    return 0;
  return n;
}

} // namespace

std::string xml_escaped(std::string_view text)
{
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += kReplacement;
        else
          out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += kReplacement;
      // Skipping one byte only keeps a good character after a broken lead byte: C3 41 gives
      // U+FFFD, then A.
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string cot_time(int64_t ms)
{
  // Zero and negative times become 1, so the formatter is given a positive count.
  if (ms <= 0)
    ms = 1;
  return quar_core::utc_time_text(ms);
}

bool cot_type_sound(std::string_view type)
{
  if (type.empty() || type.size() > 80)
    return false;
  bool atom = false;
  for (char c : type) {
    if (c == '-') {
      if (!atom)
        return false;
      // A second dash in a row, or one at the start, finds atom false and fails; a trailing one
      // leaves it false for the return.
      atom = false;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '*') {
      atom = true;
    } else {
      return false;
    }
  }
  return atom;
}

} // namespace quar_cot
