// OpenQASM 2.0/3.0 lexer: source bytes to positioned tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/qasm/error.h"

namespace velmora::qasm {

// Token kinds in tag order. The names double as the token's text in parse
// error messages, so they keep their trailing underscores (Box_, Case_, ...).
enum class TokKind : uint8_t {
  Openqasm, Include, Qreg, Creg, Gate, Opaque, Barrier, Measure, Reset, If,
  Qubit, Bit, Else, For, While, Box_, Def, Switch, Case_, Default_,
  Int_, Sin, Cos, Tan, Exp, Ln, Sqrt, Pi,
  Ident, Int, Real, Str,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Semicolon, Colon,
  Plus, Minus, Star, Slash, Caret, Arrow, EqEq, Eq, Eof,
};

// A token value. Only Ident and Str use `text`, only Int `int_value`, only
// Real `real_value`; the other fields stay at their defaults.
struct Tok {
  TokKind kind = TokKind::Eof;
  std::string text;
  int64_t int_value = 0;
  double real_value = 0.0;

  static Tok of(TokKind kind) { return Tok{kind, {}, 0, 0.0}; }
  static Tok ident(std::string name) { return Tok{TokKind::Ident, std::move(name), 0, 0.0}; }
  static Tok str(std::string text) { return Tok{TokKind::Str, std::move(text), 0, 0.0}; }
  static Tok integer(int64_t value) { return Tok{TokKind::Int, {}, value, 0.0}; }
  static Tok real(double value) { return Tok{TokKind::Real, {}, 0, value}; }

  bool operator==(const Tok&) const = default;
};

struct Token {
  Tok tok;
  uint64_t line = 1;  // of the token's first byte, from 1
  uint64_t col = 1;   // in bytes, from 1
};

// "Semicolon", "Box_", ...
std::string_view tok_kind_name(TokKind kind);

// The token as shown in messages: Semicolon, Ident("q"), Int(3), Real(2.0),
// Str("a\\b").
std::string tok_debug_text(const Tok& tok);

// Text in double quotes, escaped as in Ident("...") and Str("..."); the text
// must be valid UTF-8 (identifiers and lexed strings always are).
std::string debug_quoted(std::string_view text);

class Lexer {
 public:
  // Borrows the text; it must outlive the lexer.
  explicit Lexer(std::string_view source) : src_(source) {}

  // All remaining tokens, ending with one Eof. Throws QasmError (lex kind) at
  // the first byte that starts no valid token.
  std::vector<Token> tokenize();

 private:
  bool at_end() const { return pos_ >= src_.size(); }
  unsigned char peek(size_t ahead = 0) const;
  void advance();  // one byte; a line feed starts the next line
  void skip_blanks_and_comments();
  Tok read_word();
  Tok read_number(uint64_t line, uint64_t col);
  Tok read_string(uint64_t line, uint64_t col);
  Tok read_punct(uint64_t line, uint64_t col);

  std::string_view src_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t col_ = 1;
};

// Lexer(source).tokenize().
std::vector<Token> tokenize(std::string_view source);

}  // namespace velmora::qasm
