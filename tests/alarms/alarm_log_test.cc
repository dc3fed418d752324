// The alarm log: its lines rebuild the open alarms after a restart (no
// alarm lost or doubled, carried lines adding no history); a write that
// fails inside a line leaves no fragment and the line is written later (a
// batch of lines likewise, whole); a torn tail from an earlier run is
// settled; a rename and reopen moves on to the new file.
#include <jansson.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarms/alarm_engine.h"
#include "alarms/alarm_log.h"
#include "alarms/alarm_record.h"
#include "temp_dir.h"

namespace {

using quar_alarms::Alarm;
using quar_alarms::AlarmEngine;
using quar_alarms::AlarmLog;
using quar_alarms::AlarmState;
using quar_alarms::Outcome;
using quar_alarms::Sighting;

quar_zones::Zone gate()
{
  quar_zones::Zone z;
  z.name = "gate";
  z.severity = quar_zones::Severity::high;
  z.min_sightings = 1;
  z.polygons = {{{{11.0, 48.0}, {11.1, 48.0}, {11.1, 48.1}, {11.0, 48.1}, {11.0, 48.0}}}};
  return z;
}

bool all_json(const std::vector<std::string> &lines)
{
  for (const std::string &l : lines) {
    json_error_t e;
    json_t *o = json_loads(l.c_str(), 0, &e);
    if (!json_is_object(o))
      return false;
    json_decref(o);
  }
  return true;
}

TEST(AlarmLog, ItsLinesRebuildTheOpenAlarmsAfterARestart)
{
  quar_alarms::Settings never_lost;
  never_lost.lost_after_ms = 1 << 30;
  AlarmEngine engine({gate()}, never_lost);
  std::vector<std::string> lines;
  auto record = [&](const Outcome &o) {
    for (const auto &e : o.alarms)
      lines.push_back(quar_alarms::alarm_line(e.alarm, e.change));
    for (const auto &z : o.zones)
      lines.push_back(quar_alarms::zone_line(z));
  };
  int64_t now = 1798848000000;
  Outcome o;
  // Three tracks: A stays (then acknowledged), B leaves (cleared, not
  // acknowledged), C leaves after an acknowledgement (closed).
  for (const char *id : {"A", "B", "C"}) {
    engine.report(Sighting{"radar-north", id, id, now += 1000, 48.05, 11.05}, o);
  }
  std::string why;
  ASSERT_TRUE(engine.acknowledge(engine.alarms()[0].id, "alice", "checked", now, o, why));
  ASSERT_TRUE(engine.acknowledge(engine.alarms()[2].id, "bob", "", now, o, why));
  engine.report(Sighting{"radar-north", "B", "B", now += 1000, 48.5, 11.05}, o);
  engine.report(Sighting{"radar-north", "C", "C", now += 1000, 48.5, 11.05}, o);
  engine.tick(now += 10000, o);
  ASSERT_TRUE(engine.arm("gate", false, 600, "alice", now, o, why));
  record(o);
  ASSERT_TRUE(all_json(lines));
  // Carried into a new file after a rotation: the same alarms, no history added.
  for (const Alarm &a : engine.alarms())
    if (a.state != AlarmState::closed)
      lines.push_back(quar_alarms::alarm_line(a, a.history.back(), true));

  std::vector<Alarm> open = quar_alarms::open_alarms_of(lines);
  std::vector<Alarm> want;
  for (const Alarm &a : engine.alarms())
    if (a.state != AlarmState::closed)
      want.push_back(a);
  ASSERT_EQ(open.size(), 2u);
  ASSERT_EQ(open.size(), want.size());
  for (size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(want[i].opening.track_id);
    EXPECT_EQ(open[i].id, want[i].id);
    EXPECT_EQ(open[i].state, want[i].state);
    EXPECT_EQ(open[i].zone, "gate");
    EXPECT_EQ(open[i].severity, quar_zones::Severity::high);
    EXPECT_EQ(open[i].opening.track_id, want[i].opening.track_id);
    EXPECT_EQ(open[i].opening.ms, want[i].opening.ms);
    EXPECT_DOUBLE_EQ(open[i].last.lat, want[i].last.lat);
    EXPECT_EQ(open[i].last.ms, want[i].last.ms);
    ASSERT_EQ(open[i].history.size(), want[i].history.size());
    EXPECT_EQ(open[i].history.back().by, want[i].history.back().by);
  }
  EXPECT_EQ(open[0].state, AlarmState::active_acked);     // A
  EXPECT_EQ(open[1].state, AlarmState::cleared_unacked);  // B
  EXPECT_EQ(open[0].history.back().note, "checked");

  // Restored into a new engine: acknowledged again is refused, B can be closed,
  // A's track opens no second alarm.
  AlarmEngine after({gate()}, never_lost);
  for (const Alarm &a : open)
    after.restore(a);
  Outcome o2;
  EXPECT_FALSE(after.acknowledge(open[0].id, "carol", "", now, o2, why));
  EXPECT_TRUE(after.acknowledge(open[1].id, "carol", "", now, o2, why));
  after.report(Sighting{"radar-north", "A", "A", now += 1000, 48.05, 11.05}, o2);
  for (const auto &e : o2.alarms)
    EXPECT_FALSE(e.change.opened) << e.alarm.opening.track_id;
}

TEST(AlarmLog, AWriteThatFailsInsideALineLeavesNoFragmentAndIsWrittenLater)
{
  quartest::TempDir dir("alarm-log");
  const std::string path = dir.file("alarms.jsonl");
  AlarmLog log;
  std::string why;
  ASSERT_TRUE(log.open(path, why)) << why;
  log.append(R"({"time":"2027-01-02T00:00:00.000Z","n":1})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit limited = original;
  limited.rlim_cur = static_cast<rlim_t>(st.st_size + 10);  // room for part of a line
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  log.append(R"({"time":"2027-01-02T00:00:01.000Z","n":2,"padding":"................"})");
  log.append(R"({"time":"2027-01-02T00:00:02.000Z","n":3})");
  const std::string during = quartest::read_file(path);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(during.size(), static_cast<size_t>(st.st_size)) << during;  // cut back, not torn
  EXPECT_EQ(log.waiting(), 2u);
  EXPECT_GE(log.failures(), 1u);
  ASSERT_TRUE(log.flush());
  const std::vector<std::string> lines = AlarmLog::read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(all_json(lines));
  EXPECT_NE(lines[1].find("\"n\":2"), std::string::npos);  // in order
  EXPECT_NE(lines[2].find("\"n\":3"), std::string::npos);
  EXPECT_EQ(log.lost(), 0u);
}

// A batch of lines (one round of the alarm thread) goes out in one write,
// in order; when that write fails inside it, it is cut back and its lines
// wait, in order, for the next append or flush: never a fragment.
TEST(AlarmLog, ABatchIsWrittenWholeOrWaitsWhole)
{
  quartest::TempDir dir("alarm-log-batch");
  const std::string path = dir.file("alarms.jsonl");
  AlarmLog log;
  std::string why;
  ASSERT_TRUE(log.open(path, why)) << why;
  log.append(std::vector<std::string>{R"({"n":1})", R"({"n":2})"});
  EXPECT_EQ(log.written(), 2u);
  EXPECT_EQ(log.waiting(), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(quartest::read_file(path), "{\"n\":1}\n{\"n\":2}\n");

  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit limited = original;
  limited.rlim_cur = static_cast<rlim_t>(st.st_size + 12);  // room for the first line and part of the second
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  log.append(std::vector<std::string>{R"({"n":3})", R"({"n":4,"padding":"......"})", R"({"n":5})"});
  const std::string during = quartest::read_file(path);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
  sigaction(SIGXFSZ, &previous, nullptr);
  // No fragment: whole lines only (those that fit are written one by one).
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.back(), '\n') << during;
  EXPECT_TRUE(all_json(AlarmLog::read_lines(path))) << during;
  EXPECT_GE(log.waiting(), 2u);
  log.append(std::vector<std::string>{R"({"n":6})"});  // behind those that wait
  ASSERT_TRUE(log.flush());
  const std::vector<std::string> lines = AlarmLog::read_lines(path);
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("{\"n\":" + std::to_string(i + 1), 0), 0u) << lines[i];
  EXPECT_EQ(log.written(), 6u);
  EXPECT_EQ(log.lost(), 0u);
}

TEST(AlarmLog, ATornTailIsSettledAndARenamedFileIsLeftForTheNewOne)
{
  quartest::TempDir dir("alarm-log");
  struct Case {
    std::string before, after;
  } cases[] = {
      {"{\"n\":1}\n{\"time\":\"2027-01-02T00:0", "{\"n\":1}\n"},  // a fragment: cut off
      {"{\"n\":1}\n{\"n\":2}", "{\"n\":1}\n{\"n\":2}\n"},        // a whole line: ended
      {"{\"n\":1}\n", "{\"n\":1}\n"},
      {"", ""},
  };
  for (const Case &c : cases) {
    const std::string path = dir.file("torn.jsonl");
    quartest::write_file(path, c.before);
    AlarmLog log;
    std::string why;
    ASSERT_TRUE(log.open(path, why)) << why;
    EXPECT_EQ(quartest::read_file(path), c.after) << c.before;
    log.append("{\"n\":9}");
    EXPECT_EQ(quartest::read_file(path), c.after + "{\"n\":9}\n") << c.before;
  }
  const std::string path = dir.file("alarms.jsonl");
  AlarmLog log;
  std::string why;
  ASSERT_TRUE(log.open(path, why));
  log.append("{\"n\":1}");
  ASSERT_EQ(std::rename(path.c_str(), dir.file("alarms.jsonl.1").c_str()), 0);
  log.append("{\"n\":2}");  // still the old file until reopened
  ASSERT_TRUE(log.reopen(why)) << why;
  log.append("{\"n\":3}");
  EXPECT_EQ(quartest::read_file(dir.file("alarms.jsonl.1")), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(quartest::read_file(path), "{\"n\":3}\n");
  EXPECT_FALSE(log.open(dir.path(), why));
  EXPECT_EQ(why, "Is a directory");
}

} // namespace
