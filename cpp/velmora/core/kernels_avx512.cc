// The faster gate walks compiled for AVX-512 F/DQ/BW/VL, for CPUs that report them (chosen at run time).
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
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")

#include "velmora/core/kernel_walks.h"

namespace velmora::kernels_avx512 {

template <typename T>
const KernelTable<T>& table() {
  return fast_table<T>();
}

template const KernelTable<float>& table<float>();
template const KernelTable<double>& table<double>();

}  // namespace velmora::kernels_avx512

#pragma GCC pop_options
