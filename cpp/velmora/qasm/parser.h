// OpenQASM recursive-descent parser: tokens to a Program, one grammar for 2.0 and 3.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/qasm/ast.h"
#include "velmora/qasm/error.h"
#include "velmora/qasm/lexer.h"

namespace velmora::qasm {

// Statements, blocks and expressions may nest this deep; deeper input is a
// parse error rather than a stack overflow here or in the passes that walk
// the tree.
inline constexpr size_t kMaxNesting = 256;

class Parser {
 public:
  // Takes the tokens of Lexer::tokenize. A list that does not end with Eof
  // gets one appended, so the parser can never run past the end.
  explicit Parser(std::vector<Token> tokens);

  // Parses the whole token list. Throws QasmError (parse kind) at the token
  // where parsing failed; stops at the first error.
  Program parse_program();

 private:
  Stmt parse_stmt();
  std::vector<Stmt> parse_block();
  GateCall parse_gate_call_inner();
  Stmt::Barrier parse_barrier();
  Stmt::For parse_for_loop();
  Stmt::Switch parse_switch();
  Stmt::Skipped parse_skipped(std::string keyword);
  Stmt::InputDecl parse_input_decl();
  GateDecl parse_gate_decl();
  QArg parse_qarg();
  CArg parse_carg();
  Expr parse_expr();
  Expr parse_mul();
  Expr parse_pow();
  Expr parse_unary();
  Expr parse_atom();

  const Token& current() const { return tokens_[pos_]; }
  const Token& peek_token(size_t ahead) const;
  bool at(TokKind kind) const { return current().tok.kind == kind; }
  Token bump();
  Token expect(TokKind kind, std::string_view label);
  std::string parse_ident(std::string_view label);
  int64_t parse_int(std::string_view label);
  int64_t parse_size(std::string_view label);

  // Counts one nesting level for as long as it lives.
  class NestingGuard {
   public:
    explicit NestingGuard(Parser& parser);
    ~NestingGuard() { --parser_.depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& parser_;
  };

  [[noreturn]] void fail_at(const Token& token, std::string message) const;

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

// Lexes and parses a whole source text.
Program parse_program_text(std::string_view source);

}  // namespace velmora::qasm
