// NMEA codec speed: validation of the 66-byte target report against the
// floor of only XORing its 66 bytes, the two parsers and the two dumps.
#include <cstddef>
#include <cstring>

#include <benchmark/benchmark.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(QUAR_HAVE_MINMEA)
extern "C" {
#include "minmea.h"
}
#endif

#include "../tests/codec/nmea_reference.h"
#include "../tests/codec/nmea_scanf_reference.h"
#include "nmea.h"
#include "quar/memory.h"
#include "quar/strings.h"

namespace {

// Times validating, parsing and dumping two fixed sentences, one target report and one position,
// next to loops that only XOR the report's bytes. Each function registers itself with the
// benchmark library and repeats one operation inside the state loop, with setup kept outside so
// that it is not timed. Barriers hide the inputs and keep the results alive, so the optimizer can
// neither precompute nor drop the work. The reference and minmea runs take the same sentences,
// which makes their figures comparable with those of the codec.
const char kRattm[] = "$RATTM,11,1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,,123456.00,A*02\r\n";
// Positions are degrees and minutes run together: 5130.500,N is 51 degrees 30.5 minutes north, and
// 00007.500,W is 7.5 minutes west.
const char kRagll[] = "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n";
// sizeof counts the terminating NUL, which is not part of the sentence.
constexpr size_t kRattmLength = sizeof kRattm - 1;
// The SSE2 floor has offsets up to 65 written out by hand, so a sentence of another length must
// change that code too.
static_assert(kRattmLength == 66);

// The floor: XOR of the same 66 bytes and nothing else, as the compiler
// best makes it (it may vectorize the loop).
void BM_XorFloor(benchmark::State &state)
{
  for (auto _ : state) {
    const char *p = kRattm;
    // Makes the pointer opaque; otherwise the compiler could work out the XOR of a constant array
    // at compile time.
    benchmark::DoNotOptimize(p);
    unsigned sum = 0;
    for (size_t i = 0; i < kRattmLength; ++i)
      sum ^= static_cast<unsigned char>(p[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRattmLength);
}
BENCHMARK(BM_XorFloor);

// The same floor one byte at a time, for reference.
__attribute__((optimize("no-tree-vectorize"))) void BM_XorFloorBytewise(benchmark::State &state)
{
  for (auto _ : state) {
    const char *p = kRattm;
    benchmark::DoNotOptimize(p);
    unsigned sum = 0;
    for (size_t i = 0; i < kRattmLength; ++i) {
      sum ^= static_cast<unsigned char>(p[i]);
      // The barrier after each byte forces every partial sum to exist, so the steps cannot be
      // merged even by a compiler that ignores the optimize attribute.
      benchmark::DoNotOptimize(sum);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRattmLength);
}
BENCHMARK(BM_XorFloorBytewise);

#if defined(__SSE2__)
// The fastest XOR of the 66 bytes: four 16-byte vectors and two bytes.
void BM_XorFloorSse2(benchmark::State &state)
{
  for (auto _ : state) {
    const char *p = kRattm;
    benchmark::DoNotOptimize(p);
    // Unaligned loads, since a char array need not start on a 16-byte boundary.
    __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
    // Folds the 16 lanes into one: XOR with itself shifted by 8, 4, 2 and then 1 bytes leaves the
    // XOR of all of them in the lowest byte.
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 8));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 4));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 2));
    acc = _mm_xor_si128(acc, _mm_srli_si128(acc, 1));
    // The vectors cover bytes 0 to 63, so 64 and 65 (CR and LF) are added here. The mask drops the
    // upper bytes of the extracted integer, which hold only partial folds.
    unsigned sum = (static_cast<unsigned>(_mm_cvtsi128_si32(acc)) ^ static_cast<unsigned char>(p[64]) ^
                    static_cast<unsigned char>(p[65])) & 0xffu;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRattmLength);
}
BENCHMARK(BM_XorFloorSse2);
#endif

// The argument is passed on as check_checksum, so the gap between the /1 and /0 runs is the cost
// of verifying the checksum.
void BM_Validate(benchmark::State &state)
{
  const int check = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const char *p = kRattm;
    benchmark::DoNotOptimize(p);
    int result = nmea_validate(p, kRattmLength, check);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRattmLength);
}
BENCHMARK(BM_Validate)->Arg(1)->Arg(0);

// The plain byte-at-a-time validator of the tests (checksum digits by strtol).
void BM_ValidatePlainReference(benchmark::State &state)
{
  for (auto _ : state) {
    const char *p = kRattm;
    benchmark::DoNotOptimize(p);
    int result = nmea_reference::validate(p, kRattmLength, 1);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRattmLength);
}
BENCHMARK(BM_ValidatePlainReference);

void BM_RattmParse(benchmark::State &state)
{
  // Cleared once, outside the loop: the timing holds no zeroing, and later passes parse over the
  // previous result.
  nmea_RATTM_message message{};
  for (auto _ : state) {
    int result = nmea_RATTM_parse(kRattm, &message);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_RattmParse);

void BM_RagllParse(benchmark::State &state)
{
  nmea_RAGLL_message message{};
  for (auto _ : state) {
    int result = nmea_RAGLL_parse(kRagll, &message);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_RagllParse);

// The parsers as first written (sscanf, strtod, time + gmtime_r per parse),
// kept in the tests as the reference.
void BM_RattmParseScanfReference(benchmark::State &state)
{
  nmea_RATTM_message message{};
  for (auto _ : state) {
    int result = nmea_scanf_reference::RATTM_parse(kRattm, &message);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_RattmParseScanfReference);

// Same sentence and record handling as BM_RagllParse, so the two figures differ only by the
// parser.
void BM_RagllParseScanfReference(benchmark::State &state)
{
  nmea_RAGLL_message message{};
  for (auto _ : state) {
    int result = nmea_scanf_reference::RAGLL_parse(kRagll, &message);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_RagllParseScanfReference);

#if defined(QUAR_HAVE_MINMEA)
// minmea on the same sentences: its scan with the target report's field
// kinds (type, integer, reals, letters, skipped fields, time, letter) and its
// GLL parser.
void BM_MinmeaScanTtm(benchmark::State &state)
{
  struct minmea_sentence_ttm {
    // Five characters of "RATTM" and a NUL.
    char type[6];
    int track;
    struct minmea_float distance, bearing, speed, course, approach, time_to_approach;
    char bearing_ref, course_ref, units, status, flag;
    struct minmea_time time;
  } frame{};
  // A trial scan, so that a refused sentence is reported as an error instead of being timed. The
  // format has 16 letters for the 16 fields, type included; the two '_' skip the empty fields and
  // take no pointer, which leaves 14 pointers. They are variadic, so their order and types must
  // follow the format by hand.
  if (!minmea_scan(kRattm, "tiffcffcffc_c_Tc", frame.type, &frame.track, &frame.distance, &frame.bearing,
                   &frame.bearing_ref, &frame.speed, &frame.course, &frame.course_ref, &frame.approach,
                   &frame.time_to_approach, &frame.units, &frame.status, &frame.time, &frame.flag)) {
    state.SkipWithError("minmea does not scan the report");
    return;
  }
  for (auto _ : state) {
    bool ok = minmea_scan(kRattm, "tiffcffcffc_c_Tc", frame.type, &frame.track, &frame.distance, &frame.bearing,
                          &frame.bearing_ref, &frame.speed, &frame.course, &frame.course_ref, &frame.approach,
                          &frame.time_to_approach, &frame.units, &frame.status, &frame.time, &frame.flag);
    benchmark::DoNotOptimize(ok);
    // minmea keeps reals as a scaled integer, 1.25 as 125 over 100, so this figure includes no
    // conversion to floating point.
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MinmeaScanTtm);

void BM_MinmeaParseGll(benchmark::State &state)
{
  struct minmea_sentence_gll frame{};
  if (!minmea_parse_gll(&frame, kRagll)) {
    state.SkipWithError("minmea does not parse the position");
    return;
  }
  for (auto _ : state) {
    bool ok = minmea_parse_gll(&frame, kRagll);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MinmeaParseGll);
#endif

void BM_RattmDump(benchmark::State &state)
{
  nmea_RATTM_message message{};
  // Fills the record once; parsing stays out of the dump's time.
  if (nmea_RATTM_parse(kRattm, &message) != 0) {
    state.SkipWithError("the report does not parse");
    return;
  }
  for (auto _ : state) {
    struct quar_str *dump = nmea_dump_RATTM_message(&message);
    benchmark::DoNotOptimize(dump);
    // Freed in every pass, or the strings would pile up over the run; the figure therefore
    // includes the release as well as the making of the text.
    quar_free(dump);
  }
}
BENCHMARK(BM_RattmDump);

void BM_RagllDump(benchmark::State &state)
{
  nmea_RAGLL_message message{};
  if (nmea_RAGLL_parse(kRagll, &message) != 0) {
    state.SkipWithError("the position does not parse");
    return;
  }
  for (auto _ : state) {
    struct quar_str *dump = nmea_dump_RAGLL_message(&message);
    benchmark::DoNotOptimize(dump);
    quar_free(dump);
  }
}
BENCHMARK(BM_RagllDump);

}  // namespace

// Stands outside the unnamed namespace because it defines the program's main, which runs the
// benchmarks registered during static initialization.
BENCHMARK_MAIN();
