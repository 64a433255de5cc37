// Expectation values of observables on final states: dense vectors, density matrices and MPS.
#pragma once

#include <span>
#include <vector>

#include "velmora/core/density.h"
#include "velmora/core/statevector.h"
#include "velmora/mps/mps.h"
#include "velmora/observables/pauli.h"

namespace velmora::observables {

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
