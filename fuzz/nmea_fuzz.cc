// Fuzz target for the NMEA codec: arbitrary bytes through the validator
// (every kind of check_checksum value) and, NUL-terminated, through both
// parsers and both dumps. The validator must also agree with the plain
// byte-at-a-time validator of the tests, and the parsers with the
// formatted-scan reference (result, every field, the record after a refusal).
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "nmea.h"
#include "nmea_reference.h"
#include "nmea_scanf_reference.h"
#include "quar/memory.h"
#include "quar/strings.h"

// An accepted sentence always carries a real time of day.
static bool time_of_day(const struct tm &t)
{
  return t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exact-size copy so that any read past the length is caught by ASan.
  std::vector<char> exact(data, data + size);
  const char *bytes = exact.empty() ? reinterpret_cast<const char *>(data) : exact.data();
  for (int check : {0, 1, 2, -1}) {
    const int got = nmea_validate(bytes, size, check);
    if (got != nmea_reference::validate(bytes, size, check))
      abort();
  }
  // A verified sentence is also a well-framed one.
  if (nmea_validate(bytes, size, 1) == 0 && nmea_validate(bytes, size, 0) != 0)
    abort();

  std::vector<char> text(data, data + size);
  text.push_back('\0');

  for (unsigned char pattern : {0x00, 0xa5}) {
    const nmea_scanf_reference::Outcome outcome = nmea_scanf_reference::compare(text.data(), pattern);
    if (outcome.what[0] != '\0') {
      fprintf(stderr, "parser differs from the reference: %s (reference %d, parser %d)\n", outcome.what,
              outcome.expected, outcome.got);
      abort();
    }
  }

  nmea_RATTM_message ttm;
  std::memset(&ttm, 0, sizeof ttm);
  const int ttm_result = nmea_RATTM_parse(text.data(), &ttm);
  if (ttm_result != 0 && ttm_result != -1)
    abort();
  if (ttm_result == 0 && (std::strncmp(text.data(), "$RATTM,", 7) != 0 || !time_of_day(ttm.time)))
    abort();
  nmea_RAGLL_message gll;
  std::memset(&gll, 0, sizeof gll);
  const int gll_result = nmea_RAGLL_parse(text.data(), &gll);
  if (gll_result != 0 && gll_result != -1)
    abort();
  if (gll_result == 0 && (std::strncmp(text.data(), "$RAGLL,", 7) != 0 || !time_of_day(gll.time)))
    abort();

  if (struct quar_str *dump = nmea_dump_RATTM_message(&ttm))
    quar_free(dump);
  if (struct quar_str *dump = nmea_dump_RAGLL_message(&gll))
    quar_free(dump);
  return 0;
}
