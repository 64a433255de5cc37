// The OpenQASM standard gate library: built-in gate names mapped onto the gate catalogue.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/sim/circuit.h"

namespace velmora::qasm {

// Appends the instructions of the built-in gate `name` applied to `operands`
// (absolute qubit indices, already broadcast) and returns true; returns false,
// appending nothing, when `name` is not a built-in. Throws QasmError for
// repeated operands (checked before the name, so for any name), a wrong
// parameter count, then a wrong qubit count; `line` and `col` are the call's.
// `user_defined` tells that the program defines a gate of this name: the
// gates added from Qiskit's qelib1.inc (csx, rxx, rzz, rccx, rc3x, c3x,
// c3sqrtx, c4x) then give way to the definition; the others never do.
bool apply_named_gate(sim::Circuit& circuit, std::string_view name, std::span<const double> params,
                      std::span<const uint64_t> operands, uint64_t line, uint64_t col, bool user_defined = false);

// Controlled U(theta, phi, lambda) from single-qubit U gates and two CNOTs.
void apply_cu3(sim::Circuit& circuit, uint64_t control, uint64_t target, double theta, double phi, double lambda);

// Every name apply_named_gate accepts, in library order.
const std::vector<std::string_view>& builtin_gate_names();

}  // namespace velmora::qasm
