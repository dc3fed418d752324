// Alarm states' names and alarm identities.
#include "alarms/alarm.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace quar_alarms {

// A state's name is a string literal the caller must not free; an identity is random bytes with
// the time laid over the front, and neither function keeps any state.
const char *state_name(AlarmState state)
{
  switch (state) {
  case AlarmState::active_unacked: return "active-unacknowledged";
  case AlarmState::active_acked: return "active-acknowledged";
  case AlarmState::cleared_unacked: return "cleared-unacknowledged";
  case AlarmState::closed: return "closed";
  }
  // Reached only by a value outside the enum, such as a bad cast.
  return "closed";
}

std::string time_ordered_uuid(int64_t ms)
{
  unsigned char b[16];
  // All 16 bytes are filled first, since the steps below overwrite only the time, version and
  // variant bits.
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    std::random_device rd;
    for (unsigned char &c : b)
      c = static_cast<unsigned char>(rd());
  }
  const uint64_t t = static_cast<uint64_t>(ms);
  // Highest byte first, shifts 40 down to 0, so ids sort as text by millisecond; within one
  // millisecond their order is random.
  for (int i = 0; i < 6; ++i)
    b[i] = static_cast<unsigned char>(t >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  // Keeps six random bits: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // the RFC's variant
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

} // namespace quar_alarms
