/*
 * Checks the gate catalogue tag by tag. For every tag it checks the name, the arity and the shape
 * of the debug text, and it checks that each 2x2 matrix or controlled base block is unitary.
 * Further tests pin down the text format of parameters, the fatal error when a multi-qubit gate
 * reaches matrix_2x2, and the equalities among U, U2, Rx, Ry, Rz, P, CU and CU3. They also check
 * the single-precision rounding of fixed and computed entries, and the dense CZ and SWAP 4x4
 * matrices. Matrices are flat Complex arrays in row-major order, as the indexing m[2*k+r] and
 * cz[4*r+c] shows.
 */
#include "velmora/core/gates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "velmora/core/panic.h"

namespace velmora {
namespace {

using C = Complex<double>;

// Takes the largest absolute gap over the real and imaginary parts of all four entries. It returns
// 0 only when every component matches, so callers compare the result against a tolerance rather
// than zero.
double max_diff(const Mat2<double>& a, const Mat2<double>& b) {
  double d = 0;
  for (size_t i = 0; i < 4; ++i) d = std::max({d, std::fabs(a[i].re - b[i].re), std::fabs(a[i].im - b[i].im)});
  return d;
}

// Every kind gets the same four values, so the catalogue loop can build any tag the same way
// whatever its parameter count.
Gate sample_gate(GateKind kind) {
  // Distinct, awkward angles so a swapped parameter shows up.
  return Gate::make(kind, 0.3, -1.1, 2.7, 0.45);
}

// Invariants over the whole catalogue: names, arity, unitarity of every 2x2 matrix
// and every controlled base block, and the debug text shape.
TEST(GatesTest, CatalogueInvariants) {
  // Indexed by tag, so the order must follow the GateKind numbering. It holds 30 names; tags 0..16
  // run from H to Id, 17..27 from CNOT to SWAP, and 28 and 29 are Toffoli and Fredkin.
  const char* names[] = {"H",   "X",    "Y",   "Z",  "S",  "Sdg", "T",     "Tdg",     "Sx",   "Sxdg",
                         "Rx",  "Ry",   "Rz",  "P",  "U2", "U",   "Id",    "CNOT",    "CZ",   "CY",
                         "CH",  "CRx",  "CRy", "CRz", "CP", "CU3", "CU",   "SWAP",    "Toffoli", "Fredkin"};
  for (size_t tag = 0; tag < kGateKindCount; ++tag) {
    const auto kind = static_cast<GateKind>(tag);
    const Gate g = sample_gate(kind);
    SCOPED_TRACE(names[tag]);
    EXPECT_STREQ(gate_info(kind).name, names[tag]);
    // The thresholds follow the table order: Id (tag 16) is the last single-qubit kind, SWAP (tag
    // 27) the last two-qubit kind, and everything after is three-qubit.
    EXPECT_EQ(g.arity(), tag <= 16 ? 1u : tag <= 27 ? 2u : 3u);
    const std::string text = gate_debug_text(g);
    // Parameterless gates print the bare name. Others print name(...) with n_params-1 commas; for
    // example U2 has two parameters and so one comma.
    if (g.n_params() == 0) {
      EXPECT_EQ(text, names[tag]);
    } else {
      EXPECT_EQ(text.substr(0, text.find('(')), names[tag]);
      EXPECT_EQ(std::count(text.begin(), text.end(), ','), static_cast<long>(g.n_params() - 1));
    }
    Mat2<double> m;
    if (tag <= 16) {
      m = matrix_2x2<double>(g);
    } else if (kind == GateKind::CZ || kind == GateKind::SWAP || kind == GateKind::Fredkin) {
      continue;
    } else {
      m = controlled_base_matrix<double>(g);
    }
    // M^dagger M = I
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) {
        C acc{0, 0};
        // Entry (r, c) of M^dagger M is the sum over k of conj(M[k][r]) * M[k][c], and M[k][r]
        // sits at flat index 2*k+r.
        for (int k = 0; k < 2; ++k) acc = cadd(acc, cmul(conj(m[2 * k + r]), m[2 * k + c]));
        EXPECT_NEAR(acc.re, r == c ? 1.0 : 0.0, 1e-15);
        EXPECT_NEAR(acc.im, 0.0, 1e-15);
      }
  }
}

// Each multi-qubit kind must throw FatalError with this exact text in float precision; FAIL runs
// only if the call returns normally.
TEST(GatesTest, MultiQubitMatrix2x2IsFatal) {
  for (GateKind k : {GateKind::CNOT, GateKind::SWAP, GateKind::Toffoli, GateKind::Fredkin}) {
    try {
      matrix_2x2<float>(Gate::make(k));
      FAIL() << "expected a fatal error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
    }
  }
}

TEST(GatesTest, DebugTexts) {
  // 0.00001 must print in exponent form while 0.0001 prints plainly. Integral values keep a
  // trailing ".0", and pi prints with enough digits to round-trip a double.
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::Rx, 0.00001)), "Rx(1e-5)");
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::P, 0.0001)), "P(0.0001)");
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::Id)), "Id");
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::Rx, 0.5)), "Rx(0.5)");
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::U2, 0.0, std::numbers::pi)), "U2(0.0, 3.141592653589793)");
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::CU, 1, 2, 3, 0.25)), "CU(1.0, 2.0, 3.0, 0.25)");
  EXPECT_EQ(gate_debug_text(Gate::make(GateKind::Sxdg)), "Sxdg");
}

TEST(GatesTest, ConventionsAndIdentities) {
  const double th = 0.83, phi = -0.4, lam = 1.9;
  // U(pi/2, phi, lam) must match U2(phi, lam), U(th, -pi/2, pi/2) must match Rx(th), and U(th, 0,
  // 0) must match Ry(th), each within 1e-15 per component.
  EXPECT_LT(max_diff(matrix_2x2<double>(Gate::make(GateKind::U, std::numbers::pi / 2, phi, lam)),
                     matrix_2x2<double>(Gate::make(GateKind::U2, phi, lam))),
            1e-15);
  EXPECT_LT(max_diff(matrix_2x2<double>(Gate::make(GateKind::U, th, -std::numbers::pi / 2, std::numbers::pi / 2)),
                     matrix_2x2<double>(Gate::make(GateKind::Rx, th))),
            1e-15);
  EXPECT_LT(max_diff(matrix_2x2<double>(Gate::make(GateKind::U, th, 0, 0)),
                     matrix_2x2<double>(Gate::make(GateKind::Ry, th))),
            1e-15);
  // Rz = e^{-i th/2} P
  const auto rz = matrix_2x2<double>(Gate::make(GateKind::Rz, th));
  const auto p = matrix_2x2<double>(Gate::make(GateKind::P, th));
  // e^{-i th/2} is built from cos and sin; for th = 0.83 the angle is -0.415.
  const C phase{std::cos(-th / 2), std::sin(-th / 2)};
  Mat2<double> scaled;
  for (size_t i = 0; i < 4; ++i) scaled[i] = cmul(p[i], phase);
  EXPECT_LT(max_diff(rz, scaled), 1e-15);
  // CU with gamma = 0 is CU3 exactly; gamma rotates the whole block.
  const auto cu0 = controlled_base_matrix<float>(Gate::make(GateKind::CU, th, phi, lam, 0.0));
  const auto cu3 = controlled_base_matrix<float>(Gate::make(GateKind::CU3, th, phi, lam));
  // Uses == per entry, so a zero gamma must leave the float block bit-identical to CU3, not merely
  // close.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(cu0[i] == cu3[i]);
  const auto cu = controlled_base_matrix<double>(Gate::make(GateKind::CU, th, phi, lam, 0.7));
  const auto u = matrix_2x2<double>(Gate::make(GateKind::U, th, phi, lam));
  for (size_t i = 0; i < 4; ++i) {
    // EXPECT_EQ rather than a tolerance means the CU block must come out as exactly this product,
    // cmul(u entry, e^{i gamma}) with gamma = 0.7.
    const C want = cmul(u[i], C{std::cos(0.7), std::sin(0.7)});
    EXPECT_EQ(cu[i].re, want.re);
    EXPECT_EQ(cu[i].im, want.im);
  }
}

TEST(GatesTest, SinglePrecisionRounding) {
  // The float value of 1/sqrt(2). The Hadamard diagonal and the real and imaginary parts of T's
  // lower-right entry must equal it exactly.
  const float r = 0.70710677f;
  const auto h = matrix_2x2<float>(Gate::make(GateKind::H));
  EXPECT_EQ(h[0].re, r);
  EXPECT_EQ(h[3].re, -r);
  const auto t = matrix_2x2<float>(Gate::make(GateKind::T));
  EXPECT_EQ(t[3].re, r);
  EXPECT_EQ(t[3].im, r);
  // Computed entries are rounded once from the 64-bit value.
  const auto u2 = matrix_2x2<float>(Gate::make(GateKind::U2, 0.3, 1.2));
  // Reference values are computed in double and cast once, so a float build that rounds
  // intermediate steps would fail this exact comparison.
  EXPECT_EQ(u2[1].re, static_cast<float>(-kFracSqrt2 * std::cos(1.2)));
  EXPECT_EQ(u2[3].im, static_cast<float>(kFracSqrt2 * std::sin(0.3 + 1.2)));
}

TEST(GatesTest, TwoQubitMatrices) {
  const auto cz = two_qubit_matrix<double>(Gate::make(GateKind::CZ));
  const auto sw = two_qubit_matrix<double>(Gate::make(GateKind::SWAP));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // CZ is diag(1, 1, 1, -1): only the basis state with both bits set (row 3) gets the sign.
      EXPECT_EQ(cz[4 * r + c].re, r == c ? (r == 3 ? -1.0 : 1.0) : 0.0);
      // SWAP is the permutation exchanging basis indices 1 and 2 (one bit set on either qubit) and
      // fixing 0 and 3. Only real parts are checked here.
      const bool one = (r == 0 && c == 0) || (r == 1 && c == 2) || (r == 2 && c == 1) || (r == 3 && c == 3);
      EXPECT_EQ(sw[4 * r + c].re, one ? 1.0 : 0.0);
    }
}

}  // namespace
}  // namespace velmora
