/*
 * A recursive-descent parser that turns a token vector into a Program tree of statements, gate
 * declarations and parameter expressions. The constructor makes sure the vector ends in an Eof
 * token, so lookahead and consumption can never run past the end. parse_program checks the
 * OPENQASM version header, then reads statements until Eof. Each statement is chosen by its first
 * token, and expressions descend parse_expr, parse_mul, parse_pow, parse_unary, parse_atom, one
 * precedence level per method. A depth counter shared through NestingGuard caps nesting, and every
 * failure throws a Parse QasmError carrying the offending token's line and column.
 */
#include "velmora/qasm/parser.h"

#include <cmath>
#include <utility>

#include "velmora/core/format.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/panic.h"

namespace velmora::qasm {
namespace {

// Parse error messages; each {} is filled in order.
constexpr std::string_view kExpected = "expected {}, got {}";
constexpr std::string_view kExpectedIdent = "expected {} identifier, got {}";
constexpr std::string_view kExpectedInt = "expected {} integer, got {}";
constexpr std::string_view kNegativeSize = "{}: size must be non-negative, got {}";
constexpr std::string_view kUnsupportedVersion = "unsupported OPENQASM version {}";
constexpr std::string_view kExpectedVersion = "expected version number after OPENQASM, got {}";
constexpr std::string_view kUnexpectedStatement = "unexpected token {} at start of statement";
constexpr std::string_view kExpectedIncludePath = "expected string after 'include', got {}";
constexpr std::string_view kExpectedKeyword = "expected keyword {}, got {}";
constexpr std::string_view kBadGateBody = "expected gate call inside gate definition body, got {}";
constexpr std::string_view kBadSwitchItem = "unexpected token {} in switch — expected 'case', 'default', or '}'";
constexpr std::string_view kExpectedAtom = "expected expression atom, got {}";
constexpr std::string_view kTooDeep = "nesting deeper than {} levels";

// Renders a token for the "got {}" part of error messages.
std::string debug(const Token& token) { return tok_debug_text(token.tok); }

Expr make_binop(Expr::BinOpKind op, Expr lhs, Expr rhs) {
  return Expr{Expr::BinOp{op, std::move(lhs), std::move(rhs)}};
}

// The function named by one of the keywords sin ... sqrt.
Expr::Func function_of(TokKind kind) {
  // Its only caller is parse_atom, after matching one of these six kinds, so reaching default
  // there would be an internal error rather than bad input.
  switch (kind) {
    case TokKind::Sin: return Expr::Func::Sin;
    case TokKind::Cos: return Expr::Func::Cos;
    case TokKind::Tan: return Expr::Func::Tan;
    case TokKind::Exp: return Expr::Func::Exp;
    case TokKind::Ln: return Expr::Func::Ln;
    case TokKind::Sqrt: return Expr::Func::Sqrt;
    default: panic("qasm parser: token " + std::string(tok_kind_name(kind)) + " is not a function name");
  }
}

}  // namespace

// The Eof sentinel takes the last token's position, or 1:1 for an empty vector; for example,
// tokens ending in ';' at 3:10 get an Eof at 3:10, so end-of-input errors point just past the last
// real token.
Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  if (tokens_.empty() || tokens_.back().tok.kind != TokKind::Eof) {
    const uint64_t line = tokens_.empty() ? 1 : tokens_.back().line;
    const uint64_t col = tokens_.empty() ? 1 : tokens_.back().col;
    tokens_.push_back(Token{Tok::of(TokKind::Eof), line, col});
  }
}

Parser::NestingGuard::NestingGuard(Parser& parser) : parser_(parser) {
  // The check comes before the increment, so the statement or expression that would make the depth
  // exceed kMaxNesting fails at the current token.
  if (parser_.depth_ >= kMaxNesting) {
    parser_.fail_at(parser_.current(), fill_message(kTooDeep, {std::to_string(kMaxNesting)}));
  }
  ++parser_.depth_;
}

void Parser::fail_at(const Token& token, std::string message) const {
  throw QasmError(QasmError::Parse{std::move(message), token.line, token.col});
}

// Clamps to the last index, which is always Eof, so looking past the end yields Eof; with 5
// tokens, pos 3 and ahead 4, index 7 is clamped to 4.
const Token& Parser::peek_token(size_t ahead) const {
  const size_t last = tokens_.size() - 1;
  return tokens_[pos_ + ahead < last ? pos_ + ahead : last];
}

// Returns a copy and never advances past Eof, so repeated bumps at the end keep returning Eof.
Token Parser::bump() {
  Token token = tokens_[pos_];
  if (pos_ + 1 < tokens_.size()) ++pos_;
  return token;
}

Token Parser::expect(TokKind kind, std::string_view label) {
  // label describes what was wanted, e.g. "']'", and appears verbatim in the message.
  if (!at(kind)) fail_at(current(), fill_message(kExpected, {std::string(label), debug(current())}));
  return bump();
}

std::string Parser::parse_ident(std::string_view label) {
  if (!at(TokKind::Ident)) fail_at(current(), fill_message(kExpectedIdent, {std::string(label), debug(current())}));
  return bump().tok.text;
}

int64_t Parser::parse_int(std::string_view label) {
  if (!at(TokKind::Int)) fail_at(current(), fill_message(kExpectedInt, {std::string(label), debug(current())}));
  return bump().tok.int_value;
}

int64_t Parser::parse_size(std::string_view label) {
  // The reference is taken before parse_int consumes the token, so a negative size is reported at
  // the number itself; tokens_ never changes after construction, so the reference stays valid.
  const Token& token = current();
  const int64_t value = parse_int(label);
  if (value < 0) fail_at(token, fill_message(kNegativeSize, {std::string(label), std::to_string(value)}));
  return value;
}

Program Parser::parse_program() {
  Program program;
  expect(TokKind::Openqasm, "'OPENQASM'");

  const Token& version = current();
  // The version may lex as an integer ("3") or a real ("2.0"); reals are compared within 1e-9, so
  // 3.0 selects version 3 and 2.5 is rejected.
  if (version.tok.kind == TokKind::Int) {
    const int64_t v = version.tok.int_value;
    if (v != 2 && v != 3) fail_at(version, fill_message(kUnsupportedVersion, {std::to_string(v)}));
    program.is_v3 = v == 3;
  } else if (version.tok.kind == TokKind::Real) {
    const double v = version.tok.real_value;
    const bool is_2 = std::fabs(v - 2.0) < 1e-9;
    const bool is_3 = std::fabs(v - 3.0) < 1e-9;
    if (!is_2 && !is_3) fail_at(version, fill_message(kUnsupportedVersion, {format_plain_f64(v)}));
    program.is_v3 = is_3;
  } else {
    fail_at(version, fill_message(kExpectedVersion, {debug(version)}));
  }
  // Only reached for an accepted version, because fail_at throws.
  bump();
  expect(TokKind::Semicolon, "';'");

  // Each top-level statement first polls check_interrupt, so a long input can be stopped between
  // statements.
  while (!at(TokKind::Eof)) {
    check_interrupt();
    program.stmts.push_back(parse_stmt());
  }
  return program;
}

Stmt Parser::parse_stmt() {
  // Raised once per statement, so statements nested in if, while, for and switch blocks all count
  // toward the same limit as expressions.
  NestingGuard guard(*this);
  const Token& start = current();
  const uint64_t line = start.line;
  const uint64_t col = start.col;

  switch (start.tok.kind) {
    case TokKind::Include: {
      bump();
      if (!at(TokKind::Str)) fail_at(current(), fill_message(kExpectedIncludePath, {debug(current())}));
      std::string path = bump().tok.text;
      expect(TokKind::Semicolon, "';' after include");
      return Stmt{Stmt::Include{std::move(path), line, col}};
    }
    case TokKind::Qreg:
    case TokKind::Creg: {
      // Old-style qreg/creg and new-style qubit/bit produce the same QregDecl/CregDecl nodes; the
      // old form requires a bracketed size.
      const bool quantum = start.tok.kind == TokKind::Qreg;
      bump();
      std::string name = parse_ident(quantum ? "qreg name" : "creg name");
      expect(TokKind::LBracket, "'['");
      const int64_t size = parse_size(quantum ? "qreg size" : "creg size");
      expect(TokKind::RBracket, "']'");
      expect(TokKind::Semicolon, "';'");
      if (quantum) return Stmt{Stmt::QregDecl{std::move(name), size, line, col}};
      return Stmt{Stmt::CregDecl{std::move(name), size, line, col}};
    }
    case TokKind::Qubit:
    case TokKind::Bit: {
      const bool quantum = start.tok.kind == TokKind::Qubit;
      bump();
      // Without brackets the new form declares one element, e.g. "qubit q;" gives size 1.
      int64_t size = 1;
      if (at(TokKind::LBracket)) {
        bump();
        size = parse_size(quantum ? "qubit size" : "bit size");
        expect(TokKind::RBracket, "']'");
      }
      std::string name = parse_ident(quantum ? "qubit name" : "bit name");
      expect(TokKind::Semicolon, "';'");
      if (quantum) return Stmt{Stmt::QregDecl{std::move(name), size, line, col}};
      return Stmt{Stmt::CregDecl{std::move(name), size, line, col}};
    }
    case TokKind::Gate:
      return Stmt{Stmt::GateDef{parse_gate_decl()}};
    case TokKind::Opaque: {
      bump();
      std::string name = parse_ident("opaque name");
      while (!at(TokKind::Semicolon) && !at(TokKind::Eof)) bump();
      expect(TokKind::Semicolon, "';'");
      return Stmt{Stmt::OpaqueDecl{std::move(name), line, col}};
    }
    case TokKind::Barrier:
      return Stmt{parse_barrier()};
    case TokKind::Measure: {
      bump();
      QArg qarg = parse_qarg();
      expect(TokKind::Arrow, "'->'");
      CArg carg = parse_carg();
      expect(TokKind::Semicolon, "';'");
      return Stmt{Stmt::Measure{std::move(qarg), std::move(carg), line, col}};
    }
    case TokKind::Reset: {
      bump();
      QArg qarg = parse_qarg();
      expect(TokKind::Semicolon, "';'");
      return Stmt{Stmt::Reset{std::move(qarg), line, col}};
    }
    case TokKind::If: {
      bump();
      expect(TokKind::LParen, "'(' after 'if'");
      std::string creg = parse_ident("classical register");
      expect(TokKind::EqEq, "'=='");
      const int64_t value = parse_int("if value");
      expect(TokKind::RParen, "')'");
      // Without a brace the body is exactly one statement, which may itself be another if.
      if (!at(TokKind::LBrace)) {
        // The single-statement form takes no else: a following else starts
        // a statement of its own.
        Stmt body = parse_stmt();
        return Stmt{Stmt::IfSingle{std::move(creg), value, std::move(body), line, col}};
      }
      std::vector<Stmt> then_body = parse_block();
      std::optional<std::vector<Stmt>> else_body;
      if (at(TokKind::Else)) {
        bump();
        if (at(TokKind::LBrace)) {
          else_body = parse_block();
        } else {
          // An unbraced else body is stored as a one-element block, so lowering sees the same
          // shape for both else forms.
          else_body.emplace();
          else_body->push_back(parse_stmt());
        }
      }
      return Stmt{Stmt::IfBlock{std::move(creg), value, std::move(then_body), std::move(else_body), line, col}};
    }
    case TokKind::While: {
      bump();
      expect(TokKind::LParen, "'(' after 'while'");
      std::string creg = parse_ident("classical register");
      expect(TokKind::EqEq, "'=='");
      const int64_t value = parse_int("while value");
      expect(TokKind::RParen, "')'");
      std::vector<Stmt> body = parse_block();
      return Stmt{Stmt::While{std::move(creg), value, std::move(body), line, col}};
    }
    case TokKind::For:
      return Stmt{parse_for_loop()};
    case TokKind::Switch:
      return Stmt{parse_switch()};
    // A leading else, as after a single-statement if, is consumed and recorded as skipped rather
    // than rejected.
    case TokKind::Else:
      return Stmt{parse_skipped("else")};
    case TokKind::Box_:
      return Stmt{parse_skipped("box")};
    case TokKind::Def:
      return Stmt{parse_skipped("def")};
    case TokKind::Ident: {
      // "input" and "float" are ordinary identifiers, so an input declaration is recognised only
      // by this two-token lookahead.
      if (start.tok.text == "input" && peek_token(1).tok.kind == TokKind::Ident && peek_token(1).tok.text == "float") {
        return Stmt{parse_input_decl()};
      }
      // c = measure q;  or  c[i] = measure q;  — otherwise a gate call.
      const bool whole_assign = peek_token(1).tok.kind == TokKind::Eq;
      // Only a literal integer index matches, as in "c[0] = measure q[0];"; any other shape is
      // parsed as a gate call.
      const bool indexed_assign =
          peek_token(1).tok.kind == TokKind::LBracket && peek_token(2).tok.kind == TokKind::Int &&
          peek_token(3).tok.kind == TokKind::RBracket && peek_token(4).tok.kind == TokKind::Eq;
      if (!whole_assign && !indexed_assign) return Stmt{parse_gate_call_inner()};
      CArg carg = parse_carg();
      expect(TokKind::Eq, "'='");
      expect(TokKind::Measure, "'measure'");
      QArg qarg = parse_qarg();
      expect(TokKind::Semicolon, "';'");
      return Stmt{Stmt::Measure{std::move(qarg), std::move(carg), line, col}};
    }
    default:
      fail_at(start, fill_message(kUnexpectedStatement, {debug(start)}));
  }
}

// input float[64] name;  (also input float name;)
Stmt::InputDecl Parser::parse_input_decl() {
  // parse_stmt has already matched both tokens, so they are consumed without checking.
  const Token start = bump();  // input
  bump();                      // float
  if (at(TokKind::LBracket)) {
    bump();
    const Token width = current();
    // The width token is copied first so a wrong width, e.g. float[32], is reported at the number;
    // omitting the brackets is accepted as 64.
    if (parse_int("float width") != 64) fail_at(width, "input parameters are float[64]");
    expect(TokKind::RBracket, "']'");
  }
  std::string name = parse_ident("input name");
  expect(TokKind::Semicolon, "';'");
  return Stmt::InputDecl{std::move(name), start.line, start.col};
}

std::vector<Stmt> Parser::parse_block() {
  expect(TokKind::LBrace, "'{'");
  std::vector<Stmt> stmts;
  // Stopping at Eof lets the expect below report the missing '}' instead of looping.
  while (!at(TokKind::RBrace) && !at(TokKind::Eof)) {
    check_interrupt();
    stmts.push_back(parse_stmt());
  }
  expect(TokKind::RBrace, "'}'");
  return stmts;
}

GateDecl Parser::parse_gate_decl() {
  const Token keyword = bump();
  GateDecl decl;
  decl.line = keyword.line;
  decl.col = keyword.col;
  decl.name = parse_ident("gate name");
  // An empty "()" parameter list is allowed, but at least one qubit name is required.
  if (at(TokKind::LParen)) {
    bump();
    if (!at(TokKind::RParen)) {
      decl.params.push_back(parse_ident("gate param"));
      while (at(TokKind::Comma)) {
        bump();
        decl.params.push_back(parse_ident("gate param"));
      }
    }
    expect(TokKind::RParen, "')'");
  }
  decl.qubits.push_back(parse_ident("gate qubit"));
  while (at(TokKind::Comma)) {
    bump();
    decl.qubits.push_back(parse_ident("gate qubit"));
  }
  expect(TokKind::LBrace, "'{'");
  // The body accepts only gate calls and barriers; anything else fails, and Eof falls through to
  // the '}' error.
  while (true) {
    if (at(TokKind::Ident)) {
      decl.body.push_back(parse_gate_call_inner());
    } else if (at(TokKind::Barrier)) {
      parse_barrier();  // barriers inside a gate have no effect
    } else if (at(TokKind::RBrace) || at(TokKind::Eof)) {
      expect(TokKind::RBrace, "'}'");
      return decl;
    } else {
      fail_at(current(), fill_message(kBadGateBody, {debug(current())}));
    }
  }
}

GateCall Parser::parse_gate_call_inner() {
  GateCall call;
  call.line = current().line;
  call.col = current().col;
  call.name = parse_ident("gate name");
  if (at(TokKind::LParen)) {
    bump();
    if (!at(TokKind::RParen)) {
      call.params.push_back(parse_expr());
      while (at(TokKind::Comma)) {
        bump();
        call.params.push_back(parse_expr());
      }
    }
    expect(TokKind::RParen, "')'");
  }
  // A call with no qubit arguments, such as "foo;", parses with empty qargs.
  if (!at(TokKind::Semicolon)) {
    call.qargs.push_back(parse_qarg());
    while (at(TokKind::Comma)) {
      bump();
      call.qargs.push_back(parse_qarg());
    }
  }
  expect(TokKind::Semicolon, "';'");
  return call;
}

Stmt::Barrier Parser::parse_barrier() {
  const Token keyword = bump();
  Stmt::Barrier barrier{{}, keyword.line, keyword.col};
  if (!at(TokKind::Semicolon)) {
    barrier.qargs.push_back(parse_qarg());
    while (at(TokKind::Comma)) {
      bump();
      barrier.qargs.push_back(parse_qarg());
    }
  }
  expect(TokKind::Semicolon, "';'");
  return barrier;
}

Stmt::For Parser::parse_for_loop() {
  const Token keyword = bump();
  Stmt::For loop;
  loop.line = keyword.line;
  loop.col = keyword.col;
  // An optional "int" type token before the loop variable is accepted and discarded.
  if (at(TokKind::Int_)) bump();
  loop.var = parse_ident("for-loop variable name");
  if (!at(TokKind::Ident) || current().tok.text != "in") {
    fail_at(current(), fill_message(kExpectedKeyword, {"in", debug(current())}));
  }
  bump();
  expect(TokKind::LBracket, "'[' after 'in'");
  loop.low = parse_int("for-loop range low");
  expect(TokKind::Colon, "':' between low and high");
  // The middle value of [low:step:high] is the step and may carry a sign;
  // a bound never does.
  const Token& middle = current();
  // For [10:-2:0] the minus is consumed, second is 2, the following colon makes it the step, so
  // step is -2 and high is 0; for [0:4], high is 4 and step keeps the For default.
  const bool negative = at(TokKind::Minus);
  if (negative) bump();
  const int64_t second = parse_int("for-loop range high");
  if (at(TokKind::Colon)) {
    bump();
    // Negation is done in unsigned arithmetic so it wraps instead of overflowing as a signed
    // value.
    loop.step = negative ? static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(second)) : second;
    loop.high = parse_int("for-loop range high");
  } else {
    // A minus before a two-part range's high bound, as in [0:-4], is rejected at the minus token.
    if (negative) fail_at(middle, fill_message(kExpectedInt, {"for-loop range high", debug(middle)}));
    loop.high = second;
  }
  expect(TokKind::RBracket, "']'");
  loop.body = parse_block();
  return loop;
}

Stmt::Switch Parser::parse_switch() {
  const Token keyword = bump();
  Stmt::Switch sw;
  sw.line = keyword.line;
  sw.col = keyword.col;
  expect(TokKind::LParen, "'(' after 'switch'");
  sw.creg = parse_ident("classical register");
  expect(TokKind::RParen, "')'");
  expect(TokKind::LBrace, "'{' after switch (cond)");
  // Cases are stored in source order, and default is stored with no value; duplicate values or
  // several defaults are not checked here.
  while (true) {
    if (at(TokKind::Case_)) {
      bump();
      const int64_t value = parse_int("case value");
      sw.cases.push_back(Stmt::SwitchCase{value, parse_block()});
    } else if (at(TokKind::Default_)) {
      bump();
      sw.cases.push_back(Stmt::SwitchCase{std::nullopt, parse_block()});
    } else if (at(TokKind::RBrace)) {
      bump();
      return sw;
    } else {
      fail_at(current(), fill_message(kBadSwitchItem, {debug(current())}));
    }
  }
}

Stmt::Skipped Parser::parse_skipped(std::string keyword) {
  // The keyword token is consumed first so that a brace or semicolon right after it is handled by
  // the loop.
  const Token start = bump();
  // Skip one statement: up to a semicolon at brace depth 0, through one
  // balanced braced group, or up to an unmatched closing brace (left for the
  // enclosing block).
  size_t depth = 0;
  // For "def f(int a) { x q; }" tokens are skipped through f(int a), the brace raises depth to 1,
  // and the matching '}' brings it back to 0 and ends the skip; for "box;" the semicolon ends it.
  while (true) {
    const TokKind kind = current().tok.kind;
    if (kind == TokKind::Eof) break;
    if (kind == TokKind::LBrace) {
      ++depth;
      bump();
    } else if (kind == TokKind::RBrace) {
      // An unmatched '}' is left unconsumed so the enclosing parse_block can close on it.
      if (depth == 0) break;
      bump();
      if (--depth == 0) break;
    } else if (kind == TokKind::Semicolon && depth == 0) {
      bump();
      break;
    } else {
      bump();
    }
  }
  return Stmt::Skipped{std::move(keyword), start.line, start.col};
}

QArg Parser::parse_qarg() {
  QArg arg;
  arg.name = parse_ident("qarg register");
  if (at(TokKind::LBracket)) {
    bump();
    // The index goes through parse_size, so a negative index fails here with its position.
    arg.index = parse_size("qarg index");
    expect(TokKind::RBracket, "']'");
  }
  return arg;
}

CArg Parser::parse_carg() {
  CArg arg;
  arg.name = parse_ident("carg register");
  if (at(TokKind::LBracket)) {
    bump();
    arg.index = parse_size("carg index");
    expect(TokKind::RBracket, "']'");
  }
  return arg;
}

Expr Parser::parse_expr() {
  // '+' and '-' bind loosest and associate to the left: 1-2-3 builds (1-2)-3.
  NestingGuard guard(*this);
  Expr lhs = parse_mul();
  while (at(TokKind::Plus) || at(TokKind::Minus)) {
    const auto op = bump().tok.kind == TokKind::Plus ? Expr::BinOpKind::Add : Expr::BinOpKind::Sub;
    lhs = make_binop(op, std::move(lhs), parse_mul());
  }
  return lhs;
}

Expr Parser::parse_mul() {
  Expr lhs = parse_pow();
  while (at(TokKind::Star) || at(TokKind::Slash)) {
    const auto op = bump().tok.kind == TokKind::Star ? Expr::BinOpKind::Mul : Expr::BinOpKind::Div;
    lhs = make_binop(op, std::move(lhs), parse_pow());
  }
  return lhs;
}

// '^' binds tighter than '*' and associates to the right through the recursive call, so 2^3^2
// builds 2^(3^2); the guard is raised only when an exponent actually follows.
Expr Parser::parse_pow() {
  Expr base = parse_unary();
  if (!at(TokKind::Caret)) return base;
  NestingGuard guard(*this);
  bump();
  return make_binop(Expr::BinOpKind::Pow, std::move(base), parse_pow());  // right-associative
}

Expr Parser::parse_unary() {
  while (at(TokKind::Plus)) bump();
  if (!at(TokKind::Minus)) return parse_atom();
  NestingGuard guard(*this);
  bump();
  return Expr{Expr::Neg{parse_unary()}};
}

Expr Parser::parse_atom() {
  const Token& token = current();
  switch (token.tok.kind) {
    case TokKind::Int:
      return Expr{Expr::Int{bump().tok.int_value}};
    case TokKind::Real:
      return Expr{Expr::Real{bump().tok.real_value}};
    case TokKind::Pi:
      bump();
      return Expr{Expr::Pi{}};
    case TokKind::Ident:
      // Identifiers are kept by name; eval_expr in lowering resolves them against the gate
      // parameters bound in its Env.
      return Expr{Expr::Ident{bump().tok.text}};
    case TokKind::LParen: {
      bump();
      // Parentheses add no node, but parse_expr raises the depth guard, so deep parenthesising
      // hits the nesting limit.
      Expr inner = parse_expr();
      expect(TokKind::RParen, "')'");
      return inner;
    }
    case TokKind::Sin:
    case TokKind::Cos:
    case TokKind::Tan:
    case TokKind::Exp:
    case TokKind::Ln:
    case TokKind::Sqrt: {
      const Expr::Func func = function_of(bump().tok.kind);
      expect(TokKind::LParen, "'(' after function name");
      Expr arg = parse_expr();
      expect(TokKind::RParen, "')'");
      return Expr{Expr::Call{func, std::move(arg)}};
    }
    default:
      fail_at(token, fill_message(kExpectedAtom, {debug(token)}));
  }
}

// Tokenizes and parses a whole source text in one call; errors from either step propagate to the
// caller.
Program parse_program_text(std::string_view source) { return Parser(tokenize(source)).parse_program(); }

}  // namespace velmora::qasm
