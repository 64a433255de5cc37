#include "velmora/core/format.h"

#include <charconv>
#include <cmath>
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

}  // namespace velmora
