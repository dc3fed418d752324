// libquar loaded with dlopen by a program that is not linked with it (as
// another host, a binding or a tool loads it): the library of the build
// tree and the one `make install` lays out under a DESTDIR. The probe uses
// it from threads started after the load and checks what it reads back.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "installed_run.h"

namespace {

using installtest::run;

// The probe's run on library: loads, entries read back right, and the log
// lines of its four threads name four different threads.
void expect_loads(const std::string &library)
{
  installtest::forget_build_paths();
  quartest::ProcessResult r = run({LIBRARY_LOAD_PROBE, library});
  EXPECT_EQ(r.status, 0) << library << ":\n" << r.err;
  EXPECT_EQ(r.out, "loaded\n") << r.err;
  std::set<std::string> threads;
  const std::regex line("\\[([0-9]+)\\] [^\n]*probe thread [1-4]\n");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
    threads.insert((*it)[1]);
  EXPECT_EQ(threads.size(), 4u) << "one log line per probe thread, each with its own thread:\n" << r.err;
}

TEST(LibraryLoad, TheBuiltLibraryLoadsWithDlopen)
{
  expect_loads(QUAR_LIBRARY);
}

TEST(LibraryLoad, TheInstalledLibraryLoadsWithDlopen)
{
  sim_test::TempDir dir("quar-install-dlopen");
  const std::string destdir = dir.file("dest");
  quartest::ProcessResult installed =
      run({CMAKE_COMMAND_PATH, "--install", QUAR_BUILD_DIR, "--prefix", "/usr/local"}, 60000, {{"DESTDIR", destdir}});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // By the name a program asks for (the SONAME) and by the development link.
  expect_loads(destdir + "/usr/local/lib/libquar.so.0");
  expect_loads(destdir + "/usr/local/lib/libquar.so");
}

} // namespace
