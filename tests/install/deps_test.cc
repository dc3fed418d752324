// scripts/deps.sh: each job installs what it needs and the demo nothing of
// what only the tests need.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "installed_run.h"

namespace {

using installtest::run;

std::set<std::string> packages_of(const std::string &job)
{
  quartest::ProcessResult r = run({QUAR_SOURCE_DIR "/scripts/deps.sh", "--list", job});
  EXPECT_EQ(r.status, 0) << job << ": " << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    out.insert(line);
  return out;
}

TEST(Deps, EachJobGetsWhatItNeedsAndTheDemoNoTestTools)
{
  const std::set<std::string> demo = packages_of("demo"), build = packages_of("build"), test = packages_of("test");
  // What the build of quar itself needs is in every job.
  for (const char *p : {"g++", "cmake", "libjansson-dev", "libpq-dev", "libmicrohttpd-dev", "zlib1g-dev"}) {
    EXPECT_TRUE(demo.count(p)) << p;
    EXPECT_TRUE(build.count(p)) << p;
    EXPECT_TRUE(test.count(p)) << p;
  }
  // The demo's own tools, and none of the test programs' or their peers'.
  for (const char *p : {"jq", "python3"})
    EXPECT_TRUE(demo.count(p)) << p;
  for (const char *p : {"libgtest-dev", "libbenchmark-dev", "postgresql", "chromium", "clang", "strace"})
    EXPECT_FALSE(demo.count(p)) << p;
  EXPECT_TRUE(build.count("libgtest-dev"));
  EXPECT_FALSE(build.count("postgresql"));
  // The tests' job holds everything the others hold but the fuzzers' and the
  // packaging's extras, which it has too.
  for (const std::string &p : demo)
    EXPECT_TRUE(test.count(p)) << p;
  for (const std::string &p : build)
    EXPECT_TRUE(test.count(p)) << p;
  for (const char *job : {"fuzz", "deb"})
    for (const std::string &p : packages_of(job))
      EXPECT_TRUE(test.count(p)) << job << ": " << p;

  quartest::ProcessResult bad = run({QUAR_SOURCE_DIR "/scripts/deps.sh", "--list", "everything"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unknown job 'everything'"), std::string::npos) << bad.err;
}

} // namespace
