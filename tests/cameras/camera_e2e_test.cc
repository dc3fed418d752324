// quar with a radar and cameras: every snapshot request of every event is
// answered in the snapshot log, pictures are whole, a slow camera holds no
// one up, and the password shows nowhere.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "cameras/camera.h"
#include "cameras/snapshot_log_read.h"
#include "fake_camera.h"
#include "http_test_util.h"
#include "quar_run.h"

namespace {

using quartest::TempDir;
using sim_test::ChildProcess;
using sim_test::QuarRun;

// One parsed line of snapshots.jsonl. The numbers stay 0 when the line lacks them, and fetched_ms
// is also 0 when no picture was fetched or its time cannot be read, so 0 means no time here.
struct SnapshotLine {
  std::string outcome, camera, device, id, file, failure;
  long long time_ms = 0, fetched_ms = 0;
  long long size = 0;
};

// Turns an ISO time into milliseconds since 1970, so 2026-12-25T00:15:03.250Z gives 1798157703250.
// Text without all seven numbers gives 0. The fraction is read as a plain count of milliseconds,
// so it must have three digits: .25 would read as 25 ms.
long long iso_ms(const std::string &iso)
{
  struct tm tm {};
  int ms = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return 0;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// The snapshot log's lines as read back; lines that are no snapshot-log
// line go to bad.
std::vector<quar_cameras::SnapshotLogRecord> read_snapshot_records(const std::string &path,
                                                                   std::vector<std::string> &bad)
{
  std::vector<quar_cameras::SnapshotLogRecord> out;
  std::istringstream in(quartest::read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    quar_cameras::SnapshotLogRecord r;
    if (quar_cameras::snapshot_log_parse(line, r))
      out.push_back(std::move(r));
    else
      bad.push_back(line);
  }
  return out;
}

// A request as the audit log made it: its track identity and event time.
using Asked = std::pair<std::string, long long>;

// The answer of each request of one camera, in the order the audit log
// made them, from the camera's snapshot-log lines: every line answers a
// run of requests by their numbers, the runs follow each other without a
// gap or an overlap, and the requests a line names (all of them, or the
// first and last) are the audit log's requests of those numbers.
std::vector<SnapshotLine> answers_of(const std::vector<quar_cameras::SnapshotLogRecord> &records,
                                     const std::string &camera, const std::vector<Asked> &asked)
{
  std::vector<SnapshotLine> out;
  auto same = [&](const quar_cameras::LoggedRequest &r, uint64_t seq) {
    if (seq < 1 || seq > asked.size())
      return false;
    return r.id == asked[seq - 1].first && r.time_ms == asked[seq - 1].second;
  };
  for (const quar_cameras::SnapshotLogRecord &r : records) {
    if (r.camera != camera)
      continue;
    EXPECT_EQ(r.first_seq, out.size() + 1) << camera << ": a gap or an overlap before this line";
    EXPECT_EQ(r.last_seq - r.first_seq + 1, r.requests) << camera;
    EXPECT_TRUE(same(r.first, r.first_seq)) << camera << ": the first request " << r.first.id << " at "
                                            << r.first.time_ms << " is not request " << r.first_seq;
    EXPECT_TRUE(same(r.last, r.last_seq)) << camera << ": the last request " << r.last.id << " is not request "
                                          << r.last_seq;
    if (!r.events.empty()) {
      EXPECT_EQ(r.events.size(), r.requests) << camera;
      for (size_t k = 0; k < r.events.size(); ++k)
        EXPECT_TRUE(same(r.events[k], r.first_seq + k)) << camera << ": request " << r.first_seq + k;
    }
    for (uint64_t k = 0; k < r.requests; ++k) {
      SnapshotLine s;
      s.outcome = r.outcome == "fetched" && k > 0 ? "coalesced" : r.outcome;
      s.camera = r.camera;
      s.file = r.file;
      s.failure = r.failure;
      s.size = r.size;
      s.fetched_ms = iso_ms(r.fetched);
      if (out.size() < asked.size()) {
        s.id = asked[out.size()].first;
        s.time_ms = asked[out.size()].second;
      }
      out.push_back(s);
    }
  }
  return out;
}

// The audit log's requests of each camera, in order.
std::map<std::string, std::vector<Asked>> asked_of(const sim_test::AuditEvents &audit,
                                                   const std::vector<std::string> &cameras)
{
  std::map<std::string, std::vector<Asked>> asked;
  for (const auto &e : audit.events) {
    const long long t = iso_ms(sim_test::json_text(e.get(), "time"));
    const std::string id = sim_test::json_text(e.get(), "id");
    for (const std::string &camera : cameras)
      asked[camera].emplace_back(id, t);
  }
  return asked;
}

// The text in extra must be whole lines, each with its own newline, as it goes in straight after
// the URL.
std::string camera_section(const std::string &name, const std::string &url, const std::string &extra = "")
{
  return "[" + name + "]\ninterface = Camera\nSNAPSHOT_URL = " + url + "\n" + extra + "\n";
}

// What an attached console prints for one command.
std::string console(const QuarRun &quar, const std::string &command)
{
  ChildProcess run({QUAR_BINARY, "--control", quar.control_path, "-x", command});
  std::string out;
  while (auto line = run.read_line(10000))
    out += *line + "\n";
  run.wait_exit(10000);
  return out;
}

// The value of a "Label:" row of device show, "" when it has none.
std::string row(const std::string &shown, const std::string &label)
{
  const size_t at = shown.find("\n" + label);
  if (at == std::string::npos)
    return "";
  size_t start = shown.find_first_not_of(' ', at + 1 + label.size());
  return shown.substr(start, shown.find('\n', start) - start);
}

// Waits until device show NAME's State row starts with state.
bool wait_for_state(const QuarRun &quar, const std::string &name, const std::string &state, int timeout_ms,
                    std::string &shown)
{
  const long long deadline = sim_test::now_ms() + timeout_ms;
  do {
    shown = console(quar, "device show " + name);
    if (row(shown, "State:").rfind(state, 0) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (sim_test::now_ms() < deadline);
  return false;
}

size_t count_text(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class CameraE2e : public camera_test::WithFakeCamera {
 protected:
  // The radar names three cameras but only two have a section, which makes cam-ghost the
  // undeclared one. The slow camera's timeout of 1000 ms is shorter than the 3 s it takes to
  // answer, so no picture of it can arrive.
  std::string devices(int radar_port) const
  {
    return sim_test::radar_section("radar-north", radar_port,
                                   "GEO_POSITION = [48.137, 11.575]\n"
                                   "ASSOCIATED_DEVICES = [\"cam-fast\", \"cam-slow\", \"cam-ghost\"]\n") +
           camera_section("cam-fast", camera_->url("/digest/snapshot.jpg"),
                          "USERNAME = operator\nPASSWORD_FILE = " + pw_ + "\nMIN_INTERVAL_MS = 200\n") +
           camera_section("cam-slow", camera_->url("/slow/snapshot.jpg"), "TIMEOUT_MS = 1000\n");
  }
};

TEST_F(CameraE2e, EveryRequestOfAFloodIsAnsweredAndTheSlowCameraHoldsNoOneUp)
{
  constexpr int kFlood = 3000;
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", std::to_string(kFlood), "--targets", "5",
                    "--duration", "60"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  const int radar_port = sim_test::listening_port(*first);
  const std::string snaps = dir_.file("snaps");
  QuarRun quar(dir_, devices(radar_port),
               {"-s", snaps, "--http", "127.0.0.1:0", "--http-token-file", http_test::write_token_file(dir_)});
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, kFlood, 30000))
      << quartest::read_file(quar.log_path);
  sim.signal(SIGTERM);
  sim.wait_exit(5000);
  // The fast camera answers within its interval; the slow one times out.
  ASSERT_TRUE(sim_test::wait_for_text(snaps + "/snapshots.jsonl", "\"cam-slow\"", 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The HTTP server serves each camera's last picture.
  const std::string url = http_test::wait_for_url(quar.log_path, 5000);
  ASSERT_FALSE(url.empty());
  http_test::Reply latest = http_test::request(url + "api/cameras/cam-fast/latest.jpg", http_test::auth());
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.headers["content-type"], "image/jpeg");
  EXPECT_EQ(latest.body, quartest::read_file(TEST_PICTURE));
  struct Miss {
    const char *path, *says;
  } misses[] = {
      {"api/cameras/cam-slow/latest.jpg", "no picture yet"},
      {"api/cameras/cam-ghost/latest.jpg", "no camera of that name"},
      {"api/cameras/cam-fast", "no such path"},
      {"api/cameras/../latest.jpg", ""},
  };
  for (const Miss &m : misses) {
    const http_test::Reply r = http_test::request(url + m.path, http_test::auth());
    EXPECT_EQ(r.status, 404) << m.path;
    EXPECT_NE(r.body.find(m.says), std::string::npos) << m.path << ": " << r.body;
  }

  // Attached, device show tells the camera's figures, and no password.
  ChildProcess show({QUAR_BINARY, "--control", quar.control_path, "-x", "device show cam-fast"});
  std::string shown;
  while (auto line = show.read_line(5000))
    shown += *line + "\n";
  EXPECT_NE(shown.find("Snapshots:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Last picture:"), std::string::npos) << shown;
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << quartest::read_file(quar.log_path);

  const auto audit = sim_test::read_audit(quar.events_path);
  ASSERT_TRUE(audit.bad_lines.empty());
  ASSERT_GE(audit.events.size(), static_cast<size_t>(kFlood));
  std::vector<std::string> bad;
  const auto records = read_snapshot_records(snaps + "/snapshots.jsonl", bad);
  EXPECT_TRUE(bad.empty()) << bad.front();

  // Every request of a declared camera is answered once, in a line per
  // picture or failed fetch; none for the undeclared one.
  long long first_event_ms = iso_ms(sim_test::json_text(audit.events.front().get(), "time"));
  auto asked = asked_of(audit, {"cam-fast", "cam-slow"});
  std::vector<SnapshotLine> lines;
  for (const char *camera : {"cam-fast", "cam-slow"}) {
    const auto answers = answers_of(records, camera, asked[camera]);
    EXPECT_EQ(answers.size(), asked[camera].size()) << camera;
    lines.insert(lines.end(), answers.begin(), answers.end());
  }
  for (const auto &r : records)
    EXPECT_NE(r.camera, "cam-ghost");
  EXPECT_LT(records.size(), lines.size() / 10) << "not one line per picture";

  const std::string picture = quartest::read_file(TEST_PICTURE);
  size_t fetched = 0;
  long long first_fetch_ms = 0;
  std::set<std::string> files;
  for (const SnapshotLine &s : lines) {
    if (s.camera == "cam-fast") {
      EXPECT_TRUE(s.outcome == "fetched" || s.outcome == "coalesced") << s.outcome << " " << s.failure;
      if (s.outcome == "fetched") {
        ++fetched;
        if (!first_fetch_ms || s.fetched_ms < first_fetch_ms)
          first_fetch_ms = s.fetched_ms;
      }
      files.insert(s.file);
      EXPECT_EQ(s.size, static_cast<long long>(picture.size()));
    } else {
      EXPECT_TRUE(s.outcome == "failed" || s.outcome == "skipped") << s.outcome;
      EXPECT_TRUE(s.failure == "timeout" || s.failure == "stopped") << s.failure;
    }
  }
  EXPECT_GE(fetched, 1u);
  EXPECT_EQ(fetched, files.size()); // coalesced requests point at a fetched file
  for (const std::string &f : files)
    EXPECT_EQ(quartest::read_file(snaps + "/" + f), picture) << f; // whole pictures
  // The slow camera (3 s, timing out after 1 s) did not delay the fast one.
  EXPECT_LT(first_fetch_ms - first_event_ms, 900) << "first picture " << first_fetch_ms - first_event_ms << " ms late";

  // The undeclared witness: named once in the log.
  const std::string log = quartest::read_file(quar.log_path);
  size_t named = 0;
  for (size_t at = log.find("for 'cam-ghost' are not fetched"); at != std::string::npos;
       at = log.find("for 'cam-ghost' are not fetched", at + 1))
    ++named;
  EXPECT_EQ(named, 1u);

  // The password is in no log, file or reply.
  for (const std::string &text : {log, quartest::read_file(quar.events_path),
                                  quartest::read_file(snaps + "/snapshots.jsonl"),
                                  quartest::read_file(dir_.file("quar.stderr")), shown})
    EXPECT_EQ(text.find("right-password"), std::string::npos);
}

// A flood of requests at cameras slower than the radar: a slow one whose
// pictures come, and one that takes the request and never answers. Each
// request of the audit log is answered exactly once, in one line per
// picture (or per stop) with the run of requests it answered; the hanging
// camera's queue keeps every request (beyond its first ones as a count),
// the radar's events all come meanwhile, and the stop does not wait for
// the hung fetch.
TEST(CameraFlood, EveryRequestIsAnsweredOnceInALinePerPictureAndAHangingCameraHoldsNoOneUp)
{
  TempDir dir;
  camera_test::FakeCamera camera(dir, "", 0.4);
  ASSERT_GT(camera.port(), 0) << quartest::read_file(dir.file("camera.stderr"));
  constexpr int kFlood = 20000;
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", std::to_string(kFlood), "--targets", "5",
                    "--duration", "120"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  const std::string snaps = dir.file("snaps"), log = snaps + "/snapshots.jsonl";
  const std::string devices =
      sim_test::radar_section("radar-north", sim_test::listening_port(*first),
                              "ASSOCIATED_DEVICES = [\"cam-slow\", \"cam-hang\"]\n") +
      camera_section("cam-slow", camera.url("/slow/snapshot.jpg"), "TIMEOUT_MS = 20000\nMIN_INTERVAL_MS = 0\n") +
      camera_section("cam-hang", camera.url("/hang/snapshot.jpg"), "TIMEOUT_MS = 600000\n");
  QuarRun quar(dir, devices, {"-s", snaps});
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, kFlood, 90000)) << quartest::read_file(quar.log_path);
  sim.signal(SIGTERM);
  sim.wait_exit(5000);
  // The slow camera answers the last requests with a picture of its own.
  std::string shown;
  const long long deadline = sim_test::now_ms() + 20000;
  do {
    shown = console(quar, "device show cam-slow");
    if (row(shown, "Snapshots:").find(" 0 queued") != std::string::npos &&
        quartest::read_file(log).find("\"cam-slow\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (sim_test::now_ms() < deadline);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string hung = row(console(quar, "device show cam-hang"), "Snapshots:");
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed)) << "the stop waited for the hung fetch";
  EXPECT_TRUE(quar.process.exited_with(0)) << quartest::read_file(quar.log_path);

  const auto audit = sim_test::read_audit(quar.events_path);
  ASSERT_TRUE(audit.bad_lines.empty());
  ASSERT_GE(audit.events.size(), static_cast<size_t>(kFlood));
  std::vector<std::string> bad;
  const auto records = read_snapshot_records(log, bad);
  EXPECT_TRUE(bad.empty()) << bad.front();
  auto asked = asked_of(audit, {"cam-slow", "cam-hang"});

  struct Case {
    const char *camera;
    std::set<std::string> outcomes; // what its requests may come to
    size_t max_lines;
  } cases[] = {
      // A picture every 0.4 s at the most, and the requests left at the stop.
      {"cam-slow", {"fetched", "coalesced", "skipped"}, 1000},
      // The hung fetch's request, stopped; then those queued or counted.
      {"cam-hang", {"skipped"}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.camera);
    const auto answers = answers_of(records, c.camera, asked[c.camera]);
    EXPECT_EQ(answers.size(), asked[c.camera].size());
    std::map<std::string, size_t> outcomes;
    for (const SnapshotLine &a : answers)
      ++outcomes[a.outcome];
    for (const auto &[outcome, n] : outcomes)
      EXPECT_TRUE(c.outcomes.count(outcome)) << n << " " << outcome;
    size_t lines = 0;
    for (const auto &r : records)
      lines += r.camera == c.camera;
    EXPECT_LE(lines, c.max_lines);
  }
  EXPECT_GE(std::count_if(records.begin(), records.end(),
                          [](const auto &r) { return r.camera == "cam-slow" && r.outcome == "fetched"; }),
            2);
  // The hung fetch's batch, then the rest queued behind it: both stopped.
  uint64_t hung_batch = 0;
  for (const auto &r : records)
    if (r.camera == "cam-hang" && r.first_seq == 1)
      hung_batch = r.requests;
  EXPECT_LT(hung_batch, asked["cam-hang"].size()) << hung;
}

TEST_F(CameraE2e, BelowTheDiskFloorSnapshotsStopAndEventsGoOn)
{
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--flood", "200", "--targets", "3", "--duration", "60"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  const std::string snaps = dir_.file("snaps");
  QuarRun quar(dir_, devices(sim_test::listening_port(*first)), {"-s", snaps, "--snapshot-min-free", "1e9"});
  ASSERT_TRUE(sim_test::wait_for_lines(quar.events_path, 200, 20000)) << quartest::read_file(quar.log_path);
  sim.signal(SIGTERM);
  sim.wait_exit(5000);
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "snapshots stopped", 5000));
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  std::vector<std::string> bad;
  const auto lines = read_snapshot_records(snaps + "/snapshots.jsonl", bad);
  ASSERT_FALSE(lines.empty());
  for (const auto &s : lines) {
    EXPECT_EQ(s.outcome, "skipped");
    EXPECT_TRUE(s.failure == "disk space below the floor" || s.failure == "stopped") << s.failure;
    EXPECT_TRUE(s.file.empty());
  }

  // The skips below the floor are summed up, one line per camera in this
  // short run, and with the lines of the stop they count every request.
  const size_t events = sim_test::read_audit(quar.events_path).events.size();
  std::map<std::string, long long> requests, summaries;
  std::istringstream in(quartest::read_file(snaps + "/snapshots.jsonl"));
  for (std::string line; std::getline(in, line);) {
    json_error_t error;
    json_t *v = json_loads(line.c_str(), 0, &error);
    ASSERT_TRUE(v) << line;
    const std::string camera = sim_test::json_text(v, "camera");
    if (sim_test::json_text(v, "failure") == "disk space below the floor") {
      ++summaries[camera];
      requests[camera] += json_integer_value(json_object_get(v, "requests"));
      EXPECT_FALSE(sim_test::json_text(v, "first_requested").empty()) << line;
    } else {
      requests[camera] += json_integer_value(json_object_get(v, "requests")); // still queued at the stop
    }
    json_decref(v);
  }
  for (const char *camera : {"cam-fast", "cam-slow"}) {
    EXPECT_EQ(summaries[camera], 1) << camera;
    EXPECT_EQ(requests[camera], static_cast<long long>(events)) << camera;
  }
}

// A camera's pictures are kept 30 days unless it says otherwise: the old
// days go when it starts.
TEST_F(CameraE2e, PicturesAreKeptThirtyDaysByDefault)
{
  const std::string snaps = dir_.file("snaps");
  const time_t now = std::time(nullptr);
  auto day = [&](int days_ago) {
    const time_t t = now - days_ago * 86400LL;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return std::string(text);
  };
  for (const char *camera : {"cam-default", "cam-keep"})
    for (int days_ago : {45, 10}) {
      const std::string folder = snaps + "/" + camera + "/" + day(days_ago);
      std::filesystem::create_directories(folder);
      quartest::write_file(folder + "/000000.000_k.jpg", "x");
    }
  QuarRun quar(dir_,
               camera_section("cam-default", camera_->url("/snapshot.jpg")) +
                   camera_section("cam-keep", camera_->url("/snapshot.jpg"), "MAX_AGE_DAYS = 0\n"),
               {"-s", snaps});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "cam-default: deleted 1 pictures older than 30 days", 15000))
      << quartest::read_file(quar.log_path);
  EXPECT_FALSE(std::filesystem::exists(snaps + "/cam-default/" + day(45)));
  EXPECT_TRUE(std::filesystem::exists(snaps + "/cam-default/" + day(10) + "/000000.000_k.jpg"));
  EXPECT_TRUE(std::filesystem::exists(snaps + "/cam-keep/" + day(45) + "/000000.000_k.jpg"));
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  EXPECT_EQ(quartest::read_file(quar.log_path).find("cam-keep: deleted"), std::string::npos);
}

// A camera that cannot start says why in device show, and the requests of
// its witnesses name it as declared but failed, not as unknown.
TEST_F(CameraE2e, ACameraThatFailedToStartSaysWhy)
{
  const std::string open_pw = dir_.file("open-pw");
  quartest::write_file(open_pw, "right-password\n");
  ::chmod(open_pw.c_str(), 0644);
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "2", "--interval", "100", "--duration", "60"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  const std::string devices =
      sim_test::radar_section("radar-north", sim_test::listening_port(*first),
                              "ASSOCIATED_DEVICES = [\"cam-open\", \"cam 1\", \"cam_1\"]\n") +
      camera_section("cam-open", camera_->url("/digest/snapshot.jpg"), "USERNAME = operator\nPASSWORD_FILE = " + open_pw + "\n") +
      camera_section("cam 1", camera_->url("/snapshot.jpg")) + camera_section("cam_1", camera_->url("/snapshot.jpg")) +
      "[radar-typo]\ninterface = Pathfnder\nDEVIP = 127.0.0.1\nHTTP_PORT = 9\n";
  QuarRun quar(dir_, devices, {"-s", dir_.file("snaps")});
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Snapshot requests for 'cam_1'", 20000))
      << quartest::read_file(quar.log_path);
  struct Case {
    const char *camera, *state, *because;
  } cases[] = {
      {"cam-open", "failed", "chmod 600"},
      {"cam_1", "failed", "would share the snapshot folder 'cam_1' with camera 'cam 1'"},
      {"cam 1", "running", ""},
      {"radar-typo", "failed", "no loaded module provides the device interface 'Pathfnder'"},
  };
  for (const Case &c : cases) {
    std::string shown;
    EXPECT_TRUE(wait_for_state(quar, "\"" + std::string(c.camera) + "\"", c.state, 5000, shown)) << shown;
    const std::string because = row(shown, "Failed because:");
    if (*c.because)
      EXPECT_NE(because.find(c.because), std::string::npos) << c.camera << ":\n" << shown;
    else
      EXPECT_EQ(because, "") << shown;
  }
  ASSERT_TRUE(sim_test::wait_for_text(quar.log_path, "Snapshot requests for 'cam-open'", 10000));
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  const std::string log = quartest::read_file(quar.log_path);
  for (const char *camera : {"cam-open", "cam_1"}) {
    const std::string said = "Snapshot requests for '" + std::string(camera) + "' are not fetched: ";
    EXPECT_NE(log.find(said + "the camera is declared but failed to start"), std::string::npos) << log;
    EXPECT_EQ(log.find(said + "no camera of that name is declared"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("right-password"), std::string::npos);
}

// A camera whose fetches keep failing is failing, not running, and its
// warnings are summed up; a reload rereads its changed PASSWORD_FILE, and
// then its pictures come.
TEST_F(CameraE2e, AFailingCameraSaysSoAndAReloadRereadsItsPassword)
{
  const std::string pw = dir_.file("cam-pw");
  quartest::write_file(pw, "wrong-password\n");
  ::chmod(pw.c_str(), 0600);
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "2", "--interval", "100", "--duration", "60"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  const std::string snaps = dir_.file("snaps");
  const std::string devices =
      sim_test::radar_section("radar-north", sim_test::listening_port(*first), "ASSOCIATED_DEVICES = [\"cam\"]\n") +
      camera_section("cam", camera_->url("/digest/snapshot.jpg"),
                     "USERNAME = operator\nPASSWORD_FILE = " + pw + "\nMIN_INTERVAL_MS = 100\n");
  QuarRun quar(dir_, devices, {"-s", snaps});

  std::string shown;
  ASSERT_TRUE(wait_for_state(quar, "cam", "failing", 20000, shown)) << shown << quartest::read_file(quar.log_path);
  // More fetches fail; their warnings wait for the interval's summary.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  shown = console(quar, "device show cam");
  const std::string because = row(shown, "Failing because:");
  EXPECT_NE(because.find("authentication failed"), std::string::npos) << shown;
  const long in_row = std::atol(because.c_str());
  EXPECT_GE(in_row, 5) << shown;
  const std::string log = quartest::read_file(quar.log_path);
  EXPECT_EQ(count_text(log, "cam: snapshot failed after"), 1u) << log;
  EXPECT_EQ(count_text(log, "more snapshot fetches failed"), 0u) << log;
  EXPECT_LE(std::atol(row(shown, "Warnings:").c_str()), 2) << shown;

  // The right password, and a reload: the camera starts again with it.
  quartest::write_file(pw, "right-password\n");
  const std::string reloaded = console(quar, "core reload");
  EXPECT_NE(reloaded.find("changed cam"), std::string::npos) << reloaded;
  ASSERT_TRUE(sim_test::wait_for_text(snaps + "/snapshots.jsonl", "\"outcome\":\"fetched\"", 10000))
      << quartest::read_file(quar.log_path);
  EXPECT_TRUE(wait_for_state(quar, "cam", "running", 5000, shown)) << shown;
  // A reload with nothing changed keeps the camera.
  EXPECT_NE(console(quar, "core reload").find("unchanged radar-north, cam"), std::string::npos);
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  EXPECT_EQ(quartest::read_file(quar.log_path).find("right-password"), std::string::npos);
}

// Log rotation of the snapshot log: renamed, then SIGUSR1 (or SIGHUP) opens
// the path again, and the next outcomes go to the new file; every line in
// both files is whole.
TEST_F(CameraE2e, TheSnapshotLogIsReopenedForRotation)
{
  for (int signo : {SIGUSR1, SIGHUP}) {
    SCOPED_TRACE(signo == SIGUSR1 ? "SIGUSR1" : "SIGHUP");
    TempDir dir;
    ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "1", "--interval", "100", "--duration", "60"});
    auto first = sim.read_line(5000);
    ASSERT_TRUE(first);
    const std::string devices =
        sim_test::radar_section("radar-north", sim_test::listening_port(*first),
                                "GEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = [\"cam-fast\"]\n") +
        camera_section("cam-fast", camera_->url("/digest/snapshot.jpg"),
                       "USERNAME = operator\nPASSWORD_FILE = " + pw_ + "\n");
    const std::string snaps = dir.file("snaps"), log = snaps + "/snapshots.jsonl";
    QuarRun quar(dir, devices, {"-s", snaps});
    ASSERT_TRUE(sim_test::wait_for_text(log, "\"cam-fast\"", 10000)) << quartest::read_file(quar.log_path);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    quar.process.signal(signo);
    EXPECT_TRUE(sim_test::wait_for_text(log, "\"cam-fast\"", 10000)) << "no new snapshot log\n"
                                                                     << quartest::read_file(quar.log_path);
    long long elapsed = 0;
    ASSERT_TRUE(quar.terminate(15000, elapsed));
    EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();
    for (const std::string &file : {log + ".1", log}) {
      std::vector<std::string> bad;
      EXPECT_FALSE(read_snapshot_records(file, bad).empty()) << file;
      EXPECT_TRUE(bad.empty()) << file << ": " << bad.front();
    }
  }
}

// The shipped logrotate file, run by the real logrotate on a copy whose
// paths point into the test's folder: the audit log and the snapshot log are
// both rotated, quar is told once, and the next lines go to new files.
TEST_F(CameraE2e, TheShippedLogrotateFileRotatesTheAuditAndTheSnapshotLog)
{
  if (::access("/usr/sbin/logrotate", X_OK) != 0)
    GTEST_SKIP() << "logrotate is not installed (scripts/deps.sh test)";
  TempDir dir;
  const std::string root = dir.file("lib"), audit = root + "/audit.jsonl", snaps = root + "/snapshots/snapshots.jsonl";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ChildProcess sim({SIM_BINARY, "--listen", "127.0.0.1:0", "--targets", "1", "--interval", "100", "--duration", "60"});
  auto first = sim.read_line(5000);
  ASSERT_TRUE(first);
  const std::string devices =
      sim_test::radar_section("radar-north", sim_test::listening_port(*first),
                              "GEO_POSITION = [48.137, 11.575]\nASSOCIATED_DEVICES = [\"cam-fast\"]\n") +
      camera_section("cam-fast", camera_->url("/digest/snapshot.jpg"),
                     "USERNAME = operator\nPASSWORD_FILE = " + pw_ + "\n");
  // The service's layout: the audit file in /var/lib/quar, the snapshots beside it.
  QuarRun quar(dir, devices, {"-a", audit});
  ASSERT_TRUE(sim_test::wait_for_text(snaps, "\"cam-fast\"", 10000)) << quartest::read_file(quar.log_path);
  ASSERT_TRUE(sim_test::wait_for_text(audit, "radar-north", 10000)) << quartest::read_file(quar.log_path);

  // The shipped rules with the service's paths and signal replaced: this
  // test's folder, no user switch (the quar user is the test's), its quar's pid.
  std::string rules = quartest::read_file(std::string(QUAR_SOURCE_DIR) + "/packaging/quar.logrotate");
  const std::string user = "\tsu quar quar\n",
                    signal = "systemctl kill --signal=USR1 --kill-who=main quar.service";
  ASSERT_NE(rules.find(user), std::string::npos) << rules;
  ASSERT_NE(rules.find(signal), std::string::npos) << rules;
  rules.erase(rules.find(user), user.size());
  rules.replace(rules.find(signal), signal.size(),
                "echo told >> " + dir.file("signals") + "; kill -USR1 " + std::to_string(quar.process.pid()));
  for (size_t at; (at = rules.find("/var/lib/quar")) != std::string::npos;)
    rules.replace(at, 13, root);
  quartest::write_file(dir.file("quar.logrotate"), rules);
  const std::string command = "/usr/sbin/logrotate -f -s " + dir.file("state") + " " + dir.file("quar.logrotate") +
                              " > " + dir.file("logrotate.out") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << quartest::read_file(dir.file("logrotate.out"));

  EXPECT_EQ(quartest::read_file(dir.file("signals")), "told\n");
  for (const std::string &file : {audit, snaps}) {
    struct stat st {};
    EXPECT_EQ(::stat((file + ".1").c_str(), &st), 0) << file << " was not rotated";
  }
  // quar reopened both paths: new outcomes and entries land there.
  EXPECT_TRUE(sim_test::wait_for_text(snaps, "\"cam-fast\"", 10000)) << quartest::read_file(quar.log_path);
  EXPECT_TRUE(sim_test::wait_for_text(audit, "radar-north", 10000)) << quartest::read_file(quar.log_path);
  long long elapsed = 0;
  ASSERT_TRUE(quar.terminate(15000, elapsed));
  EXPECT_TRUE(quar.process.exited_with(0)) << "wait status " << quar.process.status();
}

TEST(CameraCheck, TheCameraKeysAreChecked)
{
  TempDir dir;
  const std::string pw = dir.file("pw");
  quartest::write_file(pw, "x\n");
  ::chmod(pw.c_str(), 0600);
  struct Case {
    const char *name;
    std::string lines;
    int status;
    const char *says; // "" for a sound file
  } cases[] = {
      {"sound", "SNAPSHOT_URL = http://127.0.0.1:8080/snap.jpg\nUSERNAME = op\nPASSWORD_FILE = " + pw +
                    "\nTIMEOUT_MS = 1500\nMIN_INTERVAL_MS = 1000\nMAX_AGE_DAYS = 30\n",
       0, ""},
      {"no url", "USERNAME = op\n", 1, "key 'SNAPSHOT_URL'"},
      {"not http", "SNAPSHOT_URL = rtsp://127.0.0.1/stream\n", 1, "key 'SNAPSHOT_URL'"},
      {"timeout with a unit", "SNAPSHOT_URL = http://127.0.0.1/s.jpg\nTIMEOUT_MS = 2s\n", 1, "key 'TIMEOUT_MS'"},
      {"a near miss", "SNAPSHOT_URL = http://127.0.0.1/s.jpg\nSNAPSHOT_ULR = x\n", 1, "did you mean SNAPSHOT_URL"},
      // Names that give one folder: the later camera is refused.
      {"a space and an underscore",
       "SNAPSHOT_URL = http://127.0.0.1/s.jpg\n[cam_1]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n"
       "[cam 1]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n",
       1, "devices.ini:7: device 'cam 1': its pictures would share the snapshot folder 'cam_1' with camera 'cam_1' ("},
      {"letters beyond ASCII",
       "SNAPSHOT_URL = http://127.0.0.1/s.jpg\n[caméra]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n"
       "[camèra]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n",
       1, "device 'camèra': its pictures would share the snapshot folder 'cam__ra'"},
      {"the same first 128 characters",
       "SNAPSHOT_URL = http://127.0.0.1/s.jpg\n[" + std::string(128, 'c') + "-a]\ninterface = Camera\n"
       "SNAPSHOT_URL = http://127.0.0.1/t.jpg\n[" + std::string(128, 'c') + "-b]\ninterface = Camera\n"
       "SNAPSHOT_URL = http://127.0.0.1/t.jpg\n",
       1, "-b': its pictures would share the snapshot folder"},
      {"the snapshot log's name",
       "SNAPSHOT_URL = http://127.0.0.1/s.jpg\n[snapshots.jsonl]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n",
       1, "device 'snapshots.jsonl': its snapshot folder would be the snapshot log's name"},
      {"names that differ in their folders",
       "SNAPSHOT_URL = http://127.0.0.1/s.jpg\n[cam-1]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n"
       "[cam_1]\ninterface = Camera\nSNAPSHOT_URL = http://127.0.0.1/t.jpg\n",
       0, ""},
  };
  for (const Case &c : cases) {
    quartest::write_file(dir.file("devices.ini"), "[cam]\ninterface = Camera\n" + c.lines);
    ChildProcess check({QUAR_BINARY, "-M", QUAR_MODULE_DIR, "--check", "-c", dir.file("devices.ini")},
                       dir.file("check.stderr"));
    std::string out;
    while (auto line = check.read_line(5000))
      out += *line + "\n";
    ASSERT_TRUE(check.wait_exit(10000)) << c.name;
    EXPECT_TRUE(check.exited_with(c.status)) << c.name << ": " << out << quartest::read_file(dir.file("check.stderr"));
    if (*c.says) {
      EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    }
  }
}

} // namespace
