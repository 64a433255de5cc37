// Opt-in gate fusion: runs of gates merged into dense matrices of up to five qubits, chosen by a cost model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/statevector.h"
#include "velmora/sim/circuit.h"

namespace velmora::sim {

// A block of consecutive gates: their operands (ascending) and the gates in
// the order they are applied. Blocks with a single gate keep it as it is.
struct FusedBlock {
  std::vector<unsigned> qubits;
  std::vector<const ApplyGate*> gates;
};

// Relative time of one pass of a dense k-qubit matrix over the state, for
// k = 0..kMaxDenseQubits (entry 0 unused); a pass of a single-qubit gate is 1.
using FusionCosts = std::span<const double>;
template <typename T>
FusionCosts fusion_costs();

// Groups `gates` (applied in this order, operands already checked) into
// blocks of at most costs.size() - 1 qubits; applying the blocks in the
// returned order gives the same unitary. A gate joins the blocks holding its
// operands when the merged block's cost is at most the sum of the parts'.
std::vector<FusedBlock> fuse_gates(std::span<const ApplyGate* const> gates, FusionCosts costs);

// The block's 2^k x 2^k matrix in 64-bit, row-major over the local index whose
// bit i is the value of qubits[i].
std::vector<Complex<double>> fused_matrix(const FusedBlock& block);

// Applies `gates` in order through fused blocks. Operands are checked first,
// with apply_gate_typed's messages. The sums run in another order than the
// gate-by-gate walk, so amplitudes differ from it by rounding.
template <typename T>
void apply_gates_fused(StateVector<T>& state, std::span<const ApplyGate* const> gates);

// A circuit cut before its first instruction that is not a gate: the gates
// before it (pointing into the circuit) and a copy of the circuit without them.
struct GatePrefix {
  std::vector<const ApplyGate*> gates;
  Circuit rest;
};
GatePrefix split_gate_prefix(const Circuit& circuit);

}  // namespace velmora::sim
