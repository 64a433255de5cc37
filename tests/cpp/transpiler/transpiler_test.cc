/*
 * Tests the transpiler's single-qubit tools: the 2x2 unitarity check with its error report and
 * exponent formatting, ZYZ decomposition with append_unitary, and the peephole pass. Local helpers
 * rebuild a one-qubit circuit's operator in std::complex by multiplying gate matrices in circuit
 * order and applying the global phase. A random unitary generator supplies round-trip inputs.
 * Peephole results are compared as instruction_list_text together with the pass, removal and
 * rewrite counts. A randomised test also checks that the operator is kept up to phase.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/panic.h"
#include "velmora/sim/circuit.h"
#include "velmora/transpiler/decompose.h"
#include "velmora/transpiler/peephole.h"
#include "velmora/transpiler/validate.h"

namespace velmora::transpiler {
namespace {

using cd = std::complex<double>;
using M = Mat2<double>;
using sim::Circuit;
constexpr double kPi = std::numbers::pi;

// Entries are row-major (m00, m01, m10, m11), the same order the failure cases index as [row,col].
M mat(cd a, cd b, cd c, cd d) {
  return {Complex<double>{a.real(), a.imag()}, {b.real(), b.imag()}, {c.real(), c.imag()}, {d.real(), d.imag()}};
}

cd to_cd(Complex<double> z) { return {z.re, z.im}; }

// Row-major 2x2 product x·y in std::complex (reference arithmetic only).
std::vector<cd> matmul(const std::vector<cd>& x, const std::vector<cd>& y) {
  return {x[0] * y[0] + x[1] * y[2], x[0] * y[1] + x[1] * y[3], x[2] * y[0] + x[3] * y[2],
          x[2] * y[1] + x[3] * y[3]};
}

std::vector<cd> gate_matrix(const Gate& g) {
  const M m = matrix_2x2<double>(g);
  return {to_cd(m[0]), to_cd(m[1]), to_cd(m[2]), to_cd(m[3])};
}

// The operator a one-qubit circuit applies, phase included: later gates multiply on the left.
std::vector<cd> circuit_operator(const Circuit& c) {
  // Starts from the identity and multiplies each gate's matrix on the left. ins.as<ApplyGate>
  // means the circuit may contain gates only. The result is then scaled by e^{i·global_phase}.
  std::vector<cd> u = {1, 0, 0, 1};
  for (const sim::Instruction& ins : c.instructions) u = matmul(gate_matrix(ins.as<sim::ApplyGate>().gate), u);
  const cd phase = std::polar(1.0, c.global_phase);
  for (cd& z : u) z *= phase;
  return u;
}

// A Haar-like random unitary: Gram-Schmidt on two Gaussian complex columns.
M random_unitary(std::mt19937_64& rng) {
  std::normal_distribution<double> n;
  cd a(n(rng), n(rng)), b(n(rng), n(rng));
  // Normalises the column (a, b) to unit length.
  const double na = std::sqrt(std::norm(a) + std::norm(b));
  a /= na;
  b /= na;
  // The second column carries a random phase in [-π, π). The determinant is |a|²·phase +
  // |b|²·phase = phase, so the determinant's phase varies as well.
  const cd phase = std::polar(1.0, std::uniform_real_distribution<double>(-kPi, kPi)(rng));
  // Columns (a, b) and phase·(-conj(b), conj(a)) are orthonormal.
  return mat(a, -std::conj(b) * phase, b, std::conj(a) * phase);
}

// ---- unitarity check ----

TEST(UnitarityTest, UnitaryMatricesPass) {
  const double r = kFracSqrt2;
  EXPECT_TRUE(is_unitary_2x2(mat(1, 0, 0, 1), 1e-10));
  EXPECT_TRUE(is_unitary_2x2(mat(r, r, r, -r), 1e-10));
  EXPECT_TRUE(is_unitary_2x2(mat(0, cd(0, -1), cd(0, 1), 0), 1e-10));
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(is_unitary_2x2(random_unitary(rng), 1e-10));
  // Covers every gate kind whose index is at most Id, each with angles 0.3, -1.2 and 2.5.
  for (size_t k = 0; k <= static_cast<size_t>(GateKind::Id); ++k)
    EXPECT_TRUE(is_unitary_2x2(matrix_2x2<double>(Gate::make(GateKind(k), 0.3, -1.2, 2.5)), 1e-10));
}

// The expected worst element of M·M†, its position and the exact report text.
struct FailCase {
  const char* name;
  M m;
  double tol;
  uint64_t row, col;
  const char* text;
};

// Worked cases: diag(1,2) gives (M·M†)[1,1] = 4, deviation 3. In the imaginary case, [0,1] =
// 1·conj(0.25i) = -0.25i, printed as "0+-0.25i". The scaled identity gives 0.25 against 1, error
// 0.75.
TEST(UnitarityTest, FailuresReportTheWorstElement) {
  const double inf = INFINITY;
  const std::vector<FailCase> cases = {
      {"diagonal 2", mat(1, 0, 0, 2), 1e-10, 1, 1,
       "matrix is not unitary: (M·M†)[1,1] = 4+0i (expected 1+0i, |error|=3.000e0, tol=1.000e-10)"},
      // (0,0), (0,1) and (1,0) all deviate by 1: the tie keeps the earliest.
      {"shear", mat(1, 1, 0, 1), 1e-10, 0, 0,
       "matrix is not unitary: (M·M†)[0,0] = 2+0i (expected 1+0i, |error|=1.000e0, tol=1.000e-10)"},
      {"negative imaginary part", mat(1, 0, cd(0, 0.25), 1), 1e-10, 0, 1,
       "matrix is not unitary: (M·M†)[0,1] = 0+-0.25i (expected 0+0i, |error|=2.500e-1, tol=1.000e-10)"},
      {"scaled identity", mat(0.5, 0, 0, 0.5), 0.1, 0, 0,
       "matrix is not unitary: (M·M†)[0,0] = 0.25+0i (expected 1+0i, |error|=7.500e-1, tol=1.000e-1)"},
      // A non-finite entry is reported as given, before any product.
      {"infinite m01", mat(1, inf, 0, 1), 1e-10, 0, 1,
       "matrix is not unitary: (M·M†)[0,1] = inf+0i (expected 0+0i, |error|=NaN, tol=1.000e-10)"},
      {"NaN imaginary m11", mat(1, 0, 0, cd(1, NAN)), 1e-10, 1, 1,
       "matrix is not unitary: (M·M†)[1,1] = 1+NaNi (expected 0+0i, |error|=NaN, tol=1.000e-10)"},
      {"first non-finite wins", mat(1, 0, cd(-inf, 0), cd(NAN, 0)), 1e-10, 1, 0,
       "matrix is not unitary: (M·M†)[1,0] = -inf+0i (expected 0+0i, |error|=NaN, tol=1.000e-10)"},
      // Overflow: deviations inf, NaN, NaN, inf. A NaN never wins a comparison,
      // so each later bad element displaces the candidate and (1,1) is reported.
      {"overflow", mat(1e200, -1e200, 1e200, 1e200), 1e-10, 1, 1,
       "matrix is not unitary: (M·M†)[1,1] = inf+0i (expected 1+0i, |error|=inf, tol=1.000e-10)"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    UnitarityError err;
    // Passing &err asks for the worst-element report, which is filled when the check fails.
    ASSERT_FALSE(is_unitary_2x2(c.m, c.tol, &err));
    EXPECT_EQ(err.row, c.row);
    EXPECT_EQ(err.col, c.col);
    EXPECT_EQ(err.tol, c.tol);
    EXPECT_EQ(err.text(), c.text);
  }
}

// The tolerance is inclusive: a deviation of exactly 3 passes at tol 3 and fails at the largest
// double below 3.
TEST(UnitarityTest, DeviationEqualToTolerancePasses) {
  const M m = mat(1, 0, 0, 2);  // deviation exactly 3 at (1,1)
  EXPECT_TRUE(is_unitary_2x2(m, 3.0));
  UnitarityError err;
  EXPECT_FALSE(is_unitary_2x2(m, std::nextafter(3.0, 0.0), &err));
  EXPECT_EQ(err.error, 3.0);
  EXPECT_EQ(to_cd(err.actual), cd(4, 0));
  EXPECT_EQ(to_cd(err.expected), cd(1, 0));
}

// The mantissa has three decimals and the exponent has no sign padding. For example, 12346 becomes
// 1.2346, rounding to 1.235e4, and 9.9996 rounds to 10.000, which is renormalised to 1.000e1.
TEST(UnitarityTest, ExponentFormWithThreeDecimals) {
  const std::vector<std::pair<double, const char*>> cases = {
      {1e-10, "1.000e-10"}, {3.0, "3.000e0"},   {0.0, "0.000e0"},       {0.25, "2.500e-1"},
      {12346, "1.235e4"},   {9.9996, "1.000e1"}, {-2.5e-7, "-2.500e-7"}, {1e100, "1.000e100"},
      {NAN, "NaN"},         {INFINITY, "inf"},   {-INFINITY, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_exp3_f64(value), text) << value;
}

// ---- ZYZ decomposition ----

void expect_reconstructs(const M& m) {
  // The phase is zeroed so the operator carries only the phase append_unitary adds. Entries are
  // compared exactly to 1e-12, phase included, not up to phase.
  Circuit c(1);
  c.global_phase = 0.0;
  append_unitary(c, m, 0);
  const std::vector<cd> u = circuit_operator(c);
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(std::abs(u[k] - to_cd(m[k])), 0.0, 1e-12) << "entry " << k;
}

TEST(ZyzTest, KnownAngles) {
  const double r = kFracSqrt2;
  // For H the determinant is -1, so e^{2iα} = -1 and α = π/2.
  const ZyzAngles h = decompose_unitary_zyz(mat(r, r, r, -r));
  EXPECT_NEAR(h.alpha, kPi / 2, 1e-15);
  EXPECT_NEAR(h.beta, 0.0, 1e-15);
  EXPECT_NEAR(h.gamma, kPi / 2, 1e-15);
  EXPECT_NEAR(h.delta, kPi, 1e-15);

  // X is off-diagonal: delta is set to exactly 0 and beta carries the rest.
  const ZyzAngles x = decompose_unitary_zyz(mat(0, 1, 1, 0));
  EXPECT_EQ(x.delta, 0.0);
  EXPECT_NEAR(x.gamma, kPi, 1e-15);

  // diag(1, i) is diagonal: gamma and delta are exactly 0.
  const ZyzAngles s = decompose_unitary_zyz(mat(1, 0, 0, cd(0, 1)));
  EXPECT_EQ(s.gamma, 0.0);
  EXPECT_EQ(s.delta, 0.0);
  EXPECT_NEAR(s.alpha, kPi / 4, 1e-15);
  EXPECT_NEAR(s.beta, kPi / 2, 1e-15);
}

TEST(ZyzTest, AppendsRzRyRzAndAddsThePhase) {
  const double r = kFracSqrt2;
  // The X on qubit 1 comes first, so the three appended rotations are instructions 1 to 3.
  Circuit c(2);
  c.x(1);
  c.global_phase = 0.25;
  append_unitary(c, mat(r, r, r, -r), 1);
  ASSERT_EQ(c.instructions.size(), 4u);
  const GateKind kinds[] = {GateKind::Rz, GateKind::Ry, GateKind::Rz};
  // For H the first Rz carries π, then Ry(π/2), then Rz(0).
  const double angles[] = {kPi, kPi / 2, 0.0};
  for (size_t i = 0; i < 3; ++i) {
    const auto& g = c.instructions[i + 1].as<sim::ApplyGate>();
    EXPECT_EQ(g.gate.kind, kinds[i]);
    EXPECT_EQ(g.targets, sim::IndexList{1});
    EXPECT_NEAR(g.gate.params[0], angles[i], 1e-15);
  }
  // The phase rises by exactly α on top of the existing 0.25.
  EXPECT_EQ(c.global_phase, 0.25 + decompose_unitary_zyz(mat(r, r, r, -r)).alpha);
}

TEST(ZyzTest, BadQubitChangesNothing) {
  Circuit c(1);
  c.global_phase = 0.5;
  EXPECT_THROW(append_unitary(c, mat(0, 1, 1, 0), 1), FatalError);
  EXPECT_TRUE(c.instructions.empty());
  EXPECT_EQ(c.global_phase, 0.5);
}

TEST(ZyzTest, RoundTripOnRandomUnitaries) {
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    expect_reconstructs(random_unitary(rng));
  }
}

TEST(ZyzTest, RoundTripOnEveryBranch) {
  const double r = kFracSqrt2;
  // The inputs cover diagonal, off-diagonal and general matrices.
  const std::vector<M> cases = {
      mat(1, 0, 0, 1),                         // identity
      mat(-1, 0, 0, -1),                       // -I: det 1, alpha 0, diagonal
      mat(cd(0, 1), 0, 0, cd(0, -1)),          // diagonal, both entries imaginary
      mat(1, 0, 0, std::polar(1.0, 2.9)),      // diagonal phase
      mat(0, 1, 1, 0),                         // X
      mat(0, cd(0, -1), cd(0, 1), 0),          // Y
      mat(0, std::polar(1.0, -0.7), std::polar(1.0, 1.3), 0),
      mat(r, r, r, -r),                        // H
      mat(cd(0.5, 0.5), cd(0.5, -0.5), cd(0.5, -0.5), cd(0.5, 0.5)),  // Sx
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    expect_reconstructs(cases[i]);
  }
  // Entries just below the branch threshold are treated as zero; the error
  // this leaves is of the order of the dropped entry.
  const double t = 1e-13;
  // 1 - 1e-26 rounds to 1.0 in double, so c0 is exactly 1 and each matrix is unitary only to order
  // t.
  const double c0 = std::sqrt(1 - t * t);
  for (const M& m : {mat(c0, -t, t, c0), mat(t, -c0, c0, t)}) {
    Circuit c(1);
    append_unitary(c, m, 0);
    const std::vector<cd> u = circuit_operator(c);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(std::abs(u[k] - to_cd(m[k])), 0.0, 1e-12);
  }
}

TEST(ZyzTest, NonUnitaryInputStillDecomposes) {
  // A shear is not unitary, yet every angle comes out finite.
  const ZyzAngles z = decompose_unitary_zyz(mat(1, 1, 0, 1));
  EXPECT_TRUE(std::isfinite(z.alpha) && std::isfinite(z.beta) && std::isfinite(z.gamma) && std::isfinite(z.delta));
  // The all-zero matrix yields alpha 0 and gamma 0.
  const ZyzAngles zero = decompose_unitary_zyz(mat(0, 0, 0, 0));
  EXPECT_EQ(zero.alpha, 0.0);
  EXPECT_EQ(zero.gamma, 0.0);
}

// ---- peephole pass ----

Gate g(GateKind k, double angle = 0.0) { return Gate::make(k, angle); }

// Places every gate on qubit 0 of a one-qubit circuit.
Circuit one_qubit(std::vector<Gate> gates) {
  Circuit c(1);
  for (const Gate& gate : gates) c.add_gate(gate, {0});
  return c;
}

struct PeepholeCase {
  const char* name;
  std::vector<Gate> input;
  std::vector<Gate> output;
  uint64_t passes, removed, rewritten;
};

// The pass count includes the final pass that finds nothing, so one cancellation shows 2 passes. T
// T T T becomes S S in pass 1 (two rewrites), then Z in pass 2, with pass 3 quiet: 3 passes, 3
// rewrites. "dropping exposes a pair" removes Rz(0) and then X X, 3 removals in 2 passes. Rx
// angles sum to 10 without reduction modulo 2π. Rz(π)·Rz(π) sums to 2π, a trivial angle, so both
// gates go.
TEST(PeepholeTest, SingleQubitRules) {
  using K = GateKind;
  const std::vector<PeepholeCase> cases = {
      {"H H", {g(K::H), g(K::H)}, {}, 2, 2, 0},
      {"X X", {g(K::X), g(K::X)}, {}, 2, 2, 0},
      {"Y Y", {g(K::Y), g(K::Y)}, {}, 2, 2, 0},
      {"Z Z", {g(K::Z), g(K::Z)}, {}, 2, 2, 0},
      {"S S", {g(K::S), g(K::S)}, {g(K::Z)}, 2, 0, 1},
      {"S Sdg", {g(K::S), g(K::Sdg)}, {}, 2, 2, 0},
      {"Sdg S", {g(K::Sdg), g(K::S)}, {}, 2, 2, 0},
      {"Sdg Sdg", {g(K::Sdg), g(K::Sdg)}, {g(K::Z)}, 2, 0, 1},
      {"T T", {g(K::T), g(K::T)}, {g(K::S)}, 2, 0, 1},
      {"T Tdg", {g(K::T), g(K::Tdg)}, {}, 2, 2, 0},
      {"Tdg T", {g(K::Tdg), g(K::T)}, {}, 2, 2, 0},
      {"Tdg Tdg", {g(K::Tdg), g(K::Tdg)}, {g(K::Sdg)}, 2, 0, 1},
      {"T T T T", {g(K::T), g(K::T), g(K::T), g(K::T)}, {g(K::Z)}, 3, 0, 3},
      {"H X H", {g(K::H), g(K::X), g(K::H)}, {g(K::Z)}, 2, 0, 1},
      {"H Z H", {g(K::H), g(K::Z), g(K::H)}, {g(K::X)}, 2, 0, 1},
      {"Rz Rz", {g(K::Rz, 1), g(K::Rz, 2)}, {g(K::Rz, 3)}, 2, 0, 1},
      {"Rx Rx unreduced sum", {g(K::Rx, 5), g(K::Rx, 5)}, {g(K::Rx, 10)}, 2, 0, 1},
      {"Ry Ry to trivial", {g(K::Ry, 1.5), g(K::Ry, -1.5)}, {}, 2, 2, 0},
      {"Rz(pi) Rz(pi)", {g(K::Rz, kPi), g(K::Rz, kPi)}, {}, 2, 2, 0},
      {"Rz(2pi)", {g(K::Rz, 2 * kPi)}, {}, 2, 1, 0},
      {"Rx(-4pi)", {g(K::Rx, -4 * kPi)}, {}, 2, 1, 0},
      {"Ry just under 2pi", {g(K::Ry, 2 * kPi - 5e-13)}, {}, 2, 1, 0},
      {"Id", {g(K::Id), g(K::X), g(K::Id)}, {g(K::X)}, 2, 2, 0},
      {"dropping exposes a pair", {g(K::X), g(K::Rz, 0.0), g(K::X)}, {}, 2, 3, 0},
      // Nothing to do: one pass that finds nothing.
      {"different axes", {g(K::Rx, 1), g(K::Ry, 1)}, {g(K::Rx, 1), g(K::Ry, 1)}, 1, 0, 0},
      {"Sx pair has no rule", {g(K::Sx), g(K::Sx)}, {g(K::Sx), g(K::Sx)}, 1, 0, 0},
      {"S then T", {g(K::S), g(K::T)}, {g(K::S), g(K::T)}, 1, 0, 0},
      {"P is not fused", {g(K::P, 1), g(K::P, 2)}, {g(K::P, 1), g(K::P, 2)}, 1, 0, 0},
      {"U after H", {g(K::H), Gate::make(K::U, 1, 2, 3)}, {g(K::H), Gate::make(K::U, 1, 2, 3)}, 1, 0, 0},
      {"small but not trivial", {g(K::Rz, 1e-11)}, {g(K::Rz, 1e-11)}, 1, 0, 0},
      {"NaN is never trivial", {g(K::Rx, NAN)}, {g(K::Rx, NAN)}, 1, 0, 0},
      {"empty", {}, {}, 1, 0, 0},
  };
  for (const PeepholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Circuit circuit = one_qubit(c.input);
    circuit.global_phase = 0.75;
    // Allows up to 16 passes.
    const PeepholeStats stats = peephole_optimize(circuit, 16);
    EXPECT_EQ(sim::instruction_list_text(circuit.instructions),
              sim::instruction_list_text(one_qubit(c.output).instructions));
    EXPECT_EQ(stats.passes, c.passes);
    EXPECT_EQ(stats.removed, c.removed);
    EXPECT_EQ(stats.rewritten, c.rewritten);
    EXPECT_EQ(circuit.global_phase, 0.75);  // no rule touches the phase, not even Rz(2π) = -I
  }
}

TEST(PeepholeTest, IterationBound) {
  using K = GateKind;
  Circuit c = one_qubit({g(K::T), g(K::T), g(K::T), g(K::T)});
  // A limit of 1 stops after the first rewrite round, leaving S S. A limit of 0 runs no pass.
  const PeepholeStats one = peephole_optimize(c, 1);
  EXPECT_EQ(one.passes, 1u);
  EXPECT_EQ(sim::instruction_list_text(c.instructions),
            sim::instruction_list_text(one_qubit({g(K::S), g(K::S)}).instructions));

  Circuit h = one_qubit({g(K::H), g(K::H)});
  const PeepholeStats none = peephole_optimize(h, 0);
  EXPECT_EQ(none.passes, 0u);
  EXPECT_EQ(h.instructions.size(), 2u);
}

// Circuits the pass must leave exactly as they are, in a single pass.
TEST(PeepholeTest, BlockedPairsAreUnchanged) {
  const std::vector<std::pair<const char*, std::function<void(Circuit&)>>> cases = {
      {"other qubit in between", [](Circuit& c) { c.h(0); c.x(1); c.h(0); }},
      {"pair on different qubits", [](Circuit& c) { c.x(0); c.x(1); }},
      {"two-qubit gates", [](Circuit& c) { c.cx(0, 1); c.cx(0, 1); }},
      {"two-qubit gate in between", [](Circuit& c) { c.z(1); c.cz(0, 1); c.z(1); }},
      {"measurement in between", [](Circuit& c) { c.x(0); c.measure(0, 0); c.x(0); }},
      {"noise in between", [](Circuit& c) { c.h(0); c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 0); c.h(0); }},
      {"reset in between", [](Circuit& c) { c.s(0); c.reset(0); c.sdg(0); }},
      {"conditioned gate", [](Circuit& c) { c.x(0); c.x(0); c.c_if_last({0}, 1); }},
      {"sandwich on another qubit", [](Circuit& c) { c.h(0); c.x(0); c.h(1); }},
      {"sandwich with mixed qubits", [](Circuit& c) { c.h(1); c.x(0); c.h(0); }},
      {"sandwich around Y", [](Circuit& c) { c.h(0); c.y(0); c.h(0); }},
      {"bodies are not optimised",
       [](Circuit& c) {
         Circuit b(2);
         b.h(0);
         b.h(0);
         b.rz(1, 0.0);
         c.add_if_else({0}, 1, b.instructions, b.instructions);
         c.add_for_loop(2, b.instructions);
       }},
  };
  // Each case runs on 2 qubits and must take exactly one pass with no removals or rewrites.
  for (const auto& [name, build] : cases) {
    SCOPED_TRACE(name);
    Circuit c(2);
    build(c);
    const std::string before = sim::instruction_list_text(c.instructions);
    const PeepholeStats stats = peephole_optimize(c, 16);
    EXPECT_EQ(sim::instruction_list_text(c.instructions), before);
    EXPECT_EQ(stats.passes, 1u);
    EXPECT_EQ(stats.removed + stats.rewritten, 0u);
  }
}

TEST(PeepholeTest, OptimisedCircuitKeepsItsOperator) {
  // Random words over the gates the rules touch; the result must act the same
  // up to the global phase the pass deliberately ignores.
  using K = GateKind;
  // The words use angles that are multiples of π/4 in [-2π, 2π], 12 gates per word, with up to 64
  // passes.
  const K alphabet[] = {K::H, K::X, K::Y, K::Z, K::S, K::Sdg, K::T, K::Tdg, K::Rx, K::Ry, K::Rz, K::Id};
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> quarter(-8, 8);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Gate> word;
    for (int i = 0; i < 12; ++i) word.push_back(g(alphabet[pick(rng)], quarter(rng) * kPi / 4));
    Circuit c = one_qubit(word);
    const std::vector<cd> before = circuit_operator(c);
    peephole_optimize(c, 64);
    const std::vector<cd> after = circuit_operator(c);
    // Compare up to phase: |tr(before† · after)| = 2.
    const cd tr = std::conj(before[0]) * after[0] + std::conj(before[2]) * after[2] +
                  std::conj(before[1]) * after[1] + std::conj(before[3]) * after[3];
    // The sum equals tr(before†·after). Both operators have Frobenius norm √2, so its magnitude
    // reaches 2 only when they differ by a phase.
    EXPECT_NEAR(std::abs(tr), 2.0, 1e-9) << "trial " << trial;
  }
}

TEST(PeepholeTest, TrivialAngles) {
  // The threshold lies between 9e-13 (trivial) and 2e-12 (not). Values near ±2π count as trivial,
  // while NaN and infinity never do.
  EXPECT_TRUE(is_trivial_angle(0.0));
  EXPECT_TRUE(is_trivial_angle(-0.0));
  EXPECT_TRUE(is_trivial_angle(6.283185307179586));
  EXPECT_TRUE(is_trivial_angle(-6.283185307179586));
  EXPECT_TRUE(is_trivial_angle(9e-13));
  EXPECT_TRUE(is_trivial_angle(-9e-13));
  EXPECT_FALSE(is_trivial_angle(2e-12));
  EXPECT_FALSE(is_trivial_angle(kPi));
  EXPECT_FALSE(is_trivial_angle(NAN));
  EXPECT_FALSE(is_trivial_angle(INFINITY));
}

}  // namespace
}  // namespace velmora::transpiler
