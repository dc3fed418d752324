// Reloading the devices file of a running quar (core reload and SIGHUP):
// added devices start, removed ones stop, changed ones restart, unchanged
// ones keep their connection and track identities; a bad file changes
// nothing.
#include <signal.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "control_test_util.h"

namespace {

using control_test::device_row;
using control_test::eventually;
using control_test::quar_x;
using control_test::record_field;
using control_test::Sim;
using control_test::words;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;
using sim_test::wait_for_text;

// Events carry their creation time as wall-clock milliseconds, so a moment to compare them with
// must come from system_clock. A monotonic clock has another zero point and would not fit the
// since argument of identities().
long long wall_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Track number -> identities of one device's events made at or after
// since (wall-clock milliseconds).
std::map<std::string, std::set<std::string>> identities(const std::string &audit, const std::string &device,
                                                        long long since = 0)
{
  // A set per track, so repeated events with the same id add nothing: a track that kept its
  // identity has one entry, and one that was given a second id has two.
  std::map<std::string, std::set<std::string>> out;
  for (const sim_test::Json &event : sim_test::read_audit(audit).events) {
    const json_t *e = event.get();
    // atoll gives 0 for text that is not a number, so an event without a usable creation time
    // passes under the default since of 0 and is dropped as soon as a real time is asked for.
    if (sim_test::json_text(e, "device") != device ||
        std::atoll(sim_test::classifier_value(e, "GEO-target", "created").c_str()) < since)
      continue;
    out[sim_test::classifier_value(e, "GEO-Pathfinder-trackid")].insert(sim_test::json_text(e, "id"));
  }
  return out;
}

// Reads the whole audit file again on each call, so it can be polled through eventually() while
// quar is still writing.
size_t events_of(const std::string &audit, const std::string &device)
{
  size_t n = 0;
  for (const sim_test::Json &e : sim_test::read_audit(audit).events)
    n += sim_test::json_text(e.get(), "device") == device;
  return n;
}

enum class Trigger { command, hangup };

// The parameter chooses how the reload is asked for, and each TEST_P body runs once per trigger.
// Only the command has a reply to check; after a SIGHUP the log is the one sign that the reload is
// done, so the steps both runs share wait on the log.
class Reload : public ::testing::TestWithParam<Trigger> {};

TEST_P(Reload, AddsRemovesRestartsAndKeepsTheUnchanged)
{
  TempDir dir;
  Sim sim({"--targets", "3", "--interval", "100", "--seed", "7"});
  ASSERT_NE(sim.port, 0);
  // The section text for radar-keep must be the same before and after the reload. Sharing this
  // line between both files ensures that, while radar-change gets another position later.
  const std::string at = "GEO_POSITION = [48.1, 11.5]\n";
  QuarRun quar(dir, radar_section("radar-keep", sim.port, at) + radar_section("radar-gone", sim.port, at) +
                        radar_section("radar-change", sim.port, at));
  // All three must be connected before the reload, because the count of closed connections further
  // down expects one from radar-gone and one from radar-change.
  for (const char *id : {"radar-keep", "radar-gone", "radar-change"})
    ASSERT_TRUE(wait_for_text(quar.log_path, std::string(id) + ": connected to", 10000)) << read_file(quar.log_path);
  // Identities can only be compared for tracks seen before the reload, so both compared radars
  // need some events first. radar-gone is not waited for, as its identities are not compared.
  ASSERT_TRUE(eventually([&] { return events_of(quar.events_path, "radar-keep") >= 6; }, 5000));
  ASSERT_TRUE(eventually([&] { return events_of(quar.events_path, "radar-change") >= 6; }, 5000));
  const std::string keep_before = quar_x(quar.control_path, {"device show radar-keep"}).out;
  const auto keep_ids = identities(quar.events_path, "radar-keep");
  const auto change_ids = identities(quar.events_path, "radar-change");

  // radar-new is put first and radar-keep moves down behind a comment line. This shows that a
  // section's place in the file does not count as a change, and lets the order check below tell
  // file order from adding at the end.
  sim_test::write_file(dir.file("devices.ini"),
                       "; one kept, one removed, one changed, one added\n" +
                           radar_section("radar-new", sim.port, at) + radar_section("radar-keep", sim.port, at) +
                           radar_section("radar-change", sim.port, "GEO_POSITION = [48.2, 11.6]\n"));
  if (GetParam() == Trigger::command) {
    quartest::ProcessResult r = quar_x(quar.control_path, {"core reload"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Reloaded: added radar-new; removed radar-gone; changed radar-change; unchanged radar-keep\n");
  } else {
    quar.process.signal(SIGHUP);
  }
  ASSERT_TRUE(wait_for_text(quar.log_path,
                            "added radar-new; removed radar-gone; changed radar-change; unchanged radar-keep", 10000))
      << read_file(quar.log_path);
  // Taken after the log reported the reload, so events created from here on belong to the new set
  // of devices.
  const long long reloaded = wall_ms();

  // Two connections ended (removed, changed); the kept one goes on.
  int closed = 0;
  // Waits up to 5 s for each line until two closings are seen, then 1.5 s more for a line that
  // should not come. If the kept radar also dropped its connection, closed would reach 3 and the
  // check below would fail.
  while (std::optional<std::string> line = sim.process.read_line_starting("client ", closed < 2 ? 5000 : 1500))
    closed += line->find(" closed (") != std::string::npos;
  EXPECT_EQ(closed, 2) << "connections ended at the reload";

  quartest::ProcessResult show = quar_x(quar.control_path, {"device show"});
  EXPECT_EQ(device_row(show.out, "radar-gone"), "") << show.out;
  EXPECT_NE(show.out.find("3 devices"), std::string::npos) << show.out;
  EXPECT_LT(show.out.find("\nradar-new "), show.out.find("\nradar-keep ")) << "in file order: " << show.out;
  // Being listed does not mean being connected, so the state, the third word of the row, is
  // polled.
  ASSERT_TRUE(eventually([&] { return words(device_row(quar_x(quar.control_path, {"device show"}).out,
                                                       "radar-new")).at(2) == "connected"; },
                         5000));
  const std::string keep_after = quar_x(quar.control_path, {"device show radar-keep"}).out;
  EXPECT_EQ(record_field(keep_after, "Runs"), "1 (0 restarts)") << keep_after;
  // Only the first 27 characters are compared, so whatever the field says after them may differ
  // between the two calls.
  EXPECT_EQ(record_field(keep_after, "Connected since").substr(0, 27),
            record_field(keep_before, "Connected since").substr(0, 27)) << "the same connection"
      << keep_before << keep_after;

  // The kept device's tracks keep their identities; the changed one's track
  // table is new.
  ASSERT_TRUE(eventually([&] { return identities(quar.events_path, "radar-keep", reloaded).size() >= 2; }, 5000));
  ASSERT_TRUE(eventually([&] { return identities(quar.events_path, "radar-change", reloaded).size() >= 2; }, 5000));
  // Counts the tracks present on both sides of the reload. Without it the loop would pass having
  // compared nothing, if every track number were new.
  size_t compared = 0;
  for (const auto &[track, ids] : identities(quar.events_path, "radar-keep", reloaded)) {
    auto before = keep_ids.find(track);
    if (before == keep_ids.end())
      continue;
    ++compared;
    // The whole sets must match: with {a} before, {a, b} after fails as well, since the track was
    // then given a second identity.
    EXPECT_EQ(ids, before->second) << "track " << track << " of the unchanged radar";
  }
  EXPECT_GE(compared, 1u);
  for (const auto &[track, ids] : identities(quar.events_path, "radar-change", reloaded)) {
    auto before = change_ids.find(track);
    if (before == change_ids.end())
      continue;
    for (const std::string &id : ids) {
      // The opposite of the check above: a track number may come back, but with none of its old
      // ids. With {a} before, {b} passes and {a, b} fails.
      EXPECT_EQ(before->second.count(id), 0u) << "track " << track << " of the changed radar kept " << id;
    }
  }
  // The 200 ms leave room for events the removed radar made just around the moment the reload was
  // logged.
  EXPECT_EQ(identities(quar.events_path, "radar-gone", reloaded + 200).size(), 0u)
      << "the removed radar makes no events";

  // A file with an error: refused whole, the running set stays.
  sim_test::write_file(dir.file("devices.ini"), radar_section("radar-keep", sim.port, at) + "this is not ini\n");
  if (GetParam() == Trigger::command) {
    quartest::ProcessResult bad = quar_x(quar.control_path, {"core reload"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("reload refused, the running devices stay: " + dir.file("devices.ini") + ":"),
              std::string::npos)
        << bad.out;
  } else {
    quar.process.signal(SIGHUP);
  }
  EXPECT_TRUE(wait_for_text(quar.log_path, "Reload refused, the running devices stay: " + dir.file("devices.ini"),
                            5000))
      << read_file(quar.log_path);
  // The bad file holds one sound section before its broken line. Had that part been applied, one
  // device would be left; three show that nothing was taken from it.
  EXPECT_NE(quar_x(quar.control_path, {"device show"}).out.find("3 devices"), std::string::npos);

  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

// A file that quar --check rejects is refused whole: the radar in force
// keeps its connection, the console gets the errors and status 1, the log
// names them; the same file with its mistakes mended is applied.
TEST_P(Reload, RefusesAFileThatTheCheckRejects)
{
  TempDir dir;
  Sim sim({"--targets", "2", "--interval", "100"});
  ASSERT_NE(sim.port, 0);
  const std::string at = "GEO_POSITION = [48.1, 11.5]\n";
  QuarRun quar(dir, radar_section("radar-mast", sim.port, at));
  ASSERT_TRUE(wait_for_text(quar.log_path, "radar-mast: connected to", 10000)) << read_file(quar.log_path);
  const std::string before = quar_x(quar.control_path, {"device show radar-mast"}).out;
  const std::string port = std::to_string(sim.port);

  struct Case {
    const char *name;
    std::string devices;
    std::vector<std::string> errors; // each named, "@" for the file
  } cases[] = {
      {"an interface misspelt", "[radar-mast]\ninterface = Pathfnder\nDEVIP = 127.0.0.1\nHTTP_PORT = " + port + "\n",
       {"@:2: device 'radar-mast': key 'interface': no loaded module provides the interface 'Pathfnder'"}},
      {"an address missing, beside a sound radar",
       radar_section("radar-mast", sim.port, at) + "[radar-new]\ninterface = Pathfinder\nHTTP_PORT = " + port + "\n",
       {"@:7: device 'radar-new': key 'DEVIP': missing"}},
      {"two errors, one warning",
       "[radar-mast]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = 0\nGEO_POSITION = [91, 0]\n"
       "ASSOCIATED_DEVICES = [\"cam-x\"]\n",
       {"@:4: device 'radar-mast': key 'HTTP_PORT': port 0", "@:5: device 'radar-mast': key 'GEO_POSITION': latitude 91"}},
  };
  const std::string file = dir.file("devices.ini");
  // Puts the real path in place of "@", as the temporary folder is only known at run time. It
  // works on a copy, so the same error can be looked for in the reply and again in the log.
  auto placed = [&](std::string text) {
    for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p))
      text.replace(p, 1, file);
    return text;
  };
  // The log keeps the refusals of earlier cases, so finding one is not enough. In the second case
  // the count stays at 1 until the new refusal is written, and the wait ends at 2.
  size_t refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim_test::write_file(file, c.devices);
    if (GetParam() == Trigger::command) {
      quartest::ProcessResult r = quar_x(quar.control_path, {"core reload"});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      // rfind from position 0 asks whether the reply starts with this text, so the refusal and its
      // error count must be the first line.
      EXPECT_EQ(r.out.rfind("reload refused, the running devices stay: " + file + ": " +
                                std::to_string(c.errors.size()) + (c.errors.size() == 1 ? " error\n" : " errors\n"),
                            0),
                0u)
          << r.out;
      for (const std::string &error : c.errors)
        EXPECT_NE(r.out.find("\n" + placed(error)), std::string::npos) << error << "\n" << r.out;
    } else {
      quar.process.signal(SIGHUP);
    }
    ++refusals;
    ASSERT_TRUE(eventually([&] {
      const std::string log = read_file(quar.log_path);
      size_t n = 0;
      for (size_t p = log.find("Reload refused, the running devices stay: " + file); p != std::string::npos;
           p = log.find("Reload refused, the running devices stay: " + file, p + 1))
        ++n;
      return n == refusals;
    }, 5000)) << read_file(quar.log_path);
    const std::string log = read_file(quar.log_path);
    // The log is read once after the refusal was counted, so the errors must be in it by then. No
    // error text occurs in two cases, so an earlier case cannot satisfy a later one.
    for (const std::string &error : c.errors)
      EXPECT_NE(log.find(placed(error)), std::string::npos) << error;
    const std::string show = quar_x(quar.control_path, {"device show"}).out;
    EXPECT_EQ(device_row(show, "radar-new"), "") << show;
    EXPECT_EQ(words(device_row(show, "radar-mast")).at(2), "connected") << show;
  }
  // Searches the log from the start of the run, which covers all the refusals at once.
  EXPECT_EQ(read_file(quar.log_path).find("Reloaded " + file), std::string::npos) << "nothing was applied";
  const std::string after = quar_x(quar.control_path, {"device show radar-mast"}).out;
  // The state "connected" would also be seen after a quick restart. The run count and the
  // connection time rule that out.
  EXPECT_EQ(record_field(after, "Runs"), "1 (0 restarts)") << after;
  EXPECT_EQ(record_field(after, "Connected since").substr(0, 27), record_field(before, "Connected since").substr(0, 27))
      << "the same connection";

  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

// The function names the runs CoreReload and Sighup in place of an index. GoogleTest needs these
// names to be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(ByCommandAndSignal, Reload, ::testing::Values(Trigger::command, Trigger::hangup),
                         [](const ::testing::TestParamInfo<Trigger> &case_info) {
                           return case_info.param == Trigger::command ? std::string("CoreReload") : std::string("Sighup");
                         });

// A device that is unchanged in the file but failed (its module refused to
// start it) is started again by a reload, not kept failed as unchanged.
TEST(ReloadRetry, AFailedDeviceUnchangedInTheFileStartsAgain)
{
  TempDir dir;
  const std::string flag = dir.file("refuse-init");
  // The file must exist before quar starts, or echo-a would not fail at first. echo-b has no such
  // key and serves as the device that keeps running.
  sim_test::write_file(flag, "");
  const std::string devices = "[echo-a]\ninterface = TestEcho\nINIT_FAILS_WHILE = " + flag + "\n[echo-b]\ninterface = TestEcho\n";
  QuarRun quar(dir, devices, {"-M", QUAR_TEST_MODULES});
  ASSERT_TRUE(wait_for_text(quar.log_path, "TestEcho 'echo-b': run 1 starts", 10000)) << read_file(quar.log_path);
  // Read once without polling: it relies on echo-a having been tried by the time echo-b, which
  // comes later in the file, logs its first run.
  ASSERT_EQ(control_test::state_of(quar.control_path, "echo-a"), "failed") << read_file(quar.log_path);

  // The module would start it now; the file is the same.
  ASSERT_EQ(::unlink(flag.c_str()), 0);
  quartest::ProcessResult r = quar_x(quar.control_path, {"core reload"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("unchanged echo-b"), std::string::npos) << "the running one is kept: " << r.out;
  // Run 1, not 2: the refused start did not count as a run.
  EXPECT_TRUE(wait_for_text(quar.log_path, "TestEcho 'echo-a': run 1 starts", 5000)) << read_file(quar.log_path);
  EXPECT_TRUE(eventually([&] { return control_test::state_of(quar.control_path, "echo-a") == "running"; }, 5000))
      << quar_x(quar.control_path, {"device show"}).out;

  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(5000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << read_file(quar.log_path);
}

} // namespace
