// The OpenQASM 2.0/3.0 reader's entry: source text to a Circuit.
#pragma once

#include <string_view>

#include "velmora/qasm/error.h"
#include "velmora/sim/circuit.h"

namespace velmora::qasm {

// Lexes, parses and lowers the whole text. Throws QasmError for every fault
// of the input (lex, parse or lower kind), except a single-statement if over
// a register of 0 or more than 64 bits, which ends in the circuit builder's
// FatalError.
sim::Circuit parse_qasm(std::string_view text);

}  // namespace velmora::qasm
