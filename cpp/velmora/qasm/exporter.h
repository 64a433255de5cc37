// Writes a circuit as OpenQASM 2.0 or 3.0 text (registers q and c), refusing what a version cannot express.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/core/gates.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/instruction.h"

namespace velmora::qasm {

// The whole program: header, declarations, optional phase line, instructions.
// Anything the chosen version cannot express is a fatal error (velmora::panic);
// the text written so far is then dropped.
std::string circuit_to_qasm(const sim::Circuit& circuit, bool use_v3);

// The writers circuit_to_qasm is built from; each appends to `out`.
// `n_qubits` is the circuit's width, used to expand MeasureAll at any depth.
void write_body_slice(std::string& out, const sim::InstructionList& instructions, uint64_t n_qubits, bool use_v3);
void write_gate_call(std::string& out, const Gate& gate, const sim::IndexList& targets, bool use_v3);
void write_measure(std::string& out, uint64_t qubit, uint64_t cbit, bool use_v3);

// A parameter as exported: shortest round-trip decimal, never an exponent.
std::string fmt_param(double value);

}  // namespace velmora::qasm
