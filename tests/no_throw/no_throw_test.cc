// No C++ exception crosses the host's C API. This program replaces the
// global operator new so that, while armed, the k-th allocation of this
// thread and every one after it throw std::bad_alloc; each exported call
// that allocates is then run with k = 0, 1, 2, ... until it no longer meets
// a failure. It must never throw, must fail with its documented error, and
// must leave the host as consistent as before (what it registered can be
// withdrawn, what it refused is not there).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "quar/audit.h"
#include "quar/cli.h"
#include "quar/device.h"
#include "quar/logger.h"
#include "quar/memory.h"
#include "quar/module.h"
#include "quar/netsock.h"
#include "registry/host_journal.h"
#include "runtime/devices_file.h"

namespace {

thread_local long t_left = -1;  // allocations before they fail; -1: never
thread_local bool t_failed = false;

void *allocate(std::size_t n)
{
  if (t_left == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_left > 0)
    --t_left;
  void *p = std::malloc(n ? n : 1);
  if (!p)
    throw std::bad_alloc();
  return p;
}

// Arms the failure at the k-th allocation from now (0: the next one).
void fail_from(long k)
{
  t_failed = false;
  t_left = k;
}

// Disarms; true when a failure was injected.
bool disarm()
{
  t_left = -1;
  return t_failed;
}

} // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

char *echo_handler(quar_cli_entry *entry, int cmd, quar_cli_args *args)
{
  if (cmd == QUAR_CLI_INIT) {
    entry->command = "nothrow echo";
    entry->usage = "Usage: nothrow echo WORD...\n";
    return QUAR_CLI_SUCCESS;
  }
  for (int i = 2; i < args->argc; ++i)
    quar_cli(args->fd, "%s%s", i > 2 ? " " : "", args->argv[i]);
  quar_cli(args->fd, "\n");
  return QUAR_CLI_SUCCESS;
}


struct Case {
  const char *name;
  // Runs the call with the failure armed; returns what it returned (0: success).
  std::function<long()> call;
  // With nothing armed: checks that the host is as the result says, and
  // undoes a success. Empty when there is nothing to check.
  std::function<void(long result)> settle;
};

TEST(NoThrow, ExportedCallsFailWithTheirErrorInsteadOfThrowing)
{
  quartest::LogCapture log;  // the out-of-memory lines stay out of the output
  static quar_cli_entry entry{};
  static quar_device_interface iface{};
  iface.name = "NoThrowIface";
  static quar_module_info info{};
  info.name = "mod_no_throw";
  const std::string long_text(2000, 'x');
  const std::string devices = "[radar]\ninterface = Pathfinder\nDEVIP = 127.0.0.1\nHTTP_PORT = 20020\n";
  char error[256];

  const Case cases[] = {
      {"quar_log, a short line", [] { quar_log(QUAR_LOG_WARNING, "t.cc", 1, "f", "short %d\n", 1); return 0L; }, {}},
      {"quar_log, a line longer than the stack buffer",
       [&] { quar_log(QUAR_LOG_WARNING, "t.cc", 1, "f", "long %s\n", long_text.c_str()); return 0L; }, {}},
      {"__quar_verbose", [&] { __quar_verbose("t.cc", 1, "f", 1, "dump %s\n", long_text.c_str()); return 0L; }, {}},
      {"quar_log_escape",
       [&] {
         char out[64];
         return static_cast<long>(quar_log_escape(long_text.c_str(), long_text.size(), out, sizeof out) == 0);
       },
       {}},
      {"quar_debug_set_by_module",
       [] { quar_debug_set_by_module("mod_no_throw", 5); return 0L; },
       [](long) { quar_debug_set_by_module("mod_no_throw", 0); }},
      {"__quar_cli_register_multiple",
       [] { return static_cast<long>(__quar_cli_register_multiple(&entry, 1, nullptr)); },
       [](long result) {
         EXPECT_EQ(quar_cli_unregister_multiple(&entry, 1), result == 0 ? 0 : -1) << "registered as it said";
         entry = quar_cli_entry{};
         entry.handler = echo_handler;
       }},
      {"quar_device_interface_register",
       [] { return static_cast<long>(quar_device_interface_register(&iface)); },
       [](long result) {
         EXPECT_EQ(quar_device_interface_find("NoThrowIface") != nullptr, result == 0);
         if (result == 0) {
           EXPECT_EQ(quar_device_interface_unregister(&iface), 0);
         }
       }},
      {"quar_module_register",
       [] {
         quar_module_register(&info);
         return info.self ? 0L : -1L;
       },
       [](long result) {
         if (result == 0)
           quar_module_unregister(&info);
         EXPECT_EQ(info.self, nullptr);
       }},
      {"quar_host_journal_add", [&] { quar_host_journal_add("record %s", long_text.c_str()); return 0L; }, {}},
      {"quar_host_journal_dump",
       [] {
         char *all = quar_host_journal_dump();
         __quar_free(all, QUAR_LOCATION);
         return all ? 0L : -1L;
       },
       {}},
      {"quar_sockaddr_resolve",
       [] {
         quar_sockaddr *addrs = nullptr;
         const int found = quar_sockaddr_resolve(&addrs, "127.0.0.1:20020", 0, 0);
         __quar_free(addrs, QUAR_LOCATION);
         return found > 0 ? 0L : -1L;
       },
       {}},
      {"quar_devices_file_parse",
       [&] {
         quar_devices_file *file = quar_devices_file_parse(devices.c_str(), "devices.ini", error, sizeof error);
         quar_devices_file_free(file);
         return file ? 0L : -1L;
       },
       [&](long result) {
         if (result != 0) {
           EXPECT_NE(std::strstr(error, "out of memory"), nullptr) << error;
         }
       }},
  };
  entry.handler = echo_handler;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool reached_the_end = false;
    for (long k = 0; k < 200 && !reached_the_end; ++k) {
      long result = 0;
      bool threw = false;
      fail_from(k);
      try {
        result = c.call();
      } catch (...) {
        threw = true;
      }
      const bool injected = disarm();
      ASSERT_FALSE(threw) << "an exception crossed the call, failing from allocation " << k;
      reached_the_end = !injected;
      if (reached_the_end) {
        EXPECT_EQ(result, 0) << "without a failure the call works";
      }
      if (c.settle)
        c.settle(result);
    }
    EXPECT_TRUE(reached_the_end);
  }
}

// A command run while memory runs out is a failed command (2), and the
// entry can still be withdrawn afterwards (no handler counted as running).
TEST(NoThrow, ACommandRunOutOfMemoryFailsAndLeavesItsEntryFree)
{
  quartest::LogCapture log;
  static quar_cli_entry entry{};
  entry.handler = echo_handler;
  ASSERT_EQ(__quar_cli_register_multiple(&entry, 1, nullptr), 0);
  bool reached_the_end = false;
  for (long k = 0; k < 200 && !reached_the_end; ++k) {
    int result = 0;
    bool threw = false;
    fail_from(k);
    try {
      result = quar_cli_command(-1, "nothrow echo a b c");
    } catch (...) {
      threw = true;
    }
    reached_the_end = !disarm();
    ASSERT_FALSE(threw) << "failing from allocation " << k;
    EXPECT_TRUE(result == 0 || result == 2) << "result " << result << " failing from allocation " << k;
  }
  EXPECT_TRUE(reached_the_end);
  EXPECT_EQ(quar_cli_unregister_multiple(&entry, 1), 0);  // returns: nothing counts as running
}

char *throwing_handler(quar_cli_entry *entry, int cmd, quar_cli_args *)
{
  if (cmd == QUAR_CLI_INIT) {
    entry->command = "nothrow throw";
    return QUAR_CLI_SUCCESS;
  }
  throw std::bad_alloc();
}

// A handler of a C++ module that throws has failed (2); its entry is left as
// not running, so that it can be withdrawn.
TEST(NoThrow, AThrowingHandlerIsAFailedCommand)
{
  quartest::LogCapture log;
  static quar_cli_entry entry{};
  entry.handler = throwing_handler;
  ASSERT_EQ(__quar_cli_register_multiple(&entry, 1, nullptr), 0);
  int result = 0;
  EXPECT_NO_THROW(result = quar_cli_command(-1, "nothrow throw"));
  EXPECT_EQ(result, 2);
  EXPECT_EQ(quar_cli_unregister_multiple(&entry, 1), 0);
}

} // namespace
