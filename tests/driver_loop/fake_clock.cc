// This program's gettimeofday: the same settable clock as the core tests.
#include "../driver_core/fake_clock.cc"
