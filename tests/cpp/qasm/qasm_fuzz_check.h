// One fuzz case for the OpenQASM reader: runs it and says what, if anything, went wrong.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/core/panic.h"
#include "velmora/qasm/error.h"
#include "velmora/qasm/parser.h"
#include "velmora/qasm/qasm.h"

namespace velmora::qasm::fuzz {

// Registers wider than this are lexed and parsed but not lowered: broadcasting
// over them builds one instruction per element, which measures memory, not
// the reader's soundness.
inline constexpr int64_t kMaxLoweredRegister = 4096;

inline bool declares_huge_register(const Program& program) {
  for (const Stmt& stmt : program.stmts) {
    if (const auto* q = std::get_if<Stmt::QregDecl>(&stmt.node); q && q->size > kMaxLoweredRegister) return true;
    if (const auto* c = std::get_if<Stmt::CregDecl>(&stmt.node); c && c->size > kMaxLoweredRegister) return true;
  }
  return false;
}

// The builder's refusals of a single-statement if over 0 or more than 64
// condition bits, which the reader lets through as fatal errors by design.
inline bool is_documented_fatal(const std::string& message) {
  return message.rfind("c_if_last: cbit_indices", 0) == 0;
}

// How one case ended when it ended soundly.
enum class Outcome : int { Lowered = -1, NotLowered = -2, DocumentedFatal = -3 };  // else a QasmError tag

// Runs the reader over `text`. Returns nothing when it produced a circuit or
// a QasmError (or a documented fatal error), else a description of the fault.
// `outcome`, when given, receives the Outcome or the QasmError's tag.
inline std::optional<std::string> check_reader(std::string_view text, int* outcome = nullptr) {
  int dummy = 0;
  int& result = outcome != nullptr ? *outcome : dummy;
  try {
    const Program program = parse_program_text(text);
    result = static_cast<int>(Outcome::NotLowered);
    if (declares_huge_register(program)) return std::nullopt;
    parse_qasm(text);
    result = static_cast<int>(Outcome::Lowered);
  } catch (const QasmError& e) {
    result = static_cast<int>(e.tag());
    return std::nullopt;
  } catch (const FatalError& e) {
    result = static_cast<int>(Outcome::DocumentedFatal);
    if (is_documented_fatal(e.message())) return std::nullopt;
    return "FatalError: " + e.message();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (...) {
    return "unknown exception";
  }
  return std::nullopt;
}

}  // namespace velmora::qasm::fuzz
