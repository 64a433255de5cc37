// OpenQASM lowering: a parsed Program to a Circuit, registers flattened and user gates expanded inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/qasm/ast.h"
#include "velmora/qasm/error.h"
#include "velmora/sim/circuit.h"

namespace velmora::qasm {

// A user-defined gate may call others this many levels deep; the call one
// level deeper fails with the recursion error.
inline constexpr uint64_t kMaxGateDepth = 16;
// Iteration cap given to every lowered while loop.
inline constexpr uint64_t kWhileMaxIters = 256;

// The bindings while a user-defined gate's body is expanded: parameter names
// to values and qubit names to absolute qubit indices. Top-level code runs
// with an empty Env. A later binding of the same name hides an earlier one,
// as a map filled in declaration order would. The names are borrowed from the
// gate declaration, which outlives the expansion.
class Env {
 public:
  void bind_param(std::string_view name, double value) { params_.emplace_back(name, value); }
  void bind_qubit(std::string_view name, uint64_t qubit) { qubits_.emplace_back(name, qubit); }
  std::optional<double> param(std::string_view name) const { return find(params_, name); }
  std::optional<uint64_t> qubit(std::string_view name) const { return find(qubits_, name); }

 private:
  template <typename V>
  static std::optional<V> find(const std::vector<std::pair<std::string_view, V>>& list, std::string_view name) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string_view, double>> params_;
  std::vector<std::pair<std::string_view, uint64_t>> qubits_;
};

// The whole program as one circuit. Throws QasmError at the first problem; a
// single-statement if over a register of 0 or more than 64 bits ends in the
// circuit builder's FatalError instead.
sim::Circuit lower_program(const Program& program);

// A parameter expression in 64-bit floating point; division by zero and
// domain errors give infinities or NaN, not errors. Throws QasmError (lower
// kind) for a name the Env does not bind as a parameter.
double eval_expr(const Expr& expr, const Env& env);

// A lower-kind error with message m becomes "at line {line}:{col}: m"; every
// other kind comes back unchanged.
QasmError with_loc(const QasmError& error, uint64_t line, uint64_t col);

}  // namespace velmora::qasm
