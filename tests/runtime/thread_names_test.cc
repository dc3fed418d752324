// The host's threads carry names: the audit writer, the status sampler,
// and each device's thread its device identifier, cut to the 15 bytes Linux
// keeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread_name.h"
#include "quar/audit.h"
#include "quar/device.h"
#include "runtime/runtime.h"
#include "temp_dir.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;

// One flag for both devices of the test, so the first stop ends both loops. Its address also
// serves as the sensor handle, which the loop ignores.
std::atomic<int> g_stop{0};

int idle_init(quar_category *, const char *, void **sensor)
{
  *sensor = &g_stop;
  return 0;
}

// Sends no ticks; it just keeps the device's thread alive so that its name can be read.
int idle_loop(void *, quar_tick_fn, void *)
{
  while (!g_stop.load())
    std::this_thread::sleep_for(5ms);
  return 0;
}

void idle_stop(void *) { g_stop = 1; }
void idle_destroy(void *) {}

quar_device_interface g_idle = {
    .kind = QUAR_DEVICE_KIND_SENSOR,
    .name = "IdleLoop",
    .reserved0 = nullptr,
    .probe = nullptr,
    .init = idle_init,
    .loop = idle_loop,
    .set_option = nullptr,
    .get_aux = nullptr,
    .stop = idle_stop,
    .destroy = idle_destroy,
    .reserved1 = nullptr,
};

bool has(const std::vector<std::string> &names, const std::string &name)
{
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ThreadNames, AuditWriterAndDevicesAreNamed)
{
  quartest::TempDir dir;
  ASSERT_EQ(quar_device_interface_register(&g_idle), 0);
  // idle_stop leaves the flag at 1, so in a repeated run the loops would otherwise return at once.
  g_stop = 0;
  ASSERT_EQ(quar_auditlog_open(dir.file("audit.jsonl").c_str()), 0);
  const std::string devices = dir.write("devices.ini", "[radar-1]\ninterface = IdleLoop\n"
                                                       "[radar-north-harbour-entrance]\ninterface = IdleLoop\n");
  quar_runtime_config config = {nullptr, devices.c_str(), 0, 0};
  char error[256] = "";
  ASSERT_EQ(quar_runtime_start(&config, error, sizeof error), 0) << error;

  const std::vector<std::string> wanted = {"quar-audit", "quar-status", "radar-1", "radar-north-har"};
  std::vector<std::string> names;
  // Looks up to 300 times, 10 ms apart, so about 3 s; after that the last list is judged as it is.
  for (int i = 0; i < 300; ++i) { // a new thread names itself as it starts
    names = quartest::thread_names();
    if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string &w) { return has(names, w); }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  std::string all;
  for (const std::string &n : names)
    all += " '" + n + "'";
  for (const std::string &w : wanted)
    EXPECT_TRUE(has(names, w)) << "no thread named '" << w << "' among:" << all;

  // The stop comes before the unregistering, because the device threads run g_idle's functions
  // until then.
  EXPECT_EQ(quar_runtime_stop(), 0);
  quar_auditlog_close();
  quar_device_interface_unregister(&g_idle);
}

TEST(ThreadNames, LongNamesAreCutWithoutSplittingACharacter)
{
  struct Case {
    std::string in, out;
  };
  // The limit counts bytes, not characters. 'radar-nord-' is 11 bytes and two é of 2 bytes fill it
  // to 15. In the last case the first € ends at byte 14; the second would need 17, so the cut
  // falls at 14 rather than inside it.
  const Case cases[] = {
      {"", ""},
      {"radar-1", "radar-1"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-ab", "sixteen-bytes-a"},
      {"radar-nord-\xc3\xa9\xc3\xa9\xc3\xa9", "radar-nord-\xc3\xa9\xc3\xa9"}, // 17 bytes: the third é would be split
      {"radar-s\xc3\xbc\x64-\xe2\x82\xac\xe2\x82\xac", "radar-s\xc3\xbc\x64-\xe2\x82\xac"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_core::thread_name_cut(c.in), c.out) << "input: " << c.in;
}

} // namespace
