// State-vector kernels: exact pair/quadruple formulas, parallel against sequential, a dense reference, edge cases.
#include "velmora/core/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/panic.h"
#include "velmora/core/statevector.h"

namespace velmora {
namespace {

template <typename T>
using Amps = std::vector<Complex<T>>;

// Fills all 2^n amplitudes with real and imaginary parts uniform in [-1, 1), not normalised.
// Values are drawn in double and then cast, so float and double states from one seed differ only
// by rounding.
template <typename T>
Amps<T> random_state(size_t n_qubits, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Amps<T> out(size_t{1} << n_qubits);
  for (auto& a : out) a = {static_cast<T>(u(rng)), static_cast<T>(u(rng))};
  return out;
}

// Fills N entries the same way (4 for Mat2, 16 for Mat4). The result is a general matrix, usually
// not unitary.
template <typename T, size_t N>
std::array<Complex<T>, N> random_matrix(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::array<Complex<T>, N> m;
  for (auto& e : m) e = {static_cast<T>(u(rng)), static_cast<T>(u(rng))};
  return m;
}

// Bit-for-bit equality; reports the first differing index.
template <typename T>
::testing::AssertionResult same_bits(const Amps<T>& a, const Amps<T>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(Complex<T>)) != 0) {
      return ::testing::AssertionFailure() << "index " << i << ": (" << a[i].re << ", " << a[i].im << ") vs ("
                                           << b[i].re << ", " << b[i].im << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// The pair and quadruple formulas written straight from their definition with
// cmul/cadd, one group at a time: the kernels must reproduce these bits.
template <typename T>
void formula_pairs(Amps<T>& psi, const Mat2<T>& m, size_t target, const std::function<bool(size_t)>& selected) {
  const size_t tb = size_t{1} << target;
  for (size_t i = 0; i < psi.size(); ++i) {
    if ((i & tb) || !selected(i)) continue;
    const Complex<T> a0 = psi[i], a1 = psi[i | tb];
    psi[i] = cadd(cmul(m[0], a0), cmul(m[1], a1));
    psi[i | tb] = cadd(cmul(m[2], a0), cmul(m[3], a1));
  }
}

template <typename T>
void formula_quads(Amps<T>& psi, const Mat4<T>& m, size_t q0, size_t q1) {
  const size_t b0 = size_t{1} << q0, b1 = size_t{1} << q1;
  for (size_t i = 0; i < psi.size(); ++i) {
    if (i & (b0 | b1)) continue;
    const size_t idx[4] = {i, i | b0, i | b1, i | b0 | b1};
    Complex<T> v[4], out[4];
    for (size_t k = 0; k < 4; ++k) v[k] = psi[idx[k]];
    for (size_t r = 0; r < 4; ++r) {
      out[r] = cmul(m[4 * r], v[0]);
      for (size_t k = 1; k < 4; ++k) out[r] = cadd(out[r], cmul(m[4 * r + k], v[k]));
    }
    for (size_t k = 0; k < 4; ++k) psi[idx[k]] = out[k];
  }
}

// Silences the reporter while a test provokes fatal errors on purpose.
class QuietFatal {
 public:
  // Same pattern as elsewhere: install a no-op reporter and restore the previous one on scope
  // exit.
  QuietFatal() : previous_(set_fatal_reporter([](const std::string&) {})) {}
  ~QuietFatal() { set_fatal_reporter(previous_); }

 private:
  FatalReporter previous_;
};

template <typename Fn>
std::string fatal_message(Fn&& fn) {
  QuietFatal quiet;
  try {
    fn();
  } catch (const FatalError& e) {
    return e.message();
  }
  return "<no fatal error>";
}

template <typename T>
class KernelTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelTest, Precisions);

// 13 qubits is the first size where Auto takes the parallel path.
constexpr size_t kWide = 13;

// Runs `kernel` under both policies on the same random state and checks both
// against the per-group formula, bit for bit.
template <typename T, typename Kernel, typename Formula>
void expect_paths_match_formula(uint64_t seed, Kernel&& kernel, Formula&& formula, size_t n_qubits = kWide) {
  const Amps<T> start = random_state<T>(n_qubits, seed);
  Amps<T> expected = start, seq = start, par = start, autop = start;
  formula(expected);
  kernel(std::span<Complex<T>>(seq), ExecPolicy::Sequential);
  kernel(std::span<Complex<T>>(par), ExecPolicy::Parallel);
  kernel(std::span<Complex<T>>(autop), ExecPolicy::Auto);
  EXPECT_TRUE(same_bits(seq, expected)) << "sequential";
  EXPECT_TRUE(same_bits(par, expected)) << "parallel";
  EXPECT_TRUE(same_bits(autop, expected)) << "auto";
  EXPECT_FALSE(same_bits(seq, start)) << "kernel left the state unchanged";
}

TYPED_TEST(KernelTest, SingleQubitPathsAreBitExactOnEveryTarget) {
  using T = TypeParam;
  // At 13 qubits target 0 is the chunk path with 4096 two-amplitude chunks,
  // target 12 the split-halves path, the others whole blocks of growing
  // length; 14 qubits cuts every path into more pieces.
  for (size_t n : {kWide, kWide + 1}) {
    // Every target on both sizes; seed n*32+t gives each (n, t) its own state.
    for (size_t t = 0; t < n; ++t) {
      SCOPED_TRACE(std::to_string(n) + " qubits, target " + std::to_string(t));
      const Mat2<T> m = random_matrix<T, 4>(100 + t);
      expect_paths_match_formula<T>(
          n * 32 + t, [&](std::span<Complex<T>> a, ExecPolicy p) { apply_single_qubit_gate<T>(a, m, t, p); },
          [&](Amps<T>& psi) { formula_pairs<T>(psi, m, t, [](size_t) { return true; }); }, n);
    }
  }
}

TYPED_TEST(KernelTest, TwoQubitPathsAreBitExact) {
  using T = TypeParam;
  // Both operand orders, the extremes 0 and 12 (the top qubit at 13), and adjacent pairs.
  const std::vector<std::pair<size_t, size_t>> operands = {{0, 1}, {1, 0}, {0, 12}, {12, 0}, {5, 9},
                                                           {9, 5}, {11, 12}, {12, 11}, {3, 4}};
  for (auto [q0, q1] : operands) {
    SCOPED_TRACE("q0 " + std::to_string(q0) + " q1 " + std::to_string(q1));
    const Mat4<T> m = random_matrix<T, 16>(200 + q0 * 16 + q1);
    expect_paths_match_formula<T>(
        q0 * 16 + q1, [&](std::span<Complex<T>> a, ExecPolicy p) { apply_two_qubit_gate<T>(a, m, q0, q1, p); },
        [&](Amps<T>& psi) { formula_quads<T>(psi, m, q0, q1); });
  }
}

TYPED_TEST(KernelTest, ControlledPathsAreBitExact) {
  using T = TypeParam;
  const std::vector<std::pair<size_t, size_t>> operands = {{0, 1}, {1, 0}, {0, 12}, {12, 0},
                                                           {4, 7}, {7, 4}, {11, 12}, {12, 11}};
  for (auto [c, t] : operands) {
    SCOPED_TRACE("control " + std::to_string(c) + " target " + std::to_string(t));
    const Mat2<T> m = random_matrix<T, 4>(300 + c * 16 + t);
    expect_paths_match_formula<T>(
        c * 16 + t, [&](std::span<Complex<T>> a, ExecPolicy p) { apply_controlled_gate<T>(a, m, c, t, p); },
        [&](Amps<T>& psi) { formula_pairs<T>(psi, m, t, [c](size_t i) { return (i >> c) & 1; }); });
  }
}

TYPED_TEST(KernelTest, DoublyControlledPathsAreBitExact) {
  using T = TypeParam;
  // Every order of the sorted positions, plus adjacent and extreme ones.
  const std::vector<std::array<size_t, 3>> operands = {{0, 1, 2},  {2, 1, 0}, {1, 0, 2}, {0, 12, 6},
                                                       {12, 0, 6}, {6, 0, 12}, {6, 12, 0}, {10, 11, 12},
                                                       {3, 8, 5}};
  for (auto [c1, c2, t] : operands) {
    SCOPED_TRACE("controls " + std::to_string(c1) + "," + std::to_string(c2) + " target " + std::to_string(t));
    const Mat2<T> m = random_matrix<T, 4>(400 + c1 * 256 + c2 * 16 + t);
    expect_paths_match_formula<T>(
        c1 + c2 * 16 + t * 256,
        [&](std::span<Complex<T>> a, ExecPolicy p) { apply_doubly_controlled_gate<T>(a, m, c1, c2, t, p); },
        [&](Amps<T>& psi) {
          formula_pairs<T>(psi, m, t, [c1, c2](size_t i) { return ((i >> c1) & 1) && ((i >> c2) & 1); });
        });
  }
}

TYPED_TEST(KernelTest, ControlledSwapPathsAreBitExact) {
  using T = TypeParam;
  const std::vector<std::array<size_t, 3>> operands = {{0, 1, 2},  {0, 2, 1},  {2, 0, 1},   {1, 2, 0},
                                                       {12, 0, 6}, {0, 12, 6}, {6, 12, 0},  {10, 11, 12},
                                                       {12, 11, 10}};
  for (auto [c, a, b] : operands) {
    SCOPED_TRACE("control " + std::to_string(c) + " swap " + std::to_string(a) + "," + std::to_string(b));
    expect_paths_match_formula<T>(
        c + a * 16 + b * 256, [&](std::span<Complex<T>> s, ExecPolicy p) { apply_controlled_swap<T>(s, c, a, b, p); },
        [&](Amps<T>& psi) {
          // For indices with the control set and both swap bits clear, the two amplitudes with
          // exactly one swap bit set exchange. For c=0, a=1, b=2: i=1 swaps indices 3 and 5.
          for (size_t i = 0; i < psi.size(); ++i)
            if (((i >> c) & 1) && !((i >> a) & 1) && !((i >> b) & 1))
              std::swap(psi[i | (size_t{1} << a)], psi[i | (size_t{1} << b)]);
        });
  }
}

// ---------------------------------------------------------------- dense reference

using C = std::complex<double>;
using Dense = std::vector<std::vector<C>>;
using Op2 = std::array<C, 4>;  // row-major 2x2

// Kronecker product of square matrices: out[i*nb + k][j*nb + l] = a[i][j] * b[k][l], with size
// na*nb.
Dense kron(const Dense& a, const Dense& b) {
  const size_t na = a.size(), nb = b.size();
  Dense out(na * nb, std::vector<C>(na * nb));
  for (size_t i = 0; i < na; ++i)
    for (size_t j = 0; j < na; ++j)
      for (size_t k = 0; k < nb; ++k)
        for (size_t l = 0; l < nb; ++l) out[i * nb + k][j * nb + l] = a[i][j] * b[k][l];
  return out;
}

// The full operator with `ops` on their qubits and identity elsewhere; qubit
// n-1 is the leftmost factor because qubit 0 is the least significant bit.
Dense embed(size_t n, const std::map<size_t, Op2>& ops) {
  Dense out{{C(1)}};
  for (size_t q = n; q-- > 0;) {
    auto it = ops.find(q);
    const Op2 op = it == ops.end() ? Op2{C(1), C(0), C(0), C(1)} : it->second;
    out = kron(out, Dense{{op[0], op[1]}, {op[2], op[3]}});
  }
  return out;
}

// An empty accumulator adopts the first term, so callers can start from an empty Dense without
// knowing the dimension.
void accumulate(Dense& into, const Dense& term) {
  if (into.empty()) {
    into = term;
    return;
  }
  for (size_t i = 0; i < into.size(); ++i)
    for (size_t j = 0; j < into.size(); ++j) into[i][j] += term[i][j];
}

// The matrix unit |row><col|; unit(1, 1) is the projector onto |1>.
Op2 unit(size_t row, size_t col) {
  Op2 e{};
  e[row * 2 + col] = C(1);
  return e;
}

template <typename T>
Op2 widen(const Mat2<T>& m) {
  Op2 out;
  for (size_t i = 0; i < 4; ++i) out[i] = C(m[i].re, m[i].im);
  return out;
}

// A 4x4 matrix over k = b(q0) + 2 b(q1) as a sum of matrix units on q0 and q1.
template <typename T>
Dense dense_two_qubit(size_t n, const Mat4<T>& m, size_t q0, size_t q1) {
  Dense out;
  for (size_t r = 0; r < 4; ++r)
    for (size_t k = 0; k < 4; ++k) {
      // Scaling only the q0 factor is enough, because the embedded product is linear in each
      // factor.
      Op2 on_q0 = unit(r & 1, k & 1), on_q1 = unit(r >> 1, k >> 1);
      for (auto& e : on_q0) e *= C(m[4 * r + k].re, m[4 * r + k].im);
      accumulate(out, embed(n, {{q0, on_q0}, {q1, on_q1}}));
    }
  return out;
}

// Sums the operator over every value of the controls; `active` acts on the
// remaining qubits when all controls read 1, identity otherwise.
Dense controlled(size_t n, const std::vector<size_t>& controls, const std::function<Dense(std::map<size_t, Op2>)>& active) {
  Dense out;
  for (size_t bits = 0; bits < (size_t{1} << controls.size()); ++bits) {
    std::map<size_t, Op2> proj;
    for (size_t i = 0; i < controls.size(); ++i) proj[controls[i]] = unit((bits >> i) & 1, (bits >> i) & 1);
    const bool all_on = bits + 1 == (size_t{1} << controls.size());
    accumulate(out, all_on ? active(proj) : embed(n, proj));
  }
  return out;
}

// Plain product of two square matrices of equal size.
Dense multiply(const Dense& a, const Dense& b) {
  Dense out(a.size(), std::vector<C>(a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < a.size(); ++k)
      for (size_t j = 0; j < a.size(); ++j) out[i][j] += a[i][k] * b[k][j];
  return out;
}

// Dense operator of `gate` on `q` as its kernel is meant to act.
template <typename T>
Dense dense_operator(size_t n, const Gate& gate, const std::vector<size_t>& q) {
  if (gate.is_single_qubit()) return embed(n, {{q[0], widen(matrix_2x2<T>(gate))}});
  switch (gate.kind) {
    case GateKind::CZ:
    case GateKind::SWAP: return dense_two_qubit<T>(n, two_qubit_matrix<T>(gate), q[0], q[1]);
    case GateKind::Toffoli: {
      const Op2 m = widen(controlled_base_matrix<T>(gate));
      return controlled(n, {q[0], q[1]}, [&](std::map<size_t, Op2> ops) {
        ops[q[2]] = m;
        return embed(n, ops);
      });
    }
    case GateKind::Fredkin: {
      const Dense swap = dense_two_qubit<T>(n, two_qubit_matrix<T>(Gate::make(GateKind::SWAP)), q[1], q[2]);
      return controlled(n, {q[0]}, [&](std::map<size_t, Op2> ops) { return multiply(embed(n, ops), swap); });
    }
    default: {
      const Op2 m = widen(controlled_base_matrix<T>(gate));
      return controlled(n, {q[0]}, [&](std::map<size_t, Op2> ops) {
        ops[q[1]] = m;
        return embed(n, ops);
      });
    }
  }
}

// The engine's mapping from a gate to one kernel call.
template <typename T>
void apply_through_kernel(Amps<T>& psi, const Gate& gate, const std::vector<size_t>& q, ExecPolicy p) {
  std::span<Complex<T>> s(psi);
  if (gate.is_single_qubit()) return apply_single_qubit_gate<T>(s, matrix_2x2<T>(gate), q[0], p);
  switch (gate.kind) {
    case GateKind::CZ:
    case GateKind::SWAP: return apply_two_qubit_gate<T>(s, two_qubit_matrix<T>(gate), q[0], q[1], p);
    case GateKind::Toffoli:
      return apply_doubly_controlled_gate<T>(s, controlled_base_matrix<T>(gate), q[0], q[1], q[2], p);
    case GateKind::Fredkin: return apply_controlled_swap<T>(s, q[0], q[1], q[2], p);
    default: return apply_controlled_gate<T>(s, controlled_base_matrix<T>(gate), q[0], q[1], p);
  }
}

// Every ordered tuple of `arity` distinct qubits below n.
std::vector<std::vector<size_t>> operand_tuples(size_t n, size_t arity) {
  std::vector<std::vector<size_t>> out;
  std::vector<size_t> cur;
  std::function<void()> rec = [&] {
    if (cur.size() == arity) {
      out.push_back(cur);
      return;
    }
    for (size_t q = 0; q < n; ++q) {
      if (std::find(cur.begin(), cur.end(), q) != cur.end()) continue;
      cur.push_back(q);
      rec();
      cur.pop_back();
    }
  };
  rec();
  return out;
}

TYPED_TEST(KernelTest, CatalogueMatchesDenseReference) {
  using T = TypeParam;
  constexpr size_t n = 4;
  // Float entries and float state carry about 7 digits, and the reference is computed in double.
  const double tol = sizeof(T) == 4 ? 2e-6 : 1e-14;
  const std::array<double, 4> angles = {0.37, -1.21, 2.9, 0.55};
  const Amps<T> start = random_state<T>(n, 7);
  for (size_t kind = 0; kind < kGateKindCount; ++kind) {
    const Gate gate = Gate::make(static_cast<GateKind>(kind), angles[0], angles[1], angles[2], angles[3]);
    for (const auto& q : operand_tuples(n, gate.arity())) {
      std::string where = gate_debug_text(gate) + " on";
      for (size_t x : q) where.append(" ").append(std::to_string(x));
      SCOPED_TRACE(where);
      const Dense u = dense_operator<T>(n, gate, q);
      std::vector<C> expected(start.size());
      for (size_t i = 0; i < start.size(); ++i)
        for (size_t j = 0; j < start.size(); ++j) expected[i] += u[i][j] * C(start[j].re, start[j].im);
      // Auto is left out because at 4 qubits it would repeat one of the two explicit policies.
      for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
        Amps<T> psi = start;
        apply_through_kernel<T>(psi, gate, q, p);
        for (size_t i = 0; i < psi.size(); ++i) {
          ASSERT_NEAR(psi[i].re, expected[i].real(), tol) << "index " << i;
          ASSERT_NEAR(psi[i].im, expected[i].imag(), tol) << "index " << i;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- edge cases

TYPED_TEST(KernelTest, HadamardOnOneQubit) {
  using T = TypeParam;
  // A one-qubit state starts at |0>, so H must give (1/sqrt(2), 1/sqrt(2)) exactly.
  StateVector<T> sv(1);
  apply_single_qubit_gate<T>(sv.span(), matrix_2x2<T>(Gate::make(GateKind::H)), 0);
  const T r = static_cast<T>(kFracSqrt2);
  EXPECT_TRUE(same_bits(sv.amplitudes, Amps<T>{{r, T(0)}, {r, T(0)}}));
}

TYPED_TEST(KernelTest, ControlledGateLeavesControlZeroBitsUntouched) {
  using T = TypeParam;
  // A signed zero and a NaN must come back as the very same bits.
  Amps<T> start = random_state<T>(kWide, 11);
  // Indices 0 and 2 have bit 0 and bit 12 clear, so they are control-zero for every (c, t) below.
  start[0] = {T(-0.0), T(0.0)};
  start[2] = {std::numeric_limits<T>::quiet_NaN(), T(-0.0)};
  const Mat2<T> m = random_matrix<T, 4>(12);
  for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
    for (auto [c, t] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {12, 0}, {0, 12}}) {
      Amps<T> psi = start;
      apply_controlled_gate<T>(std::span<Complex<T>>(psi), m, c, t, p);
      size_t changed = 0;
      for (size_t i = 0; i < psi.size(); ++i) {
        const bool same = std::memcmp(&psi[i], &start[i], sizeof(Complex<T>)) == 0;
        if (!((i >> c) & 1)) {
          ASSERT_TRUE(same) << "index " << i;
        }
        changed += !same;
      }
      // Half of all indices have the control bit set. The count requires every one of them to
      // change, which the random matrix is expected to cause.
      EXPECT_EQ(changed, psi.size() / 2);
    }
  }
}

TYPED_TEST(KernelTest, ControlledSwapMovesTheAmplitude) {
  using T = TypeParam;
  for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
    StateVector<T> sv(3);
    sv.amplitudes[0] = {T(0), T(0)};
    // Bits 0 and 1 set: the control (qubit 0) is on and qubit 1 holds the excitation.
    sv.amplitudes[0b011] = {T(1), T(0)};
    apply_controlled_swap<T>(sv.span(), 0, 1, 2, p);
    Amps<T> expected(8, {T(0), T(0)});
    // The swap moves the excitation from qubit 1 to qubit 2, giving bits 0 and 2.
    expected[0b101] = {T(1), T(0)};
    EXPECT_TRUE(same_bits(sv.amplitudes, expected));
  }
}

// Computes P M P where P exchanges basis indices 1 and 2, writing m[r][k] to out[perm r][perm k].
template <typename T>
Mat4<T> swap_conjugated(const Mat4<T>& m) {
  // Exchanging the operands relabels k = 1 and k = 2 on both sides.
  constexpr size_t perm[4] = {0, 2, 1, 3};
  Mat4<T> out;
  for (size_t r = 0; r < 4; ++r)
    for (size_t k = 0; k < 4; ++k) out[4 * perm[r] + perm[k]] = m[4 * r + k];
  return out;
}

TYPED_TEST(KernelTest, ExchangingTwoQubitOperandsConjugatesBySwap) {
  using T = TypeParam;
  const double tol = sizeof(T) == 4 ? 1e-5 : 1e-14;
  const Amps<T> start = random_state<T>(kWide, 21);
  for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
    // A general matrix: the same state up to the order of the four-term sums.
    const Mat4<T> m = random_matrix<T, 16>(22);
    Amps<T> a = start, b = start;
    apply_two_qubit_gate<T>(std::span<Complex<T>>(a), m, 3, 9, p);
    // The same operator with its operands exchanged. Results agree only to rounding, because the
    // kernel sums the four terms in a different order.
    apply_two_qubit_gate<T>(std::span<Complex<T>>(b), swap_conjugated(m), 9, 3, p);
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(a[i].re, b[i].re, tol) << i;
      ASSERT_NEAR(a[i].im, b[i].im, tol) << i;
    }
    // CZ and SWAP are their own conjugates and give identical bits either way.
    for (GateKind kind : {GateKind::CZ, GateKind::SWAP}) {
      const Mat4<T> g = two_qubit_matrix<T>(Gate::make(kind));
      // CZ and SWAP are unchanged by the relabelling, so both operand orders must give identical
      // bits.
      EXPECT_EQ(swap_conjugated(g), g);
      Amps<T> x = start, y = start;
      apply_two_qubit_gate<T>(std::span<Complex<T>>(x), g, 3, 9, p);
      apply_two_qubit_gate<T>(std::span<Complex<T>>(y), g, 9, 3, p);
      EXPECT_TRUE(same_bits(x, y));
      EXPECT_FALSE(same_bits(x, start));
    }
  }
}

TYPED_TEST(KernelTest, StateCreationLimits) {
  using T = TypeParam;
  const StateVector<T> one(1);
  EXPECT_TRUE(same_bits(one.amplitudes, Amps<T>{{T(1), T(0)}, {T(0), T(0)}}));
  EXPECT_EQ(one.n_qubits, 1u);
  EXPECT_EQ(fatal_message([] { StateVector<T> sv(0); }), "qubit 수는 1 이상이어야 합니다");
  // 2^n amplitudes of 8 or 16 bytes pass the largest signed 64-bit count at
  // n = 60 (32-bit) and n = 59 (64-bit); refused before any allocation.
  const uint64_t first_overflow = sizeof(T) == 4 ? 60 : 59;
  // 63 and 64 also reach the shift's own width, and 1000 is far past it; each must give the same
  // message.
  for (uint64_t n : {first_overflow, first_overflow + 1, uint64_t{63}, uint64_t{64}, uint64_t{1000}}) {
    EXPECT_EQ(fatal_message([n] { StateVector<T> sv(n); }), "capacity overflow") << n;
  }
}

TYPED_TEST(KernelTest, EmptyArrayIsANoOp) {
  using T = TypeParam;
  std::span<Complex<T>> empty;
  const Mat2<T> m = random_matrix<T, 4>(1);
  for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
    // Even an out-of-range target such as 5 is not an error on an empty span.
    apply_single_qubit_gate<T>(empty, m, 5, p);
    apply_two_qubit_gate<T>(empty, random_matrix<T, 16>(2), 0, 7, p);
    apply_controlled_gate<T>(empty, m, 0, 1, p);
    apply_doubly_controlled_gate<T>(empty, m, 0, 1, 2, p);
    apply_controlled_swap<T>(empty, 0, 1, 2, p);
  }
}

// Operands past the array are refused before a single amplitude is written, on both paths.
TYPED_TEST(KernelTest, OutOfRangeOperandsStopBeforeWriting) {
  using T = TypeParam;
  const Mat2<T> m = random_matrix<T, 4>(3);
  const Mat4<T> m4 = random_matrix<T, 16>(4);
  struct Case {
    std::string name;
    std::function<void(std::span<Complex<T>>, ExecPolicy)> call;
    std::string message;
  };
  // Three qubits give length 8. The reported index is the lowest one the operand bits push past
  // the end: doubly (0, 2, 4) gives 1 + 4 + 16 = 21, and controlled (1, 3) gives 2 + 8 = 10.
  const std::string prefix = "index out of bounds: the len is 8 but the index is ";
  const std::vector<Case> cases = {
      {"single target 3", [&](auto s, auto p) { apply_single_qubit_gate<T>(s, m, 3, p); }, prefix + "8"},
      {"single target 70", [&](auto s, auto p) { apply_single_qubit_gate<T>(s, m, 70, p); }, prefix + "2^70"},
      {"two q1 4", [&](auto s, auto p) { apply_two_qubit_gate<T>(s, m4, 1, 4, p); }, prefix + "16"},
      {"two q0 3", [&](auto s, auto p) { apply_two_qubit_gate<T>(s, m4, 3, 0, p); }, prefix + "8"},
      {"controlled target 3", [&](auto s, auto p) { apply_controlled_gate<T>(s, m, 1, 3, p); }, prefix + "10"},
      {"controlled control 5", [&](auto s, auto p) { apply_controlled_gate<T>(s, m, 5, 0, p); }, prefix + "32"},
      {"doubly target 4", [&](auto s, auto p) { apply_doubly_controlled_gate<T>(s, m, 0, 2, 4, p); },
       prefix + "21"},
      {"cswap a 3", [&](auto s, auto p) { apply_controlled_swap<T>(s, 0, 3, 1, p); }, prefix + "9"},
      {"cswap b 3", [&](auto s, auto p) { apply_controlled_swap<T>(s, 0, 1, 3, p); }, prefix + "9"},
  };
  const Amps<T> start = random_state<T>(3, 5);
  for (const Case& c : cases) {
    for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
      Amps<T> psi = start;
      EXPECT_EQ(fatal_message([&] { c.call(std::span<Complex<T>>(psi), p); }), c.message) << c.name;
      // The failing call must leave every amplitude as it was.
      EXPECT_TRUE(same_bits(psi, start)) << c.name;
    }
  }
}

// A length that is not a power of two breaks the block walk: the sequential
// path stops at the first pair reaching past the end, and the parallel path
// takes the sequential walk instead of inserting bits.
TYPED_TEST(KernelTest, RaggedLengthStopsAtTheFirstPairPastTheEnd) {
  using T = TypeParam;
  const Mat2<T> m = random_matrix<T, 4>(6);
  for (ExecPolicy p : {ExecPolicy::Sequential, ExecPolicy::Parallel}) {
    Amps<T> psi = random_state<T>(4, 8);
    // Truncates 16 amplitudes to 12. With target 2 the pairs are (i, i+4): block 0..7 fits, then i
    // = 8 pairs with 12, which is past the end.
    psi.resize(12);
    EXPECT_EQ(fatal_message([&] { apply_single_qubit_gate<T>(std::span<Complex<T>>(psi), m, 2, p); }),
              "index out of bounds: the len is 12 but the index is 12");
    psi.resize(10);
    // Length 10, control 0, target 3: pairs are (i, i+8) for odd i. i = 1 pairs with 9, which is
    // in range; i = 3 pairs with 11, which is not.
    EXPECT_EQ(fatal_message([&] { apply_controlled_gate<T>(std::span<Complex<T>>(psi), m, 0, 3, p); }),
              "index out of bounds: the len is 10 but the index is 11");
  }
}

// Repeated operands break the circuit's guarantee; the parallel paths must not
// insert bits at one position twice but give the sequential walk's result.
TYPED_TEST(KernelTest, RepeatedOperandsFollowTheSequentialWalk) {
  using T = TypeParam;
  const Mat2<T> m = random_matrix<T, 4>(9);
  const Mat4<T> m4 = random_matrix<T, 16>(10);
  const std::vector<std::function<void(std::span<Complex<T>>, ExecPolicy)>> calls = {
      [&](auto s, auto p) { apply_two_qubit_gate<T>(s, m4, 0, 0, p); },
      [&](auto s, auto p) { apply_two_qubit_gate<T>(s, m4, 6, 6, p); },
      [&](auto s, auto p) { apply_controlled_gate<T>(s, m, 4, 4, p); },
      [&](auto s, auto p) { apply_doubly_controlled_gate<T>(s, m, 0, 0, 5, p); },
      [&](auto s, auto p) { apply_controlled_swap<T>(s, 3, 7, 3, p); },
  };
  const Amps<T> start = random_state<T>(kWide, 13);
  for (size_t i = 0; i < calls.size(); ++i) {
    Amps<T> seq = start, par = start;
    calls[i](std::span<Complex<T>>(seq), ExecPolicy::Sequential);
    calls[i](std::span<Complex<T>>(par), ExecPolicy::Parallel);
    // Only agreement between the two policies is required; the tests impose no particular result
    // for these inputs.
    EXPECT_TRUE(same_bits(seq, par)) << "call " << i;
  }
}

}  // namespace
}  // namespace velmora
