// Version-1 UUIDs made from a given time. Two UUIDs of one instant differ:
// a per-process random clock sequence and node (multicast bit set, so it is
// never a real interface address) are mixed with an atomic counter.
#include "quar/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/host_log.h"
#include "quar/memory.h"

namespace {

// 100 ns intervals from 1582-10-15 00:00:00 to 1970-01-01 00:00:00.
constexpr int64_t kGregorianOffset = 0x01B21DD213814000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;
constexpr int64_t kMaxTimestamp = (int64_t(1) << 60) - 1;

struct ProcessSeed {
  uint16_t clock_seq;
  uint8_t node[6];

  ProcessSeed()
  {
    uint8_t bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // No entropy source: fall back on the clock and an address of this process.
      uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     reinterpret_cast<uintptr_t>(this);
      std::memcpy(bytes, &mix, sizeof bytes);
    }
    clock_seq = static_cast<uint16_t>((bytes[0] << 8 | bytes[1]) & 0x3fff);
    std::memcpy(node, bytes + 2, 6);
    node[0] |= 0x01; // multicast bit: a random node, not a hardware address
  }
};

const ProcessSeed &seed()
{
  static const ProcessSeed instance;
  return instance;
}

std::atomic<uint64_t> g_sequence{0};

} // namespace

struct quar_uuid *quar_uuid_generate_time(const struct timeval *when)
{
  if (!when) {
    HOST_LOG(QUAR_LOG_ERROR, "No time given for a UUID\n");
    return nullptr;
  }
  // Whole microseconds since 1970, normalised, then 100 ns intervals since 1582.
  __int128 ticks = static_cast<__int128>(when->tv_sec) * kTicksPerSecond + static_cast<__int128>(when->tv_usec) * 10 +
                   kGregorianOffset;
  if (ticks < 0 || ticks > kMaxTimestamp) {
    HOST_LOG(QUAR_LOG_ERROR, "Time %lld.%06ld is outside the UUID time range\n", static_cast<long long>(when->tv_sec),
             static_cast<long>(when->tv_usec));
    return nullptr;
  }
  auto *uuid = static_cast<struct quar_uuid *>(__quar_calloc(1, sizeof(struct quar_uuid), QUAR_LOCATION));
  if (!uuid)
    return nullptr;

  const ProcessSeed &s = seed();
  uint64_t t = static_cast<uint64_t>(ticks);
  uint64_t n = g_sequence.fetch_add(1, std::memory_order_relaxed);
  // n's low 14 bits go into the clock sequence, the next 32 into the node:
  // distinct for the first 2^46 UUIDs of the process.
  uint16_t clock_seq = static_cast<uint16_t>((s.clock_seq + n) & 0x3fff);
  uint32_t node_mix = static_cast<uint32_t>(n >> 14);

  unsigned char *b = uuid->bytes;
  uint32_t time_low = static_cast<uint32_t>(t & 0xffffffffu);
  uint16_t time_mid = static_cast<uint16_t>((t >> 32) & 0xffff);
  uint16_t time_hi = static_cast<uint16_t>(((t >> 48) & 0x0fff) | 0x1000);
  b[0] = static_cast<unsigned char>(time_low >> 24);
  b[1] = static_cast<unsigned char>(time_low >> 16);
  b[2] = static_cast<unsigned char>(time_low >> 8);
  b[3] = static_cast<unsigned char>(time_low);
  b[4] = static_cast<unsigned char>(time_mid >> 8);
  b[5] = static_cast<unsigned char>(time_mid);
  b[6] = static_cast<unsigned char>(time_hi >> 8);
  b[7] = static_cast<unsigned char>(time_hi);
  b[8] = static_cast<unsigned char>(0x80 | (clock_seq >> 8));
  b[9] = static_cast<unsigned char>(clock_seq);
  b[10] = s.node[0];
  b[11] = s.node[1];
  b[12] = static_cast<unsigned char>(s.node[2] ^ (node_mix >> 24));
  b[13] = static_cast<unsigned char>(s.node[3] ^ (node_mix >> 16));
  b[14] = static_cast<unsigned char>(s.node[4] ^ (node_mix >> 8));
  b[15] = static_cast<unsigned char>(s.node[5] ^ node_mix);
  return uuid;
}

int quar_uuid_get_time(const struct quar_uuid *uuid, struct timeval *when)
{
  if (when) {
    when->tv_sec = 0;
    when->tv_usec = 0;
  }
  if (!uuid || !when)
    return -1;
  const unsigned char *b = uuid->bytes;
  if ((b[6] >> 4) != 1 || (b[8] & 0xc0) != 0x80)
    return -1;
  uint64_t t = (static_cast<uint64_t>(b[6] & 0x0f) << 56) | (static_cast<uint64_t>(b[7]) << 48) |
               (static_cast<uint64_t>(b[4]) << 40) | (static_cast<uint64_t>(b[5]) << 32) |
               (static_cast<uint64_t>(b[0]) << 24) | (static_cast<uint64_t>(b[1]) << 16) |
               (static_cast<uint64_t>(b[2]) << 8) | static_cast<uint64_t>(b[3]);
  int64_t since_epoch = static_cast<int64_t>(t) - kGregorianOffset;
  // Floor division, so that times before 1970 come back with 0 <= usec < 10^6.
  int64_t sec = since_epoch / kTicksPerSecond;
  int64_t rest = since_epoch % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --sec;
  }
  when->tv_sec = static_cast<time_t>(sec);
  when->tv_usec = static_cast<suseconds_t>(rest / 10);
  return 0;
}

char *quar_uuid_to_str(const struct quar_uuid *uuid, char *buf, size_t size)
{
  if (!uuid || !buf || size < QUAR_UUID_STR_LEN)
    return nullptr;
  uuid_unparse_lower(uuid->bytes, buf);
  return buf;
}
