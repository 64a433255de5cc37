// QasmError: every failure of the OpenQASM front end, as a typed record with its display text.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::qasm {

// Line and column of a token's first byte, both counted from 1.
struct SourcePos {
  uint64_t line = 0;
  uint64_t col = 0;
  bool operator==(const SourcePos&) const = default;
};

// The front end's stages (lexer, parser, lowering) throw this and nothing
// else for bad input. The kind keeps the fields; text() is the whole message
// callers see, and what() returns the same text.
class QasmError : public std::exception {
 public:
  // Kinds in tag order.
  struct Lex {
    std::string message;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct Parse {
    std::string message;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct Lower {
    std::string message;
  };
  struct Unsupported {
    std::string feature;
    std::string milestone;
  };
  struct UnknownGate {
    std::string name;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct QubitCount {
    std::string name;
    uint64_t line = 0;
    uint64_t col = 0;
    uint64_t expected = 0;
    uint64_t got = 0;
  };
  struct QubitIndex {
    int64_t index = 0;
    uint64_t size = 0;  // size of the register that was indexed
  };
  struct BitIndex {
    int64_t index = 0;
    uint64_t size = 0;
  };
  struct Recursion {
    std::string name;
    uint64_t limit = 0;
  };
  struct UndefinedConditionRegister {
    std::string name;
    uint64_t line = 0;
    uint64_t col = 0;
  };
  struct ConditionValue {
    uint64_t line = 0;
    uint64_t col = 0;
    int64_t value = 0;
    uint64_t max = 0;
  };
  struct ConditionBody {
    uint64_t line = 0;
    uint64_t col = 0;
    uint64_t got = 0;
  };
  struct DuplicateOperands {
    std::string name;
    std::vector<uint64_t> operands;
    uint64_t line = 0;
    uint64_t col = 0;
  };

  using Kind = std::variant<Lex, Parse, Lower, Unsupported, UnknownGate, QubitCount, QubitIndex, BitIndex,
                            Recursion, UndefinedConditionRegister, ConditionValue, ConditionBody,
                            DuplicateOperands>;

  // Takes any one kind directly: throw QasmError(QasmError::Lower{"..."}).
  explicit QasmError(Kind kind);

  const Kind& kind() const noexcept { return kind_; }
  size_t tag() const noexcept { return kind_.index(); }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The source position carried by the kind, for the kinds that carry one.
  std::optional<SourcePos> position() const;

 private:
  Kind kind_;
  std::string text_;
};

// The display text of one kind (what QasmError::text() holds).
std::string qasm_error_text(const QasmError::Kind& kind);

// Fills each "{}" of a message template, left to right, with the next
// argument; surplus placeholders stay as they are.
std::string fill_message(std::string_view templ, std::initializer_list<std::string> args);

}  // namespace velmora::qasm
