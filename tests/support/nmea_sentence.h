// NMEA 0183 sentences for tests and benchmarks: a body framed as
// "$<body>*<checksum>\r\n". Header only, so that the benchmarks use it too.
#ifndef QUARTEST_NMEA_SENTENCE_H
#define QUARTEST_NMEA_SENTENCE_H

#include <cstdio>
#include <string>

namespace quartest {

// "$<body>*HH\r\n" with the correct checksum (the XOR of the body's bytes).
inline std::string nmea_sentence(const std::string &body)
{
  unsigned int sum = 0;
  for (unsigned char c : body)
    sum ^= c;
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum & 0xff);
  return "$" + body + tail;
}

// The same sentence with a wrong checksum (its last digit changed).
inline std::string nmea_sentence_bad_checksum(const std::string &body)
{
  std::string good = nmea_sentence(body);
  char &digit = good[good.size() - 3];
  digit = digit == '0' ? '1' : '0';
  return good;
}

} // namespace quartest

#endif // QUARTEST_NMEA_SENTENCE_H
