// Shared by the database sink tests: a server per test program, audit lines
// in the writer's format, and waits.
#ifndef QUAR_TESTS_STORE_TEST_UTIL_H
#define QUAR_TESTS_STORE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "pg_server.h"

namespace storetest {

inline quartest::PgServer *&the_server()
{
  static quartest::PgServer *s = nullptr;
  return s;
}

inline void stop_the_server()
{
  delete the_server();
  the_server() = nullptr;
}

// One server for the whole test program (every test makes its own
// database), stopped and removed when the program exits.
inline quartest::PgServer &server()
{
  if (!the_server()) {
    the_server() = new quartest::PgServer;
    std::string error;
    if (!the_server()->start(error))
      ADD_FAILURE() << "cannot start PostgreSQL: " << error;
    std::atexit(stop_the_server);
  }
  return *the_server();
}

// Drops every table of the sink (and the trigger's function), for a test
// that starts again from an empty database.
inline constexpr const char *kDropTables =
    "DROP TABLE IF EXISTS quar_event; DROP TABLE IF EXISTS quar_source; DROP TABLE IF EXISTS quar_schema;"
    "DROP TABLE IF EXISTS quar_snapshot; DROP TABLE IF EXISTS quar_alarm_change; DROP TABLE IF EXISTS quar_alarm;"
    "DROP FUNCTION IF EXISTS quar_alarm_follow();";

// A database name of this test's own.
inline std::string test_database()
{
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("t_") + info->test_suite_name() + "_" + info->name();
  for (char &c : name)
    c = static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
  return name.substr(0, 60);
}

// Entry i of a device, as the writer writes it (one line, no newline).
inline std::string audit_line(long i, const std::string &device = "radar-north", int day_offset = 0)
{
  const long ms = i % 1000, s = (i / 1000) % 60, m = (i / 60000) % 60, h = (i / 3600000) % 24;
  char time[40];
  std::snprintf(time, sizeof(time), "2026-12-%02dT%02ld:%02ld:%02ld.%03ldZ", 22 + day_offset, h, m, s, ms);
  char id[40];
  std::snprintf(id, sizeof(id), "%08lx-e2b4-11f1-8000-0a1b2c3d4e5f", static_cast<unsigned long>(i / 10));
  const double lat = 48.137 + (i % 100) * 0.0001, lng = 11.575 + (i % 37) * 0.0001;
  char pos[96];
  std::snprintf(pos, sizeof(pos), "\"GEO-lat\":{\"value\":\"%.6f\"},\"GEO-lng\":{\"value\":\"%.6f\"}", lat, lng);
  return std::string("{\"time\":\"") + time + "\",\"device\":\"" + device + "\",\"type\":3,\"subtype\":81,\"id\":\"" +
         id + "\",\"classifiers\":{\"EVENT-SOURCE\":{\"value\":\"sensor\"},\"EVENT-DESTINATION\":{\"value\":\"1\"}," +
         "\"GEO-target\":{\"value\":\"target\",\"inited_at\":\"1798107364226\",\"created\":\"" +
         std::to_string(1798107364226 + i) + "\"}," + pos + ",\"GEO-Pathfinder-trackid\":{\"value\":\"" +
         std::to_string(i % 10) + "\"},\"message\":{\"text\":\"\"}},\"witnesses\":[\"cam-north\",\"cam-east\"]," +
         "\"snapshots\":[{\"device\":\"cam-north\",\"retry\":0},{\"device\":\"cam-east\",\"retry\":0}]}";
}

// Appends lines [from, to) to the file.
inline void append_lines(const std::string &path, long from, long to, const std::string &device = "radar-north")
{
  std::string text;
  for (long i = from; i < to; ++i)
    text += audit_line(i, device) + "\n";
  FILE *f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

inline void append_raw(const std::string &path, const std::string &text)
{
  FILE *f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Polls until done() or timeout_ms.
inline bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// count(*), count(DISTINCT (source_id, seq)) of the events, "a|b".
inline std::string counts(const std::string &db, const std::string &where = "true")
{
  return server().sql(db, "SELECT count(*) || '|' || count(DISTINCT (source_id, seq)) FROM quar_event WHERE " + where);
}

inline long long count_rows(const std::string &db)
{
  bool ok = false;
  std::string text = server().sql(db, "SELECT count(*) FROM quar_event", &ok);
  return ok ? std::atoll(text.c_str()) : -1;
}

} // namespace storetest

#endif // QUAR_TESTS_STORE_TEST_UTIL_H
