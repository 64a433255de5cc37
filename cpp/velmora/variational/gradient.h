// Gradients of expectation values with respect to circuit parameters: adjoint method and parameter shift.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/observables/pauli.h"
#include "velmora/sim/circuit.h"

namespace velmora::variational {

enum class GradientMethod { Adjoint, ParameterShift };

struct GradientResult {
  double value = 0.0;             // <O> at the given values
  std::vector<double> gradient;   // d<O>/d names[i]
};

// Why the circuit cannot be differentiated here, or nothing: only gates and
// measurements (read as the end of the circuit and ignored) are accepted.
std::optional<std::string> gradient_refusal(const sim::Circuit& circuit);

// <O> and its gradient on the 64-bit state vector, with names[i] = values[i].
// Adjoint: one forward pass, then one backward pass carrying the state and
// O|state> back through the gates; the derivative of each symbolic angle is
// read from them directly (a Pauli generator) or through one scratch vector
// (U-type gates). Parameter shift: exact shift rules per angle, two forward
// runs per symbolic angle (four for controlled rotations). An angle reached
// through an affine form a + sum c_j p_j adds c_j times its derivative to p_j.
// Fatal error for a refused circuit or a parameter missing from `names`.
GradientResult gradient(const sim::Circuit& circuit, const std::vector<std::string>& names,
                        std::span<const double> values, const observables::Observable& observable,
                        GradientMethod method);

}  // namespace velmora::variational
