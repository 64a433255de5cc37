#include "velmora/transpiler/validate.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "velmora/core/format.h"

namespace velmora::transpiler {
namespace {

constexpr std::string_view kNotUnitaryPrefix = "matrix is not unitary: (M·M†)[";

using C64 = Complex<double>;

std::string complex_text(C64 z) { return format_plain_f64(z.re) + "+" + format_plain_f64(z.im) + "i"; }

// One element of M·M†: row i of M dotted with the conjugate of row j. The
// diagonal's imaginary part comes out as x·y - x·y sums, 0 for finite input.
C64 gram_element(const Mat2<double>& m, size_t i, size_t j) {
  return cadd(cmul(m[2 * i], conj(m[2 * j])), cmul(m[2 * i + 1], conj(m[2 * j + 1])));
}

}  // namespace

std::string format_exp3_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 3);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  // to_chars writes "3.000e+00"; the exponent is shown without '+' or padding.
  const size_t e = text.find('e');
  std::string out(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  } else if (exponent.front() == '-') {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

std::string UnitarityError::text() const {
  std::string out(kNotUnitaryPrefix);
  out += std::to_string(row) + "," + std::to_string(col) + "] = " + complex_text(actual);
  out += " (expected " + complex_text(expected) + ", |error|=" + format_exp3_f64(error);
  out += ", tol=" + format_exp3_f64(tol) + ")";
  return out;
}

bool is_unitary_2x2(const Mat2<double>& m, double tol, UnitarityError* error) {
  // A non-finite entry is reported as it stands, before any product is formed.
  for (size_t k = 0; k < 4; ++k) {
    if (std::isfinite(m[k].re) && std::isfinite(m[k].im)) continue;
    if (error) *error = UnitarityError{m[k], C64{0.0, 0.0}, k / 2, k % 2, std::nan(""), tol};
    return false;
  }

  struct Element {
    size_t i, j;
    C64 value, expected;
    double deviation;
    bool bad;
  };
  auto element = [&](size_t i, size_t j) {
    const C64 p = gram_element(m, i, j);
    const C64 e{i == j ? 1.0 : 0.0, 0.0};
    const double d = std::hypot(p.re - e.re, p.im - e.im);
    return Element{i, j, p, e, d, d > tol || !std::isfinite(d)};
  };

  // Keep the worst bad element; ties keep the earlier one, and a NaN
  // deviation never wins a comparison, so any later bad element displaces it.
  Element candidate = element(0, 0);
  bool any_bad = false;
  for (auto [i, j] : {std::pair<size_t, size_t>{0, 0}, {0, 1}, {1, 0}, {1, 1}}) {
    const Element e = element(i, j);
    if (!e.bad) continue;
    any_bad = true;
    if (!(candidate.bad && candidate.deviation >= e.deviation)) candidate = e;
  }
  if (!any_bad) return true;
  if (error) {
    *error = UnitarityError{candidate.value, candidate.expected, candidate.i, candidate.j, candidate.deviation, tol};
  }
  return false;
}

}  // namespace velmora::transpiler
