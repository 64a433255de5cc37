// The clock the hand-run benchmarks share: the calling thread's CPU time.
#pragma once

#include <ctime>

namespace velmora::bench {

// Seconds of CPU time of the calling thread: on a machine shared with other
// busy processes this counts less of their load than the wall clock.
inline double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace velmora::bench
