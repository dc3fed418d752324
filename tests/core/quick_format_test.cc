// The quick formatter against vsnprintf: the same text for every format it
// takes (a table of formats, extreme integers, and many doubles: random
// bits, exact ties at every precision, tiny and huge values), and a refusal
// for every format it leaves to vsnprintf.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/quick_format.h"

namespace {

struct Result {
  bool taken = false;
  std::string quick;
  std::string reference;
};

Result both(const char *format, ...)
{
  Result r;
  char quick[512];
  size_t length = 0;
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  r.taken = quar_core::quick_format(quick, sizeof quick, &length, format, copy);
  va_end(copy);
  // The format taken apart once gives the same text, and refuses the same.
  quar_core::CompiledFormat compiled;
  const bool compiled_ok = compiled.compile(format);
  char again[512];
  size_t again_length = 0;
  va_copy(copy, ap);
  const bool again_taken = compiled_ok && compiled.format(again, sizeof again, &again_length, copy);
  va_end(copy);
  EXPECT_EQ(again_taken, r.taken) << format;
  if (again_taken && r.taken) {
    EXPECT_EQ(std::string(again, again_length), std::string(quick, length)) << format;
  }
  // Its arguments captured for later give that text too, within the bound
  // of a captured text; a capture may refuse, never differ.
  quar_core::FormatArg args[16];
  const size_t bound = compiled.capture_bound();
  va_copy(copy, ap);
  const bool captured = compiled_ok && compiled.arg_count() <= 16 && compiled.capture(&copy, args);
  va_end(copy);
  if (captured) {
    char later[512];
    size_t later_length = 0;
    EXPECT_TRUE(compiled.format_captured(later, std::min(bound + 1, sizeof later), &later_length, args)) << format;
    EXPECT_LE(later_length, bound) << format;
    EXPECT_EQ(std::string(later, later_length), std::string(again, again_taken ? again_length : 0)) << format;
  }
  char reference[512];
  std::vsnprintf(reference, sizeof reference, format, ap);
  va_end(ap);
  if (r.taken) {
    r.quick.assign(quick, length);
    EXPECT_EQ(std::strlen(quick), length) << format;
  }
  r.reference = reference;
  return r;
}

#define EXPECT_SAME(...)                                                                \
  do {                                                                                  \
    const Result r = both(__VA_ARGS__);                                                 \
    EXPECT_TRUE(r.taken) << #__VA_ARGS__;                                               \
    EXPECT_EQ(r.quick, r.reference) << #__VA_ARGS__;                                    \
  } while (0)

TEST(QuickFormat, TheFormatsOfTheHostsCallers)
{
  EXPECT_SAME("{\"value\":\"sensor\"}");
  EXPECT_SAME("{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", 1798159407L, 4L,
              1798159407L, 304L);
  EXPECT_SAME("{\"value\":\"%.6f\"}", 48.148436);
  EXPECT_SAME("{\"value\":\"%ld\"}", -9223372036854775807L - 1);
  EXPECT_SAME("%s=%d,%s", "a", -5, static_cast<const char *>(nullptr));
  EXPECT_SAME("%d %i %u %lu %llu %lld", INT_MIN, INT_MAX, UINT_MAX, ULONG_MAX, ULLONG_MAX, LLONG_MIN);
  EXPECT_SAME("%05d|%05d|%3d|%3d|%01d|%012ld", -3, 42, -3, 123456, 0, -77L);
  EXPECT_SAME("%c%c%%%f", 'x', ',', 0.1);
  EXPECT_SAME("%.0f %.1f %.17f %.30f", 0.5, 0.05, 1.0 / 3, 1e-20);
  EXPECT_SAME("%f", DBL_MAX);
  EXPECT_SAME("%f", -DBL_MAX);
  EXPECT_SAME("%f", DBL_MIN);
  EXPECT_SAME("%.6f %.6f", -0.0, -0.0000004);
  // Widths and precisions beyond what a conversion's record holds give
  // vsnprintf's text too (it formats them), never a cut one.
  for (const char *format : {"%255ld", "%256ld", "%299ld", "%0300ld"}) {
    const Result r = both(format, 7L);
    if (r.taken) {
      EXPECT_EQ(r.quick, r.reference) << format;
    }
  }
  for (const char *format : {"%.127f", "%.128f", "%.150f", "%.199f"}) {
    const Result r = both(format, 0.1);
    if (r.taken) {
      EXPECT_EQ(r.quick, r.reference) << format;
    }
  }
  EXPECT_SAME("");
  EXPECT_SAME("no conversions at all");
}

TEST(QuickFormat, DoublesAtEveryPrecisionIncludingTies)
{
  std::mt19937_64 rng(17);
  char format[16];
  for (int precision = 0; precision <= 20; ++precision) {
    std::snprintf(format, sizeof format, "%%.%df", precision);
    // Exact ties: k + 0.5 at precision 0, k/8 at 1 and 2, ...
    for (int k = -40; k <= 40; ++k) {
      EXPECT_SAME(format, k + 0.5);
      EXPECT_SAME(format, k / 8.0);
      EXPECT_SAME(format, k / 1024.0);
    }
    for (int i = 0; i < 3000; ++i) {
      uint64_t bits = rng();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value) || std::fabs(value) > 1e40)
        value = std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(rng() % 80));
      EXPECT_SAME(format, value);
      EXPECT_SAME(format, static_cast<double>(static_cast<int64_t>(rng() % 200000000) - 100000000) / 1e6);
    }
  }
  // Just beside the halves of the last digit, where the product with 10^N
  // is nearest to tipping: the quick and the exact way must agree.
  for (int precision = 0; precision <= 9; ++precision) {
    std::snprintf(format, sizeof format, "%%.%df", precision);
    for (int i = 0; i < 2000; ++i) {
      const double half = (static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) + 0.5) /
                          std::pow(10.0, precision) * std::pow(10.0, static_cast<double>(rng() % 4));
      double below = half, above = half;
      for (int step = 0; step < 6; ++step) {
        EXPECT_SAME(format, below);
        EXPECT_SAME(format, above);
        below = std::nextafter(below, -INFINITY);
        above = std::nextafter(above, INFINITY);
      }
    }
  }
  for (int i = 0; i < 20000; ++i) {  // coordinates as the module formats them
    const double value = std::uniform_real_distribution<double>(-180, 180)(rng);
    EXPECT_SAME("{\"value\":\"%.6f\"}", value);
  }
}

// Whether a compiled format captures the arguments after first for later.
bool captures(const char *format, int first, ...)
{
  quar_core::CompiledFormat compiled;
  if (!compiled.compile(format))
    return false;
  quar_core::FormatArg args[4];
  va_list ap;
  va_start(ap, first);
  const bool taken = compiled.capture(&ap, args);
  va_end(ap);
  return taken;
}

TEST(QuickFormat, CapturesOnlyWhatCanWait)
{
  // Pointers and characters are formatted at once; so are values without a
  // quick text or a bound.
  EXPECT_FALSE(captures("%s", 0, "text"));
  EXPECT_FALSE(captures("%d %c", 0, 1, 'x'));
  for (double value : {double{INFINITY}, double{-INFINITY}, double{NAN}, 1e17, -1e17, DBL_MAX})
    EXPECT_FALSE(captures("%.6f", 0, value)) << value;
  EXPECT_TRUE(captures("%.6f", 0, 9.9e16));
  EXPECT_TRUE(captures("%%%ld|%05u|%f", 0, -1L, 7u, -0.0));
  EXPECT_TRUE(captures("no conversions", 0));
}

// Whether the quick formatter takes format with the arguments after it,
// into a buffer of cap bytes.
bool quick_takes(size_t cap, const char *format, ...)
{
  char out[64];
  size_t length = 0;
  va_list ap;
  va_start(ap, format);
  const bool taken = quar_core::quick_format(out, cap < sizeof out ? cap : sizeof out, &length, format, ap);
  va_end(ap);
  return taken;
}

// The same for a compiled format (first is a placeholder before the arguments).
bool compiled_takes(const quar_core::CompiledFormat &compiled, int first, ...)
{
  char out[64];
  size_t length = 0;
  va_list ap;
  va_start(ap, first);
  const bool taken = compiled.format(out, sizeof out, &length, ap);
  va_end(ap);
  return taken;
}

TEST(QuickFormat, RefusesWhatItDoesNotHandle)
{
  for (const char *format : {"%x", "%5s", "%-5d", "%+d", "% d", "%.3d", "%hd", "%zu", "%p", "%e", "%g", "%lf",
                             "%5.2f", "%05f", "%*d", "%n", "%ls", "%1$d", "%"}) {
    EXPECT_FALSE(quick_takes(64, format, 1, 2.0)) << format;
    quar_core::CompiledFormat compiled;
    EXPECT_FALSE(compiled.compile(format)) << format;
  }
  for (double special : {INFINITY, -INFINITY, NAN, -NAN}) {
    EXPECT_FALSE(quick_takes(64, "%f", special)) << special;
    quar_core::CompiledFormat compiled;
    ASSERT_TRUE(compiled.compile("%f"));
    EXPECT_FALSE(compiled_takes(compiled, 0, special)) << special;
  }
  // A %c of NUL is left to vsnprintf, so a taken text never holds a NUL.
  EXPECT_FALSE(quick_takes(64, "a%cb", 0));
  // A text that does not fit is refused, never cut.
  EXPECT_FALSE(quick_takes(8, "%s", "eight ch"));
}

} // namespace
