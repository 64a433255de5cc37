// The dense k-qubit kernel compiled for baseline x86-64 (SSE2): the build's own target options.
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

#include "velmora/core/dense_walk.h"

namespace velmora::dense_sse2 {

template <typename T>
void apply(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits) {
  dense_dispatch<T>(amps, matrix, qubits);
}

template void apply<float>(std::span<Complex<float>>, std::span<const Complex<float>>, std::span<const unsigned>);
template void apply<double>(std::span<Complex<double>>, std::span<const Complex<double>>, std::span<const unsigned>);

}  // namespace velmora::dense_sse2
