// quar processes feeding the audit database: a SIGKILL in the middle of a
// batch and a restart lose and double nothing; the command line's rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "child_process.h"
#include "quar_run.h"
#include "store/audit_db.h"
#include "store/event_row.h"
#include "store_test_util.h"

namespace {

using namespace storetest;

// The entries in the audit file, as the sink reads them (a torn part that ran
// into the next entry gives that entry).
long long entries_in(const std::string &path)
{
  std::string text = quartest::read_file(path);
  long long n = 0;
  size_t at = 0;
  quar_store::EventFields e;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos)
      break;
    const char *line = text.data() + at;
    size_t len = nl - at;
    if (quar_store::event_parse(line, len, e))
      ++n;
    else if (size_t s = quar_store::event_salvage_offset(line, len); s != std::string::npos)
      ++n;
    at = nl + 1;
  }
  return n;
}

TEST(AuditDbProcess, KilledMidBatchAndRestartedLosesAndDoublesNothing)
{
  const std::string db = test_database();
  ASSERT_TRUE(server().create_database(db));
  sim_test::TempDir dir;
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "30000", "--targets", "5",
                              "--duration", "120"});
  std::optional<std::string> listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  const int port = sim_test::listening_port(*listening);
  ASSERT_GT(port, 0) << *listening;
  const std::string devices = sim_test::radar_section("radar-flood", port, "GEO_POSITION = [48.137, 11.575]\n"
                                                                          "ASSOCIATED_DEVICES = [\"cam-east\"]\n");
  const std::vector<std::string> db_args{"--audit-db", server().conninfo(db), "--audit-db-source", "flood-host"};
  {
    sim_test::QuarRun first(dir, devices, db_args);
    ASSERT_TRUE(wait_until([&] { return count_rows(db) >= 10000; }, 30000))
        << quartest::read_file(first.log_path);
    first.process.signal(SIGKILL);
    ASSERT_TRUE(first.process.wait_exit(5000));
  }
  const long long after_kill = count_rows(db);
  {
    sim_test::QuarRun second(dir, devices, db_args);
    ASSERT_TRUE(sim_test::wait_for_text(second.log_path, "resumes at entry", 10000))
        << quartest::read_file(second.log_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The radar stops; the database catches up with the file.
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait_exit(5000));
    const std::string events = dir.file("events.jsonl");
    sim_test::wait_until_quiet(events, 1000, 30000);  // quar has written out what it read
    ASSERT_TRUE(wait_until([&] { return count_rows(db) == entries_in(events); }, 45000))
        << count_rows(db) << " rows for " << entries_in(events) << " entries";
    long long elapsed = 0;
    ASSERT_TRUE(second.terminate(15000, elapsed));
    EXPECT_NE(quartest::read_file(second.log_path).find("every entry of the audit file is in the database"),
              std::string::npos)
        << quartest::read_file(second.log_path);
  }
  const long long in_file = entries_in(dir.file("events.jsonl"));
  EXPECT_GT(in_file, after_kill);
  EXPECT_EQ(counts(db), std::to_string(in_file) + "|" + std::to_string(in_file));
  EXPECT_EQ(server().sql(db, "SELECT count(*) FROM quar_event WHERE device <> 'radar-flood'"), "0");
  EXPECT_EQ(server().sql(db, "SELECT count(DISTINCT source_id) FROM quar_event"), "1");
}

TEST(AuditDbProcess, CommandLineRules)
{
  sim_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--audit-db", "dbname=quar"}, "needs an audit file (-a FILE)"},
      {{"-a", "-", "--audit-db", "dbname=quar"}, "needs an audit file (-a FILE)"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname=quar password=s3cret"}, "password file"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "postgresql://w:s3cret@127.0.0.1/quar"}, "password file"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname='quar"}, "not a connection string"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname=quar", "--audit-db-retention-days", "-3"}, "not a number of days"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname=quar", "--audit-db-retention-days", "a week"}, "not a number of days"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname=quar", "--audit-db-connections", "0"}, "not a number of connections"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname=quar", "--audit-db-connections", "33"}, "not a number of connections"},
      {{"-a", dir.file("e.jsonl"), "--audit-db", "dbname=quar", "--audit-db-connections", "many"}, "not a number of connections"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv{QUAR_BINARY, "-M", QUAR_MODULE_DIR, "-x", "module show"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string err = dir.file("stderr");
    sim_test::ChildProcess quar(argv, err, false);
    ASSERT_TRUE(quar.wait_exit(5000));
    EXPECT_TRUE(quar.exited_with(1));
    const std::string text = quartest::read_file(err);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

} // namespace

namespace {

// The status command shows the database's state and the entries not in it,
// asked of a running quar until the sink has got as far as the case says (a
// busy machine may take longer than any fixed wait).
TEST(AuditDbProcess, StatusShowsTheDatabase)
{
  const std::string db = storetest::test_database();
  ASSERT_TRUE(storetest::server().create_database(db));
  struct Case {
    std::string conninfo;
    const char *says;
  } cases[] = {
      {storetest::server().conninfo(db), "Database: connected, 0 entries pending, 300 sent, 0 lines skipped"},
      {"host=127.0.0.1 port=1 dbname=quar connect_timeout=2", "Database: unreachable, 300 entries pending, 0 sent"},
  };
  for (const Case &c : cases) {
    sim_test::TempDir dir;
    storetest::append_lines(dir.file("events.jsonl"), 0, 300);
    // A radar that nobody answers keeps quar running and writes no entry.
    sim_test::QuarRun quar(dir, sim_test::radar_section("radar-quiet", 1), {"--audit-db", c.conninfo});
    std::string last;
    const bool shown = storetest::wait_until(
        [&] {
          sim_test::ChildProcess status({QUAR_BINARY, "--control", quar.control_path, "-x", "status"},
                                        dir.file("status.stderr"));
          std::optional<std::string> line = status.read_line_starting("Database:", 5000);
          status.wait_exit(5000);
          if (line)
            last = *line;
          return line && line->rfind(c.says, 0) == 0;
        },
        30000);
    EXPECT_TRUE(shown) << "last shown: " << last << "\n"
                       << quartest::read_file(dir.file("status.stderr")) << quartest::read_file(quar.log_path);
    long long elapsed = 0;
    ASSERT_TRUE(quar.terminate(15000, elapsed));
    EXPECT_TRUE(quar.process.exited_with(0));
  }
}

// --audit-db-connections sets how many server sessions copy the entries:
// the state file names them (with the main session), and the server holds
// each while quar runs.
TEST(AuditDbProcess, ConnectionsAsSet)
{
  const std::string db = storetest::test_database();
  ASSERT_TRUE(storetest::server().create_database(db));
  for (const int connections : {1, 3}) {
    sim_test::TempDir dir;
    const std::string events = dir.file("events.jsonl");
    storetest::append_lines(events, 0, 300);
    sim_test::QuarRun quar(dir, sim_test::radar_section("radar-quiet", 1),
                           {"--audit-db", storetest::server().conninfo(db), "--audit-db-source",
                            "host-" + std::to_string(connections), "--audit-db-connections",
                            std::to_string(connections)});
    std::vector<std::string> pids;
    const bool named = storetest::wait_until(
        [&] {
          const std::string state = quartest::read_file(quar_store::audit_db_state_path(events));
          pids.clear();
          for (size_t at = state.find("\"pid\":"); at != std::string::npos; at = state.find("\"pid\":", at + 1))
            pids.push_back(std::to_string(std::atoll(state.c_str() + at + 6)));
          return state.find("\"next_seq\":300") != std::string::npos;
        },
        30000);
    ASSERT_TRUE(named) << quartest::read_file(quar.log_path);
    ASSERT_EQ(pids.size(), static_cast<size_t>(connections) + 1) << quartest::read_file(quar_store::audit_db_state_path(events));
    std::string list;
    for (const std::string &pid : pids)
      list += (list.empty() ? "" : ",") + pid;
    EXPECT_EQ(storetest::server().sql(db, "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + list + ")"),
              std::to_string(connections + 1));
    long long elapsed = 0;
    ASSERT_TRUE(quar.terminate(15000, elapsed));
  }
}

} // namespace

namespace {

// Two quar processes with devices files of their own write into one
// database at once, each in its own key space; one stops and starts again
// and goes on after its own last entry while the other keeps writing.
TEST(AuditDbProcess, TwoHostsIntoOneDatabase)
{
  const std::string db = storetest::test_database();
  ASSERT_TRUE(storetest::server().create_database(db));
  struct Host {
    std::unique_ptr<sim_test::TempDir> dir = std::make_unique<sim_test::TempDir>();
    std::unique_ptr<sim_test::ChildProcess> sim;
    std::unique_ptr<sim_test::QuarRun> quar;
    std::string devices;
  } hosts[2];
  const std::vector<std::string> db_args{"--audit-db", storetest::server().conninfo(db)};
  for (int h = 0; h < 2; ++h) {
    hosts[h].sim = std::make_unique<sim_test::ChildProcess>(std::vector<std::string>{
        SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "8000", "--targets", "3", "--duration", "120"});
    std::optional<std::string> listening = hosts[h].sim->read_line(5000);
    ASSERT_TRUE(listening);
    hosts[h].devices = sim_test::radar_section(h == 0 ? "radar-west" : "radar-east",
                                               sim_test::listening_port(*listening),
                                               "GEO_POSITION = [48.137, 11.575]\n");
    hosts[h].quar = std::make_unique<sim_test::QuarRun>(*hosts[h].dir, hosts[h].devices, db_args);
  }
  auto rows_of = [&](const char *device) {
    return std::atoll(storetest::server()
                          .sql(db, std::string("SELECT count(*) FROM quar_event WHERE device = '") + device + "'")
                          .c_str());
  };
  ASSERT_TRUE(storetest::wait_until([&] { return rows_of("radar-west") >= 8000 && rows_of("radar-east") >= 8000; },
                                    30000))
      << quartest::read_file(hosts[0].quar->log_path);

  long long elapsed = 0;
  ASSERT_TRUE(hosts[0].quar->terminate(15000, elapsed));
  const long long west_before = rows_of("radar-west");
  hosts[0].quar = std::make_unique<sim_test::QuarRun>(*hosts[0].dir, hosts[0].devices, db_args);
  ASSERT_TRUE(sim_test::wait_for_text(hosts[0].quar->log_path,
                                      "resumes at entry " + std::to_string(west_before), 10000))
      << quartest::read_file(hosts[0].quar->log_path);
  // The restarted host writes more before the radars stop.
  ASSERT_TRUE(sim_test::wait_for_lines(hosts[0].dir->file("events.jsonl"), static_cast<size_t>(west_before) + 100, 20000));
  for (Host &host : hosts) {
    host.sim->signal(SIGTERM);
    ASSERT_TRUE(host.sim->wait_exit(5000));
  }
  for (Host &host : hosts)
    sim_test::wait_until_quiet(host.dir->file("events.jsonl"), 1000, 30000);
  for (Host &host : hosts) {
    const std::string events = host.dir->file("events.jsonl");
    ASSERT_TRUE(storetest::wait_until(
        [&] {
          return storetest::server().sql(db, "SELECT count(*) FROM quar_event e JOIN quar_source s USING (source_id)"
                                             " WHERE s.name LIKE '%" + host.dir->path() + "/events.jsonl'") ==
                 std::to_string(entries_in(events));
        },
        30000))
        << host.dir->path();
  }
  EXPECT_EQ(storetest::server().sql(db, "SELECT count(*) FROM quar_source WHERE log = 'events'"), "2");
  EXPECT_EQ(storetest::server().sql(db, "SELECT count(DISTINCT device) FROM quar_event GROUP BY source_id"), "1\n1");
  EXPECT_EQ(storetest::counts(db, "device = 'radar-west'"),
            std::to_string(entries_in(hosts[0].dir->file("events.jsonl"))) + "|" +
                std::to_string(entries_in(hosts[0].dir->file("events.jsonl"))));
  EXPECT_GT(rows_of("radar-west"), west_before);
}

} // namespace

namespace {

// logrotate's way: the audit file renamed, then SIGHUP (quar opens the path
// again); both files reach the database whole, once, under one source.
TEST(AuditDbProcess, RotatedAuditFileReachesTheDatabaseWhole)
{
  const std::string db = storetest::test_database();
  ASSERT_TRUE(storetest::server().create_database(db));
  sim_test::TempDir dir;
  sim_test::ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "40000", "--targets", "5",
                              "--duration", "120"});
  std::optional<std::string> listening = sim.read_line(5000);
  ASSERT_TRUE(listening);
  sim_test::QuarRun quar(dir, sim_test::radar_section("radar-rot", sim_test::listening_port(*listening),
                                                      "GEO_POSITION = [48.137, 11.575]\n"),
                         {"--audit-db", storetest::server().conninfo(db)});
  const std::string events = dir.file("events.jsonl");
  ASSERT_TRUE(sim_test::wait_for_lines(events, 5000, 20000));
  ASSERT_EQ(::rename(events.c_str(), (events + ".1").c_str()), 0);
  quar.process.signal(SIGHUP);
  ASSERT_TRUE(sim_test::wait_for_lines(events, 1000, 20000)) << quartest::read_file(quar.log_path);
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.wait_exit(5000));
  sim_test::wait_until_quiet(events, 1000, 30000);  // quar has written out what it read
  const long long total = entries_in(events + ".1") + entries_in(events);
  ASSERT_TRUE(storetest::wait_until([&] { return storetest::count_rows(db) == total; }, 30000))
      << storetest::count_rows(db) << " rows for " << total << "\n" << quartest::read_file(quar.log_path);
  EXPECT_EQ(storetest::counts(db), std::to_string(total) + "|" + std::to_string(total));
  EXPECT_EQ(storetest::server().sql(db, "SELECT count(*) FROM quar_source WHERE log = 'events'"), "1");
  EXPECT_NE(quartest::read_file(quar.log_path).find("the audit file was replaced"), std::string::npos);
  long long elapsed = 0;
  EXPECT_TRUE(quar.terminate(15000, elapsed));
}

} // namespace
