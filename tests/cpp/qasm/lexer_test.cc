/*
 * Checks the tokenizer from outside. Each row of the token table lexes a source and compares every
 * token's kind, payload and starting line:col, as rendered by dump. Each row of the error table
 * compares the full message of the QasmError that tokenize throws. Further tests read the error's
 * kind variant and position directly, compare payloads as values, and pin how tok_debug_text
 * escapes string payloads. In every expected list the last token is Eof, placed one column past
 * the last byte.
 */
#include "velmora/qasm/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::qasm {
namespace {

// "Kind@line:col" per token, blank-separated, with payloads in debug form.
std::string dump(const std::vector<Token>& tokens) {
  // Tokens are joined with single blanks, so "OPENQASM 2.0;" renders as "Openqasm@1:1
  // Real(2.0)@1:10 Semicolon@1:13 Eof@1:14". A blank goes in only once the string is non-empty.
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += tok_debug_text(t.tok) + "@" + std::to_string(t.line) + ":" + std::to_string(t.col);
  }
  return out;
}

// Returns the message of the error tokenize throws. A source that lexes cleanly yields "<no
// error>", which matches no expected text, so the case fails with both strings shown. The tag
// check also flags a QasmError of another kind, since tag 0 is the lex kind, as the lowering tests
// number it.
std::string lex_error_text(const std::string& source) {
  try {
    tokenize(source);
  } catch (const QasmError& e) {
    EXPECT_EQ(e.tag(), 0u) << "not a lex error";
    return e.text();
  }
  return "<no error>";
}

// One row: a source and the dump text its whole token list must produce.
struct TokenCase {
  std::string source;
  std::string expected;
};
// Test listings show the source instead of the struct's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.source; }

class LexerTokens : public testing::TestWithParam<TokenCase> {};

// The expected string covers the whole list, Eof included, so an extra, missing or misplaced token
// fails the case.
TEST_P(LexerTokens, ProducesTokensAtTheirStartPositions) {
  EXPECT_EQ(dump(tokenize(GetParam().source)), GetParam().expected) << "source: " << GetParam().source;
}

// Columns count bytes and start at 1. In "OPENQASM 2.0;" the keyword fills 1 to 8 and the blank 9,
// so "2.0" starts at 10, the semicolon sits at 13 and Eof at 14. A number stops at a second dot or
// a second exponent, and the rest starts a new token, as "1.2.3" and "1e5e3" show. Reals that
// overflow or underflow become inf or 0.0 instead of an error. Strings have no escapes: in "a\"b
// the string ends at the second quote, keeping the backslash as its payload, and b follows at
// column 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerTokens,
    testing::Values(
        TokenCase{"", "Eof@1:1"},
        TokenCase{"OPENQASM 2.0;", "Openqasm@1:1 Real(2.0)@1:10 Semicolon@1:13 Eof@1:14"},
        // Comments run through their line feed; a comment at the end still moves the column.
        TokenCase{"// header\nx", "Ident(\"x\")@2:1 Eof@2:2"},
        TokenCase{"x // tail", "Ident(\"x\")@1:1 Eof@1:10"},
        TokenCase{"a/b", "Ident(\"a\")@1:1 Slash@1:2 Ident(\"b\")@1:3 Eof@1:4"},
        // Every blank but the line feed is one column; CR LF is one new line.
        TokenCase{"a\tb", "Ident(\"a\")@1:1 Ident(\"b\")@1:3 Eof@1:4"},
        TokenCase{"a\r\n\f b", "Ident(\"a\")@1:1 Ident(\"b\")@2:3 Eof@2:4"},
        TokenCase{"c[0]==1", "Ident(\"c\")@1:1 LBracket@1:2 Int(0)@1:3 RBracket@1:4 EqEq@1:5 Int(1)@1:7 Eof@1:8"},
        TokenCase{"c[0]=1", "Ident(\"c\")@1:1 LBracket@1:2 Int(0)@1:3 RBracket@1:4 Eq@1:5 Int(1)@1:6 Eof@1:7"},
        TokenCase{"===", "EqEq@1:1 Eq@1:3 Eof@1:4"},
        TokenCase{"q->c", "Ident(\"q\")@1:1 Arrow@1:2 Ident(\"c\")@1:4 Eof@1:5"},
        TokenCase{"-2", "Minus@1:1 Int(2)@1:2 Eof@1:3"},
        TokenCase{"()[]{},;:+*^",
                  "LParen@1:1 RParen@1:2 LBracket@1:3 RBracket@1:4 LBrace@1:5 RBrace@1:6 Comma@1:7 "
                  "Semicolon@1:8 Colon@1:9 Plus@1:10 Star@1:11 Caret@1:12 Eof@1:13"},
        // Keywords are case-sensitive; U, CX, in and measure_all are identifiers.
        TokenCase{"OPENQASM openqasm U CX in measure_all Pi pi",
                  "Openqasm@1:1 Ident(\"openqasm\")@1:10 Ident(\"U\")@1:19 Ident(\"CX\")@1:21 Ident(\"in\")@1:24 "
                  "Ident(\"measure_all\")@1:27 Ident(\"Pi\")@1:39 Pi@1:42 Eof@1:44"},
        TokenCase{"include qreg creg gate opaque barrier measure reset if qubit bit else for while box def",
                  "Include@1:1 Qreg@1:9 Creg@1:14 Gate@1:19 Opaque@1:24 Barrier@1:31 Measure@1:39 Reset@1:47 "
                  "If@1:53 Qubit@1:56 Bit@1:62 Else@1:66 For@1:71 While@1:75 Box_@1:81 Def@1:85 Eof@1:88"},
        TokenCase{"switch case default int sin cos tan exp ln sqrt _x1",
                  "Switch@1:1 Case_@1:8 Default_@1:13 Int_@1:21 Sin@1:25 Cos@1:29 Tan@1:33 Exp@1:37 Ln@1:41 "
                  "Sqrt@1:44 Ident(\"_x1\")@1:49 Eof@1:52"},
        // Numbers: one dot, one exponent with its sign, no sign in front.
        TokenCase{"1.2.3", "Real(1.2)@1:1 Real(0.3)@1:4 Eof@1:6"},
        TokenCase{"1. .5 007", "Real(1.0)@1:1 Real(0.5)@1:4 Int(7)@1:7 Eof@1:10"},
        TokenCase{"0x1F", "Int(0)@1:1 Ident(\"x1F\")@1:2 Eof@1:5"},
        TokenCase{"1e5 1E-3 1.e2 2e+1", "Real(100000.0)@1:1 Real(0.001)@1:5 Real(100.0)@1:10 Real(20.0)@1:15 Eof@1:19"},
        TokenCase{"1e5e3 1e5.5", "Real(100000.0)@1:1 Ident(\"e3\")@1:4 Real(100000.0)@1:7 Real(0.5)@1:10 Eof@1:12"},
        TokenCase{"0.00001 1e16 1e400 1e-400",
                  "Real(1e-5)@1:1 Real(1e16)@1:9 Real(inf)@1:14 Real(0.0)@1:20 Eof@1:26"},
        TokenCase{"9223372036854775807", "Int(9223372036854775807)@1:1 Eof@1:20"},
        TokenCase{"00000000000000000000000000042", "Int(42)@1:1 Eof@1:30"},
        // Strings: no escapes, columns count bytes.
        TokenCase{"\"qelib1.inc\";", "Str(\"qelib1.inc\")@1:1 Semicolon@1:13 Eof@1:14"},
        TokenCase{"\"a\\\"b", "Str(\"a\\\\\")@1:1 Ident(\"b\")@1:5 Eof@1:6"},
        TokenCase{"\"\" \"\xc3\xa9\" x", "Str(\"\")@1:1 Str(\"\xc3\xa9\")@1:4 Ident(\"x\")@1:9 Eof@1:10"},
        TokenCase{"\"a\tb'\r\"", "Str(\"a\\tb'\\r\")@1:1 Eof@1:8"},
        TokenCase{"\"// not a comment\"", "Str(\"// not a comment\")@1:1 Eof@1:19"}));

// Each row pairs a source with the complete message. Its line:col is the first byte of the
// offending token, not where lexing stopped: "1.5e-x" reports column 1, though the digits run out
// at column 6.
struct ErrorCase {
  std::string source;
  std::string expected;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.source; }

class LexerErrors : public testing::TestWithParam<ErrorCase> {};

// The message is compared whole, so both the wording and the position must match.
TEST_P(LexerErrors, ReportsMessageAtFirstByteOfToken) {
  EXPECT_EQ(lex_error_text(GetParam().source), GetParam().expected) << "source: " << GetParam().source;
}

// An integer one past the largest signed 64-bit value is refused, while the token table accepts
// 9223372036854775807 itself. Exponents with no digits are reported with the text taken so far,
// such as "2E+". A string broken by a line feed reports "unterminated string literal" at its
// opening quote, and one cut by the end of input adds "at EOF". Invalid UTF-8 inside a string is
// also reported at the opening quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerErrors,
    testing::Values(
        ErrorCase{"qreg q[2];\n  x ?", "qasm lex error at line 2:5: unexpected character '?'"},
        ErrorCase{"a != b", "qasm lex error at line 1:3: unexpected character '!'"},
        ErrorCase{"a >= b", "qasm lex error at line 1:3: unexpected character '>'"},
        ErrorCase{"- >", "qasm lex error at line 1:3: unexpected character '>'"},
        ErrorCase{"x . 5", "qasm lex error at line 1:3: unexpected character '.'"},
        // A non-ASCII byte shows as the Latin-1 character of its value.
        ErrorCase{"\xc3\xa9", "qasm lex error at line 1:1: unexpected character '\xc3\x83'"},
        ErrorCase{"x\x80", "qasm lex error at line 1:2: unexpected character '\\u{80}'"},
        ErrorCase{"\xa0", "qasm lex error at line 1:1: unexpected character '\\u{a0}'"},
        ErrorCase{"a\vb", "qasm lex error at line 1:2: unexpected character '\\u{b}'"},
        ErrorCase{std::string("a\0", 2), "qasm lex error at line 1:2: unexpected character '\\0'"},
        ErrorCase{"'", "qasm lex error at line 1:1: unexpected character '\\''"},
        ErrorCase{"\\", "qasm lex error at line 1:1: unexpected character '\\\\'"},
        ErrorCase{"\x7f", "qasm lex error at line 1:1: unexpected character '\\u{7f}'"},
        ErrorCase{"x = 9223372036854775808;",
                  "qasm lex error at line 1:5: invalid integer \"9223372036854775808\": number too large to fit in "
                  "target type"},
        ErrorCase{"1e", "qasm lex error at line 1:1: invalid real \"1e\": invalid float literal"},
        ErrorCase{"rx(2E+) q;", "qasm lex error at line 1:4: invalid real \"2E+\": invalid float literal"},
        ErrorCase{"1.5e-x", "qasm lex error at line 1:1: invalid real \"1.5e-\": invalid float literal"},
        ErrorCase{"include \"qe\nlib1.inc\";", "qasm lex error at line 1:9: unterminated string literal"},
        ErrorCase{"\n\n x \"abc", "qasm lex error at line 3:4: unterminated string literal at EOF"},
        ErrorCase{"\"\xff\"", "qasm lex error at line 1:1: non-utf8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"\"ab\xe2\x82\"",
                  "qasm lex error at line 1:1: non-utf8 string: incomplete utf-8 byte sequence from index 2"},
        ErrorCase{"\"\xf0\x9f\x98x\"",
                  "qasm lex error at line 1:1: non-utf8 string: invalid utf-8 sequence of 3 bytes from index 0"},
        ErrorCase{"\"\xed\xa0\x80\"",
                  "qasm lex error at line 1:1: non-utf8 string: invalid utf-8 sequence of 1 bytes from index 0"}));

// kind() is a variant whose Lex alternative holds only the message, position() holds the line and
// column, and what() joins both into the full text. The tab before x counts as one column, so '@'
// lands at 2:4.
TEST(LexerError, CarriesItsPositionAndKind) {
  try {
    tokenize("h q;\n\tx @");
    // Reached only if tokenize returned, that is, if '@' was accepted.
    FAIL() << "expected a lex error";
  } catch (const QasmError& e) {
    const auto* lex = std::get_if<QasmError::Lex>(&e.kind());
    ASSERT_NE(lex, nullptr);
    EXPECT_EQ(lex->message, "unexpected character '@'");
    EXPECT_EQ(e.position(), (SourcePos{2, 4}));
    EXPECT_STREQ(e.what(), "qasm lex error at line 2:4: unexpected character '@'");
  }
}

// The payloads are compared as Tok values rather than as text, so each must equal the value built
// from the same literal here. The six tokens are the five literals plus the closing Eof.
TEST(LexerTokenValues, KeepExactPayloads) {
  const std::vector<Token> tokens = tokenize("0.1 3.141592653589793 123 \"s\" name");
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[0].tok, Tok::real(0.1));
  EXPECT_EQ(tokens[1].tok, Tok::real(3.141592653589793));
  EXPECT_EQ(tokens[2].tok, Tok::integer(123));
  EXPECT_EQ(tokens[3].tok, Tok::str("s"));
  EXPECT_EQ(tokens[4].tok, Tok::ident("name"));
  EXPECT_EQ(tokens[5].tok, Tok::of(TokKind::Eof));
}

TEST(TokDebugText, EscapesStringPayloads) {
  EXPECT_EQ(tok_debug_text(Tok::str("a\"b")), "Str(\"a\\\"b\")");
  EXPECT_EQ(tok_debug_text(Tok::str("x\x01y")), "Str(\"x\\u{1}y\")");
  EXPECT_EQ(tok_debug_text(Tok::str("\xe2\x80\x8b")), "Str(\"\\u{200b}\")");
  EXPECT_EQ(tok_debug_text(Tok::str("\xce\xbb")), "Str(\"\xce\xbb\")");
  EXPECT_EQ(tok_debug_text(Tok::integer(-4)), "Int(-4)");
  EXPECT_EQ(tok_debug_text(Tok::real(2.5e16)), "Real(2.5e16)");
}

}  // namespace
}  // namespace velmora::qasm
