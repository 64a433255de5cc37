#include "velmora/core/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace velmora {
namespace {

// Shortest round-trip digits of a finite, non-zero magnitude, as the digit
// string (no leading zeros) and the decimal exponent of its first digit.
struct Digits {
  std::string digits;
  int exponent;
};

Digits shortest_digits(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return out;
}

// Positional notation of the digits, no exponent; min_frac fractional digits.
std::string positional(const Digits& d, size_t min_frac) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  const int int_len = d.exponent + 1;
  if (n <= int_len) {
    out = d.digits;
    out.append(static_cast<size_t>(int_len - n), '0');
    if (min_frac > 0) {
      out += '.';
      out.append(min_frac, '0');
    }
    return out;
  }
  out = d.digits.substr(0, static_cast<size_t>(int_len));
  out += '.';
  out += d.digits.substr(static_cast<size_t>(int_len));
  return out;
}

bool non_finite(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code points shown as \u{..} in debug texts: control characters, the
// invisible spaces and format characters, private use and the common
// combining marks. Everything else is written as itself.
bool shown_escaped(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;
  if (cp == 0x61C || cp == 0x180E || cp == 0x3000 || cp == 0xFEFF) return true;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F)) {
    return true;
  }
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  return cp >= 0xE000 && cp <= 0xF8FF;
}

// One character of a quoted debug text; `quote` is the delimiter that needs
// a backslash (' for a character literal, " for a string).
void append_escaped(std::string& out, uint32_t cp, char quote) {
  switch (cp) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (cp == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
  } else if (shown_escaped(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
  } else {
    append_utf8(out, cp);
  }
}

// Next code point of UTF-8 text, advancing i. A sequence cut off by the end
// of the text takes only the bytes that are there.
uint32_t decode_utf8(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const size_t want = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  const size_t len = std::min(want, s.size() - i);
  uint32_t cp = want == 1 ? lead : want == 2 ? (lead & 0x1Fu) : want == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += len;
  return cp;
}

}  // namespace

std::string format_debug_f64(double value) {
  std::string out;
  if (non_finite(value, out)) return out;
  const std::string sign = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return sign + "0.0";
  const Digits d = shortest_digits(magnitude);
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    out = sign + d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  return sign + positional(d, 1);
}

std::string format_plain_f64(double value) {
  std::string out;
  if (non_finite(value, out)) return out;
  const std::string sign = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return sign + "0";
  return sign + positional(shortest_digits(magnitude), 0);
}

std::string fill_placeholders(std::string_view templ, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  size_t i = 0;
  while (i < templ.size()) {
    if (templ.compare(i, 2, "{}") == 0 && arg != args.end()) {
      out += *arg++;
      i += 2;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

std::string format_debug_str(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) append_escaped(out, decode_utf8(text, i), '"');
  out += '"';
  return out;
}

std::string format_debug_char(uint32_t code_point) {
  std::string out = "'";
  append_escaped(out, code_point, '\'');
  out += '\'';
  return out;
}

std::string clip_identifier(std::string_view name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // Every byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxEchoedChars) return std::string(name.substr(0, i)) + "\xE2\x80\xA6";  // …
    ++chars;
  }
  return std::string(name);
}

}  // namespace velmora
