// "track show" against a running quar without an HTTP server: the track
// picture is kept all the same, with the trail length of --http-trail.
#include <gtest/gtest.h>

#include "control_test_util.h"

namespace {

using control_test::eventually;
using control_test::quar_x;
using control_test::record_field;
using control_test::Sim;
using control_test::words;
using sim_test::QuarRun;
using sim_test::radar_section;
using sim_test::read_file;
using sim_test::TempDir;

TEST(ControlTracks, TrackShowListsThePictureOfAQuarWithoutHttp)
{
  TempDir dir;
  Sim sim({"--targets", "3", "--interval", "100", "--position", "48.1,11.5"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-sim", sim.port), {"--track-picture", "--http-trail", "4"});
  quartest::ProcessResult list;
  ASSERT_TRUE(eventually(
      [&] {
        list = quar_x(quar.control_path, {"track show"});
        return list.out.find("\n3 live tracks\n") != std::string::npos;
      },
      20000))
      << list.out << list.err << read_file(quar.log_path);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.rfind("Track ", 0), 0u) << list.out;
  // The first row: identity, radar, number, last report (date, time, UTC), age.
  const std::string first_row = list.out.substr(list.out.find('\n') + 1, list.out.find('\n', list.out.find('\n') + 1) -
                                                                             list.out.find('\n') - 1);
  const std::vector<std::string> row = words(first_row);
  ASSERT_GE(row.size(), 10u) << list.out;
  EXPECT_EQ(row[1], "radar-sim") << list.out;
  const std::string id = row[0];
  EXPECT_NE(read_file(quar.events_path).find("\"id\":\"" + id + "\""), std::string::npos)
      << "the identity is the audit entries' id: " << id;

  // Its record, once the trail is full: no longer than --http-trail.
  quartest::ProcessResult record;
  ASSERT_TRUE(eventually(
      [&] {
        record = quar_x(quar.control_path, {"track show " + id});
        return record_field(record.out, "Trail") == "4 positions";
      },
      20000))
      << record.out << record.err;
  EXPECT_EQ(record.status, 0);
  EXPECT_EQ(record_field(record.out, "Track"), id) << record.out;
  EXPECT_EQ(record_field(record.out, "Radar"), "radar-sim") << record.out;
  EXPECT_NE(record_field(record.out, "Position").find("48."), std::string::npos) << record.out;
  EXPECT_NE(record_field(record.out, "Reports"), "") << record.out;

  struct Case {
    const char *command;
    int status;
    const char *out_has;
  } cases[] = {
      {"track show nobody", 1, "No live track 'nobody'"},
      {"track show a b", 1, "Usage: track show [<track>]"},
      {"core show help", 0, "track show"},
  };
  for (const Case &c : cases) {
    quartest::ProcessResult r = quar_x(quar.control_path, {c.command});
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.command << "\n" << r.out;
  }
}

// Without --http or --track-picture no picture runs (nothing would read
// it, and every radar thread would feed it), and track show says how to
// have one.
TEST(ControlTracks, WithoutAReaderThePictureDoesNotRun)
{
  TempDir dir;
  Sim sim({"--targets", "2", "--interval", "100", "--position", "48.1,11.5"});
  ASSERT_NE(sim.port, 0);
  QuarRun quar(dir, radar_section("radar-sim", sim.port));
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, 4, 20000)) << read_file(quar.log_path);
  quartest::ProcessResult r = quar_x(quar.control_path, {"track show"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("The track picture does not run (it runs with --http or --track-picture)"), std::string::npos)
      << r.out;
}

} // namespace
