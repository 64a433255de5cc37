// Z-Y-Z Euler decomposition of a 2x2 matrix and its application to a circuit as three rotations.
#pragma once

#include <cstdint>

#include "velmora/core/complex.h"
#include "velmora/sim/circuit.h"

namespace velmora::transpiler {

// U = e^{i·alpha} · Rz(beta) · Ry(gamma) · Rz(delta), with the catalogue's
// Rz(θ) = diag(e^{-iθ/2}, e^{iθ/2}). Angles are left where atan2 puts them.
struct ZyzAngles {
  double alpha = 0.0;
  double beta = 0.0;
  double gamma = 0.0;
  double delta = 0.0;
};

// Never fails; a non-unitary matrix is decomposed as it stands.
ZyzAngles decompose_unitary_zyz(const Mat2<double>& m);

// Appends Rz(delta), Ry(gamma), Rz(beta) on `qubit` through the circuit's
// builders and adds alpha to its global phase. No unitarity check here; an
// out-of-range qubit is the builders' fatal error, raised before any change.
void append_unitary(sim::Circuit& circuit, const Mat2<double>& m, uint64_t qubit);

}  // namespace velmora::transpiler
