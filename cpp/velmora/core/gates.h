// The closed gate catalogue: variants, operand roles, matrices and debug text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/core/complex.h"

namespace velmora {

// Tag order is part of the interface: 0-16 act on one qubit, 17-27 on two,
// 28-29 on three.
enum class GateKind : uint8_t {
  H, X, Y, Z, S, Sdg, T, Tdg, Sx, Sxdg, Rx, Ry, Rz, P, U2, U, Id,
  CNOT, CZ, CY, CH, CRx, CRy, CRz, CP, CU3, CU, SWAP, Toffoli, Fredkin,
};
inline constexpr size_t kGateKindCount = 30;

struct GateInfo {
  const char* name;
  uint8_t arity;       // number of qubit operands
  uint8_t n_params;    // number of angle parameters
};
const GateInfo& gate_info(GateKind kind);

// A gate value: its kind and up to four angles in radians (64-bit whatever
// the simulation precision). Qubits are not part of the gate.
struct Gate {
  GateKind kind = GateKind::Id;
  std::array<double, 4> params{};

  static Gate make(GateKind kind, double a = 0.0, double b = 0.0, double c = 0.0, double d = 0.0) {
    return Gate{kind, {a, b, c, d}};
  }
  size_t arity() const { return gate_info(kind).arity; }
  size_t n_params() const { return gate_info(kind).n_params; }
  bool is_single_qubit() const { return static_cast<uint8_t>(kind) <= static_cast<uint8_t>(GateKind::Id); }
  bool operator==(const Gate& o) const;
};

// 1/sqrt(2) as the nearest 64-bit float.
inline constexpr double kFracSqrt2 = 0.7071067811865476;

// Row-major 2x2 matrix of a single-qubit gate (tags 0-16); every entry is
// computed in 64-bit and rounded once to T. Fatal error for other tags.
template <typename T>
Mat2<T> matrix_2x2(const Gate& gate);

// The 2x2 block applied when every control reads 1, for CNOT, CY, CH, CRx,
// CRy, CRz, CP, CU3, CU (with its e^{i gamma} factor) and Toffoli.
template <typename T>
Mat2<T> controlled_base_matrix(const Gate& gate);

// The 4x4 matrix of CZ or SWAP over k = b(q0) + 2*b(q1).
template <typename T>
Mat4<T> two_qubit_matrix(const Gate& gate);

// Debug text: "H", "Rx(0.5)", "CU(1.0, 2.0, 3.0, 0.25)".
std::string gate_debug_text(const Gate& gate);

}  // namespace velmora
