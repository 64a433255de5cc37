// The dense k-qubit kernel compiled for AVX2 (without FMA), for CPUs that report it (chosen at run time).
//
// Every header is included before the target options change, so only the walk below is compiled for the
// wider set (see kernels_avx2.cc).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "velmora/core/complex.h"
#include "velmora/core/dense_kernel.h"
#include "velmora/core/panic.h"
#include "velmora/core/parallel.h"

// The walk's 64-byte vector values never cross a call the rest of the program sees.
#pragma GCC diagnostic ignored "-Wpsabi"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "velmora/core/dense_walk.h"

namespace velmora::dense_avx2 {

template <typename T>
void apply(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits) {
  dense_dispatch<T>(amps, matrix, qubits);
}

template void apply<float>(std::span<Complex<float>>, std::span<const Complex<float>>, std::span<const unsigned>);
template void apply<double>(std::span<Complex<double>>, std::span<const Complex<double>>, std::span<const unsigned>);

}  // namespace velmora::dense_avx2

#pragma GCC pop_options
