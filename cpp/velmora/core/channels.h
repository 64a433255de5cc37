// Kraus-form noise channels (Pauli, two-qubit depolarizing, thermal relaxation, user lists) and their application.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/core/density.h"
#include "velmora/core/noise.h"
#include "velmora/core/statevector.h"
#include "velmora/core/rng.h"

namespace velmora {

// Largest deviation of sum K^dagger K from the identity that a user list may have.
inline constexpr double kKrausCompletenessTolerance = 1e-10;

// The 4x4 operators of a two-qubit Kraus channel, entries rounded once to T.
template <typename T>
std::vector<Mat4<T>> kraus_operators_2q(const NoiseChannel& channel);

// start + sum over i ascending of |(K psi)_i|^2, K acting on (q0, q1) as the
// two-qubit gate kernel applies it (each square in T, added in 64-bit): the
// value a copy of the state with K applied would give, without the copy.
template <typename T>
double two_qubit_kraus_norm_sq(std::span<const Complex<T>> amps, const Mat4<T>& k, size_t q0, size_t q1,
                               double start);

// One trajectory step of a two-qubit operator list on (q0, q1): the operator
// is chosen with probability ||K psi||^2 from one uniform draw, then the state
// is renormalised (the same rule as apply_kraus_single_qubit).
template <typename T>
void apply_kraus_two_qubit(StateVector<T>& state, std::span<const Mat4<T>> kraus, size_t q0, size_t q1,
                           sim::ChaCha12Rng& rng);

// rho -> sum K rho K^dagger over a two-qubit operator list on (q0, q1).
template <typename T>
void apply_kraus_2q_density(DensityMatrix<T>& rho, std::span<const Mat4<T>> kraus, size_t q0, size_t q1);

// Fatal unless `targets` holds channel.width() distinct qubits below n_qubits.
void check_channel_targets(const NoiseChannel& channel, std::span<const uint64_t> targets, uint64_t n_qubits);

// A channel instruction on a state: `targets` holds channel.width() qubits.
// The trajectory form draws exactly one number; the exact form draws none.
template <typename T>
void apply_channel_trajectory(const NoiseChannel& channel, StateVector<T>& state, std::span<const uint64_t> targets,
                              sim::ChaCha12Rng& rng);
template <typename T>
void apply_channel_exact(const NoiseChannel& channel, DensityMatrix<T>& rho, std::span<const uint64_t> targets);

}  // namespace velmora
