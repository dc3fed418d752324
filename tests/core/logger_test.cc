// Host log: line format, escaping, sink, concurrency and debug levels.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "quar/logger.h"
#include "temp_dir.h"

namespace {

using quartest::read_file;
using quartest::split_lines;
using quartest::TempDir;

// Measures with no buffer, then writes into one with room for the closing NUL. Both calls must
// return the same length, or a caller that sizes its buffer this way would get a cut text.
std::string escape(const std::string &message)
{
  unsigned long need = quar_log_escape(message.data(), message.size(), nullptr, 0);
  std::string out(need + 1, '\0');
  unsigned long got = quar_log_escape(message.data(), message.size(), out.data(), out.size());
  EXPECT_EQ(got, need) << "input: " << message;
  out.resize(need);
  return out;
}

// Sends the log to a file of a temp dir for the test's life, stderr after.
class LogFile {
public:
  LogFile() : path_(dir_.file("host.log")) { ok_ = dir_.ok() && quar_log_open(path_.c_str()) == 0; }
  // Runs before the members are destroyed, so the log has left the file by the time the directory
  // object goes.
  ~LogFile() { quar_log_open(nullptr); }
  bool ok() const { return ok_; }
  // Reads the file while the log still has it open. The tests call this straight after quar_log,
  // so a line must be in the file when quar_log returns.
  std::string text() const { return read_file(path_); }

private:
  // Must stay declared before path_: members are initialised in this order, and the path is made
  // from the directory.
  TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

TEST(LogEscape, ControlCharactersAndBackslash)
{
  // The texts are std::string because one input holds a NUL. It is built with its length of 8, as
  // a plain literal would end at "nul".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"$RATTM,1*00\r\n", "$RATTM,1*00\\r"},        // final newline dropped, CR kept visible
      {"forged\nline", "forged\\nline"},             // inner newline cannot split the line
      {"two\n\n", "two\\n"},                         // only one final newline is dropped
      {"esc \x1b[31mred", "esc \\x1b[31mred"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"back\\slash", "back\\\\slash"},
      {"\\x1b is text", "\\\\x1b is text"},          // a literal backslash sequence stays distinguishable
      {"caf\xc3\xa9", "caf\xc3\xa9"},                // bytes above 0x7f pass through
      {"", ""},
      {"\n", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(escape(c.in), c.out) << "input: " << testing::PrintToString(c.in);
}

TEST(LogEscape, CutNeverSplitsAnEscapeAndReportsFullLength)
{
  // The literal is split because a hex escape takes as many hex digits as follow: c and d would
  // otherwise become part of \x1b.
  const std::string message = "ab\r\x1b" "cd";
  const std::string full = "ab\\r\\x1bcd";
  // The full text has 10 characters, so size 11 is the first that fits it with its NUL. Size 7 has
  // room for 6, but \x1b takes places 5 to 8, so the output stops at 4, after \r.
  for (unsigned long size = 0; size <= full.size() + 2; ++size) {
    char out[32];
    // A known filler, so that a write into the buffer at size 0 would show.
    std::memset(out, '#', sizeof out);
    unsigned long need = quar_log_escape(message.data(), message.size(), out, size);
    EXPECT_EQ(need, full.size()) << "size " << size;
    if (size == 0) {
      EXPECT_EQ(out[0], '#') << "nothing written for size 0";
      continue;
    }
    std::string got(out);
    // One byte of the size always belongs to the NUL.
    EXPECT_LE(got.size(), size - 1) << "size " << size;
    EXPECT_EQ(full.compare(0, got.size(), got), 0) << "size " << size << " got " << got;
    // The cut lands on a boundary between whole units.
    static const size_t boundaries[] = {0, 1, 2, 4, 8, 9, 10};
    bool on_boundary = false;
    for (size_t b : boundaries)
      on_boundary |= got.size() == b;
    EXPECT_TRUE(on_boundary) << "size " << size << " got " << got;
  }
}

TEST(LogLine, FormatCarriesTimeLevelThreadLocationAndEscapedText)
{
  LogFile file;
  ASSERT_TRUE(file.ok());
  // The carriage return, newline and escape byte come in through an argument, so escaping has to
  // work on the formatted message. The inner newline is shown as \n, and only the one that ends
  // the format is dropped.
  quar_log(QUAR_LOG_WARNING, "mod_sensor_pathfinder.cc", 321, "pathfinder_sensor_loop",
           "Bad sentence '%s' from %s\n", "$RATTM\r\n\x1b[2J", "radar-north");
  // Asked on the thread that logged, since the line carries the kernel's thread id and not the
  // process id.
  long tid = static_cast<long>(::syscall(SYS_gettid));
  auto lines = split_lines(file.text());
  ASSERT_EQ(lines.size(), 1u) << file.text();
  // Groups 1 to 7 are the parts of the time, 8 is the thread id and 9 the escaped message.
  std::regex shape(R"(^\[(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z\] WARNING\[(\d+)\] )"
                   R"(mod_sensor_pathfinder\.cc:321 pathfinder_sensor_loop: (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << "line: " << lines[0];
  EXPECT_EQ(m[8].str(), std::to_string(tid)) << "line: " << lines[0];
  EXPECT_EQ(m[9].str(), "Bad sentence '$RATTM\\r\\n\\x1b[2J' from radar-north") << "line: " << lines[0];
}

TEST(LogLine, LevelNames)
{
  // Numbers outside the named levels, above or below, are shown as LEVEL and the number itself,
  // sign included.
  struct Case {
    int level;
    const char *name;
  } cases[] = {{-1, "VERBOSE"}, {0, "DEBUG"}, {1, "INFO"},    {2, "NOTICE"},
               {3, "ERROR"},    {4, "WARNING"}, {5, "LEVEL5"}, {-7, "LEVEL-7"}};
  for (const auto &c : cases) {
    // A new file for each row, so exactly one line is expected each time.
    LogFile file;
    ASSERT_TRUE(file.ok());
    quar_log(c.level, "f.cc", 1, "fn", "x\n");
    auto lines = split_lines(file.text());
    ASSERT_EQ(lines.size(), 1u) << "level " << c.level;
    // Looked up together with the "] " before it and the "[" after it, so that a longer or shorter
    // name does not pass.
    EXPECT_NE(lines[0].find(std::string("] ") + c.name + "["), std::string::npos)
        << "level " << c.level << " line: " << lines[0];
  }
}

TEST(LogLine, EveryMessageEndsExactlyOneLine)
{
  // A missing newline is added, a final one is not doubled, an inner one is escaped, and an empty
  // message still gives a line with its location.
  struct Case {
    const char *message;
    const char *shown;
  } cases[] = {{"with newline\n", "with newline"},
               {"without newline", "without newline"},
               {"", ""},
               {"inner\nnewline\n", "inner\\nnewline"}};
  for (const auto &c : cases) {
    LogFile file;
    ASSERT_TRUE(file.ok());
    quar_log(QUAR_LOG_INFO, "f.cc", 2, "fn", "%s", c.message);
    std::string text = file.text();
    ASSERT_FALSE(text.empty()) << "input: " << testing::PrintToString(c.message);
    EXPECT_EQ(text.back(), '\n') << "input: " << testing::PrintToString(c.message);
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1u) << "input: " << testing::PrintToString(c.message) << " text: " << text;
    std::string suffix = std::string("fn: ") + c.shown;
    // The start of the line changes with time and thread, so only its end is compared. The size is
    // tested first because the subtraction would wrap on a shorter line and compare would throw.
    EXPECT_TRUE(lines[0].size() >= suffix.size() && lines[0].compare(lines[0].size() - suffix.size(), suffix.size(), suffix) == 0)
        << "input: " << testing::PrintToString(c.message) << " line: " << lines[0];
  }
}

TEST(LogLine, EmbeddedNulIsShownNotCut)
{
  LogFile file;
  ASSERT_TRUE(file.ok());
  // The %c with 0 puts a NUL into the middle of the formatted text, so the logger must go by the
  // formatted length: a search for the end of the string would lose "after".
  quar_log(QUAR_LOG_WARNING, "f.cc", 4, "fn", "before%cafter\r\n", 0);
  auto lines = split_lines(file.text());
  ASSERT_EQ(lines.size(), 1u) << file.text();
  EXPECT_NE(lines[0].find("fn: before\\x00after\\r"), std::string::npos) << "line: " << lines[0];
}

TEST(LogLine, LongMessageIsWrittenWhole)
{
  LogFile file;
  ASSERT_TRUE(file.ok());
  // Far longer than the other messages, with one byte to escape in the middle. The 9000 letters
  // looked for on both sides fit within the 10000 before it and the 9999 after it, and "|end"
  // shows that the tail was written.
  std::string big(20000, 'a');
  big[10000] = '\r';
  quar_log(QUAR_LOG_INFO, "f.cc", 3, "fn", "%s|end\n", big.c_str());
  auto lines = split_lines(file.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string(9000, 'a') + "\\r" + std::string(9000, 'a')), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "|end");
}

TEST(LogLine, ConcurrentLinesNeverInterleave)
{
  LogFile file;
  ASSERT_TRUE(file.ok());
  // 8 threads with 100 lines each, so 800 whole lines must be in the file.
  constexpr int kThreads = 8, kLines = 100;
  const std::string body(6000, 'x'); // larger than a pipe buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The thread number goes into both the line field and the message, so a line put together
      // from two threads would show as a mismatch between them.
      for (int i = 0; i < kLines; ++i)
        quar_log(QUAR_LOG_INFO, "f.cc", t, "fn", "<%d:%d:%s>\n", t, i, body.c_str());
    });
  for (auto &t : threads)
    t.join();
  auto lines = split_lines(file.text());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::regex shape(R"(^\[[^\]]+\] INFO\[\d+\] f\.cc:(\d+) fn: <(\d+):(\d+):x{6000}>$)");
  std::vector<int> seen(kThreads, 0);
  for (const auto &line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "line starts: " << line.substr(0, 120);
    int t = std::stoi(m[2].str());
    ASSERT_EQ(std::stoi(m[1].str()), t) << "line starts: " << line.substr(0, 120);
    // Expects 0, 1, 2 and so on for each thread, in file order. How the lines of different threads
    // mix is left open.
    EXPECT_EQ(std::stoi(m[3].str()), seen[t]++) << "a thread's lines keep their order";
  }
}

TEST(LogSink, SeesRawMessageAndLocation)
{
  // The sink gets the formatted message before escaping: the \r\n is still there, and no newline
  // is added to the second message, which has none.
  quartest::LogCapture capture;
  quar_log(QUAR_LOG_WARNING, "mod.cc", 12, "my_fn", "raw %s\r\n", "text");
  // The same log through the other entry point, where the level comes after the location. %08llx
  // pads 0x1234 to 00001234.
  __quar_verbose("mod.cc", 13, "dump_fn", QUAR_LOG_VERBOSE, "[%08llx] %s", 0x1234ULL, "bytes");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.dump();
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].file, "mod.cc");
  EXPECT_EQ(lines[0].line, 12);
  EXPECT_EQ(lines[0].function, "my_fn");
  EXPECT_EQ(lines[0].message, "raw text\r\n");
  EXPECT_EQ(lines[1].level, -1);
  EXPECT_EQ(lines[1].function, "dump_fn");
  EXPECT_EQ(lines[1].message, "[00001234] bytes");
  EXPECT_EQ(capture.count("raw"), 1u);
  EXPECT_EQ(capture.matching("bytes").size(), 1u);
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogSink, QuietKeepsTheFileEmptyOtherwiseBothGetTheLine)
{
  for (bool quiet : {true, false}) {
    LogFile file;
    ASSERT_TRUE(file.ok());
    {
      // Lives in its own block so that the sink is gone before the next message. A quiet capture
      // keeps "hello" from the file, which leaves 1 line; otherwise the file has 2.
      quartest::LogCapture capture(quiet);
      quar_log(QUAR_LOG_INFO, "f.cc", 1, "fn", "hello\n");
      EXPECT_EQ(capture.count("hello"), 1u) << "quiet " << quiet;
    }
    quar_log(QUAR_LOG_INFO, "f.cc", 2, "fn", "after\n"); // sink removed: the file gets it
    auto lines = split_lines(file.text());
    ASSERT_EQ(lines.size(), quiet ? 1u : 2u) << "quiet " << quiet << " text: " << file.text();
    EXPECT_NE(lines.back().find("after"), std::string::npos) << "quiet " << quiet;
  }
}

TEST(LogSink, NestedCapturesRestoreTheOuterOne)
{
  quartest::LogCapture outer;
  {
    // While the inner capture lives it takes the messages alone. When it ends the sink must go
    // back to the outer one and not to none, which the message after the block shows.
    quartest::LogCapture inner;
    quar_log(QUAR_LOG_INFO, "f.cc", 1, "fn", "inner\n");
    EXPECT_EQ(inner.count("inner"), 1u);
  }
  quar_log(QUAR_LOG_INFO, "f.cc", 2, "fn", "outer\n");
  EXPECT_EQ(outer.count("outer"), 1u);
  EXPECT_EQ(outer.count("inner"), 0u);
}

TEST(LogOpen, UnopenablePathFailsAndKeepsLogging)
{
  quartest::LogCapture capture;
  // A path that cannot be opened is reported by the return value -1. The last call below is the
  // one LogFile makes when it ends, so the log is left in the same state for later tests.
  EXPECT_EQ(quar_log_open("/nonexistent-dir-quar/x/host.log"), -1);
  EXPECT_EQ(quar_log_open("-"), 0);
  EXPECT_EQ(quar_log_open(nullptr), 0);
}

TEST(DebugLevels, SetGetClear)
{
  // The levels are shared by the whole process, so the test first clears what others may have set.
  quar_debug_clear_modules();
  char name[] = "mod_sensor_pathfinder";
  EXPECT_EQ(quar_debug_get_by_module(name), 0);
  quar_debug_set_by_module(name, 5);
  // Changes the caller's buffer after the call. The level must still be found under the old name
  // and not under the changed one, which a stored pointer would get wrong.
  name[0] = 'X'; // the host keeps its own copy
  EXPECT_EQ(quar_debug_get_by_module("mod_sensor_pathfinder"), 5);
  EXPECT_EQ(quar_debug_get_by_module(name), 0);
  quar_debug_set_by_module("mod_sensor_pathfinder", 8);
  quar_debug_set_by_module("nmea.cc", 2);
  EXPECT_EQ(quar_debug_get_by_module("mod_sensor_pathfinder"), 8);
  EXPECT_EQ(quar_debug_get_by_module("nmea.cc"), 2);
  // Level 0 reads the same as a name that was never set, so setting 0 turns a module off.
  quar_debug_set_by_module("nmea.cc", 0);
  EXPECT_EQ(quar_debug_get_by_module("nmea.cc"), 0);
  EXPECT_EQ(quar_debug_get_by_module(nullptr), 0);
  // Taken just before the clear and compared after it, since clearing must touch the levels alone.
  unsigned int options = quar_options;
  quar_debug_clear_modules();
  EXPECT_EQ(quar_debug_get_by_module("mod_sensor_pathfinder"), 0);
  EXPECT_EQ(quar_options, options) << "debug levels leave the option flags alone";
}

TEST(DebugLevels, ReadsWhileAnotherThreadWrites)
{
  quar_debug_clear_modules();
  // The writer never uses this name, so a reader must find 4 at every moment, however the table
  // changes around it.
  quar_debug_set_by_module("steady", 4);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Goes over 50 names 40 times with levels 0 to 2, so entries are added, changed and set to 0
    // while the other thread reads.
    for (int i = 0; i < 2000; ++i)
      quar_debug_set_by_module(("name" + std::to_string(i % 50)).c_str(), i % 3);
    stop = true;
  });
  // Counts wrong reads (each comparison adds 0 or 1) and checks once at the end, so a failure
  // gives one message and not one for each read.
  long bad = 0;
  while (!stop)
    bad += quar_debug_get_by_module("steady") != 4;
  // Joined before the final clear, so that no late write leaves a level behind for other tests.
  writer.join();
  EXPECT_EQ(bad, 0);
  quar_debug_clear_modules();
}

} // namespace
