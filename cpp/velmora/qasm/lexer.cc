/*
 * Turns OpenQASM source bytes into a vector of tokens, each tagged with the line and byte column
 * of its first byte. tokenize repeats one step: skip blanks and // comments, record the position,
 * then dispatch on the first byte to read_word, read_number, read_string or read_punct. Each
 * reader consumes bytes only through advance, so pos_, line_ and col_ stay in step. Every lex
 * failure throws a QasmError of the Lex kind at the start position of the token being read. The
 * file also holds the kind-name table used in messages and the UTF-8 check applied to string
 * bodies.
 */
#include "velmora/qasm/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "velmora/core/format.h"
#include "velmora/core/interrupt.h"

namespace velmora::qasm {
namespace {

// Messages of the lex errors; each {} is filled in order.
constexpr std::string_view kUnexpectedCharacter = "unexpected character {}";
// An integer token's text holds only digits, so from_chars can fail on it only by overflow; this
// detail is therefore given for every integer failure.
constexpr std::string_view kInvalidInteger = "invalid integer {}: {}";
constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";
constexpr std::string_view kInvalidReal = "invalid real {}: {}";
constexpr std::string_view kInvalidFloatLiteral = "invalid float literal";
constexpr std::string_view kUnterminatedString = "unterminated string literal";
constexpr std::string_view kUnterminatedStringAtEof = "unterminated string literal at EOF";
constexpr std::string_view kNonUtf8String = "non-utf8 string: {}";
constexpr std::string_view kUtf8Invalid = "invalid utf-8 sequence of {} bytes from index {}";
constexpr std::string_view kUtf8Incomplete = "incomplete utf-8 byte sequence from index {}";

// Indexed by the TokKind's underlying value, so the names must follow the enum's order exactly;
// the static_assert below catches a wrong count but not a reordering.
constexpr std::array<std::string_view, 50> kTokKindNames = {
    "Openqasm", "Include", "Qreg",     "Creg",     "Gate",    "Opaque",    "Barrier", "Measure", "Reset",
    "If",       "Qubit",   "Bit",      "Else",     "For",     "While",     "Box_",    "Def",     "Switch",
    "Case_",    "Default_", "Int_",    "Sin",      "Cos",     "Tan",       "Exp",     "Ln",      "Sqrt",
    "Pi",       "Ident",   "Int",      "Real",     "Str",     "LParen",    "RParen",  "LBracket", "RBracket",
    "LBrace",   "RBrace",  "Comma",    "Semicolon", "Colon",  "Plus",      "Minus",   "Star",    "Slash",
    "Caret",    "Arrow",   "EqEq",     "Eq",       "Eof",
};
static_assert(static_cast<size_t>(TokKind::Eof) + 1 == kTokKindNames.size());

struct Keyword {
  std::string_view text;
  TokKind kind;
};
// Case-sensitive; "U", "CX", "in" and gate names are plain identifiers.
constexpr std::array<Keyword, 28> kKeywords = {{
    {"OPENQASM", TokKind::Openqasm}, {"include", TokKind::Include}, {"qreg", TokKind::Qreg},
    {"creg", TokKind::Creg},         {"gate", TokKind::Gate},       {"opaque", TokKind::Opaque},
    {"barrier", TokKind::Barrier},   {"measure", TokKind::Measure}, {"reset", TokKind::Reset},
    {"if", TokKind::If},             {"qubit", TokKind::Qubit},     {"bit", TokKind::Bit},
    {"else", TokKind::Else},         {"for", TokKind::For},         {"while", TokKind::While},
    {"box", TokKind::Box_},          {"def", TokKind::Def},         {"switch", TokKind::Switch},
    {"case", TokKind::Case_},        {"default", TokKind::Default_}, {"int", TokKind::Int_},
    {"sin", TokKind::Sin},           {"cos", TokKind::Cos},         {"tan", TokKind::Tan},
    {"exp", TokKind::Exp},           {"ln", TokKind::Ln},           {"sqrt", TokKind::Sqrt},
    {"pi", TokKind::Pi},
}};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters and '_' start a word, so a byte of 0x80 or above outside a string reaches
// read_punct and is an unexpected character.
bool is_word_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c); }

// "q" -> "\"q\"", and a byte as a character literal, in the debug text form.
// Names and literals echoed in messages are cut after 256 characters.
std::string quoted(std::string_view text) { return format_debug_str(clip_identifier(text)); }
// Used for the unexpected-character message, which may name a non-UTF-8 byte that quoted could not
// take.
std::string char_literal(unsigned char byte) { return format_debug_char(byte); }

// The decoder's message for text that is not valid UTF-8, or nothing.
// Invalid sequences are measured as the longest prefix that could still have
// started a valid character; a sequence cut off by the end is "incomplete".
std::optional<std::string> utf8_error(std::string_view s) {
  // Reads byte k as unsigned so the range comparisons below work on values 0x80 to 0xFF.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = b(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Continuation bytes 80..BF, C0, C1 and F5..FF start no character and are invalid on their
    // own, as UTF-8 defines.
    size_t width = 0;  // 0: a byte that starts no character
    if (b0 >= 0xC2 && b0 <= 0xDF) width = 2;
    if (b0 >= 0xE0 && b0 <= 0xEF) width = 3;
    if (b0 >= 0xF0 && b0 <= 0xF4) width = 4;
    // Allowed range of the second byte (stricter after E0, ED, F0, F4).
    unsigned char lo = 0x80, hi = 0xBF;
    // These bounds reject overlong three- and four-byte forms, UTF-16 surrogates after ED, and
    // code points above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    size_t bad_len = 0;  // 0: valid so far
    bool incomplete = false;
    if (width == 0) {
      bad_len = 1;
    } else {
      // bad_len becomes the index of the first bad byte, which is the count of bytes before it
      // that still fit; for E2 82 41 the check fails at k = 2, so the message says 2 bytes from
      // index i.
      for (size_t k = 1; k < width; ++k) {
        // Running out of input before a bad byte is seen makes the sequence incomplete rather than
        // invalid; a bad byte earlier in the sequence breaks out first.
        if (i + k >= s.size()) {
          incomplete = true;
          break;
        }
        const unsigned char c = b(i + k);
        const bool ok = (k == 1) ? (c >= lo && c <= hi) : cont(c);
        if (!ok) {
          bad_len = k;
          break;
        }
      }
    }
    if (incomplete) return fill_message(kUtf8Incomplete, {std::to_string(i)});
    if (bad_len > 0) return fill_message(kUtf8Invalid, {std::to_string(bad_len), std::to_string(i)});
    i += width;
  }
  return std::nullopt;
}

// Finite decimal literal that the 64-bit parser reports out of range: decides
// between infinity and zero from the decimal exponent of its first non-zero
// digit, which is far from zero in either case.
double out_of_range_value(std::string_view text) {
  // Example: "1e400" has mantissa "1", exponent 400, point 1 and first 0, so lead is 0 and the
  // result is infinity; "0.001e-400" has point 1 and first 4, so lead is -3, and -403 gives 0.0.
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    size_t k = e + 1;
    // read_number accepts an exponent only with at least one digit, so a byte always follows the e
    // here.
    const bool negative = text[k] == '-';
    if (text[k] == '+' || text[k] == '-') ++k;
    for (; k < text.size(); ++k) {
      // The clamp keeps a very long run of exponent digits from overflowing int64_t.
      exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  // A mantissa with no non-zero digit gives 0.0 whatever its exponent.
  if (first == std::string_view::npos) return 0.0;
  // Power of ten of the first non-zero digit within the mantissa.
  const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1) : -static_cast<int64_t>(first - point);
  // The value's size is about ten to the power lead + exponent, and being out of range it lies far
  // on one side of zero, so the sign of that sum decides.
  return lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

[[noreturn]] void lex_error(std::string message, uint64_t line, uint64_t col) {
  // Lexing stops at the first error; no partial token list is returned.
  throw QasmError(QasmError::Lex{std::move(message), line, col});
}

}  // namespace

std::string_view tok_kind_name(TokKind kind) { return kTokKindNames[static_cast<size_t>(kind)]; }

std::string debug_quoted(std::string_view text) { return quoted(text); }

std::string tok_debug_text(const Tok& tok) {
  // Token kinds that carry no value print as their name alone.
  std::string out(tok_kind_name(tok.kind));
  switch (tok.kind) {
    case TokKind::Ident:
    case TokKind::Str:
      return out + "(" + quoted(tok.text) + ")";
    case TokKind::Int:
      return out + "(" + std::to_string(tok.int_value) + ")";
    case TokKind::Real:
      return out + "(" + format_debug_f64(tok.real_value) + ")";
    default:
      return out;
  }
}

// Past the end this reads 0, which no caller mistakes for a token byte.
unsigned char Lexer::peek(size_t ahead) const {
  // The guard lets the readers look one byte ahead, as in "->", "==" and ".5", without checking
  // the length first.
  return pos_ + ahead < src_.size() ? static_cast<unsigned char>(src_[pos_ + ahead]) : 0;
}

// Columns count bytes, so a multi-byte UTF-8 character moves col_ by its byte count, and a
// carriage return also takes a column.
void Lexer::advance() {
  if (src_[pos_] == '\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
  ++pos_;
}

void Lexer::skip_blanks_and_comments() {
  while (!at_end()) {
    const unsigned char c = peek();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      advance();
    } else if (c == '/' && peek(1) == '/') {
      // The comment runs up to and including its line feed.
      while (!at_end() && peek() != '\n') advance();
      // Consuming the line feed here lets advance move line_ on, so the next token's line is
      // right.
      if (!at_end()) advance();
    } else {
      return;
    }
  }
}

std::vector<Token> Lexer::tokenize() {
  std::vector<Token> tokens;
  while (true) {
    // Polled once per token, so a long input can be interrupted while it is lexed.
    check_interrupt();
    skip_blanks_and_comments();
    // Taken after skipping, so a token's position is that of its first byte; the readers report
    // their errors at this same place.
    const uint64_t line = line_;
    const uint64_t col = col_;
    if (at_end()) {
      // The Eof token carries the position just past the last byte, after any trailing blanks and
      // comments.
      tokens.push_back(Token{Tok::of(TokKind::Eof), line, col});
      return tokens;
    }
    const unsigned char c = peek();
    Tok tok;
    if (is_word_start(c)) {
      tok = read_word();
    } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
      tok = read_number(line, col);
    } else if (c == '"') {
      tok = read_string(line, col);
    } else {
      tok = read_punct(line, col);
    }
    tokens.push_back(Token{std::move(tok), line, col});
  }
}

Tok Lexer::read_word() {
  const size_t start = pos_;
  while (!at_end() && is_word_char(peek())) advance();
  const std::string_view word = src_.substr(start, pos_ - start);
  // Exact, case-sensitive linear search over the keywords; any other word, "PI" among them,
  // becomes an identifier.
  for (const Keyword& k : kKeywords) {
    if (k.text == word) return Tok::of(k.kind);
  }
  return Tok::ident(std::string(word));
}

// Scans greedily: digits, at most one '.' before any exponent, and one e or E with an optional
// sign. For "1.2.3" the second dot ends the scan, giving Real(1.2) and then a token starting at
// ".3".
Tok Lexer::read_number(uint64_t line, uint64_t col) {
  const size_t start = pos_;
  bool seen_dot = false;
  bool seen_exp = false;
  size_t exp_digits = 0;
  while (!at_end()) {
    const unsigned char c = peek();
    if (is_digit(c)) {
      // Only digits after the e are counted, so "1e" and "2E+" are caught below.
      if (seen_exp) ++exp_digits;
      advance();
    } else if (c == '.' && !seen_dot && !seen_exp) {
      seen_dot = true;
      advance();
    } else if ((c == 'e' || c == 'E') && !seen_exp) {
      seen_exp = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    } else {
      break;
    }
  }
  const std::string_view text = src_.substr(start, pos_ - start);
  const char* first = text.data();
  const char* last = text.data() + text.size();

  // Without a dot or exponent the literal is an integer; "99999999999999999999" exceeds int64_t
  // and is refused instead of being read as a real.
  if (!seen_dot && !seen_exp) {
    int64_t value = 0;
    const auto res = std::from_chars(first, last, value);
    if (res.ec != std::errc() || res.ptr != last) {
      lex_error(fill_message(kInvalidInteger, {quoted(text), std::string(kIntegerTooLarge)}), line, col);
    }
    return Tok::integer(value);
  }

  // The mantissa always starts with a digit or ".digit"; only an exponent
  // without digits ("1e", "2E+") is malformed.
  if (seen_exp && exp_digits == 0) {
    lex_error(fill_message(kInvalidReal, {quoted(text), std::string(kInvalidFloatLiteral)}), line, col);
  }
  double value = 0.0;
  // The general format takes both the fixed and the scientific forms the scanner allows.
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  // An out-of-range real is not an error: it becomes infinity or 0.0 according to its magnitude.
  if (res.ec == std::errc::result_out_of_range) {
    value = out_of_range_value(text);
  } else if (res.ec != std::errc() || res.ptr != last) {
    lex_error(fill_message(kInvalidReal, {quoted(text), std::string(kInvalidFloatLiteral)}), line, col);
  }
  return Tok::real(value);
}

// Strings have no escapes: the body is the raw bytes between the quotes, and a line feed or the
// end of input before the closing quote is an error reported at the opening quote.
Tok Lexer::read_string(uint64_t line, uint64_t col) {
  advance();  // opening quote
  const size_t start = pos_;
  while (true) {
    if (at_end()) lex_error(std::string(kUnterminatedStringAtEof), line, col);
    const unsigned char c = peek();
    if (c == '\n') lex_error(std::string(kUnterminatedString), line, col);
    if (c == '"') break;
    advance();
  }
  const std::string_view body = src_.substr(start, pos_ - start);
  advance();  // closing quote
  // The body is checked as a whole after the closing quote is consumed, so the error's position is
  // still the string's start.
  if (auto err = utf8_error(body)) lex_error(fill_message(kNonUtf8String, {*err}), line, col);
  return Tok::str(std::string(body));
}

Tok Lexer::read_punct(uint64_t line, uint64_t col) {
  const unsigned char c = peek();
  const unsigned char next = peek(1);
  TokKind kind;
  size_t width = 1;
  switch (c) {
    case '(': kind = TokKind::LParen; break;
    case ')': kind = TokKind::RParen; break;
    case '[': kind = TokKind::LBracket; break;
    case ']': kind = TokKind::RBracket; break;
    case '{': kind = TokKind::LBrace; break;
    case '}': kind = TokKind::RBrace; break;
    case ',': kind = TokKind::Comma; break;
    case ';': kind = TokKind::Semicolon; break;
    case ':': kind = TokKind::Colon; break;
    case '+': kind = TokKind::Plus; break;
    case '*': kind = TokKind::Star; break;
    case '/': kind = TokKind::Slash; break;
    case '^': kind = TokKind::Caret; break;
    // "->" is read as one Arrow token; a '-' before any other byte is Minus.
    case '-':
      kind = next == '>' ? TokKind::Arrow : TokKind::Minus;
      width = next == '>' ? 2 : 1;
      break;
    case '=':
      kind = next == '=' ? TokKind::EqEq : TokKind::Eq;
      width = next == '=' ? 2 : 1;
      break;
    default:
      // lex_error never returns, so kind is always set when it is read below.
      lex_error(fill_message(kUnexpectedCharacter, {char_literal(c)}), line, col);
  }
  // Consumes one or two bytes, matching the width chosen above.
  for (size_t i = 0; i < width; ++i) advance();
  return Tok::of(kind);
}

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).tokenize(); }

}  // namespace velmora::qasm
