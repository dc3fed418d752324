// The zones file through the real program: quar --check names each mistake
// with its feature (the devices and cameras a zone names checked against
// the devices file), and the same file stops a start with status 1 and the
// same messages; a sound file passes both; a missing one, or an alarm log
// that would be the audit file, stops the start.
#include <gtest/gtest.h>

#include "alarm_test_util.h"

namespace {

using alarm_test::collection;
using alarm_test::rectangle;
using sim_test::TempDir;

// One radar and one camera, so each list of declared names holds a single entry: that is why the
// expected messages end in "(declared: radar-north)" or "(declared: cam-gate)". No test here waits
// for a connection to either address.
const std::string kDevices = "[radar-north]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = 1\n" +
                             alarm_test::kAt + "\n[cam-gate]\ninterface = Camera\n"
                             "SNAPSHOT_URL = http://127.0.0.1:1/snapshot.jpg\n";

// Puts the program and its module folder in front of args and hands back the exit status with
// stdout (out) and stderr (err) apart. The tests expect every run to end by itself; a quar that
// started after all would keep running, hence the 20 second limit.
quartest::ProcessResult run(const std::vector<std::string> &args)
{
  quartest::ProcessSpec how;
  how.args = {QUAR_BINARY, "-M", QUAR_MODULE_DIR};
  how.args.insert(how.args.end(), args.begin(), args.end());
  how.limit = std::chrono::milliseconds(20000);
  return quartest::run_process(how);
}

TEST(ZonesFile, EachMistakeIsNamedWithItsFeatureByTheCheckAndStopsTheStart)
{
  struct Case {
    const char *name;
    // The position in this list, counted from 1, is the feature number in the message: the second
    // rectangle is reported as "feature 2".
    std::vector<std::string> features;
    // A fragment that must turn up in both runs. The last case stops after "feature 2 'gate': ",
    // which leaves the wording open but still pins the blame on the repeated name, not on its
    // first use.
    std::string message;  // after "FILE: "
  } cases[] = {
      {"an unknown kind", {rectangle("gate", "alarms", 48.15, 11.57, 48.16, 11.58)}, "feature 1 'gate': unknown kind 'alarms'"},
      {"a radar that the devices file does not declare",
       {rectangle("gate", "alarm", 48.15, 11.57, 48.16, 11.58, ",\"devices\":[\"radar-west\"]")},
       "feature 1 'gate': unknown device 'radar-west' (declared: radar-north)"},
      {"a camera named as a radar",
       {rectangle("gate", "alarm", 48.15, 11.57, 48.16, 11.58, ",\"devices\":[\"cam-gate\"]")},
       "feature 1 'gate': unknown device 'cam-gate' (declared: radar-north)"},
      {"a radar named as a camera",
       {rectangle("gate", "alarm", 48.15, 11.57, 48.16, 11.58, ",\"cameras\":[\"radar-north\"]")},
       "feature 1 'gate': unknown camera 'radar-north' (declared: cam-gate)"},
      {"one name twice, in the second feature",
       {rectangle("gate", "alarm", 48.15, 11.57, 48.16, 11.58), rectangle("gate", "watch", 48.0, 11.0, 48.1, 11.1)},
       "feature 2 'gate': "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so the events.jsonl looked at below cannot hold anything from
    // the case before.
    TempDir dir;
    sim_test::write_file(dir.file("devices.ini"), kDevices);
    const std::string zones = dir.file("zones.geojson");
    sim_test::write_file(zones, collection(c.features));

    quartest::ProcessResult check = run({"--check", "-c", dir.file("devices.ini"), "--zones", zones});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    // The check prints the mistake on stdout without the "quar: " prefix, while the start below
    // logs the same text on stderr with it.
    EXPECT_NE(check.out.find(zones + ": " + c.message), std::string::npos) << check.out;
    // Each case carries exactly one mistake, and the newline right after "1 error" pins both the
    // count and the singular.
    EXPECT_NE(check.err.find("quar: " + zones + ": 1 error\n"), std::string::npos) << check.err;

    // The same two files without --check. The audit file and the control socket are placed in the
    // temporary folder too, so the run stays apart from a quar on the same machine.
    quartest::ProcessResult start = run({"-c", dir.file("devices.ini"), "--zones", zones, "-a",
                                         dir.file("events.jsonl"), "--control", dir.file("control")});
    EXPECT_EQ(start.status, 1) << start.err;
    EXPECT_NE(start.err.find("quar: " + zones + ": " + c.message), std::string::npos) << start.err;
    EXPECT_NE(start.err.find("not starting without its zones"), std::string::npos) << start.err;
    // An event written before the zones were looked at would show up here, even though the start
    // ended with status 1.
    EXPECT_EQ(sim_test::read_file(dir.file("events.jsonl")), "") << "nothing ran";
  }
}

TEST(ZonesFile, ASoundFilePassesTheCheckAndAMissingOneStopsTheStart)
{
  TempDir dir;
  sim_test::write_file(dir.file("devices.ini"), kDevices);
  const std::string zones = dir.file("zones.geojson");
  // The counterpart of the swapped names above: the radar under devices, the camera under cameras.
  // The second rectangle shares three bounds with the first and begins at 11.578 instead of 11.57,
  // so it overlaps it, and that must not count as a mistake.
  sim_test::write_file(zones, collection({rectangle("gate", "alarm", 48.15, 11.57, 48.16, 11.58,
                                                    ",\"devices\":[\"radar-north\"],\"cameras\":[\"cam-gate\"]"),
                                          rectangle("trees", "exclusion", 48.15, 11.578, 48.16, 11.58)}));
  quartest::ProcessResult check = run({"--check", "-c", dir.file("devices.ini"), "--zones", zones});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Mistakes go to stdout, so a sound file leaves it empty; the summary goes to stderr and counts
  // the exclusion as a zone as well, hence 2.
  EXPECT_EQ(check.out, "");
  EXPECT_NE(check.err.find("quar: " + zones + ": sound (2 zones)\n"), std::string::npos) << check.err;

  // Nothing writes this file. The devices file is the sound one from above, so the zones path is
  // the one thing wrong with this start.
  const std::string gone = dir.file("nowhere.geojson");
  quartest::ProcessResult start = run({"-c", dir.file("devices.ini"), "--zones", gone, "-a", dir.file("events.jsonl"),
                                       "--control", dir.file("control")});
  EXPECT_EQ(start.status, 1) << start.err;
  EXPECT_NE(start.err.find("quar: " + gone + ": cannot be read"), std::string::npos) << start.err;

  // An audit file named alarms.jsonl: the alarm log beside it would be the
  // same file.
  quartest::ProcessResult same = run({"-c", dir.file("devices.ini"), "--zones", zones, "-a", dir.file("alarms.jsonl"),
                                      "--control", dir.file("control")});
  EXPECT_EQ(same.status, 1) << same.err;
  EXPECT_NE(same.err.find("quar: the alarm log '" + dir.file("alarms.jsonl") + "' is the audit log or the host log"),
            std::string::npos)
      << same.err;
}

} // namespace
