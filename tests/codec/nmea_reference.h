// A plain, byte-at-a-time sentence validator written straight from the
// framing and checksum rules, with the checksum digits read by strtol
// itself. The codec's validator must agree with it on every input; the
// unit tests and the fuzz target compare the two.
#ifndef CODEC_NMEA_REFERENCE_H
#define CODEC_NMEA_REFERENCE_H

#include <cstddef>
#include <cstdlib>

namespace nmea_reference {

inline int validate(const char *sentence, size_t length, int check_checksum)
{
  const auto *s = reinterpret_cast<const unsigned char *>(sentence);
  if (length < 9 || length > 82)
    return -1;
  if (s[0] != '$')
    return -1;
  if (s[length - 1] != '\n' || s[length - 2] != '\r')
    return -1;
  for (size_t i = 1; i <= 5; ++i)
    if (s[i] < 'A' || s[i] > 'Z')
      return -1;
  if (s[6] != ',')
    return -1;
  if (check_checksum != 1)
    return 0;
  if (s[length - 5] != '*')
    return 0;
  unsigned sum = 0;
  for (size_t i = 1; s[i] != '*' && s[i] != '\r' && s[i] != '\0'; ++i)
    sum ^= s[i];
  const char digits[3] = {sentence[length - 4], sentence[length - 3], '\0'};
  const long given = strtol(digits, nullptr, 16);
  return (static_cast<unsigned long>(given) & 0xffu) == (sum & 0xffu) ? 0 : -1;
}

}  // namespace nmea_reference

#endif  // CODEC_NMEA_REFERENCE_H
