// Expectation values of observables on final states: dense vectors, density matrices and MPS.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "velmora/core/density.h"
#include "velmora/core/statevector.h"
#include "velmora/mps/mps.h"
#include "velmora/observables/pauli.h"

namespace velmora::observables {

// Fatal error for an observable wider than a state of n_qubits.
void check_observable_width(std::span<const Observable> observables, uint64_t n_qubits);

// One term of a group: its Z mask, where its value goes and with which weight.
// A Pauli string i^k X^x Z^z has <P> = Re(i^k S) with S = sum_i conj(a[i^x]) a[i]
// (-1)^|i & z|, so only Re S (k even) or Im S (k odd) is needed.
struct GroupTerm {
  uint64_t z = 0;
  bool imaginary = false;  // accumulate Im instead of Re
  double weight = 0.0;     // coeff times the sign of Re(i^k .)
  size_t target = 0;       // observable index
};

// Terms of every observable keyed by X mask: each key is one pass.
std::map<uint64_t, std::vector<GroupTerm>> group_by_x_mask(std::span<const Observable> observables);

// Blocks of this many indices are summed on their own and the block sums
// added in block order, so the split over threads never changes a value.
inline constexpr size_t kExpectationBlock = 4096;

// Adds index i's pair product p = conj(a[i^x]) a[i] to each term's running sum.
inline void add_group_terms(double* acc, std::span<const GroupTerm> terms, uint64_t i, Complex<double> p) {
  for (size_t t = 0; t < terms.size(); ++t) {
    const double v = terms[t].imaginary ? p.im : p.re;
    acc[t] += (std::popcount(i & terms[t].z) & 1) ? -v : v;
  }
}

// <psi|O|psi> for each observable, in order, on the state as it is (not
// renormalised). Terms of all observables that share an X/Y mask are summed
// in one pass over the amplitudes; sums are kept in 64-bit whatever T is, in
// fixed-size blocks added in block order, so the value does not depend on the
// thread count. Fatal error for an observable wider than the state.
template <typename T>
std::vector<double> expectation_values(const StateVector<T>& state, std::span<const Observable> observables);

// tr(rho O) for each observable, grouped and accumulated as above.
template <typename T>
std::vector<double> expectation_values(const DensityMatrix<T>& rho, std::span<const Observable> observables);

// <psi|O|psi> / <psi|psi> contracted on the chain itself (no dense vector):
// each term costs environment steps only between its first and last factor.
// A state of norm 0 gives NaN.
std::vector<double> expectation_values(const mps::Mps& state, std::span<const Observable> observables);

// <bra|P|ket> for one Pauli string given by its masks (complex in general).
Complex<double> pauli_transition(const StateVector<double>& bra, const StateVector<double>& ket, PauliMasks masks);

// O|psi> as a new (unnormalised) vector.
StateVector<double> apply_observable(const StateVector<double>& state, const Observable& observable);

}  // namespace velmora::observables
