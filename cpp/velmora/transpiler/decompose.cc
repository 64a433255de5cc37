#include "velmora/transpiler/decompose.h"

#include <cmath>

namespace velmora::transpiler {
namespace {

using C64 = Complex<double>;

// Below this magnitude an entry counts as zero when choosing the branch.
constexpr double kEps = 1e-12;

double arg(C64 z) { return std::atan2(z.im, z.re); }
double magnitude(C64 z) { return std::hypot(z.re, z.im); }

}  // namespace

ZyzAngles decompose_unitary_zyz(const Mat2<double>& m) {
  const C64 m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
  const C64 a = cmul(m00, m11), b = cmul(m01, m10);
  const C64 det{a.re - b.re, a.im - b.im};

  ZyzAngles out;
  out.alpha = std::atan2(det.im, det.re) / 2;

  // Strip the phase so the remaining matrix has determinant 1 (for unitary input).
  const C64 unphase{std::cos(-out.alpha), std::sin(-out.alpha)};
  const C64 p00 = cmul(m00, unphase), p10 = cmul(m10, unphase), p11 = cmul(m11, unphase);

  const double abs00 = magnitude(p00), abs10 = magnitude(p10);
  out.gamma = 2 * std::atan2(abs10, abs00);
  if (abs00 > kEps && abs10 > kEps) {
    out.beta = arg(p11) + arg(p10);
    out.delta = arg(p11) - arg(p10);
  } else if (abs10 >= kEps) {
    // Off-diagonal: only beta - delta is determined; put it all in beta.
    out.beta = 2 * arg(p10);
    out.delta = 0.0;
  } else {
    // Diagonal: only beta + delta is determined.
    out.beta = 2 * arg(p11);
    out.delta = 0.0;
  }
  return out;
}

void append_unitary(sim::Circuit& circuit, const Mat2<double>& m, uint64_t qubit) {
  const ZyzAngles z = decompose_unitary_zyz(m);
  circuit.rz(qubit, z.delta);
  circuit.ry(qubit, z.gamma);
  circuit.rz(qubit, z.beta);
  circuit.global_phase += z.alpha;
}

}  // namespace velmora::transpiler
