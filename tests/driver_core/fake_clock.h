// A settable wall clock for driver tests. The test program defines
// gettimeofday itself (fake_clock.cc), so the driver's clock readings come
// from here: the fake time while it is on, else the real time.
#ifndef PATHFINDER_TEST_FAKE_CLOCK_H
#define PATHFINDER_TEST_FAKE_CLOCK_H

#include <cstdint>

namespace pftest {

// Turns the fake clock on at sec seconds and usec microseconds.
void fake_clock_set(int64_t sec, int64_t usec = 0);
// Moves the fake time by delta seconds (negative goes back).
void fake_clock_advance(int64_t delta_sec);
// Back to the real clock.
void fake_clock_off();
// Readings of the clock (gettimeofday calls) made since the last set.
long fake_clock_reads();

// Turns the fake clock off when it goes out of scope.
struct FakeClockScope {
  FakeClockScope(int64_t sec, int64_t usec = 0) { fake_clock_set(sec, usec); }
  ~FakeClockScope() { fake_clock_off(); }
  FakeClockScope(const FakeClockScope &) = delete;
  FakeClockScope &operator=(const FakeClockScope &) = delete;
};

} // namespace pftest

#endif // PATHFINDER_TEST_FAKE_CLOCK_H
