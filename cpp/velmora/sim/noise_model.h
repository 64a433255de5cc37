// Noise models: channels attached to gate kinds (and optionally to exact operand lists), applied to a copy of a circuit.
#pragma once

#include <optional>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/noise.h"
#include "velmora/sim/circuit.h"

namespace velmora::sim {

// One rule: `channel` follows every gate whose kind is in `gates` (and a reset
// when `on_reset`) and precedes every measurement when `on_measure`. With
// `qubits` set the rule is local: it applies only where the operands are
// exactly that list, and a matching local rule replaces the all-qubit rules
// for that instruction. A one-qubit channel acts on each operand in turn; a
// two-qubit channel on the two operands of a two-qubit gate.
struct NoiseRule {
  NoiseChannel channel;
  std::vector<GateKind> gates;
  bool on_measure = false;
  bool on_reset = false;
  std::optional<IndexList> qubits;
};

// The circuit with the rules' noise inserted, bodies of control flow
// included; `circuit` itself is not changed. A rule whose channel width does
// not fit the instruction it matches is a fatal error.
Circuit with_noise_model(const Circuit& circuit, const std::vector<NoiseRule>& rules);

}  // namespace velmora::sim
