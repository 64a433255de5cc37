/*
 * Checks the OpenQASM parser by rendering each parsed tree as a compact prefix text and comparing
 * it with an expected string, so expectations read like source. The show overloads recurse from
 * Program through Stmt, GateCall and Expr, and join puts separators between the pieces.
 * parse_error_text turns a thrown QasmError into its text, or "<no error>", so accepted and
 * refused inputs are both compared as plain strings. Parameterized suites cover accepted
 * statements and expressions and refused inputs with their exact message and position, and further
 * tests cover version detection, source positions, deep copies, the nesting limit, hand-built
 * token lists, the display text of every error kind and an on-disk corpus when one exists.
 */
#include "testing/qasm_corpus.h"
#include "velmora/qasm/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/core/format.h"

namespace velmora::qasm {
namespace {

// ---- A compact text form of the tree, so expectations read like source ----

std::string show(const Expr& e);

// Maps each operator kind to its single source symbol; the "?" after the switch is returned only
// when no case matches, and it keeps every path returning a value.
std::string show_binop(Expr::BinOpKind op) {
  switch (op) {
    case Expr::BinOpKind::Add: return "+";
    case Expr::BinOpKind::Sub: return "-";
    case Expr::BinOpKind::Mul: return "*";
    case Expr::BinOpKind::Div: return "/";
    case Expr::BinOpKind::Pow: return "^";
  }
  return "?";
}

// Names match the source spelling, so a call such as sin(pi/4) renders as (sin (/ pi 4)).
std::string show_func(Expr::Func f) {
  switch (f) {
    case Expr::Func::Sin: return "sin";
    case Expr::Func::Cos: return "cos";
    case Expr::Func::Tan: return "tan";
    case Expr::Func::Exp: return "exp";
    case Expr::Func::Ln: return "ln";
    case Expr::Func::Sqrt: return "sqrt";
  }
  return "?";
}

// Integers bare, reals in debug form (2.0), operators prefix: (- (neg 1) 2).
std::string show(const Expr& e) {
  // Tries each variant alternative in turn; once Int, Real, Pi, Ident, Neg and BinOp are ruled
  // out, the node is taken to be a Call, and std::get throws bad_variant_access if it is not.
  if (auto* v = std::get_if<Expr::Int>(&e.node)) return std::to_string(v->value);
  // Reals go through format_debug_f64, so 1.5 shows as 1.5, and the header comment's 2.0 keeps its
  // point, which separates it from the integer 2.
  if (auto* v = std::get_if<Expr::Real>(&e.node)) return format_debug_f64(v->value);
  if (std::holds_alternative<Expr::Pi>(e.node)) return "pi";
  if (auto* v = std::get_if<Expr::Ident>(&e.node)) return v->name;
  // Prefix form makes precedence visible: -pi/2 renders as (/ (neg pi) 2), showing the minus bound
  // to pi before the division.
  if (auto* v = std::get_if<Expr::Neg>(&e.node)) return "(neg " + show(*v->operand) + ")";
  if (auto* v = std::get_if<Expr::BinOp>(&e.node)) {
    // Both operands are wrapped in the node's own parentheses, which shows associativity: 1 - 2 -
    // 3 renders as (- (- 1 2) 3), nested to the left, while 2 ^ 3 ^ 2 renders as (^ 2 (^ 3 2)),
    // nested to the right.
    return "(" + show_binop(v->op) + " " + show(*v->lhs) + " " + show(*v->rhs) + ")";
  }
  const auto& call = std::get<Expr::Call>(e.node);
  return "(" + show_func(call.func) + " " + show(*call.arg) + ")";
}

// An indexed argument shows as name[index], and an argument without an index shows as the bare
// register name, meaning the whole register.
std::string show(const RegArg& a) { return a.index ? a.name + "[" + std::to_string(*a.index) + "]" : a.name; }

// Applies f to each item and puts sep between neighbours, never before the first; an empty vector
// yields an empty string.
template <typename T, typename F>
std::string join(const std::vector<T>& items, const std::string& sep, F f) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + f(items[i]);
  return out;
}

// Qubit lists use a comma with no space, which is why the source "cx q[0], r" renders as cx
// q[0],r.
std::string show_args(const std::vector<RegArg>& args) {
  return join(args, ",", [](const RegArg& a) { return show(a); });
}

// Parameters are printed in parentheses only when there are any, so f() q and f q render the same;
// qubits follow after one space and are left out when there are none, as in gphase(pi) and g.
std::string show(const GateCall& c) {
  std::string out = c.name;
  if (!c.params.empty()) out += "(" + join(c.params, ",", [](const Expr& e) { return show(e); }) + ")";
  if (!c.qargs.empty()) out += " " + show_args(c.qargs);
  return out;
}

std::string show(const Stmt& s);

// An empty body prints "{ }"; otherwise the statements are joined with "; " between spaced braces,
// e.g. { x q; y q }.
std::string show_block(const std::vector<Stmt>& body) {
  if (body.empty()) return "{ }";
  return "{ " + join(body, "; ", [](const Stmt& s) { return show(s); }) + " }";
}

// std::visit requires the local visitor to have an overload for every alternative of Stmt::node,
// so adding a statement kind fails to compile until it has a rendering here.
std::string show(const Stmt& s) {
  struct Visitor {
    std::string operator()(const Stmt::Include& v) { return "include \"" + v.path + "\""; }
    std::string operator()(const Stmt::QregDecl& v) { return "qreg " + v.name + "[" + std::to_string(v.size) + "]"; }
    std::string operator()(const Stmt::CregDecl& v) { return "creg " + v.name + "[" + std::to_string(v.size) + "]"; }
    // The parameter list is always printed, even when empty, so "gate n a {}" renders as gate n()
    // a { }; an empty body closes with "}" right after " { ", giving "{ }".
    std::string operator()(const Stmt::GateDef& v) {
      const GateDecl& d = v.decl;
      return "gate " + d.name + "(" + join(d.params, ",", [](const std::string& p) { return p; }) + ") " +
             join(d.qubits, ",", [](const std::string& q) { return q; }) + " { " +
             join(d.body, "; ", [](const GateCall& c) { return show(c); }) + (d.body.empty() ? "}" : " }");
    }
    // Only the name is kept, so "opaque og(a, b) x, y" renders as opaque og.
    std::string operator()(const Stmt::OpaqueDecl& v) { return "opaque " + v.name; }
    std::string operator()(const GateCall& v) { return show(v); }
    // A barrier with no arguments renders as a bare "barrier".
    std::string operator()(const Stmt::Barrier& v) {
      return v.qargs.empty() ? "barrier" : "barrier " + show_args(v.qargs);
    }
    // Both measure spellings render in arrow form, e.g. "c[0] = measure q[1]" becomes measure q[1]
    // -> c[0].
    std::string operator()(const Stmt::Measure& v) { return "measure " + show(v.qarg) + " -> " + show(v.carg); }
    std::string operator()(const Stmt::Reset& v) { return "reset " + show(v.qarg); }
    // The single-statement form holds its body through a pointer to one Stmt, which is rendered
    // recursively with no braces.
    std::string operator()(const Stmt::IfSingle& v) {
      return "if (" + v.creg + "==" + std::to_string(v.value) + ") " + show(*v.body);
    }
    std::string operator()(const Stmt::IfBlock& v) {
      std::string out = "if (" + v.creg + "==" + std::to_string(v.value) + ") " + show_block(v.then_body);
      // else is printed only when else_body holds a value; "else if" comes out as an if nested
      // inside an else block.
      if (v.else_body) out += " else " + show_block(*v.else_body);
      return out;
    }
    std::string operator()(const Stmt::While& v) {
      return "while (" + v.creg + "==" + std::to_string(v.value) + ") " + show_block(v.body);
    }
    std::string operator()(const Stmt::For& v) {
      // A step of 1 is left out, so [0:1:3] and [0:3] render alike, while a step of -2 shows as
      // [6:-2:0].
      const std::string step = v.step == 1 ? "" : std::to_string(v.step) + ":";
      return "for " + v.var + " in [" + std::to_string(v.low) + ":" + step + std::to_string(v.high) + "] " +
             show_block(v.body);
    }
    // Cases keep source order; a case without a label is a default, and a second default is kept
    // as written, as the accepted switch case shows.
    std::string operator()(const Stmt::Switch& v) {
      std::string out = "switch (" + v.creg + ") {";
      for (const auto& c : v.cases) {
        out += c.label ? " case " + std::to_string(*c.label) : std::string(" default");
        out += " " + show_block(c.body);
      }
      return out + " }";
    }
    // A skipped statement keeps only the keyword that began it, such as box, def or else.
    std::string operator()(const Stmt::Skipped& v) { return "skipped " + v.keyword; }
    std::string operator()(const Stmt::InputDecl& v) { return "input " + v.name; }
  };
  return std::visit(Visitor{}, s.node);
}

// Top-level statements are joined with "; "; an empty program renders as the empty string.
std::string show(const Program& p) { return join(p.stmts, "; ", [](const Stmt& s) { return show(s); }); }

const std::string kHeader = "OPENQASM 2.0;\n";

// Only QasmError is caught; any other exception leaves the function and fails the calling test.
std::string parse_error_text(const std::string& source) {
  try {
    parse_program_text(source);
  } catch (const QasmError& e) {
    return e.text();
  }
  return "<no error>";
}

// ---- Accepted programs ----

struct ParseCase {
  std::string body;  // parsed after a 2.0 header
  // The text show(Program) must produce for the parsed body.
  std::string expected;
};
// Test listings show the source instead of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.body; }

// An empty fixture, needed only so TEST_P can attach the ParseCase parameter.
class ParserAccepts : public testing::TestWithParam<ParseCase> {};

// The body is parsed after kHeader, and the source is streamed with any mismatch to show which
// case failed.
TEST_P(ParserAccepts, BuildsTheTree) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(show(parse_program_text(kHeader + c.body)), c.expected) << "source: " << c.body;
}

// The empty body must give an empty program; "qubit q" becomes a one-qubit qreg, "bit[0] e" keeps
// size 0, and "def f(" skips to end of input without raising an error.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParserAccepts,
    testing::Values(
        ParseCase{"", ""},
        ParseCase{"include \"qelib1.inc\"; qreg q[2]; creg c[3];", "include \"qelib1.inc\"; qreg q[2]; creg c[3]"},
        ParseCase{"qubit q; qubit[4] r; bit b; bit[0] e;", "qreg q[1]; qreg r[4]; creg b[1]; creg e[0]"},
        ParseCase{"h q[0]; cx q[0], r; U(0, pi, 1.5) q;", "h q[0]; cx q[0],r; U(0,pi,1.5) q"},
        // Parameter lists may be empty; a call may name no qubits at all.
        ParseCase{"f() q; gphase(pi); g;", "f q; gphase(pi); g"},
        ParseCase{"measure q[0] -> c[1]; c[0] = measure q[1]; c = measure q;",
                  "measure q[0] -> c[1]; measure q[1] -> c[0]; measure q -> c"},
        ParseCase{"reset q[1]; reset q; barrier q[0], r; barrier;", "reset q[1]; reset q; barrier q[0],r; barrier"},
        ParseCase{"opaque og(a, b) x, y; h q;", "opaque og; h q"},
        // Barriers inside a gate body leave no trace.
        ParseCase{"gate g(theta, phi) a, b { barrier a, b; rx(theta) a; cx a, b; barrier; }",
                  "gate g(theta,phi) a,b { rx(theta) a; cx a,b }"},
        ParseCase{"gate e() a { } gate n a {}", "gate e() a { }; gate n() a { }"},
        ParseCase{"if (c == 3) x q[0];", "if (c==3) x q[0]"},
        // The single-statement form takes no else: else begins a skipped statement.
        ParseCase{"if (c == 1) x q[0]; else y q[0]; h q;", "if (c==1) x q[0]; skipped else; h q"},
        ParseCase{"if (c == 1) { x q[0]; } else { y q[0]; }", "if (c==1) { x q[0] } else { y q[0] }"},
        ParseCase{"if (c == 0) { } else z q;", "if (c==0) { } else { z q }"},
        ParseCase{"if (c == 1) { x q; } else if (c == 2) { y q; }",
                  "if (c==1) { x q } else { if (c==2) { y q } }"},
        ParseCase{"if (c == 1) { } h q;", "if (c==1) { }; h q"},
        // Blocks accept every statement, declarations included.
        ParseCase{"while (c == 1) { qreg r[1]; gate g a { x a; } measure q -> c; }",
                  "while (c==1) { qreg r[1]; gate g() a { x a }; measure q -> c }"},
        ParseCase{"for i in [2:4] { h q[0]; }", "for i in [2:4] { h q[0] }"},
        ParseCase{"for int i in [0:2:10] { }", "for i in [0:2:10] { }"},
        ParseCase{"for i in [6:-2:0] { }", "for i in [6:-2:0] { }"},
        ParseCase{"for i in [0:1:3] { }", "for i in [0:3] { }"},
        ParseCase{"switch (c) { case 0 { x q; } default { } case 5 { } default { y q; } }",
                  "switch (c) { case 0 { x q } default { } case 5 { } default { y q } }"},
        ParseCase{"switch (c) { }", "switch (c) { }"},
        // else, box and def are skipped through their braced group or their semicolon.
        ParseCase{"box { h q; } x q;", "skipped box; x q"},
        ParseCase{"def f(qubit a) { h a; { x a; } } x q;", "skipped def; x q"},
        ParseCase{"box h q; x q;", "skipped box; x q"},
        ParseCase{"while (c == 0) { def f } x q;", "while (c==0) { skipped def }; x q"},
        ParseCase{"def f(", "skipped def"}));

// Pins precedence and associativity: * binds tighter than +, ^ tighter than * and to the right,
// unary minus tighter than ^ (-2^2 is (^ (neg 2) 2)), unary plus leaves no node, and redundant
// parentheses vanish.
INSTANTIATE_TEST_SUITE_P(
    Expressions, ParserAccepts,
    testing::Values(
        ParseCase{"g(1 - 2 - 3) q;", "g((- (- 1 2) 3)) q"},
        ParseCase{"g(2 ^ 3 ^ 2) q;", "g((^ 2 (^ 3 2))) q"},
        ParseCase{"g(-pi/2) q;", "g((/ (neg pi) 2)) q"},
        ParseCase{"g(-2^2) q;", "g((^ (neg 2) 2)) q"},
        ParseCase{"g(1 + 2 * 3, (1 + 2) * 3) q;", "g((+ 1 (* 2 3)),(* (+ 1 2) 3)) q"},
        ParseCase{"g(8 / 4 / 2, 2 * 3 ^ 2) q;", "g((/ (/ 8 4) 2),(* 2 (^ 3 2))) q"},
        ParseCase{"g(+ +1, - -x, 2 - -1) q;", "g(1,(neg (neg x)),(- 2 (neg 1))) q"},
        ParseCase{"g(sin(pi/4), cos(0), tan(t), exp(1), ln(2.5), sqrt(2)) q;",
                  "g((sin (/ pi 4)),(cos 0),(tan t),(exp 1),(ln 2.5),(sqrt 2)) q"},
        ParseCase{"g(((theta))) q;", "g(theta) q"}));

// Versions 2 and 3 are accepted in integer or real form, and a header with no statements still
// parses; any real just above 3, such as 3.0000000001, counts as version 3.
TEST(ParserHeader, ReadsTheVersion) {
  struct Case {
    std::string header;
    bool is_v3;
  };
  for (const Case& c : {Case{"OPENQASM 2.0;", false}, Case{"OPENQASM 2;", false}, Case{"OPENQASM 3;", true},
                        Case{"OPENQASM 3.0;", true}, Case{"OPENQASM 3.0000000001;", true}}) {
    EXPECT_EQ(parse_program_text(c.header).is_v3, c.is_v3) << c.header;
  }
}

TEST(ParserPositions, StatementsCarryTheirFirstToken) {
  const Program p = parse_program_text(
      "OPENQASM 3;\n"
      "  c[0] = measure q[0];\n"
      "gate bell a, b {\n  h a;\n}\n"
      "if (c == 1)\n  x q;\n"
      "\tfor i in [0:1] { }\n"
      "box { }");
  // The five statements are the measure, the gate, the single-statement if, the for loop and the
  // skipped box.
  ASSERT_EQ(p.stmts.size(), 5u);
  const auto& measure = std::get<Stmt::Measure>(p.stmts[0].node);
  EXPECT_EQ((SourcePos{measure.line, measure.col}), (SourcePos{2, 3}));
  const GateDecl& decl = std::get<Stmt::GateDef>(p.stmts[1].node).decl;
  EXPECT_EQ((SourcePos{decl.line, decl.col}), (SourcePos{3, 1}));
  EXPECT_EQ((SourcePos{decl.body[0].line, decl.body[0].col}), (SourcePos{4, 3}));
  const auto& if_single = std::get<Stmt::IfSingle>(p.stmts[2].node);
  EXPECT_EQ((SourcePos{if_single.line, if_single.col}), (SourcePos{6, 1}));
  // The if's body keeps its own position on the next line (7:3), separate from the if's own (6:1).
  const auto& body = std::get<GateCall>(if_single.body->node);
  EXPECT_EQ((SourcePos{body.line, body.col}), (SourcePos{7, 3}));
  const auto& loop = std::get<Stmt::For>(p.stmts[3].node);
  EXPECT_EQ((SourcePos{loop.line, loop.col}), (SourcePos{8, 2}));
  const auto& skipped = std::get<Stmt::Skipped>(p.stmts[4].node);
  EXPECT_EQ((SourcePos{skipped.line, skipped.col}), (SourcePos{9, 1}));
}

// Under a 3.0 header, "input float[64] name" and "input float name" both declare an input, and the
// rendering equals the two inputs followed by the program parsed without them.
TEST(ParserTree, InputDeclarations) {
  const Program p = parse_program_text("OPENQASM 3.0;\ninput float[64] theta;\ninput float phi;\nrx(theta) q;");
  EXPECT_EQ(show(p), "input theta; input phi; " + show(parse_program_text("OPENQASM 3.0;\nrx(theta) q;")));
  // A width of 32 must be refused; only the fact of an error is checked here, not its text.
  EXPECT_NE(parse_error_text("OPENQASM 3.0;\ninput float[32] a;"), "<no error>");
  // Without "float" after it, "input" stays an ordinary identifier (a gate call).
  EXPECT_EQ(std::get<GateCall>(parse_program_text(kHeader + "input q;").stmts[0].node).name, "input");
}

// After a copy, changing a nested expression and dropping the else branch in the original must
// leave the copy's rendering untouched; rx(-(pi/2)) keeps (neg (/ pi 2)) in the copy.
TEST(ParserTree, CopiesDeeply) {
  Program original = parse_program_text(kHeader + "if (c == 1) { rx(-(pi/2)) q; } else { y q; }");
  const Program copy = original;
  auto& block = std::get<Stmt::IfBlock>(original.stmts[0].node);
  auto& call = std::get<GateCall>(block.then_body[0].node);
  // Replaces the operand of the Neg node inside the first parameter; if the copy shared this node,
  // its rendering would change to (neg 7) too.
  std::get<Expr::Neg>(call.params[0].node).operand = Expr{Expr::Int{7}};
  block.else_body.reset();
  EXPECT_EQ(show(original), "if (c==1) { rx((neg 7)) q }");
  EXPECT_EQ(show(copy), "if (c==1) { rx((neg (/ pi 2))) q } else { y q }");
}

// ---- Refused programs ----

struct ErrorCase {
  std::string source;  // complete text, header included when wanted
  // The full error text, including its kind prefix, the line and column and the display of the
  // offending token.
  std::string expected;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.source; }

class ParserErrors : public testing::TestWithParam<ErrorCase> {};

// Compares the exact text, so the column must point at the failing token and the token must
// display as, for example, Ident("x"), Int(3), Real(1.5) or Eof.
TEST_P(ParserErrors, ReportsMessageAtFailingToken) {
  EXPECT_EQ(parse_error_text(GetParam().source), GetParam().expected) << "source: " << GetParam().source;
}

INSTANTIATE_TEST_SUITE_P(
    Header, ParserErrors,
    testing::Values(
        ErrorCase{"qreg q[1];", "qasm parse error at line 1:1: expected 'OPENQASM', got Qreg"},
        ErrorCase{"qreg_x q[1];", "qasm parse error at line 1:1: expected 'OPENQASM', got Ident(\"qreg_x\")"},
        ErrorCase{"", "qasm parse error at line 1:1: expected 'OPENQASM', got Eof"},
        ErrorCase{"OPENQASM 2.1;", "qasm parse error at line 1:10: unsupported OPENQASM version 2.1"},
        ErrorCase{"OPENQASM 4;", "qasm parse error at line 1:10: unsupported OPENQASM version 4"},
        ErrorCase{"OPENQASM 30e-1;\nOPENQASM 1e1;", "qasm parse error at line 2:1: unexpected token Openqasm at start of statement"},
        ErrorCase{"OPENQASM 1e1;", "qasm parse error at line 1:10: unsupported OPENQASM version 10"},
        ErrorCase{"OPENQASM \"2.0\";",
                  "qasm parse error at line 1:10: expected version number after OPENQASM, got Str(\"2.0\")"},
        ErrorCase{"OPENQASM;", "qasm parse error at line 1:9: expected version number after OPENQASM, got Semicolon"},
        ErrorCase{"OPENQASM 2.0\nqreg q[1];", "qasm parse error at line 2:1: expected ';', got Qreg"},
        // Lex errors pass through unchanged.
        ErrorCase{"OPENQASM 2.0;\nx ?", "qasm lex error at line 2:3: unexpected character '?'"}));

// A missing semicolon before a newline is reported at the next line's first token (3:1); negative
// indices fail at the Minus token because indices must be integer literals; "if (c == 1)" at end
// of input fails at column 12, where the body's statement would start.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParserErrors,
    testing::Values(
        ErrorCase{kHeader + "qreg q;", "qasm parse error at line 2:7: expected '[', got Semicolon"},
        ErrorCase{kHeader + "qreg 3[2];", "qasm parse error at line 2:6: expected qreg name identifier, got Int(3)"},
        ErrorCase{kHeader + "creg c[x];", "qasm parse error at line 2:8: expected creg size integer, got Ident(\"x\")"},
        ErrorCase{kHeader + "qreg q[2]", "qasm parse error at line 2:10: expected ';', got Eof"},
        ErrorCase{kHeader + "bit[2];", "qasm parse error at line 2:7: expected bit name identifier, got Semicolon"},
        ErrorCase{kHeader + "qubit[2 q;", "qasm parse error at line 2:9: expected ']', got Ident(\"q\")"},
        ErrorCase{kHeader + "include qelib1;",
                  "qasm parse error at line 2:9: expected string after 'include', got Ident(\"qelib1\")"},
        ErrorCase{kHeader + "include \"a.inc\"", "qasm parse error at line 2:16: expected ';' after include, got Eof"},
        ErrorCase{kHeader + "h q[0]\nh q[1];", "qasm parse error at line 3:1: expected ';', got Ident(\"h\")"},
        ErrorCase{kHeader + "h q[1.5];", "qasm parse error at line 2:5: expected qarg index integer, got Real(1.5)"},
        ErrorCase{kHeader + "cx q[0],;", "qasm parse error at line 2:9: expected qarg register identifier, got Semicolon"},
        ErrorCase{kHeader + "measure q c;", "qasm parse error at line 2:11: expected '->', got Ident(\"c\")"},
        ErrorCase{kHeader + "measure q -> ;",
                  "qasm parse error at line 2:14: expected carg register identifier, got Semicolon"},
        ErrorCase{kHeader + "measure q -> c[-1];",
                  "qasm parse error at line 2:16: expected carg index integer, got Minus"},
        ErrorCase{kHeader + "c[0] = 1;", "qasm parse error at line 2:8: expected 'measure', got Int(1)"},
        // Not an assignment shape, so a gate call named c that fails at the [.
        ErrorCase{kHeader + "c[i] = measure q;",
                  "qasm parse error at line 2:2: expected qarg register identifier, got LBracket"},
        ErrorCase{kHeader + "reset ;", "qasm parse error at line 2:7: expected qarg register identifier, got Semicolon"},
        ErrorCase{kHeader + "opaque g a", "qasm parse error at line 2:11: expected ';', got Eof"},
        ErrorCase{kHeader + "opaque (a) q;", "qasm parse error at line 2:8: expected opaque name identifier, got LParen"},
        ErrorCase{kHeader + "}", "qasm parse error at line 2:1: unexpected token RBrace at start of statement"},
        ErrorCase{kHeader + "-> c;", "qasm parse error at line 2:1: unexpected token Arrow at start of statement"},
        ErrorCase{kHeader + "if (c == 1)", "qasm parse error at line 2:12: unexpected token Eof at start of statement"}));

// A gate needs at least one qubit, so "gate g { }" fails at the brace; a body admits only gate
// calls, refuses measure, and fails the assignment form at '=' because it is read as a call named
// c; an unclosed body reports Eof at 3:1, after the trailing newline.
INSTANTIATE_TEST_SUITE_P(
    Gates, ParserErrors,
    testing::Values(
        ErrorCase{kHeader + "gate (a) q { }", "qasm parse error at line 2:6: expected gate name identifier, got LParen"},
        ErrorCase{kHeader + "gate g(a,) q { }", "qasm parse error at line 2:10: expected gate param identifier, got RParen"},
        ErrorCase{kHeader + "gate g(a b) q { }", "qasm parse error at line 2:10: expected ')', got Ident(\"b\")"},
        ErrorCase{kHeader + "gate g { }", "qasm parse error at line 2:8: expected gate qubit identifier, got LBrace"},
        ErrorCase{kHeader + "gate g q, { }", "qasm parse error at line 2:11: expected gate qubit identifier, got LBrace"},
        ErrorCase{kHeader + "gate g q h q; }", "qasm parse error at line 2:10: expected '{', got Ident(\"h\")"},
        ErrorCase{kHeader + "gate g a { measure a -> c[0]; }",
                  "qasm parse error at line 2:12: expected gate call inside gate definition body, got Measure"},
        ErrorCase{kHeader + "gate g a { c = measure a; }",
                  "qasm parse error at line 2:14: expected qarg register identifier, got Eq"},
        ErrorCase{kHeader + "gate g a { h a;\n", "qasm parse error at line 3:1: expected '}', got Eof"}));

// Conditions accept only a bare register name, '==' and a non-negative integer literal, so c[0],
// '=' and -1 fail at the offending token; a while needs a braced body; for-range bounds must be
// integer literals with a non-negative low, and a third colon fails where ']' is expected; each
// switch case takes exactly one integer label.
INSTANTIATE_TEST_SUITE_P(
    ControlFlow, ParserErrors,
    testing::Values(
        ErrorCase{kHeader + "if c == 1) x q;", "qasm parse error at line 2:4: expected '(' after 'if', got Ident(\"c\")"},
        ErrorCase{kHeader + "if (c[0] == 1) x q;", "qasm parse error at line 2:6: expected '==', got LBracket"},
        ErrorCase{kHeader + "if (c = 1) x q;", "qasm parse error at line 2:7: expected '==', got Eq"},
        ErrorCase{kHeader + "if (1 == c) x q;",
                  "qasm parse error at line 2:5: expected classical register identifier, got Int(1)"},
        ErrorCase{kHeader + "if (c == -1) x q;", "qasm parse error at line 2:10: expected if value integer, got Minus"},
        ErrorCase{kHeader + "if (c == 1 x q;", "qasm parse error at line 2:12: expected ')', got Ident(\"x\")"},
        ErrorCase{kHeader + "if (c == 1) { x q;", "qasm parse error at line 2:19: expected '}', got Eof"},
        ErrorCase{kHeader + "while c == 1 { }",
                  "qasm parse error at line 2:7: expected '(' after 'while', got Ident(\"c\")"},
        ErrorCase{kHeader + "while (c == x) { }",
                  "qasm parse error at line 2:13: expected while value integer, got Ident(\"x\")"},
        ErrorCase{kHeader + "while (c == 1) x q;", "qasm parse error at line 2:16: expected '{', got Ident(\"x\")"},
        ErrorCase{kHeader + "for [0:1] { }",
                  "qasm parse error at line 2:5: expected for-loop variable name identifier, got LBracket"},
        ErrorCase{kHeader + "for i of [0:1] { }", "qasm parse error at line 2:7: expected keyword in, got Ident(\"of\")"},
        ErrorCase{kHeader + "for i in 0:1 { }", "qasm parse error at line 2:10: expected '[' after 'in', got Int(0)"},
        ErrorCase{kHeader + "for i in [-1:1] { }",
                  "qasm parse error at line 2:11: expected for-loop range low integer, got Minus"},
        ErrorCase{kHeader + "for i in [0 1] { }",
                  "qasm parse error at line 2:13: expected ':' between low and high, got Int(1)"},
        ErrorCase{kHeader + "for i in [0:n] { }",
                  "qasm parse error at line 2:13: expected for-loop range high integer, got Ident(\"n\")"},
        ErrorCase{kHeader + "for i in [0:1:] { }",
                  "qasm parse error at line 2:15: expected for-loop range high integer, got RBracket"},
        ErrorCase{kHeader + "for i in [0:1:2:3] { }", "qasm parse error at line 2:16: expected ']', got Colon"},
        ErrorCase{kHeader + "switch c { }", "qasm parse error at line 2:8: expected '(' after 'switch', got Ident(\"c\")"},
        ErrorCase{kHeader + "switch (c == 1) { }", "qasm parse error at line 2:11: expected ')', got EqEq"},
        ErrorCase{kHeader + "switch (c) case 0 { }",
                  "qasm parse error at line 2:12: expected '{' after switch (cond), got Case_"},
        ErrorCase{kHeader + "switch (c) { case 0, 1 { } }", "qasm parse error at line 2:20: expected '{', got Comma"},
        ErrorCase{kHeader + "switch (c) { case x { } }",
                  "qasm parse error at line 2:19: expected case value integer, got Ident(\"x\")"},
        ErrorCase{kHeader + "switch (c) { h q; }",
                  "qasm parse error at line 2:14: unexpected token Ident(\"h\") in switch — expected 'case', "
                  "'default', or '}'"},
        ErrorCase{kHeader + "switch (c) { case 0 { }",
                  "qasm parse error at line 2:24: unexpected token Eof in switch — expected 'case', 'default', or "
                  "'}'"}));

// "rx()" parses as an empty list, so the error lands on the comma at column 12 of the second call;
// q[0] fails at '[' because an identifier in an expression takes no index, and a string is never
// an atom.
INSTANTIATE_TEST_SUITE_P(
    Expressions, ParserErrors,
    testing::Values(
        ErrorCase{kHeader + "rx(2*) q;", "qasm parse error at line 2:6: expected expression atom, got RParen"},
        ErrorCase{kHeader + "rx() q; rx(,) q;", "qasm parse error at line 2:12: expected expression atom, got Comma"},
        ErrorCase{kHeader + "rx(sin pi) q;",
                  "qasm parse error at line 2:8: expected '(' after function name, got Pi"},
        ErrorCase{kHeader + "rx((1 + 2) q;", "qasm parse error at line 2:12: expected ')', got Ident(\"q\")"},
        ErrorCase{kHeader + "rx(1 2) q;", "qasm parse error at line 2:6: expected ')', got Int(2)"},
        ErrorCase{kHeader + "rx(q[0]) q;", "qasm parse error at line 2:5: expected ')', got LBracket"},
        ErrorCase{kHeader + "rx(\"a\") q;", "qasm parse error at line 2:4: expected expression atom, got Str(\"a\")"}));

// 200 levels of parentheses or if blocks must parse, while 100000 levels of parentheses, unary
// minus, right-nested ^, chained single-statement ifs or unclosed while blocks must each yield the
// nesting-limit error, which the while case shows is raised before the missing braces are reached.
TEST(ParserNesting, RefusesTooDeepInputInsteadOfOverflowing) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Well inside the limit: parses.
  EXPECT_NO_THROW(parse_program_text(kHeader + "rx(" + repeat("(", 200) + "1" + repeat(")", 200) + ") q;"));
  EXPECT_NO_THROW(parse_program_text(kHeader + repeat("if (c == 0) { ", 200) + "x q;" + repeat(" }", 200)));

  const std::string too_deep = "nesting deeper than 256 levels";
  for (const std::string& source : {
           kHeader + "rx(" + repeat("(", 100000) + "1" + repeat(")", 100000) + ") q;",
           kHeader + "rx(" + repeat("-", 100000) + "1) q;",
           kHeader + "rx(" + repeat("2^", 100000) + "2) q;",
           kHeader + repeat("if (c == 0) ", 100000) + "x q;",
           kHeader + repeat("while (c == 0) { ", 100000),
       }) {
    const std::string text = parse_error_text(source);
    // Prints only the first 200 characters of the error text when a case fails.
    EXPECT_NE(text.find(too_deep), std::string::npos) << text.substr(0, 200);
  }
}

// The hand-built list stops after "h" with no Eof, yet the parser still reports "got Eof" at 2:1,
// the position of the last supplied token; an empty list fails at 1:1 as if the header were
// missing.
TEST(Parser, TokenListWithoutEofStillEnds) {
  // Hand-built lists need not end with Eof; the parser adds one.
  std::vector<Token> tokens = {Token{Tok::of(TokKind::Openqasm), 1, 1}, Token{Tok::integer(3), 1, 10},
                               Token{Tok::of(TokKind::Semicolon), 1, 11}, Token{Tok::ident("h"), 2, 1}};
  try {
    Parser(tokens).parse_program();
    FAIL() << "expected a parse error";
  } catch (const QasmError& e) {
    EXPECT_EQ(e.text(), "qasm parse error at line 2:1: expected qarg register identifier, got Eof");
  }
  try {
    Parser({}).parse_program();
    FAIL() << "expected a parse error";
  } catch (const QasmError& e) {
    EXPECT_EQ(e.text(), "qasm parse error at line 1:1: expected 'OPENQASM', got Eof");
  }
}

// ---- The display texts of every error kind ----

TEST(QasmErrorText, FillsEachKindInOrder) {
  using E = QasmError;
  // Each case pairs one Kind alternative with its full display text and its position; kinds that
  // carry a line and column report one, the others report none.
  struct Case {
    E::Kind kind;
    std::string text;
    std::optional<SourcePos> pos;
  };
  const std::vector<Case> cases = {
      {E::Lex{"unexpected character '?'", 3, 7}, "qasm lex error at line 3:7: unexpected character '?'", SourcePos{3, 7}},
      {E::Parse{"expected ';', got Eof", 2, 9}, "qasm parse error at line 2:9: expected ';', got Eof", SourcePos{2, 9}},
      {E::Lower{"undefined qreg/qubit register \"r\""}, "qasm lower error: undefined qreg/qubit register \"r\"",
       std::nullopt},
      {E::Unsupported{"opaque gate declaration \"g\" at line 2:1 not supported", "v0.5"},
       "qasm unsupported feature: opaque gate declaration \"g\" at line 2:1 not supported (planned for v0.5)",
       std::nullopt},
      {E::UnknownGate{"foo", 4, 2}, "qasm unknown gate 'foo' at line 4:2", SourcePos{4, 2}},
      {E::QubitCount{"bell", 3, 1, 2, 1}, "qasm gate 'bell' at line 3:1 expected 2 qubits, got 1", SourcePos{3, 1}},
      {E::QubitIndex{5, 2}, "qasm qubit index 5 out of range (n_qubits=2)", std::nullopt},
      {E::BitIndex{4, 4}, "qasm cbit index 4 out of range (n_cbits=4)", std::nullopt},
      {E::Recursion{"g", 16}, "qasm gate 'g' inline expansion exceeded recursion limit 16", std::nullopt},
      {E::UndefinedConditionRegister{"m", 5, 3},
       "qasm 'if (m == ...)' at line 5:3: classical register 'm' is not defined", SourcePos{5, 3}},
      {E::ConditionValue{6, 1, 4, 3}, "qasm 'if (c == 4)' at line 6:1: value out of range (creg max=3)",
       SourcePos{6, 1}},
      {E::ConditionBody{7, 2, 3}, "qasm 'if (c == N) ...' at line 7:2: body must lower to exactly one gate (got 3)",
       SourcePos{7, 2}},
      {E::DuplicateOperands{"cx", {0, 0}, 8, 1},
       "qasm gate 'cx' at line 8:1: duplicate qubit operand(s) [0, 0] — multi-qubit gate operands must be distinct",
       SourcePos{8, 1}},
  };
  // Together with the tag check below, the list must name each alternative of the Kind variant
  // once, in variant order, so adding an alternative fails here until it gets a case.
  ASSERT_EQ(cases.size(), std::variant_size_v<E::Kind>);
  for (size_t i = 0; i < cases.size(); ++i) {
    // tag() must equal the alternative's index in the variant, and what() must return the same
    // text as text().
    const E error(cases[i].kind);
    EXPECT_EQ(error.tag(), i);
    EXPECT_EQ(error.text(), cases[i].text);
    EXPECT_STREQ(error.what(), cases[i].text.c_str());
    EXPECT_EQ(error.position(), cases[i].pos) << cases[i].text;
  }
}

// ---- Real circuits written elsewhere ----

using velmora::qasm_corpus::corpus_dir;

using velmora::qasm_corpus::read_file;

// Files of the corpus that the reader refuses as they stand, with the text.
// The header is mandatory, and one benchmark file starts without it.
const std::map<std::string, std::string> kRefusedCorpusFiles = {
    {"medium/sat_n11/sat_n11.qasm", "qasm parse error at line 3:1: expected 'OPENQASM', got Include"},
};

TEST(ParserCorpus, ParsesEveryFile) {
  const std::filesystem::path dir = corpus_dir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no OpenQASM corpus at " << dir;

  size_t programs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::filesystem::path& path = entry.path();
    if (!entry.is_regular_file()) continue;
    const std::string ext = path.extension().string();
    if (ext != ".qasm" && ext != ".inc") continue;
    // A relative path with forward slashes, so the map keys match on any platform.
    const std::string name = std::filesystem::relative(path, dir).generic_string();
    SCOPED_TRACE(name);
    std::string text = read_file(path);

    // A listed file must fail with exactly its recorded text, and then its statements are checked
    // again behind a prepended header.
    if (const auto refused = kRefusedCorpusFiles.find(name); refused != kRefusedCorpusFiles.end()) {
      EXPECT_EQ(parse_error_text(text), refused->second);
      text = kHeader + text;  // the statements themselves must still parse
    } else if (ext == ".inc") {
      text = kHeader + text;  // an include file has no header of its own
    }
    try {
      const Program program = parse_program_text(text);
      // An ASSERT returns from the whole test body, so the first file with no statements ends the
      // walk over the corpus.
      ASSERT_FALSE(program.stmts.empty());
      if (ext == ".inc") {
        // Include files may hold only gate definitions; a program must declare at least one
        // quantum register, and "qubit" declarations count, since they parse as QregDecl.
        for (const Stmt& s : program.stmts) EXPECT_TRUE(std::holds_alternative<Stmt::GateDef>(s.node)) << show(s);
      } else {
        ++programs;
        const bool declares_qubits = std::any_of(program.stmts.begin(), program.stmts.end(), [](const Stmt& s) {
          return std::holds_alternative<Stmt::QregDecl>(s.node);
        });
        EXPECT_TRUE(declares_qubits);
      }
    } catch (const QasmError& e) {
      // A refused file records a failure and the walk goes on with the remaining files.
      ADD_FAILURE() << e.text();
    }
  }
  // Keeps a corpus holding no .qasm programs from passing with nothing checked.
  EXPECT_GT(programs, 0u);
}

// Every statement of qelib1.inc must be a gate definition, or std::get throws; if cu3 is defined
// more than once, the last definition is the one checked.
TEST(ParserCorpus, ReadsTheStandardHeaderGates) {
  const std::filesystem::path path = corpus_dir() / "qelib1.inc";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no qelib1.inc at " << path;
  const Program program = parse_program_text(kHeader + read_file(path));
  const GateDecl* cu3 = nullptr;
  for (const Stmt& s : program.stmts) {
    const GateDecl& decl = std::get<Stmt::GateDef>(s.node).decl;
    if (decl.name == "cu3") cu3 = &decl;
  }
  ASSERT_NE(cu3, nullptr);
  // Wraps the found declaration in a Stmt to reuse the statement rendering, which checks its
  // parameters, qubits and the nested expressions of every body call.
  EXPECT_EQ(show(Stmt{Stmt::GateDef{*cu3}}),
            "gate cu3(theta,phi,lambda) c,t { u1((/ (+ lambda phi) 2)) c; u1((/ (- lambda phi) 2)) t; cx c,t; "
            "u3((/ (neg theta) 2),0,(/ (neg (+ phi lambda)) 2)) t; cx c,t; u3((/ theta 2),phi,0) t }");
}

}  // namespace
}  // namespace velmora::qasm
