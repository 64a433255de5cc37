// The faster gate walks compiled for baseline x86-64 (SSE2): the build's own target options.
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

#include "velmora/core/kernel_walks.h"

namespace velmora::kernels_sse2 {

template <typename T>
const KernelTable<T>& table() {
  return fast_table<T>();
}

template const KernelTable<float>& table<float>();
template const KernelTable<double>& table<double>();

}  // namespace velmora::kernels_sse2
