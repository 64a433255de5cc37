// The faster gate walks compiled for AVX2, for CPUs that report it (chosen at run time).
//
// Only the walks below are compiled for the wider instruction set: every header is included before the
// target options change, so the shared inline code the rest of the library links stays baseline. The
// options enable no FMA (the build keeps -ffp-contract=off besides), so each lane computes the scalar formula.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "velmora/core/complex.h"
#include "velmora/core/kernels.h"
#include "velmora/core/parallel.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "velmora/core/kernel_walks.h"

namespace velmora::kernels_avx2 {

template <typename T>
const KernelTable<T>& table() {
  return fast_table<T>();
}

template const KernelTable<float>& table<float>();
template const KernelTable<double>& table<double>();

}  // namespace velmora::kernels_avx2

#pragma GCC pop_options
