// The codec keeps no state: threads that validate, parse and dump different
// sentences at once each get exactly their own results.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "nmea.h"
#include "quar/memory.h"
#include "quar/strings.h"

namespace {

using codec_test::printable;

// Builds a pair of sentences per thread number, with the values they must parse to, and has six
// threads parse their pair for 2000 rounds, also validating and dumping the target report. A
// thread that sees a wrong value bumps the shared atomic counter, stores its input in its own slot
// and stops. The slots are read only after all threads are joined.
struct Work {
  std::string ttm;  // a target report of its own per thread
  std::string gll;  // a position of its own per thread
  int64_t track_id;
  int hour, minute, second;
  double lat;
};

Work work_for(int thread)
{
  Work w;
  w.track_id = 100 + thread;
  // The factors 7 and 13 spread the parts: thread 4 gets 04:28:52, so a swapped field or another
  // thread's time shows.
  w.hour = thread % 24;
  w.minute = (thread * 7) % 60;
  w.second = (thread * 13) % 60;
  char time_text[16];
  std::snprintf(time_text, sizeof time_text, "%02d%02d%02d", w.hour, w.minute, w.second);
  w.ttm = "$RATTM," + std::to_string(w.track_id) + ",1.25,45.0,T,10.5,270.0,T,0.50,3.2,N,,T,," + time_text +
          ",A\r\n";
  w.gll = "$RAGLL," + std::to_string(10 + thread) + "30.000,S,00007.500,W," + time_text + ",A,A\r\n";
  // Thread 0 sends 1030.000,S: 10 degrees 30 minutes south, so -10.5. Halves are exact in binary,
  // so comparing with == works.
  w.lat = -(10 + thread + 0.5);
  return w;
}

TEST(NmeaConcurrency, ThreadsGetTheirOwnResults)
{
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> first_failure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &first_failure] {
      const Work w = work_for(t);
      for (int round = 0; round < kRounds; ++round) {
        // Zeroed anew each round, so values from an earlier round cannot pass.
        nmea_RATTM_message ttm{};
        nmea_RAGLL_message gll{};
        const bool ok = nmea_validate(w.ttm.data(), w.ttm.size(), 1) == 0 &&
                        nmea_RATTM_parse(w.ttm.c_str(), &ttm) == 0 && ttm.track_id == w.track_id &&
                        ttm.time.tm_hour == w.hour && ttm.time.tm_min == w.minute &&
                        ttm.time.tm_sec == w.second && nmea_RAGLL_parse(w.gll.c_str(), &gll) == 0 &&
                        gll.lat == w.lat && gll.time.tm_sec == w.second;
        struct quar_str *dump = nmea_dump_RATTM_message(&ttm);
        const bool dump_ok =
            dump != nullptr && std::strstr(quar_str_buffer(dump), ("\ttrack_id:\t" + std::to_string(w.track_id) +
                                                                    "\n").c_str()) != nullptr;
        quar_free(dump);
        if (!ok || !dump_ok) {
          failures.fetch_add(1);
          first_failure[t] = w.ttm + " / " + w.gll;
          return;
        }
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(first_failure[t].empty()) << "thread " << t << ", input: " << printable(first_failure[t]);
}

}  // namespace
