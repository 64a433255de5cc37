// The dense k-qubit kernel (k = 1..5) that applies fused gate matrices, one version per instruction set.
#pragma once

#include <cstddef>
#include <span>

#include "velmora/core/complex.h"
#include "velmora/core/kernels.h"

namespace velmora {

// The largest operand count of the dense kernel.
inline constexpr size_t kMaxDenseQubits = 5;

// amps <- U amps on the operands `qubits` (ascending, distinct, in range,
// 1 to kMaxDenseQubits of them). U is 2^k x 2^k, row-major over the local
// index whose bit i is the value of qubits[i]. The sums run in another order
// than the per-gate kernels', so results differ from theirs by rounding.
template <typename T>
using DenseKernel = void (*)(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix,
                             std::span<const unsigned> qubits);

// The dense kernel of a path (Reference takes the baseline build's), and of the active one.
template <typename T>
DenseKernel<T> dense_kernel(KernelPath path);
template <typename T>
DenseKernel<T> active_dense_kernel() {
  return dense_kernel<T>(active_kernel_path());
}

// The kernels of the per-instruction-set files.
namespace dense_sse2 {
template <typename T>
void apply(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits);
}
namespace dense_avx2 {
template <typename T>
void apply(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits);
}
namespace dense_avx512 {
template <typename T>
void apply(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits);
}

}  // namespace velmora
