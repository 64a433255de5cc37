// Data-parallel policy for the kernels: the serial cut-off and the fork-join loop, in one place.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>

#include "velmora/core/threads.h"

namespace velmora {

// Below this many amplitudes the fork-join cost exceeds the work.
inline constexpr size_t kParallelThreshold = 8192;

// Which path a kernel takes. Auto picks by kParallelThreshold; the explicit
// policies exist so the two paths can be compared bit for bit.
enum class ExecPolicy { Auto, Sequential, Parallel };

inline bool use_parallel(size_t n_amplitudes, ExecPolicy policy) {
  if (policy == ExecPolicy::Auto) return n_amplitudes >= kParallelThreshold;
  return policy == ExecPolicy::Parallel;
}

// Runs body(i) for i in [0, n) on the process-wide OpenMP pool. Every work item
// must touch a disjoint set of data, so any split gives the sequential result.
// Inside a parallel region (a kernel run on one chunk of a blocked stretch)
// and on a pool of one thread the loop runs on the calling thread, through
// the same outlined body: a separate inlined serial loop made GCC emit far
// slower code for some kernels.
template <typename Body>
void parallel_for(size_t n, Body&& body) {
  const int64_t count = static_cast<int64_t>(n);
  const int threads = static_cast<int>(num_threads());
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && !omp_in_parallel())
  for (int64_t i = 0; i < count; ++i) body(static_cast<size_t>(i));
}

// Zero bits inserted into k at two ascending positions lo < hi.
inline uint64_t insert_two_zero_bits(uint64_t k, unsigned lo, unsigned hi) {
  const uint64_t low_mask = (uint64_t{1} << lo) - 1;
  const uint64_t mid_mask = ((uint64_t{1} << (hi - 1)) - 1) & ~low_mask;  // bits lo .. hi-2
  const uint64_t top_mask = ~((uint64_t{1} << (hi - 1)) - 1);             // bits hi-1 and up
  return (k & low_mask) | ((k & mid_mask) << 1) | ((k & top_mask) << 2);
}

// Zero bits inserted into k at three ascending positions lo < mid < hi.
inline uint64_t insert_three_zero_bits(uint64_t k, unsigned lo, unsigned mid, unsigned hi) {
  const uint64_t low_mask = (uint64_t{1} << lo) - 1;                        // bits 0 .. lo-1
  const uint64_t m1_mask = ((uint64_t{1} << (mid - 1)) - 1) & ~low_mask;    // bits lo .. mid-2
  const uint64_t m2_mask = ((uint64_t{1} << (hi - 2)) - 1) & ~((uint64_t{1} << (mid - 1)) - 1);  // mid-1 .. hi-3
  const uint64_t top_mask = ~((uint64_t{1} << (hi - 2)) - 1);               // bits hi-2 and up
  return (k & low_mask) | ((k & m1_mask) << 1) | ((k & m2_mask) << 2) | ((k & top_mask) << 3);
}

}  // namespace velmora
