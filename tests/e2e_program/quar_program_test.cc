// The quar program end to end, with the test modules: commands, exit
// statuses, devices and their restarts, signals, the console.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "program_test_util.h"

namespace {

using namespace std::chrono_literals;

// Both paths come from macros set by the build. They are kept as strings so that tests can append
// file names to them.
const std::string kQuar = QUAR_PROGRAM;
const std::string kModules = QUAR_TEST_MODULES;

// Puts the program path in front, since run_process executes args[0]. Other settings keep their
// defaults: a 20 second limit, stdin closed after the input, and a private XDG_RUNTIME_DIR. A test
// that needs a signal, a terminal or extra environment fills a ProcessSpec itself.
quartest::ProcessResult quar(std::vector<std::string> args, const std::string &input = "")
{
  quartest::ProcessSpec how;
  how.args = {kQuar};
  how.args.insert(how.args.end(), args.begin(), args.end());
  how.input = input;
  return quartest::run_process(how);
}

// Quotes each argument so that failure messages show where one ends, as in quar '-x' 'test echo a
// b'.
std::string shown(const std::vector<std::string> &args)
{
  std::string text = "quar";
  for (const std::string &a : args)
    text += " '" + a + "'";
  return text;
}

// The search resumes one character after each hit, so overlapping matches count too: "aba" occurs
// twice in "ababa", at 0 and 2.
size_t count_of(const std::string &text, const std::string &part)
{
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// Leaving both out and out_has empty demands an empty stdout. An empty err_has leaves stderr
// unchecked, since log lines may appear there.
struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out;      // exact stdout, unless empty and out_has is given
  std::string out_has;  // a part stdout must contain
  std::string err_has;  // a part stderr must contain
};

TEST(QuarProgram, CommandsAndExitStatuses)
{
  quartest::TempDir dir;
  std::string broken_dir = dir.path() + "/broken";
  std::string broken_so = broken_dir + "/broken.so";
  // The broken library sits in a subfolder so that the parent can serve as a folder without
  // modules in the --version case.
  ASSERT_EQ(::mkdir(broken_dir.c_str(), 0700), 0);
  dir.write("broken/broken.so", "this is not a shared library\n");

  // The array is built completely before the first run, so the dir.write calls inside it have
  // already created their files when quar starts. Status 2 stands for a module folder that fails
  // to load, and 1 for bad options, failed commands and unusable devices files. In the --exec=test
  // echo "x  y" z case the quotes keep the two blanks within one word.
  const CommandCase cases[] = {
      {{"-M", kModules, "-x", "test echo a b"}, 0, "a b\n", "", ""},
      {{"-M", kModules, "--exec=test echo \"x  y\" z"}, 0, "x  y z\n", "", ""},
      {{"-M", kModules, "-x", "test echo"}, 1, "Usage: test echo <word>...\n       Prints the words.\n", "",
       "quar: --exec 'test echo': bad usage (usage printed)\n"},
      {{"-M", kModules, "-x", "no such thing"}, 1,
       "No such command 'no such thing' (type 'core show help' for help)\n", "",
       "quar: --exec 'no such thing': no such command\n"},
      {{"-M", kModules, "-x", "sensor discover nocolon"}, 1, "Wrong endpoint 'nocolon'. Expected host:port\n", "",
       "quar: --exec 'sensor discover nocolon': the command failed\n"},
      {{"-M", kModules, "-x", "test alpha", "-x", "test echo 2"}, 0, "alpha\n2\n", "", ""},
      {{"-M", kModules, "-x", "core show help"}, 0, "", "test echo        Print the words\n", ""},
      {{"-M", kModules, "-x", "sensor discover [::1]:20020"}, 0, "",
       "TestEcho: found\n   Interface:    'TestEcho'\n   Model:        'echo-1'\n   Firmware:     ''\n"
       "   Serial:       ''\n   Attrs:\n      host: '::1'\n      port: '20020'\n",
       ""},
      {{"-M", kModules, "-x", "sensor discover 127.0.0.1:0"}, 0, "", "TestEcho: ERROR: 'Nothing listens there'\n", ""},
      {{"-M", dir.path() + "/missing", "-x", "module show"}, 2, "", "", dir.path() + "/missing: cannot open the module folder"},
      {{"-M", broken_dir, "-x", "module show"}, 2, "", "", "quar: " + broken_so + ": cannot load the library: "},
      {{"-M", QUAR_TEST_MODULES_NODESC, "-x", "module show"}, 2, "", "",
       std::string(QUAR_TEST_MODULES_NODESC) + "/mod_test_nodesc.so: the library registered no module descriptor"},
      {{"-M", QUAR_TEST_MODULES_BADDEP, "-x", "module show"}, 2, "", "",
       "module 'mod_test_baddep' depends on 'no_such_module', which is not loaded"},
      {{"-M", QUAR_TEST_MODULES_LOADFAIL, "-x", "module show"}, 2, "", "", "module 'mod_test_loadfail' failed to load (load returned -1)"},
      {{"--bogus"}, 1, "", "", "quar: unknown option '--bogus'\nTry 'quar --help'.\n"},
      {{"--help"}, 0, "", "Usage: quar [options]\n", ""},
      {{"--version", "-M", dir.path()}, 0, "quar 0.1.0\n", "", ""},
      {{"-V", "-M", kModules}, 0, "", "quar 0.1.0\nmod_test_alpha build ", ""},
      {{"--version", "-M", broken_dir}, 2, "", "quar 0.1.0\n", "quar: " + broken_so + ": cannot load the library: "},
      // Nothing to do: the usage, on stderr.
      {{"-M", kModules}, 1, "", "", "Usage: quar [options]\n"},
      {{"-M", kModules, "--duration", "0.1"}, 1, "", "", "Usage: quar [options]\n"},
      {{"-M", kModules, "--check"}, 1, "", "", "quar: --check needs a devices file (-c FILE)\n"},
      // A devices file that starts no device ends quar.
      {{"-M", kModules, "-c", dir.write("empty.ini", "; nothing\n")}, 1, "", "",
       "quar: " + dir.path() + "/empty.ini: no device section, so there is nothing to run\n"},
      {{"-M", kModules, "-c", dir.write("unknown.ini", "[x]\ninterface = testecho\n")}, 1, "", "",
       "quar: " + dir.path() + "/unknown.ini: no device names an interface that a loaded module provides"},
      {{"-M", kModules, "-c", dir.path() + "/none.ini"}, 1, "", "",
       dir.path() + "/none.ini: cannot read the devices file: No such file or directory"},
  };
  for (const CommandCase &c : cases) {
    quartest::ProcessResult r = quar(c.args);
    EXPECT_FALSE(r.timed_out) << shown(c.args);
    EXPECT_EQ(r.status, c.status) << shown(c.args) << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    // An exact comparison applies when out is given or when neither field is. With out_has alone,
    // the exact check is skipped because the full text has parts that are not fixed here, such as
    // a build digest.
    if (!c.out.empty() || c.out_has.empty()) {
      EXPECT_EQ(r.out, c.out) << shown(c.args) << "\nstderr:\n" << r.err;
    }
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown(c.args) << "\nstdout:\n" << r.out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown(c.args) << "\nstderr:\n" << r.err;
    }
  }
}

TEST(QuarProgram, LogAuditAndModuleFolderDestinations)
{
  quartest::TempDir dir;
  const std::string log = dir.path() + "/quar.log";
  const std::string audit = dir.path() + "/audit.jsonl";
  // The log goes to a file here, so stderr must stay free of loader messages while the command's
  // own output still reaches stdout.
  quartest::ProcessResult r = quar({"-M", kModules, "-l", log, "-a", audit, "-x", "test echo logged"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "logged\n");
  EXPECT_EQ(r.err.find("Loaded module"), std::string::npos) << "the log goes to the file:\n" << r.err;
  std::ifstream in(log);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of reading the file.
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("Loaded module 'mod_test_echo' (Echo test module) from " + kModules + "/mod_test_echo.so"),
            std::string::npos)
      << logged;

  // The parent folders do not exist, so opening fails whatever the user's permissions are, even
  // for root.
  const std::string nowhere = dir.path() + "/no/such/folder/file";
  r = quar({"-M", kModules, "-l", nowhere, "-x", "module show"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("quar: cannot open the log file '" + nowhere + "'"), std::string::npos) << r.err;
  r = quar({"-M", kModules, "-a", nowhere, "-x", "module show"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("quar: cannot open the audit log '" + nowhere + "'"), std::string::npos) << r.err;

  // Without -M the folder comes from $QUAR_MODULE_DIR.
  quartest::ProcessSpec how;
  how.args = {kQuar, "-x", "test echo from env"};
  // run_process unsets QUAR_MODULE_DIR in the child before applying env, so a value inherited from
  // the developer's shell cannot make this pass.
  how.env = {{"QUAR_MODULE_DIR", kModules}};
  r = quartest::run_process(how);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from env\n");
}

TEST(QuarProgram, ModuleShowListsModulesInLoadOrder)
{
  quartest::ProcessResult r = quar({"-M", kModules, "-x", "module show"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The trailing blank matches the name column and not the file path, where the name is followed
  // by ".so".
  size_t echo = r.out.find("mod_test_echo ");
  size_t alpha = r.out.find("mod_test_alpha ");
  ASSERT_NE(echo, std::string::npos) << r.out;
  ASSERT_NE(alpha, std::string::npos) << r.out;
  EXPECT_LT(echo, alpha) << "priority 20 loads before 30 although its name sorts after:\n" << r.out;
  EXPECT_NE(r.out.find(kModules + "/mod_test_echo.so"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 modules loaded"), std::string::npos) << r.out;
}

// Milliseconds of the log time stamp of the first line containing part
// ("[YYYY-MM-DD HH:MM:SS.mmm] ..."), or -1.
long long log_time_ms(const std::string &log, const std::string &part)
{
  size_t at = log.find(part);
  if (at == std::string::npos)
    return -1;
  // Steps back to the newline before the match to reach the start of its line. If there is none,
  // the match is on the first line and the stamp begins at 0.
  size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  struct tm tm_utc = {};
  int ms = 0;
  // Needs all seven fields, with a T between date and time. The last one is read as a plain
  // integer, so it equals milliseconds only when written with three digits: .007 gives 7 and .250
  // gives 250.
  if (std::sscanf(log.c_str() + begin, "[%d-%d-%dT%d:%d:%d.%d", &tm_utc.tm_year, &tm_utc.tm_mon, &tm_utc.tm_mday,
                  &tm_utc.tm_hour, &tm_utc.tm_min, &tm_utc.tm_sec, &ms) != 7)
    return -1;
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm_utc.tm_year -= 1900;
  tm_utc.tm_mon -= 1;
  // timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
  // Widening before the multiplication keeps the milliseconds from overflowing a narrower type.
  return static_cast<long long>(timegm(&tm_utc)) * 1000 + ms;
}

TEST(QuarProgram, RestartsAReturningLoopWithGrowingPauses)
{
  quartest::TempDir dir;
  // With these settings the loop ends by itself and returns 7, which is what makes quar restart
  // it.
  std::string devices = dir.write("devices.ini", "; restarts\n[echo-1]\ninterface = TestEcho\nTURNS = 1\nRESULT = 7\n");
  // The pauses are 1000 and then 2000 ms, so runs start at about 0 s and 1 s and a third is due at
  // about 3 s. Ending at 2.5 s falls inside the second pause, which gives exactly two runs and a
  // device that shows as paused.
  quartest::ProcessResult r = quar({"-M", kModules, "-c", devices, "--duration", "2.5", "-x", "device show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "TestEcho 'echo-1': run "), 2u) << "runs at 0 s and 1 s; the next comes at 3 s:\n" << r.err;
  EXPECT_NE(r.err.find("Device 'echo-1': loop returned 7 after"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(run 1); restarting in 1000 ms"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(run 2); restarting in 2000 ms"), std::string::npos) << r.err;
  long long first = log_time_ms(r.err, "TestEcho 'echo-1': run 1 starts");
  long long second = log_time_ms(r.err, "TestEcho 'echo-1': run 2 starts");
  ASSERT_GE(first, 0) << r.err;
  ASSERT_GE(second, 0) << r.err;
  // The nominal gap is 1000 ms. The lower bound leaves 50 ms for rounding and timing, and the
  // upper one stays below 2000 so that the longer second pause cannot pass for the first.
  EXPECT_GE(second - first, 950) << r.err;
  EXPECT_LE(second - first, 1900) << r.err;

  // device show, after the duration: paused after two runs that returned 7.
  size_t line = r.out.find("\necho-1 ");
  ASSERT_NE(line, std::string::npos) << r.out;
  // Cuts out the row without its newlines. With line at 40 and the next newline at 100, it takes
  // 59 characters from 41 to 99.
  std::string row = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
  EXPECT_NE(row.find(" TestEcho "), std::string::npos) << row;
  EXPECT_NE(row.find(" paused "), std::string::npos) << row;
  // Run count and last result stand side by side, so matching them together with their padding
  // avoids hitting a stray 2 or 7 elsewhere in the row.
  EXPECT_NE(row.find("      2  7 "), std::string::npos) << row;
  EXPECT_NE(row.find(" UTC"), std::string::npos) << "a tick time: " << row;
  EXPECT_NE(r.err.find("TestEcho 'echo-1': destroyed after 2 runs"), std::string::npos) << r.err;
}

TEST(QuarProgram, StopsEveryDeviceWithinASecondOfASignal)
{
  for (int sig : {SIGTERM, SIGINT}) {
    quartest::TempDir dir;
    std::string audit = dir.path() + "/audit.jsonl";
    std::string devices = dir.write("devices.ini", "[a]\ninterface = TestEcho\n[b]\ninterface = TestEcho\n"
                                                   "[c]\ninterface = NoSuchInterface\n");
    quartest::ProcessSpec how;
    how.args = {kQuar, "-M", kModules, "-c", devices, "-a", audit};
    how.signal = sig;
    // run_process calls this after its polls until it returns true, then sends the signal once.
    // Waiting for both start lines ensures that the signal meets two running loops and not a quar
    // that is still starting up.
    how.when = [](const std::string &err) {
      return err.find("TestEcho 'a': run 1 starts") != std::string::npos &&
             err.find("TestEcho 'b': run 1 starts") != std::string::npos;
    };
    how.limit = 15s;
    quartest::ProcessResult r = quartest::run_process(how);
    ASSERT_FALSE(r.timed_out) << "signal " << sig << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << "signal " << sig << "\n" << r.err;
    // after_signal keeps its initial -1 when no signal was sent, and -1 would satisfy the upper
    // bound below. This check rules that out.
    EXPECT_GE(r.after_signal.count(), 0) << "signal " << sig << " was never sent\n" << r.err;
    EXPECT_LT(r.after_signal, 1000ms) << "signal " << sig;
    EXPECT_NE(r.err.find(sig == SIGTERM ? "Received SIGTERM" : "Received SIGINT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TestEcho 'a': destroyed after 1 runs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TestEcho 'b': destroyed after 1 runs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Device 'c' (" + devices +
                         ":5): no loaded module provides the device interface 'NoSuchInterface'; skipped"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("loop returned"), std::string::npos) << "a stopped loop is not restarted:\n" << r.err;
  }
}

TEST(QuarProgram, WaitsForASlowDeviceAndGivesUpOnAStuckOne)
{
  struct Case {
    const char *ignore_stop_ms;
    int status;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    const char *log;
  };
  // The first device ignores the stop for 1.5 s, which quar waits out and then exits with 0. The
  // second would take 30 s, so quar gives up after 6000 ms and exits with 3. The lower bounds sit
  // 100 ms under the nominal times, and the upper ones leave room for a loaded machine.
  const Case cases[] = {
      {"1500", 0, 1400ms, 4000ms, "TestEcho 'slow': destroyed after 1 runs"},
      {"30000", 3, 5900ms, 9000ms, "Device 'slow' did not stop within 6000 ms; leaving it running"},
  };
  for (const Case &c : cases) {
    quartest::TempDir dir;
    std::string devices = dir.write("devices.ini", std::string("[slow]\ninterface = TestEcho\nIGNORE_STOP_MS = ") +
                                                       c.ignore_stop_ms + "\n[quick]\ninterface = TestEcho\n");
    quartest::ProcessSpec how;
    how.args = {kQuar, "-M", kModules, "-c", devices};
    how.signal = SIGTERM;
    how.when = [](const std::string &err) {
      return err.find("TestEcho 'slow': run 1 starts") != std::string::npos &&
             err.find("TestEcho 'quick': run 1 starts") != std::string::npos;
    };
    // Shorter than the 30000 ms of the stuck device, so a quar that waited for it to the end would
    // be killed and reported as timed out.
    how.limit = 20s;
    quartest::ProcessResult r = quartest::run_process(how);
    ASSERT_FALSE(r.timed_out) << "IGNORE_STOP_MS " << c.ignore_stop_ms << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << "IGNORE_STOP_MS " << c.ignore_stop_ms << "\n" << r.err;
    EXPECT_GE(r.after_signal, c.at_least) << "IGNORE_STOP_MS " << c.ignore_stop_ms;
    EXPECT_LT(r.after_signal, c.below) << "IGNORE_STOP_MS " << c.ignore_stop_ms;
    EXPECT_NE(r.err.find("Waiting for device 'slow' to stop"), std::string::npos) << r.err;
    // The quick device stops promptly, so no waiting message may name it, even though it shares
    // the shutdown with the slow one.
    EXPECT_EQ(r.err.find("Waiting for device 'quick'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TestEcho 'quick': destroyed after 1 runs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.log), std::string::npos) << "IGNORE_STOP_MS " << c.ignore_stop_ms << "\n" << r.err;
  }
}

TEST(QuarProgram, ABadDevicesFileNamesTheLineAndStartsNothing)
{
  quartest::TempDir dir;
  std::string devices = dir.write("devices.ini", "[a]\ninterface = TestEcho\n\n[a]\ninterface = TestEcho\n");
  // The short duration ends the run soon even if the file were accepted. The absence of loader
  // messages below shows that the devices file is checked before modules are loaded.
  quartest::ProcessResult r = quar({"-M", kModules, "-c", devices, "--duration", "0.2"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("quar: " + devices + ":4: duplicate device 'a' (first at line 1)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("TestEcho"), std::string::npos) << "nothing may start:\n" << r.err;
  EXPECT_EQ(r.err.find("Loaded module"), std::string::npos) << "nothing may load:\n" << r.err;
}

TEST(QuarProgram, SensorDebugReachesNewInstances)
{
  quartest::TempDir dir;
  std::string devices = dir.write("devices.ini", "[dbg]\ninterface = TestEcho\nTURNS = 1\n");
  struct Case {
    std::vector<std::string> extra;
    const char *expected;
  };
  // Covers both settings, because looking for "on" alone would not notice a flag that is stuck on.
  // The temporary list lives until the loop ends, so the reference c stays valid.
  for (const Case &c : {Case{{}, "TestEcho 'dbg': init, sensor debug off"},
                        Case{{"--sensor-debug"}, "TestEcho 'dbg': init, sensor debug on"}}) {
    std::vector<std::string> args = {"-M", kModules, "-c", devices, "--duration", "0.1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    quartest::ProcessResult r = quar(args);
    EXPECT_EQ(r.status, 0) << shown(args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << shown(args) << "\n" << r.err;
  }
}

TEST(QuarProgram, ConsoleRunsEachLineUntilQuit)
{
  struct Case {
    std::string input;
    std::string out;
  };
  // Lines after quit are not run, an empty line prints nothing, and a last line without a newline
  // still runs. End of input ends the console without the "Stopping quar." line that quit and exit
  // print. An escape byte in the input must come out as the four characters \x1b, so that it
  // cannot drive the user's terminal.
  const Case cases[] = {
      {"test echo one\n\ntest echo two\nquit\ntest echo never\n", "one\ntwo\nStopping quar.\n"},
      {"test echo last line without newline", "last line without newline\n"},
      {"nope\nexit\n", "No such command 'nope' (type 'core show help' for help)\nStopping quar.\n"},
      {"no\x1b[2Jpe\n", "No such command 'no\\x1b[2Jpe' (type 'core show help' for help)\n"},
      {"test echo \x1b[2Jx\n", "\\x1b[2Jx\n"}, // a module's echo of typed bytes, escaped at the console
      {"", ""},
  };
  for (const Case &c : cases) {
    // stdin is a pipe here, which is why the expected output has no prompts. For the empty input,
    // run_process writes nothing and closes the pipe, so quar meets the end of input at once.
    quartest::ProcessResult r = quar({"-M", kModules, "-r"}, c.input);
    EXPECT_FALSE(r.timed_out) << "input: " << c.input;
    EXPECT_EQ(r.status, 0) << "input: " << c.input << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << "input: " << c.input;
  }
}

TEST(QuarProgram, ConsolePromptsOnATerminal)
{
  quartest::ProcessSpec how;
  how.args = {kQuar, "-M", kModules, "-r"};
  how.input = "test echo typed\nquit\n";
  how.stdin_tty = true;
  // Closing the master side right after writing would hang up the terminal, possibly before quar
  // has read both lines.
  how.keep_stdin_open = true;
  how.limit = 10s;
  quartest::ProcessResult r = quartest::run_process(how);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // The typed text is missing because the terminal echoes it to its master side, not to the stdout
  // pipe. Each prompt is therefore followed directly by the output of the line read after it.
  EXPECT_EQ(r.out, "quar> typed\nquar> Stopping quar.\n");
}

TEST(QuarProgram, ConsoleEndsAtTheDurationWhileStdinStaysOpen)
{
  quartest::ProcessSpec how;
  how.args = {kQuar, "-M", kModules, "-r", "--duration", "0.3"};
  how.input = "test echo waiting\n";
  // With stdin open no end of input arrives, so the duration has to end the console while it waits
  // for a line. If it did not, the 10 second limit would turn the hang into a timeout.
  how.keep_stdin_open = true;
  how.limit = 10s;
  quartest::ProcessResult r = quartest::run_process(how);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // Ending by the duration prints no "Stopping quar." line, unlike quit.
  EXPECT_EQ(r.out, "waiting\n");
}

} // namespace
