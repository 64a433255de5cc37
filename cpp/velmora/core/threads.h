// The size of the process-wide kernel thread pool: read once from the OpenMP default, settable at run time.
#pragma once

#include <cstddef>

namespace velmora {

// Threads every data-parallel kernel call forks onto. Starts at the OpenMP
// default (OMP_NUM_THREADS when set, else one per available processor).
size_t num_threads();

// Sets the pool size for every later kernel call on any thread; n >= 1
// (fatal "num_threads must be >= 1" otherwise). Results never depend on it.
void set_num_threads(size_t n);

}  // namespace velmora
