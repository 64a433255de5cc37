/*
 * Maps each gate kind to its catalogue entry, its 2x2, controlled-base or 4x4 matrix, and its
 * debug text. Single-qubit matrices are always built in 64-bit from the 64-bit angles and then
 * rounded once to the working precision. The controlled and two-qubit builders reuse the
 * single-qubit path or fill fixed entries, and any kind a builder does not handle ends in panic.
 */
#include "velmora/core/gates.h"

#include <cmath>

#include "velmora/core/format.h"
#include "velmora/core/panic.h"

namespace velmora {
namespace {

// Row i describes GateKind value i, so the rows must follow the enum order; for example, index 10
// is Rx, with one qubit and one angle.
constexpr std::array<GateInfo, kGateKindCount> kGateTable = {{
    {"H", 1, 0},    {"X", 1, 0},       {"Y", 1, 0},   {"Z", 1, 0},   {"S", 1, 0},
    {"Sdg", 1, 0},  {"T", 1, 0},       {"Tdg", 1, 0}, {"Sx", 1, 0},  {"Sxdg", 1, 0},
    {"Rx", 1, 1},   {"Ry", 1, 1},      {"Rz", 1, 1},  {"P", 1, 1},   {"U2", 1, 2},
    {"U", 1, 3},    {"Id", 1, 0},      {"CNOT", 2, 0}, {"CZ", 2, 0}, {"CY", 2, 0},
    {"CH", 2, 0},   {"CRx", 2, 1},     {"CRy", 2, 1}, {"CRz", 2, 1}, {"CP", 2, 1},
    {"CU3", 2, 3},  {"CU", 2, 4},      {"SWAP", 2, 0}, {"Toffoli", 3, 0}, {"Fredkin", 3, 0},
}};

using C64 = Complex<double>;
using M64 = Mat2<double>;

// Each real and imaginary part is cast once from double to T; for T = double the entries pass
// through unchanged.
template <typename T>
Mat2<T> round_matrix(const M64& m) {
  Mat2<T> out;
  for (size_t i = 0; i < 4; ++i) out[i] = {static_cast<T>(m[i].re), static_cast<T>(m[i].im)};
  return out;
}

// Every matrix below is built in 64-bit from the 64-bit parameters.
M64 matrix_f64(const Gate& g) {
  constexpr double r = kFracSqrt2;
  const auto& p = g.params;
  switch (g.kind) {
    case GateKind::H: return {C64{r, 0}, C64{r, 0}, C64{r, 0}, C64{-r, 0}};
    case GateKind::X: return {C64{0, 0}, C64{1, 0}, C64{1, 0}, C64{0, 0}};
    case GateKind::Y: return {C64{0, 0}, C64{0, -1}, C64{0, 1}, C64{0, 0}};
    case GateKind::Z: return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{-1, 0}};
    case GateKind::S: return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{0, 1}};
    case GateKind::Sdg: return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{0, -1}};
    case GateKind::T: return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{r, r}};
    case GateKind::Tdg: return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{r, -r}};
    case GateKind::Sx: return {C64{0.5, 0.5}, C64{0.5, -0.5}, C64{0.5, -0.5}, C64{0.5, 0.5}};
    case GateKind::Sxdg: return {C64{0.5, -0.5}, C64{0.5, 0.5}, C64{0.5, 0.5}, C64{0.5, -0.5}};
    case GateKind::Rx: {
      const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      return {C64{c, 0}, C64{0, -s}, C64{0, -s}, C64{c, 0}};
    }
    case GateKind::Ry: {
      const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      return {C64{c, 0}, C64{-s, 0}, C64{s, 0}, C64{c, 0}};
    }
    case GateKind::Rz: {
      // Entries are e^{-ih} and e^{ih} with h = theta/2; for example, theta = pi gives -i and i on
      // the diagonal.
      const double h = p[0] / 2;
      return {C64{std::cos(-h), std::sin(-h)}, C64{0, 0}, C64{0, 0}, C64{std::cos(h), std::sin(h)}};
    }
    case GateKind::P:
      return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{std::cos(p[0]), std::sin(p[0])}};
    // This is the shape U takes at theta = pi/2, where cos and sin of pi/4 both equal r.
    case GateKind::U2: {
      const double phi = p[0], lam = p[1], sum = phi + lam;
      return {C64{r, 0}, C64{-r * std::cos(lam), -r * std::sin(lam)},
              C64{r * std::cos(phi), r * std::sin(phi)}, C64{r * std::cos(sum), r * std::sin(sum)}};
    }
    case GateKind::U: {
      const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
      const double phi = p[1], lam = p[2], sum = phi + lam;
      return {C64{c, 0}, C64{-s * std::cos(lam), -s * std::sin(lam)},
              C64{s * std::cos(phi), s * std::sin(phi)}, C64{c * std::cos(sum), c * std::sin(sum)}};
    }
    case GateKind::Id: return {C64{1, 0}, C64{0, 0}, C64{0, 0}, C64{1, 0}};
    default: break;
  }
  // Only two- and three-qubit kinds reach this point.
  panic("matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
}

}  // namespace

// The enum value indexes the table directly; std::array::at throws on a value past the last row.
const GateInfo& gate_info(GateKind kind) { return kGateTable.at(static_cast<size_t>(kind)); }

bool Gate::operator==(const Gate& o) const {
  if (kind != o.kind) return false;
  // Only the first n_params angles are compared, so make(X, 1.0) equals make(X). Because the test
  // is negated equality, a NaN angle makes a gate unequal to itself.
  for (size_t i = 0; i < n_params(); ++i)
    if (!(params[i] == o.params[i])) return false;
  return true;
}

template <typename T>
Mat2<T> matrix_2x2(const Gate& gate) {
  return round_matrix<T>(matrix_f64(gate));
}

template <typename T>
Mat2<T> controlled_base_matrix(const Gate& gate) {
  const auto& p = gate.params;
  switch (gate.kind) {
    case GateKind::CNOT:
    // Both kinds use the X block; how many controls read 1 is left to the caller.
    case GateKind::Toffoli: return matrix_2x2<T>(Gate::make(GateKind::X));
    case GateKind::CY: return matrix_2x2<T>(Gate::make(GateKind::Y));
    case GateKind::CH: return matrix_2x2<T>(Gate::make(GateKind::H));
    case GateKind::CRx: return matrix_2x2<T>(Gate::make(GateKind::Rx, p[0]));
    case GateKind::CRy: return matrix_2x2<T>(Gate::make(GateKind::Ry, p[0]));
    case GateKind::CRz: return matrix_2x2<T>(Gate::make(GateKind::Rz, p[0]));
    case GateKind::CP: return matrix_2x2<T>(Gate::make(GateKind::P, p[0]));
    case GateKind::CU3: return matrix_2x2<T>(Gate::make(GateKind::U, p[0], p[1], p[2]));
    case GateKind::CU: {
      // The phase multiplies the already rounded U entries in the working precision.
      Mat2<T> m = matrix_2x2<T>(Gate::make(GateKind::U, p[0], p[1], p[2]));
      // cos and sin are taken in double and rounded to T before the multiply, so CU gets two
      // roundings where other gates get one.
      const Complex<T> phase{static_cast<T>(std::cos(p[3])), static_cast<T>(std::sin(p[3]))};
      for (auto& e : m) e = cmul(e, phase);
      return m;
    }
    default: break;
  }
  panic("controlled_base_matrix: " + gate_debug_text(gate) + " 는 제어 게이트가 아님");
}

template <typename T>
Mat4<T> two_qubit_matrix(const Gate& gate) {
  Mat4<T> m{};
  // Entries are row*4 + col. CZ negates only k = 3 (both bits 1); SWAP's m[6] and m[9] exchange k
  // = 1 and k = 2.
  for (auto& e : m) e = {T(0), T(0)};
  switch (gate.kind) {
    case GateKind::CZ:
      m[0] = m[5] = m[10] = {T(1), T(0)};
      m[15] = {T(-1), T(0)};
      return m;
    case GateKind::SWAP:
      m[0] = m[6] = m[9] = m[15] = {T(1), T(0)};
      return m;
    default: break;
  }
  panic("two_qubit_matrix: " + gate_debug_text(gate) + " 는 CZ/SWAP 이 아님");
}

std::string gate_debug_text(const Gate& gate) {
  const GateInfo& info = gate_info(gate.kind);
  std::string out = info.name;
  if (info.n_params == 0) return out;
  out += '(';
  // Angles are comma-separated in debug form, so P with angle 1 reads "P(1.0)".
  for (size_t i = 0; i < info.n_params; ++i) {
    if (i) out += ", ";
    out += format_debug_f64(gate.params[i]);
  }
  return out + ')';
}

// Only the float and double builds of these templates exist for linking.
template Mat2<float> matrix_2x2<float>(const Gate&);
template Mat2<double> matrix_2x2<double>(const Gate&);
template Mat2<float> controlled_base_matrix<float>(const Gate&);
template Mat2<double> controlled_base_matrix<double>(const Gate&);
template Mat4<float> two_qubit_matrix<float>(const Gate&);
template Mat4<double> two_qubit_matrix<double>(const Gate&);

}  // namespace velmora
