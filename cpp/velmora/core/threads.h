// The size of the process-wide kernel thread pool: read once from the OpenMP default, settable at run time.
#pragma once

#include <cstddef>

namespace velmora {

// Threads every data-parallel kernel call on this thread forks onto. Starts at the OpenMP
// default (OMP_NUM_THREADS when set, else one per available processor).
size_t num_threads();

// Sets the pool size for every later kernel call on any thread; n >= 1
// (fatal "num_threads must be >= 1" otherwise). Results never depend on it.
void set_num_threads(size_t n);

// A pool size for kernel calls made on the calling thread only, ahead of the
// process-wide one; 0 removes it. Lets one run choose its threads without
// changing those of runs on other threads.
void set_thread_local_num_threads(size_t n);

}  // namespace velmora
