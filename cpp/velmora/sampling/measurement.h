// Shot sampling through a cumulative distribution, count keys, and in-place measure and reset.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/rng.h"
#include "velmora/core/statevector.h"

namespace velmora::sim {

// Key string ('0'/'1', most significant first) -> number of shots.
using Counts = std::map<std::string, uint64_t>;

// Full-register key: index in binary, zero-padded to n_qubits characters.
std::string full_register_key(uint64_t index, uint64_t n_qubits);
// Classical-register key: character j from the left is '1' when byte m-1-j != 0.
std::string cbit_register_key(std::span<const uint8_t> register_bytes);

// Entry i = sum_{j<=i} |psi_j|^2 (squares in T, sums in 64-bit); last entry set to 1.0.
template <typename T>
std::vector<double> build_cdf(std::span<const Complex<T>> amps);

// Number of entries c[j] <= u, clamped to len - 1.
size_t cdf_search(std::span<const double> cdf, double u);

// Shots drawn from a finished cumulative list (one uniform draw each), under
// full-register keys or through a (qubit, cbit) map into an n_cbits register.
Counts sample_from_cdf(std::span<const double> cdf, uint64_t shots, uint64_t n_qubits, ChaCha12Rng& rng);
Counts sample_from_cdf_with_cbit_map(std::span<const double> cdf, uint64_t shots,
                                     std::span<const std::pair<size_t, size_t>> qubit_to_cbit, size_t n_cbits,
                                     ChaCha12Rng& rng);

// Key of basis index `index` read through (qubit, cbit) pairs into `reg`, a
// scratch register whose size is the number of classical bits.
std::string mapped_register_key(uint64_t index, std::span<const std::pair<size_t, size_t>> qubit_to_cbit,
                                std::vector<uint8_t>& reg);

template <typename T>
Counts sample(const StateVector<T>& state, uint64_t shots, ChaCha12Rng& rng);

// (qubit, cbit) pairs applied in order to a register of n_cbits bytes per shot.
template <typename T>
Counts sample_with_cbit_map(const StateVector<T>& state, uint64_t shots,
                            std::span<const std::pair<size_t, size_t>> qubit_to_cbit, size_t n_cbits,
                            ChaCha12Rng& rng);

template <typename T>
std::string sample_once(const StateVector<T>& state, ChaCha12Rng& rng);

// Projective measurement of qubit q; returns 0 or 1 and renormalises.
template <typename T>
uint8_t measure_qubit_inplace(StateVector<T>& state, size_t qubit, ChaCha12Rng& rng);

// measure_qubit_inplace of qubits 0, 1, ..., n-1 in turn (one draw each, the
// same outcomes and amplitudes); bit q of the result is qubit q's outcome.
template <typename T>
uint64_t measure_all_inplace(StateVector<T>& state, ChaCha12Rng& rng);

// Measures qubit q (one draw) and flips it back to |0> when the outcome was 1.
template <typename T>
void reset_qubit(StateVector<T>& state, size_t qubit, ChaCha12Rng& rng);

}  // namespace velmora::sim
