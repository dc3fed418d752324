// Camera settings, picture paths, the JPEG check, retention and the
// snapshot log's lines.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cameras/camera_config.h"
#include "cameras/cameras.h"
#include "cameras/snapshot_fetch.h"
#include "cameras/snapshot_log.h"
#include "cameras/snapshot_log_read.h"
#include "cameras/snapshot_store.h"
#include "log_capture.h"
#include "quar/audit.h"
#include "quar/category.h"
#include "quar/refobj.h"
#include "temp_dir.h"

namespace {

using quartest::TempDir;
namespace fs = std::filesystem;

// Builds the settings of one camera section in memory, without a file. It owns the category and
// destroys it at the end of its scope, so it must not be copied: two copies would destroy the same
// category. set returns the object itself so that calls can be chained.
struct Attrs {
  quar_category *c = quar_category_new("cam", "devices.ini", 1);
  ~Attrs() { quar_category_destroy(c); }
  Attrs &set(const char *k, const std::string &v)
  {
    quar_variable_append(c, quar_variable_new(k, v.c_str(), "devices.ini"));
    return *this;
  }
};

TEST(CameraConfig, ReadsTheSettingsAndRefusesWhatCannotBeUsed)
{
  TempDir dir;
  const std::string good_pw = dir.file("pw");
  // The second line is there to show that only the first becomes the password. The mode is set
  // explicitly after the write because a file open to others is refused, which the next file
  // checks with 0644.
  quartest::write_file(good_pw, "s3cret\nsecond line\n");
  ::chmod(good_pw.c_str(), 0600);
  const std::string open_pw = dir.file("open-pw");
  quartest::write_file(open_pw, "s3cret\n");
  ::chmod(open_pw.c_str(), 0644);
  const std::string fifo_pw = dir.file("fifo-pw");
  // Nobody ever opens this FIFO for writing, so a reader that opened it in the ordinary blocking
  // way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo_pw.c_str(), 0600), 0);

  struct Case {
    const char *name;
    std::vector<std::pair<const char *, std::string>> attrs;
    bool ok;
    // Looked at only for refused rows. A fragment is enough, so the rest of the message can be
    // reworded without touching the table.
    const char *why_has; // a part of the refusal
  } cases[] = {
      {"minimal", {{"SNAPSHOT_URL", "http://127.0.0.1/snap.jpg"}}, true, ""},
      {"https", {{"SNAPSHOT_URL", "https://cam.example/snap.jpg"}}, true, ""},
      {"no url", {}, false, "no SNAPSHOT_URL"},
      {"ftp", {{"SNAPSHOT_URL", "ftp://127.0.0.1/snap.jpg"}}, false, "http:// or https://"},
      {"file", {{"SNAPSHOT_URL", "file:///etc/passwd"}}, false, "http:// or https://"},
      {"password in url", {{"SNAPSHOT_URL", "http://admin:pw@127.0.0.1/snap.jpg"}}, false, "USERNAME and PASSWORD_FILE"},
      {"timeout not a number", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"TIMEOUT_MS", "2s"}}, false, "TIMEOUT_MS"},
      {"timeout too small", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"TIMEOUT_MS", "5"}}, false, "TIMEOUT_MS"},
      {"interval negative", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"MIN_INTERVAL_MS", "-1"}}, false, "MIN_INTERVAL_MS"},
      {"password file open to others", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"PASSWORD_FILE", open_pw}}, false,
       "chmod 600"},
      {"password file missing", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"PASSWORD_FILE", dir.file("none")}}, false,
       "cannot open"},
      {"password file a folder", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"PASSWORD_FILE", dir.path()}}, false,
       "not a regular file"},
      // Refused at once, not waited on for a writer.
      {"password file a FIFO", {{"SNAPSHOT_URL", "http://127.0.0.1/"}, {"PASSWORD_FILE", fifo_pw}}, false,
       "not a regular file"},
  };
  for (const Case &c : cases) {
    // A fresh category for each row, so no setting of one case is still there in the next.
    Attrs a;
    for (const auto &[k, v] : c.attrs)
      a.set(k, v);
    quar_cameras::CameraConfig config;
    std::string why;
    // Acceptance and refusal go through the same comparison; the reason is printed with the case
    // name, which tells why a row that should pass did not.
    EXPECT_EQ(quar_cameras::camera_config_read(a.c, "cam", config, why), c.ok) << c.name << ": " << why;
    if (!c.ok) {
      EXPECT_NE(why.find(c.why_has), std::string::npos) << c.name << ": " << why;
    }
  }

  Attrs a;
  // Each optional setting gets a value of its own, so a mixed-up field shows. MIN_INTERVAL_MS of 0
  // is the lowest accepted value, next to the refused -1 above.
  a.set("SNAPSHOT_URL", "http://127.0.0.1/snap.jpg").set("USERNAME", "op").set("PASSWORD_FILE", good_pw)
      .set("TIMEOUT_MS", "500").set("MIN_INTERVAL_MS", "0").set("MAX_AGE_DAYS", "7");
  quar_cameras::CameraConfig config;
  std::string why;
  ASSERT_TRUE(quar_cameras::camera_config_read(a.c, "cam", config, why)) << why;
  EXPECT_EQ(config.password, "s3cret"); // the first line only, without its end
  EXPECT_EQ(config.username, "op");
  EXPECT_EQ(config.timeout_ms, 500);
  EXPECT_EQ(config.min_interval_ms, 0);
  EXPECT_EQ(config.max_age_days, 7);
  // The password must not turn up in the text meant for messages, not even after a successful
  // read.
  EXPECT_EQ(why.find("s3cret"), std::string::npos);

  // Pictures are kept 30 days unless MAX_AGE_DAYS says otherwise; 0 keeps them.
  struct Age {
    const char *value; // nullptr: not given
    long days;
  } ages[] = {{nullptr, 30}, {"0", 0}, {"400", 400}};
  // The config object is used again and still holds 7 days from the read above. The first row,
  // without MAX_AGE_DAYS, therefore also proves that the reader puts in the default of 30 and does
  // not leave the old value.
  for (const Age &age : ages) {
    Attrs b;
    b.set("SNAPSHOT_URL", "http://127.0.0.1/snap.jpg");
    if (age.value)
      b.set("MAX_AGE_DAYS", age.value);
    ASSERT_TRUE(quar_cameras::camera_config_read(b.c, "cam", config, why)) << why;
    EXPECT_EQ(config.max_age_days, age.days) << (age.value ? age.value : "not given");
  }
}

TEST(SnapshotStore, PathsStayInsideTheFolder)
{
  // Characters outside the allowed set become underscores byte by byte, so the two UTF-8 bytes of
  // é give two of them. A leading dot gets an underscore in front: ../etc first turns into .._etc
  // and then into _.._etc. An empty name still gives a usable folder, a single underscore.
  struct Case {
    const char *name, *want;
  } cases[] = {
      {"cam-north", "cam-north"}, {"../etc", "_.._etc"}, {"a/b", "a_b"}, {".hidden", "_.hidden"},
      {"", "_"},                  {"cam east", "cam_east"}, {"caméra", "cam__ra"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_cameras::path_component(c.name), c.want) << c.name;
  // 2026-12-25T00:15:03.250Z
  EXPECT_EQ(quar_cameras::snapshot_relative_path("cam/../x", 1798157703250LL, "806ab56c-0004-11f2"),
            "cam_.._x/2026-12-25/001503.250_806ab56c-0004-11f2.jpg");
}

TEST(SnapshotStore, WritesWholeFilesAndNeverReplacesOne)
{
  TempDir dir;
  const std::string root = dir.file("snaps");
  // The path is passed by reference and comes back changed when the name is taken: both start out
  // the same, and the second returns with -2 before its extension. Callers have to use the
  // returned path, not the one they asked for.
  std::string first = "cam/2026-12-25/001503.250_k.jpg", second = first, why;
  ASSERT_TRUE(quar_cameras::snapshot_write(root, first, "one", why)) << why;
  ASSERT_TRUE(quar_cameras::snapshot_write(root, second, "two", why)) << why;
  EXPECT_EQ(first, "cam/2026-12-25/001503.250_k.jpg");
  EXPECT_EQ(second, "cam/2026-12-25/001503.250_k-2.jpg");
  EXPECT_EQ(quartest::read_file(root + "/" + first), "one");
  EXPECT_EQ(quartest::read_file(root + "/" + second), "two");
  // No temporary name is left behind.
  size_t files = 0;
  // A .jpg counts 1 and anything else 100, so a sum of 2 can only mean two pictures and no
  // leftover.
  for (const auto &e : fs::directory_iterator(root + "/cam/2026-12-25"))
    files += e.path().extension() == ".jpg" ? 1 : 100;
  EXPECT_EQ(files, 2u);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/" + first).c_str(), &st), 0);
  // Masking with 0777 leaves the permission bits: read and write for the owner, read for the
  // group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Writers of one name at once (two cameras whose names give one folder, a
// second quar) each get their own file: no picture holds another's bytes.
TEST(SnapshotStore, WritersOfOneNameAtOnceNeverShareAFile)
{
  TempDir dir;
  const std::string root = dir.file("snaps");
  constexpr int kRounds = 150;
  // The two pictures differ in letter and in length, 262144 bytes of A and 196608 of B, so mixed
  // bytes as well as a file cut short or overwritten by the other writer compare unequal.
  const std::string pictures[2] = {std::string(256 << 10, 'A'), std::string(192 << 10, 'B')};
  // One list for each thread, so they need no lock; the test reads them only after both joins.
  std::vector<std::string> wrong[2];
  auto writer = [&](int w) {
    for (int round = 0; round < kRounds; ++round) {
      // Both threads ask for the same name in each round, which is what makes them collide. The
      // string is made anew each time because the write may change it.
      std::string relative = "cam_1/2026-12-25/001503.250_k" + std::to_string(round) + ".jpg", why;
      if (!quar_cameras::snapshot_write(root, relative, pictures[w], why)) {
        wrong[w].push_back("round " + std::to_string(round) + ": " + why);
        continue;
      }
      // Read back at once under the returned name, while the other thread may still be writing in
      // the same folder.
      if (quartest::read_file(root + "/" + relative) != pictures[w])
        wrong[w].push_back("round " + std::to_string(round) + ": " + relative + " holds another picture");
    }
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  for (int w = 0; w < 2; ++w)
    EXPECT_TRUE(wrong[w].empty()) << wrong[w].size() << " of " << kRounds << " rounds, the first: " << wrong[w].front();
  size_t pictures_found = 0, others = 0;
  for (const auto &e : fs::directory_iterator(root + "/cam_1/2026-12-25"))
    (e.path().extension() == ".jpg" ? pictures_found : others)++;
  // Two writers with 150 rounds each make 300 files. A lost or replaced picture would lower the
  // number even if each writer had read back its own bytes.
  EXPECT_EQ(pictures_found, 2u * kRounds);
  EXPECT_EQ(others, 0u); // no temporary file left behind
}

TEST(SnapshotStore, NamesThatShareAFolderClash)
{
  // Two names that differ only after these 128 characters must clash, because the folder name is
  // cut to a limited length and the different endings are lost.
  const std::string long_name(128, 'c');
  // A clash means different names with one folder: caméra and camèra both end up as cam__ra. The
  // same name twice is one camera and no clash, and upper and lower case stay distinct. With other
  // left empty, the camera's folder is checked against the log's own file name, snapshots.jsonl.
  struct Case {
    std::string camera, other; // other empty: against the snapshot log
    bool clash;
  } cases[] = {
      {"cam 1", "cam_1", true},
      {"cam/1", "cam 1", true},
      {"caméra", "camèra", true},
      {long_name + "-north", long_name + "-south", true},
      {"cam-1", "cam_1", false},
      {"Cam_1", "cam_1", false},
      {"cam_1", "cam_1", false}, // one camera
      {"snapshots.jsonl", "", true},
      {"snapshots_jsonl", "", false},
      {"cam 1", "", false},
  };
  for (const Case &c : cases) {
    const std::string why = quar_cameras::snapshot_folder_clash(c.camera, c.other);
    EXPECT_EQ(!why.empty(), c.clash) << c.camera << " / " << c.other << ": " << why;
    // Between two cameras the reason has to quote the folder they would share.
    if (c.clash && !c.other.empty()) {
      EXPECT_NE(why.find("'" + quar_cameras::path_component(c.camera) + "'"), std::string::npos) << why;
    }
  }
}

TEST(SnapshotStore, RetentionDeletesOnlyOldDays)
{
  TempDir dir;
  const std::string root = dir.file("snaps");
  const int64_t now = 1798157703250LL; // 2026-12-25
  // Days on both sides of the limit: seven days before 2026-12-25 is 2026-12-18, which is still
  // kept, while 2026-12-17 is the first to go.
  for (const char *day : {"2026-12-10", "2026-12-17", "2026-12-18", "2026-12-25"}) {
    std::string rel = std::string("cam/") + day + "/000000.000_k.jpg", why;
    ASSERT_TRUE(quar_cameras::snapshot_write(root, rel, "x", why)) << why;
  }
  // The call with 0 comes first because it must leave all four days for the next one, which then
  // deletes exactly two.
  EXPECT_EQ(quar_cameras::snapshot_retention(root, "cam", 0, now), 0u); // 0 keeps everything
  EXPECT_EQ(quar_cameras::snapshot_retention(root, "cam", 7, now), 2u);
  EXPECT_FALSE(fs::exists(root + "/cam/2026-12-10"));
  EXPECT_FALSE(fs::exists(root + "/cam/2026-12-17"));
  EXPECT_TRUE(fs::exists(root + "/cam/2026-12-18/000000.000_k.jpg"));
  EXPECT_TRUE(fs::exists(root + "/cam/2026-12-25/000000.000_k.jpg"));
}

TEST(SnapshotFetch, JpegCheck)
{
  // A picture has to begin with the bytes FF D8 and end with FF D9; the start alone, or one
  // without its end, is refused. The x after \xE0 is no hex digit and so ends the escape; a letter
  // from a to f there would become part of it.
  struct Case {
    std::string body;
    bool jpeg;
  } cases[] = {
      {std::string("\xFF\xD8\xFF\xE0xx\xFF\xD9", 8), true},
      {std::string("\xFF\xD8\xFF\xE0xx", 6), false}, // cut short
      {"<html></html>", false},
      {"", false},
      {std::string("\xFF\xD8", 2), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_cameras::looks_like_jpeg(c.body), c.jpeg) << c.body.size();
  EXPECT_TRUE(quar_cameras::looks_like_jpeg(quartest::read_file(TEST_PICTURE)));
}

TEST(SnapshotLog, LinesAreJsonAndATornTailIsEndedFirst)
{
  TempDir dir;
  const std::string folder = dir.file("snaps");
  fs::create_directories(folder);
  // The file ends in the middle of a record and without a newline, as after a write that was
  // interrupted. A record appended directly would run into it and both would be unreadable.
  quartest::write_file(folder + "/snapshots.jsonl", "{\"outcome\":\"fetched\",\"cam");
  quar_cameras::snapshot_log_set_folder(folder);
  quar_cameras::SnapshotRequest r;
  // The quotes and the newline in the name test the escaping: unescaped, they would break the JSON
  // or split the record over two lines.
  r.device = "radar \"north\"\n";
  r.id = "806ab56c";
  r.event_ms = 1798157703250LL;
  r.requested_ms = r.event_ms + 1;
  quar_cameras::SnapshotOutcome o;
  o.outcome = "failed";
  o.camera = "cam";
  o.failure = "timeout";
  o.tries = 2;
  ASSERT_TRUE(quar_cameras::snapshot_log_write(r, o));
  // Folder and open file are state shared by the whole process. Both are put back before the
  // temporary folder goes away, so that later tests do not write there.
  quar_cameras::snapshot_log_close();
  quar_cameras::snapshot_log_set_folder("");
  const std::string text = quartest::read_file(folder + "/snapshots.jsonl");
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The first newline is the one that ends the torn record. From the text after it the final
  // newline is dropped too, hence the - 2: with "ab\ncd\n" the size is 6 and the newline at 2, so
  // two characters from position 3 give cd.
  const std::string line = text.substr(newline + 1, text.size() - newline - 2);
  json_error_t error;
  json_t *v = json_loads(line.c_str(), 0, &error);
  ASSERT_TRUE(v) << line;
  EXPECT_STREQ(json_string_value(json_object_get(v, "outcome")), "failed");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(v, "event"), "device")), "radar \"north\"\n");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(v, "event"), "time")), "2026-12-25T00:15:03.250Z");
  EXPECT_EQ(json_integer_value(json_object_get(v, "tries")), 2);
  EXPECT_STREQ(json_string_value(json_object_get(v, "failure")), "timeout");
  // json_object_get lends its results, so only the root is released, and only after the last
  // string has been compared.
  json_decref(v);
}

// Rotation: the log is reopened by its path, so lines after the reopen go
// to a new file while the old one (renamed away) keeps the lines before.
TEST(SnapshotLog, ReopenFollowsTheFileByItsPath)
{
  TempDir dir;
  const std::string folder = dir.file("snaps");
  fs::create_directories(folder);
  quar_cameras::snapshot_log_set_folder(folder);
  // Reopening a log that was never opened succeeds and creates no file; the file first appears
  // with the first write below.
  EXPECT_TRUE(quar_cameras::snapshot_log_reopen()); // not open yet: stays so
  EXPECT_FALSE(fs::exists(folder + "/snapshots.jsonl"));
  quar_cameras::SnapshotRequest r;
  r.device = "radar";
  r.id = "before";
  quar_cameras::SnapshotOutcome o;
  o.camera = "cam";
  ASSERT_TRUE(quar_cameras::snapshot_log_write(r, o));
  // An open descriptor follows the file, not its name. Without the reopen after this rename, the
  // next record would still land in snapshots.jsonl.1.
  fs::rename(folder + "/snapshots.jsonl", folder + "/snapshots.jsonl.1");
  ASSERT_TRUE(quar_cameras::snapshot_log_reopen());
  // Checked before the next write, so it is the reopen itself that creates the new file.
  EXPECT_TRUE(fs::exists(folder + "/snapshots.jsonl"));
  r.id = "after";
  ASSERT_TRUE(quar_cameras::snapshot_log_write(r, o));
  quar_cameras::snapshot_log_close();
  quar_cameras::snapshot_log_set_folder("");
  const std::string old_text = quartest::read_file(folder + "/snapshots.jsonl.1");
  const std::string new_text = quartest::read_file(folder + "/snapshots.jsonl");
  EXPECT_NE(old_text.find("\"before\""), std::string::npos) << old_text;
  EXPECT_EQ(old_text.find("\"after\""), std::string::npos) << old_text;
  EXPECT_NE(new_text.find("\"after\""), std::string::npos) << new_text;
  EXPECT_EQ(new_text.find("\"before\""), std::string::npos) << new_text;
}

// A batch of n requests numbered from first_seq, of tracks "t0".."t{tracks-1}"
// in turn, as a camera's queue takes them.
quar_cameras::RequestBatch batch_of(size_t n, uint64_t first_seq, size_t tracks)
{
  quar_cameras::RequestBatch b;
  // Event times rise by one millisecond with each request, and each request is made one
  // millisecond after its event. The track number is k % tracks, so tracks must not be 0.
  for (size_t k = 0; k < n; ++k)
    b.add("radar", ("t" + std::to_string(k % tracks)).c_str(), 1798157703000LL + k, 1798157703001LL + k, 0,
          first_seq + k);
  return b;
}

// A line per batch: few requests are each listed, many by their first and
// last and the tracks among them; the numbers and the count always tell
// which requests the line answered, and the reader gets them all back.
TEST(SnapshotLog, ABatchIsOneLineThatTellsEveryRequestItAnswered)
{
  // The smallest batch that is no longer listed request by request.
  const uint64_t many = quar_cameras::kSnapshotLogListed + 1;
  // The last id is t followed by (count - 1) % tracks: 69999 % 5 = 4 gives t4 and 249 % 120 = 9
  // gives t9. The second and third rows depend on the value of kSnapshotLogListed, so their last
  // ids have to be worked out again when it changes.
  struct Case {
    const char *name;
    size_t count, tracks;
    bool listed, tracks_complete;
    const char *first_id, *last_id;
  } cases[] = {
      {"one request", 1, 1, true, true, "t0", "t0"},
      {"as many as are listed", quar_cameras::kSnapshotLogListed, 7, true, true, "t0", "t1"},
      {"one more than are listed", many, 5, false, true, "t0", "t0"},
      {"a flood of a few tracks", 70000, 5, false, true, "t0", "t4"},
      {"more tracks than are named", 250, 120, false, false, "t0", "t9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Numbering starts at 41 and not at 0 or 1, so a reader that counted from the start of the
    // line would be caught.
    const auto batch = batch_of(c.count, 41, c.tracks);
    quar_cameras::SnapshotOutcome o;
    o.outcome = "fetched";
    o.camera = "cam";
    o.fetched_ms = 1798157706000LL;
    o.file = "cam/2026-12-25/001503.000_t0.jpg";
    o.size = 6713;
    o.content_type = "image/jpeg";
    o.tries = 1;
    const std::string line = quar_cameras::snapshot_log_batch_line("cam", batch, o);
    // The line comes without its newline; whoever writes it to a file adds one.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    quar_cameras::SnapshotLogRecord r;
    ASSERT_TRUE(quar_cameras::snapshot_log_parse(line, r)) << line;
    const uint64_t count = c.count;
    EXPECT_EQ(r.outcome, "fetched");
    EXPECT_EQ(r.file, o.file);
    EXPECT_EQ(r.requests, count) << line;
    EXPECT_EQ(r.first_seq, 41u);
    // Both ends are included: 70000 requests from 41 on end at 70040.
    EXPECT_EQ(r.last_seq, 41 + count - 1);
    // When requests are not listed, events is empty and the loop below checks nothing; count,
    // numbers, first and last then carry the information.
    EXPECT_EQ(r.events.size(), c.listed ? count : 0u) << line;
    for (size_t k = 0; k < r.events.size(); ++k) {
      EXPECT_EQ(r.events[k].id, "t" + std::to_string(k % c.tracks));
      EXPECT_EQ(r.events[k].time_ms, 1798157703000LL + static_cast<long long>(k));
    }
    EXPECT_EQ(r.first.id, c.first_id);
    EXPECT_EQ(r.last.id, c.last_id) << line;
    EXPECT_EQ(r.tracks_complete, c.tracks_complete) << line;
    // Asks only for tracks that the line can name: no more than there were requests, than there
    // were tracks, or than the limit allows. Of the 120 tracks in the last row, those beyond the
    // limit are left out. The cast is needed because std::min over a list wants one single type.
    for (size_t t = 0; t < std::min({c.count, c.tracks, size_t(quar_cameras::kSnapshotLogListed)}); ++t)
      EXPECT_TRUE(quar_cameras::snapshot_log_answers(r, "radar", "t" + std::to_string(t))) << t << ": " << line;
    // No batch has a track t999. The answer must be no even for the line whose list of tracks is
    // incomplete.
    EXPECT_FALSE(quar_cameras::snapshot_log_answers(r, "radar", "t999"));
    EXPECT_FALSE(quar_cameras::snapshot_log_answers(r, "other-radar", "t0"));
  }
}

// A track's picture is found in a log of both shapes: the lines earlier
// versions wrote per request, and the lines per picture; failed fetches
// and lines that are no snapshot-log line give none.
TEST(SnapshotLog, ATracksPictureIsFoundInLinesOfEitherShape)
{
  TempDir dir;
  const std::string path = dir.file("snapshots.jsonl");
  quar_cameras::SnapshotOutcome fetched;
  fetched.outcome = "fetched";
  fetched.camera = "cam";
  fetched.file = "cam/new-many.jpg";
  fetched.size = 1;
  quar_cameras::SnapshotOutcome failed;
  failed.outcome = "failed";
  failed.camera = "cam";
  failed.failure = "timeout";
  // A copy of the fetched outcome with another file name, so the two pictures can be told apart in
  // the results.
  quar_cameras::SnapshotOutcome few = fetched;
  few.file = "cam/new-few.jpg";
  const std::string old_line =
      "{\"outcome\":\"coalesced\",\"camera\":\"cam\",\"event\":{\"device\":\"radar\",\"id\":\"old\","
      "\"time\":\"2026-12-25T00:15:03.250Z\",\"time_ms\":1798157703250},\"requested\":\"2026-12-25T00:15:03.250Z\","
      "\"retry\":0,\"fetched\":\"2026-12-25T00:15:03.300Z\",\"file\":\"cam/old.jpg\",\"size\":5,"
      "\"content_type\":\"image/jpeg\",\"tries\":1}";
  // It has a count but no event, so the reader takes over the 7 requests and has to report the
  // tracks as incomplete.
  const std::string old_overflow =
      "{\"outcome\":\"coalesced\",\"camera\":\"cam\",\"requests\":7,\"note\":\"requests the camera's queue "
      "could not hold, answered together\",\"file\":\"cam/old.jpg\",\"tries\":1}";
  // The order of the lines matters. Requests 1 to 300 go round t0 to t3, 301 and 302 are both t0,
  // and 303 to 305 are t0, t1 and t2 with a failed fetch. The line that is not JSON sits in the
  // middle to show that reading goes on after it.
  quartest::write_file(path, old_line + "\n" + old_overflow + "\nnot json\n" +
                                 quar_cameras::snapshot_log_batch_line("cam", batch_of(300, 1, 4), fetched) + "\n" +
                                 quar_cameras::snapshot_log_batch_line("cam", batch_of(2, 301, 1), few) + "\n" +
                                 quar_cameras::snapshot_log_batch_line("cam", batch_of(3, 303, 3), failed) + "\n");
  quar_cameras::SnapshotLogRecord r;
  ASSERT_TRUE(quar_cameras::snapshot_log_parse(old_overflow, r));
  EXPECT_EQ(r.requests, 7u);
  EXPECT_FALSE(r.tracks_complete);
  // The event times start again in each batch, so the newest t0 event is among the 300 requests,
  // and yet the picture of the batch after it is expected. Event time therefore does not decide
  // which picture is the later one. An empty file means that no picture was found.
  struct Case {
    const char *device, *id, *file;
  } cases[] = {
      {"radar", "old", "cam/old.jpg"},      // a line of one request
      {"radar", "t3", "cam/new-many.jpg"},  // among many, by its track
      {"radar", "t0", "cam/new-few.jpg"},   // the later picture of the track
      {"radar", "t2", "cam/new-many.jpg"},  // its later request's fetch failed
      {"radar", "t9", ""},
      {"other", "t0", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(quar_cameras::snapshot_log_track_picture(path, c.device, c.id), c.file) << c.id;
}

} // namespace

// With no camera running, snapshot requests in pushed entries are counted
// per name as not fetched (one warning per name), and nothing else happens.
TEST(SnapshotRequests, WithoutCamerasEveryNameIsCountedUnfetched)
{
  quartest::TempDir dir;
  quar_cameras::CamerasConfig config;
  config.folder = dir.path() + "/snapshots";
  std::string why;
  ASSERT_TRUE(quar_cameras::cameras_register(config, why)) << why;
  // Captures from before the first push, because the warning for a name comes only once and would
  // otherwise be missed.
  quartest::LogCapture log;
  ASSERT_EQ(quar_auditlog_open(nullptr), 0);
  // Three entries that each name both cameras: the counts have to reach 3 while the warnings stay
  // at 1. The different retry values, 0 and 1, make no difference to the counting.
  for (int i = 0; i < 3; ++i) {
    quar_auditentry *e = quar_auditentry_alloc2("radar", 3, 81, "id", timeval{1797951845, 0});
    ASSERT_NE(e, nullptr);
    quar_auditentry_add_snapshot_w_retry(e, "cam-a", 0);
    quar_auditentry_add_snapshot_w_retry(e, "cam-b", 1);
    quar_auditentry_add_witness(e, "cam-c");  // a witness alone asks for no picture
    EXPECT_EQ(quar_auditlog_push(e), 0);
    __refo_ref(e, -1, "", QUAR_LOCATION);
  }
  // Taken while the cameras are still registered, since the counts belong to one registration.
  const auto unknown = quar_cameras::unknown_witnesses();
  quar_cameras::cameras_unregister();
  std::map<std::string, uint64_t> counts(unknown.begin(), unknown.end());
  EXPECT_EQ(counts["cam-a"], 3u);
  EXPECT_EQ(counts["cam-b"], 3u);
  // Uses count and not the brackets, which would insert the missing name with a 0 and hide the
  // difference between absent and never counted.
  EXPECT_EQ(counts.count("cam-c"), 0u);
  EXPECT_EQ(log.count("for 'cam-a' are not fetched"), 1u) << log.dump();
  EXPECT_EQ(log.count("for 'cam-b' are not fetched"), 1u) << log.dump();
}

// The counts start afresh when the cameras are registered again (the
// pushing threads' tables of names forget the records of before), and a
// name buffer that holds one name and then another counts each.
TEST(SnapshotRequests, UnfetchedCountsStartAfreshAndFollowTheNamesText)
{
  quartest::TempDir dir;
  quar_cameras::CamerasConfig config;
  config.folder = dir.path() + "/snapshots";
  // The assertion needs a function without a result and leaves only this lambda when it fails, not
  // the test.
  auto push = [](const char *name, int times) {
    for (int i = 0; i < times; ++i) {
      quar_auditentry *e = quar_auditentry_alloc2("radar", 3, 81, "id", timeval{1797951845, 0});
      ASSERT_NE(e, nullptr);
      quar_auditentry_add_snapshot_w_retry(e, name, 0);
      EXPECT_EQ(quar_auditlog_push(e), 0);
      __refo_ref(e, -1, "", QUAR_LOCATION);
    }
  };
  // One buffer for both names and both rounds, so the address stays the same while the text
  // changes. A table that went by the pointer alone would count cam-y as a third cam-x.
  char buffer[16];
  for (int round = 0; round < 2; ++round) {
    std::string why;
    ASSERT_TRUE(quar_cameras::cameras_register(config, why)) << why;
    // A new capture in each round, so the one warning expected below has to come again after the
    // second registration.
    quartest::LogCapture log;
    ASSERT_EQ(quar_auditlog_open(nullptr), 0);
    // Pushed 2 times in the first round and 3 in the second. Had the first count survived the new
    // registration, the second round would show 5.
    push("cam-literal", round + 2);
    std::snprintf(buffer, sizeof buffer, "cam-x");
    push(buffer, 2);
    std::snprintf(buffer, sizeof buffer, "cam-y");
    push(buffer, 1);
    const auto unknown = quar_cameras::unknown_witnesses();
    // Closed in each round because the next one opens the audit log again.
    quar_auditlog_close();
    quar_cameras::cameras_unregister();
    std::map<std::string, uint64_t> counts(unknown.begin(), unknown.end());
    EXPECT_EQ(counts["cam-literal"], static_cast<uint64_t>(round + 2)) << "round " << round;
    EXPECT_EQ(counts["cam-x"], 2u) << "round " << round;
    EXPECT_EQ(counts["cam-y"], 1u) << "round " << round;
    EXPECT_EQ(log.count("for 'cam-literal' are not fetched"), 1u) << log.dump();
  }
}
