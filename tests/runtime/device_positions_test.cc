// The radar position table: GEO_POSITION at start, replaced by each position
// sentence the device's stream carries, never by the rest of an over-long
// line or by a sentence that does not parse; 0,0 counts as none.
#include <string>

#include <gtest/gtest.h>

#include "runtime/device_positions.h"

namespace {

using quar_runtime::DevicePosition;
using quar_runtime::PositionSource;

DevicePosition position_of(const std::string &id)
{
  DevicePosition p;
  EXPECT_TRUE(quar_runtime::device_position(id, &p)) << id;
  return p;
}

void feed(const quar_io::LineTap &tap, const std::string &piece, bool continued = false)
{
  tap.fn(tap.data, piece.c_str(), piece.size(), continued);
}

TEST(DevicePositions, AttributeThenRadarSentences)
{
  quar_io::LineTap tap = quar_runtime::device_position_start("pos-radar-a", "[48.137, 11.575]");
  ASSERT_NE(tap.fn, nullptr);
  DevicePosition p = position_of("pos-radar-a");
  EXPECT_TRUE(p.known);
  EXPECT_EQ(p.source, PositionSource::attribute);
  EXPECT_STREQ(quar_runtime::position_source_name(p.source), "GEO_POSITION");
  EXPECT_DOUBLE_EQ(p.lat, 48.137);
  EXPECT_DOUBLE_EQ(p.lon, 11.575);
  EXPECT_GT(p.updated_ms, 0);

  feed(tap, "$RATTM,01,1.0,90.0,T,0,0,T,0,0,N,,T,,120000,A*00\r\n");
  feed(tap, "$RAGLL,5130.500,N,00007.500,W,101500.00,A,A*7A\r\n", true);  // the rest of a longer line
  feed(tap, "$RAGLL,5130.500,N,00007.500,W,106000.00,A,A*78\r\n");        // minute 60: does not parse
  p = position_of("pos-radar-a");
  EXPECT_EQ(p.source, PositionSource::attribute);
  EXPECT_EQ(p.reports, 0);

  feed(tap, "$RAGLL,3345.000,S,15112.000,E,235959,A,A*58\r\n");
  p = position_of("pos-radar-a");
  EXPECT_EQ(p.source, PositionSource::radar);
  EXPECT_STREQ(quar_runtime::position_source_name(p.source), "RAGLL");
  EXPECT_DOUBLE_EQ(p.lat, -33.75);
  EXPECT_DOUBLE_EQ(p.lon, 151.2);
  EXPECT_EQ(p.reports, 1);

  feed(tap, "$RAGLL,0000.000,N,00000.000,E,235959,A,A*00\r\n");  // the radar says 0,0: none, as the driver reads it
  p = position_of("pos-radar-a");
  EXPECT_FALSE(p.known);
  EXPECT_EQ(p.source, PositionSource::none);
}

TEST(DevicePositions, RestartBeginsAgainAndOrderIsStartOrder)
{
  quar_runtime::device_position_start("pos-radar-b", nullptr);
  EXPECT_FALSE(position_of("pos-radar-b").known);
  quar_io::LineTap tap = quar_runtime::device_position_start("pos-radar-c", "[1.5, 2.5]");
  feed(tap, "$RAGLL,3345.000,S,15112.000,E,235959,A,A*58\r\n");
  quar_runtime::device_position_start("pos-radar-c", "[0, 0]");
  DevicePosition p = position_of("pos-radar-c");
  EXPECT_FALSE(p.known);
  EXPECT_EQ(p.reports, 0);
  size_t b = 0, c = 0, i = 0;
  for (const DevicePosition &d : quar_runtime::device_positions()) {
    ++i;
    if (d.id == "pos-radar-b")
      b = i;
    if (d.id == "pos-radar-c")
      c = i;
  }
  EXPECT_GT(b, 0u);
  EXPECT_GT(c, b);
  EXPECT_FALSE(quar_runtime::device_position("pos-radar-never", &p));
}

} // namespace
