/*
 * Turns each QasmError kind into its one-line display text and finds the source position a kind
 * carries. qasm_error_text matches the kind's alternative and fills that kind's template with its
 * fields, in the template's order, through fill_message. The QasmError constructor computes the
 * text once, so text() and what() return a stored string. position() reports line and column only
 * for the kinds that have both fields.
 */
#include "velmora/qasm/error.h"

#include "velmora/core/format.h"

#include <string_view>
#include <type_traits>

namespace velmora::qasm {
namespace {

// Display texts, one per kind; each {} is filled in order.
constexpr std::string_view kLexText = "qasm lex error at line {}:{}: {}";
// Each template's placeholder count matches the number of arguments its branch in qasm_error_text
// passes, so none is left unfilled.
constexpr std::string_view kParseText = "qasm parse error at line {}:{}: {}";
constexpr std::string_view kLowerText = "qasm lower error: {}";
constexpr std::string_view kUnsupportedText = "qasm unsupported feature: {} (planned for {})";
constexpr std::string_view kUnknownGateText = "qasm unknown gate '{}' at line {}:{}";
constexpr std::string_view kQubitCountText = "qasm gate '{}' at line {}:{} expected {} qubits, got {}";
constexpr std::string_view kQubitIndexText = "qasm qubit index {} out of range (n_qubits={})";
constexpr std::string_view kBitIndexText = "qasm cbit index {} out of range (n_cbits={})";
constexpr std::string_view kRecursionText = "qasm gate '{}' inline expansion exceeded recursion limit {}";
constexpr std::string_view kUndefinedConditionRegisterText =
    "qasm 'if ({} == ...)' at line {}:{}: classical register '{}' is not defined";
constexpr std::string_view kConditionValueText =
    "qasm 'if (c == {})' at line {}:{}: value out of range (creg max={})";
constexpr std::string_view kConditionBodyText =
    "qasm 'if (c == N) ...' at line {}:{}: body must lower to exactly one gate (got {})";
constexpr std::string_view kDuplicateOperandsText =
    "qasm gate '{}' at line {}:{}: duplicate qubit operand(s) {} — multi-qubit gate operands must be distinct";

// The two overloads print signed and unsigned fields as written, so a negative QubitIndex or
// BitIndex index keeps its minus sign.
std::string num(uint64_t v) { return std::to_string(v); }
std::string num(int64_t v) { return std::to_string(v); }

// "[a, b]"
std::string operand_list(const std::vector<uint64_t>& operands) {
  // Operands {3, 3} give "[3, 3]"; an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) out += ", ";
    out += num(operands[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string fill_message(std::string_view templ, std::initializer_list<std::string> args) {
  return fill_placeholders(templ, args);
}

std::string qasm_error_text(const QasmError::Kind& kind) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Every alternative of Kind needs a branch here: a new kind reaches the final else, and
        // the static_assert there stops compilation until it is handled.
        if constexpr (std::is_same_v<E, QasmError::Lex>) {
          return fill_message(kLexText, {num(e.line), num(e.col), e.message});
        } else if constexpr (std::is_same_v<E, QasmError::Parse>) {
          return fill_message(kParseText, {num(e.line), num(e.col), e.message});
        } else if constexpr (std::is_same_v<E, QasmError::Lower>) {
          return fill_message(kLowerText, {e.message});
        } else if constexpr (std::is_same_v<E, QasmError::Unsupported>) {
          return fill_message(kUnsupportedText, {e.feature, e.milestone});
        } else if constexpr (std::is_same_v<E, QasmError::UnknownGate>) {
          return fill_message(kUnknownGateText, {clip_identifier(e.name), num(e.line), num(e.col)});
        } else if constexpr (std::is_same_v<E, QasmError::QubitCount>) {
          return fill_message(kQubitCountText, {clip_identifier(e.name), num(e.line), num(e.col), num(e.expected), num(e.got)});
        } else if constexpr (std::is_same_v<E, QasmError::QubitIndex>) {
          return fill_message(kQubitIndexText, {num(e.index), num(e.size)});
        } else if constexpr (std::is_same_v<E, QasmError::BitIndex>) {
          return fill_message(kBitIndexText, {num(e.index), num(e.size)});
        } else if constexpr (std::is_same_v<E, QasmError::Recursion>) {
          return fill_message(kRecursionText, {clip_identifier(e.name), num(e.limit)});
        } else if constexpr (std::is_same_v<E, QasmError::UndefinedConditionRegister>) {
          // The name is passed twice because the template names the register in both the if-text
          // and the explanation.
          return fill_message(kUndefinedConditionRegisterText, {clip_identifier(e.name), num(e.line), num(e.col), clip_identifier(e.name)});
        } else if constexpr (std::is_same_v<E, QasmError::ConditionValue>) {
          // The value comes first because this template shows it before the line and column.
          return fill_message(kConditionValueText, {num(e.value), num(e.line), num(e.col), num(e.max)});
        } else if constexpr (std::is_same_v<E, QasmError::ConditionBody>) {
          return fill_message(kConditionBodyText, {num(e.line), num(e.col), num(e.got)});
        } else {
          static_assert(std::is_same_v<E, QasmError::DuplicateOperands>);
          return fill_message(kDuplicateOperandsText, {clip_identifier(e.name), num(e.line), num(e.col), operand_list(e.operands)});
        }
      },
      kind);
}

// kind_ is declared before text_, so it is already initialised when text_ is built; reading the
// parameter `kind` here would see a moved-from value.
QasmError::QasmError(Kind kind) : kind_(std::move(kind)), text_(qasm_error_text(kind_)) {}

std::optional<SourcePos> QasmError::position() const {
  return std::visit(
      [](const auto& e) -> std::optional<SourcePos> {
        // Lex, Parse, UnknownGate, QubitCount, UndefinedConditionRegister, ConditionValue,
        // ConditionBody and DuplicateOperands have both fields; Lower, Unsupported, QubitIndex,
        // BitIndex and Recursion give no position.
        if constexpr (requires { e.line; e.col; }) {
          return SourcePos{e.line, e.col};
        } else {
          return std::nullopt;
        }
      },
      kind_);
}

}  // namespace velmora::qasm
