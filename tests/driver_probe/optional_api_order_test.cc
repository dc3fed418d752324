// The order of the module's optional-API bindings: the driver's two, then
// the codec's, told apart by their variables (their journal lines are the
// same text).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nmea_internal.h"
#include "registry/optional_api_events.h"

namespace {

TEST(OptionalApiOrder, DriverBindingsThenTheCodecs)
{
  // The module's construction step ran when this program started.
  std::vector<quar_registry::OptionalApiEvent> uses;
  for (const auto &e : quar_registry::optional_api_events())
    if (e.use && e.module == "mod_sensor_pathfinder")
      uses.push_back(e);
  ASSERT_GE(uses.size(), 3u);
  const void *codec = reinterpret_cast<const void *>(&nmea_quar_create_webrtc_channel);
  EXPECT_EQ(uses[0].symbol, "quar_device_still_image_impl");
  EXPECT_NE(uses[0].binding, codec);
  EXPECT_EQ(uses[1].symbol, "quar_create_webrtc_channel");
  EXPECT_NE(uses[1].binding, codec) << "the driver's webrtc binding comes before the codec's";
  EXPECT_NE(uses[1].binding, uses[0].binding);
  EXPECT_EQ(uses[2].symbol, "quar_create_webrtc_channel");
  EXPECT_EQ(uses[2].binding, codec) << "the codec's binding comes last";
}

} // namespace
