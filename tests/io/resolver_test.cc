// Name lookups on a device thread give up as soon as the host shuts down,
// even while the name server does not answer; elsewhere they run as ever.
#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "io/connect_cancel.h"
#include "io/resolver.h"
#include "quar/memory.h"
#include "quar/netsock.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_answer{true};   // false: the "name server" keeps silent until set
std::atomic<int> g_finished{0};     // lookups that have returned
std::atomic<long> g_lookup_tid{0};

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Answers every name with 127.0.0.1, after waiting while g_answer is false.
int scripted_lookup(const char *, const char *service, const addrinfo *hints, addrinfo **result)
{
  g_lookup_tid = tid();
  while (!g_answer.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int rc = getaddrinfo("127.0.0.1", service, hints, result);
  ++g_finished;
  return rc;
}

class Resolver : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_answer = true;
    g_finished = 0;
    quar_io::lookup_replace(scripted_lookup);
  }
  void TearDown() override
  {
    g_answer = true;
    quar_io::connect_cancel_bind(nullptr);
    quar_io::lookup_replace(nullptr);
  }
};

long long ms_since(Clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST_F(Resolver, StopEndsALookupTheNameServerNeverAnswers)
{
  std::atomic<bool> stop{false};
  quar_io::connect_cancel_bind(&stop);
  g_answer = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto started = Clock::now();
  quar_sockaddr *addrs = reinterpret_cast<quar_sockaddr *>(1);
  errno = 0;
  EXPECT_EQ(quar_sockaddr_resolve(&addrs, "radar.example:20020", 0, 0), 0);
  const int error = errno;
  const long long took = ms_since(started);
  stopper.join();
  EXPECT_EQ(addrs, nullptr);
  EXPECT_EQ(error, ECANCELED);
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 600) << "the stop waited for the name server";
  EXPECT_EQ(g_finished.load(), 0);
  // The abandoned lookup still ends, and frees its answer, once it comes.
  g_answer = true;
  for (int i = 0; i < 200 && g_finished.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_finished.load(), 1);

  // Once stopped, a lookup does not even start.
  EXPECT_EQ(quar_sockaddr_resolve(&addrs, "radar.example:20020", 0, 0), 0);
  EXPECT_EQ(errno, ECANCELED);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_finished.load(), 1);
}

TEST_F(Resolver, AnsweredLookupsGiveTheirAddressesWithOrWithoutAStopFlag)
{
  std::atomic<bool> stop{false};
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "device thread" : "other thread");
    quar_io::connect_cancel_bind(bound ? &stop : nullptr);
    quar_sockaddr *addrs = nullptr;
    ASSERT_GE(quar_sockaddr_resolve(&addrs, "radar.example:20020", 0, AF_INET), 1);
    char text[64];
    EXPECT_STREQ(quar_sockaddr_to_str(&addrs[0], text, sizeof text), "127.0.0.1:20020");
    __quar_free(addrs, QUAR_LOCATION);
    if (bound)
      EXPECT_NE(g_lookup_tid.load(), tid()) << "a name is looked up off the device thread";
    else
      EXPECT_EQ(g_lookup_tid.load(), tid()) << "without a stop flag the lookup runs where it is called";
    // Numeric addresses never need a helper.
    ASSERT_EQ(quar_sockaddr_resolve(&addrs, "127.0.0.1:1", 0, 0), 1);
    EXPECT_EQ(g_lookup_tid.load(), tid());
    __quar_free(addrs, QUAR_LOCATION);
  }
}

} // namespace
