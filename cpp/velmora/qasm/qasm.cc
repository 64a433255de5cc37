/*
 * Runs the OpenQASM reader's stages in order: lexer tokens feed the parser, and its Program is
 * lowered into a circuit.
 */
#include "velmora/qasm/qasm.h"

#include <utility>

#include "velmora/qasm/lexer.h"
#include "velmora/qasm/lowering.h"
#include "velmora/qasm/parser.h"

namespace velmora::qasm {

sim::Circuit parse_qasm(std::string_view text) {
  Lexer lexer(text);
  Parser parser(lexer.tokenize());
  const Program program = parser.parse_program();
  return lower_program(program);
}

}  // namespace velmora::qasm
