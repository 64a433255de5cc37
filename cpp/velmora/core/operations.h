// The five state-vector kernels; each has a sequential and a data-parallel path.
#pragma once

#include <cstddef>
#include <span>

#include "velmora/core/complex.h"
#include "velmora/core/parallel.h"

namespace velmora {

// (psi[i], psi[i + 2^t]) <- M * (psi[i], psi[i + 2^t]) for every i with bit t = 0.
template <typename T>
void apply_single_qubit_gate(std::span<Complex<T>> amps, const Mat2<T>& m, size_t target,
                             ExecPolicy policy = ExecPolicy::Auto);

// The quadruple at bits (q0, q1) <- M * quadruple, k = b(q0) + 2*b(q1).
template <typename T>
void apply_two_qubit_gate(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1,
                          ExecPolicy policy = ExecPolicy::Auto);

// M on the target where the control bit is 1.
template <typename T>
void apply_controlled_gate(std::span<Complex<T>> amps, const Mat2<T>& m, size_t control, size_t target,
                           ExecPolicy policy = ExecPolicy::Auto);

// M on the target where both control bits are 1.
template <typename T>
void apply_doubly_controlled_gate(std::span<Complex<T>> amps, const Mat2<T>& m, size_t c1, size_t c2,
                                  size_t target, ExecPolicy policy = ExecPolicy::Auto);

// Exchanges qubits a and b where the control bit is 1.
template <typename T>
void apply_controlled_swap(std::span<Complex<T>> amps, size_t control, size_t a, size_t b,
                           ExecPolicy policy = ExecPolicy::Auto);

}  // namespace velmora
