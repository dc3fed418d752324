// The records' field-by-field layout, which other modules rely on through
// the C header, and the codec's optional-API announcement.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "registry/host_journal.h"
#include "nmea.h"
#include "nmea_internal.h"
#include "quar/memory.h"

namespace {

TEST(NmeaRecords, RattmLayout)
{
  // offsetof is guaranteed for standard-layout types, so this condition comes first; adding a
  // virtual function, for example, would stop the build here.
  static_assert(std::is_standard_layout_v<nmea_RATTM_message>);
  EXPECT_EQ(offsetof(nmea_RATTM_message, track_id), 0u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, target_rate), 8u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, bearing), 16u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, speed), 24u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, course), 32u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, approach), 40u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, time_to_approach), 48u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, units), 56u);
  EXPECT_EQ(offsetof(nmea_RATTM_message, status), 57u);
  // The status byte ends at 58 and time needs 8-byte alignment, so six padding bytes come before
  // it. This assumes a struct tm with 8-byte members, as on 64-bit Linux, where its 56 bytes bring
  // the whole record to 120.
  EXPECT_EQ(offsetof(nmea_RATTM_message, time), 64u);
  EXPECT_EQ(sizeof(nmea_RATTM_message), 64u + sizeof(struct tm));
  EXPECT_EQ(sizeof(nmea_RATTM_message::track_id), 8u);
  EXPECT_TRUE((std::is_same_v<decltype(nmea_RATTM_message::track_id), int64_t>));
  EXPECT_TRUE((std::is_same_v<decltype(nmea_RATTM_message::units), char>));
  EXPECT_TRUE((std::is_same_v<decltype(nmea_RATTM_message::status), char>));
  EXPECT_TRUE((std::is_same_v<decltype(nmea_RATTM_message::time), struct tm>));
}

TEST(NmeaRecords, RagllLayout)
{
  static_assert(std::is_standard_layout_v<nmea_RAGLL_message>);
  EXPECT_EQ(offsetof(nmea_RAGLL_message, lat), 0u);
  EXPECT_EQ(offsetof(nmea_RAGLL_message, lon), 8u);
  EXPECT_EQ(offsetof(nmea_RAGLL_message, time), 16u);
  EXPECT_EQ(offsetof(nmea_RAGLL_message, fixed), 16u + sizeof(struct tm));
  // One byte for fixed and 7 of padding follow the time, rounding the size up to a multiple of 8:
  // 16 + 56 + 1 + 7 = 80 with a 56-byte struct tm.
  EXPECT_EQ(sizeof(nmea_RAGLL_message), 24u + sizeof(struct tm));
  EXPECT_TRUE((std::is_same_v<decltype(nmea_RAGLL_message::fixed), char>));
}

TEST(NmeaRecords, CoordLayout)
{
  EXPECT_EQ(offsetof(nmea_coord, minutes), 0u);
  EXPECT_EQ(offsetof(nmea_coord, degrees), 8u);
  EXPECT_EQ(offsetof(nmea_coord, hemisphere), 12u);
  EXPECT_TRUE((std::is_same_v<decltype(nmea_coord::degrees), int32_t>));
}

// The journal's records since index from, as lines.
std::string journal_since(size_t from)
{
  std::string lines;
  for (size_t i = from; i < quar_host_journal_count(); ++i) {
    // The returned record belongs to the caller and has to be released with quar_free. A null one
    // adds no line.
    char *record = quar_host_journal_get(i);
    if (record) {
      lines += record;
      lines += '\n';
      quar_free(record);
    }
  }
  return lines;
}

// Use binds the variable (the host has no implementation, so the stub) and
// announces the API under the module's name; unuse withdraws it and clears
// the variable.
TEST(NmeaOptionalApi, UseAndUnuse)
{
  // The variable outlives this test, so any earlier use must have been paired with an unuse for
  // this to hold.
  ASSERT_EQ(nmea_quar_create_webrtc_channel, nullptr) << "null before the announcement";
  quar_host_journal_clear();
  nmea_optional_apis_use();
  // Ends the test on failure, because the next line calls through the pointer.
  ASSERT_NE(nmea_quar_create_webrtc_channel, nullptr) << "journal: " << journal_since(0);
  EXPECT_EQ(nmea_quar_create_webrtc_channel(), 0) << "the stub returns 0";
  nmea_optional_apis_unuse();
  EXPECT_EQ(nmea_quar_create_webrtc_channel, nullptr);
  // The journal was cleared before the use, so reading from index 0 must give exactly these two
  // lines, in this order.
  EXPECT_EQ(journal_since(0),
            "optional_api_use quar_create_webrtc_channel mod_sensor_pathfinder\n"
            "optional_api_unuse quar_create_webrtc_channel mod_sensor_pathfinder\n");
}

}  // namespace
