/*
 * Checks DensityMatrix<T> in float and double against a dense 64-bit reference that builds each
 * operator from Kronecker products of 2x2 factors and forms U rho U† naively. Random mixed states
 * and unitaries from a fixed seed drive the comparisons for one-, two- and three-qubit gates,
 * controlled gates, Kraus lists, reset and measurement. Several tests pin results bit for bit
 * through same_bits or EXPECT_EQ. The measurement tests copy the RNG to confirm that each
 * measurement makes exactly one draw and compares it with p0. The refusal test checks exact
 * message texts and that a refused call leaves both the matrix and the RNG as they were.
 */
#include "velmora/core/density.h"
#include "velmora/core/refusal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/noise.h"
#include "velmora/core/panic.h"
#include "velmora/core/rng.h"

namespace velmora {
namespace {

using cd = std::complex<double>;

// ---------------------------------------------------------------------------
// Dense reference: full 2^n x 2^n matrices in double, operators assembled from
// Kronecker products of 2x2 factors, then U rho U^dagger formed naively.

struct Dense {
  // Side length of the square matrix; entries are row-major in a, so entry (i, j) sits at i * dim
  // + j.
  size_t dim = 0;
  std::vector<cd> a;
  explicit Dense(size_t d) : dim(d), a(d * d) {}
  cd& operator()(size_t i, size_t j) { return a[i * dim + j]; }
  cd operator()(size_t i, size_t j) const { return a[i * dim + j]; }
};

Dense identity(size_t dim) {
  Dense m(dim);
  for (size_t i = 0; i < dim; ++i) m(i, i) = 1.0;
  return m;
}

Dense mat2(cd m00, cd m01, cd m10, cd m11) {
  Dense m(2);
  m(0, 0) = m00;
  m(0, 1) = m01;
  m(1, 0) = m10;
  m(1, 1) = m11;
  return m;
}

// |x><y| on one qubit.
Dense unit(int x, int y) {
  // Row x, column y: unit(0, 1) has its single 1 at flat index 1.
  Dense m(2);
  m(x, y) = 1.0;
  return m;
}

// a (x) b, with b on the low bits of the index.
Dense kron(const Dense& a, const Dense& b) {
  // Index i splits as (i / b.dim, i % b.dim): with two 2x2 factors, i = 2 picks row 1 of a and row
  // 0 of b.
  Dense m(a.dim * b.dim);
  for (size_t i = 0; i < m.dim; ++i)
    for (size_t j = 0; j < m.dim; ++j) m(i, j) = a(i / b.dim, j / b.dim) * b(i % b.dim, j % b.dim);
  return m;
}

// The n-qubit operator with the given 2x2 factor on each listed qubit and I elsewhere.
Dense on_qubits(size_t n, const std::map<size_t, Dense>& factors) {
  Dense m = identity(1);
  // Walks from qubit n - 1 down to 0, so each step appends a lower qubit and qubit 0's factor
  // lands on bit 0; for n = 2 with F on qubit 0 the result is I (x) F.
  for (size_t q = n; q-- > 0;) {
    auto it = factors.find(q);
    m = kron(m, it != factors.end() ? it->second : identity(2));
  }
  return m;
}

Dense operator+(const Dense& x, const Dense& y) {
  Dense m = x;
  for (size_t i = 0; i < m.a.size(); ++i) m.a[i] += y.a[i];
  return m;
}
Dense operator-(const Dense& x, const Dense& y) {
  Dense m = x;
  for (size_t i = 0; i < m.a.size(); ++i) m.a[i] -= y.a[i];
  return m;
}
Dense operator*(cd s, const Dense& x) {
  Dense m = x;
  for (auto& e : m.a) e *= s;
  return m;
}
// Plain triple loop, O(dim^3); the matrices here have at most 16 rows.
Dense operator*(const Dense& x, const Dense& y) {
  Dense m(x.dim);
  for (size_t i = 0; i < x.dim; ++i)
    for (size_t k = 0; k < x.dim; ++k)
      for (size_t j = 0; j < x.dim; ++j) m(i, j) += x(i, k) * y(k, j);
  return m;
}
Dense dagger(const Dense& x) {
  Dense m(x.dim);
  for (size_t i = 0; i < x.dim; ++i)
    for (size_t j = 0; j < x.dim; ++j) m(i, j) = std::conj(x(j, i));
  return m;
}
Dense conjugate_by(const Dense& op, const Dense& rho) { return op * rho * dagger(op); }

template <typename T>
Dense from_mat2(const Mat2<T>& m) {
  auto c = [](Complex<T> e) { return cd(e.re, e.im); };
  return mat2(c(m[0]), c(m[1]), c(m[2]), c(m[3]));
}

// Full operator of a 4x4 matrix on (q0, q1), k = b(q0) + 2 b(q1).
template <typename T>
Dense embed_two_qubit(size_t n, const Mat4<T>& u, size_t q0, size_t q1) {
  // Sums u[k][l] times |k><l|, split into one part per qubit: the low bits of k and l act on q0
  // and the high bits on q1. For example, u[4 * 1 + 2] lands on |1><0| of q0 times |0><1| of q1.
  Dense m(size_t{1} << n);
  for (int k = 0; k < 4; ++k)
    for (int l = 0; l < 4; ++l) {
      const cd e(u[4 * k + l].re, u[4 * k + l].im);
      m = m + e * on_qubits(n, {{q0, unit(k & 1, l & 1)}, {q1, unit(k >> 1, l >> 1)}});
    }
  return m;
}

template <typename T>
Dense to_dense(const DensityMatrix<T>& dm) {
  Dense m(dm.dim());
  for (size_t i = 0; i < m.dim; ++i)
    for (size_t j = 0; j < m.dim; ++j) m(i, j) = cd(dm.at(i, j).re, dm.at(i, j).im);
  return m;
}

template <typename T>
double max_deviation(const DensityMatrix<T>& dm, const Dense& ref) {
  double worst = 0.0;
  for (size_t i = 0; i < ref.dim; ++i)
    for (size_t j = 0; j < ref.dim; ++j)
      worst = std::max(worst, std::abs(cd(dm.at(i, j).re, dm.at(i, j).im) - ref(i, j)));
  return worst;
}

template <typename T>
bool same_bits(const DensityMatrix<T>& dm, const std::vector<Complex<T>>& snapshot) {
  return dm.data().size() == snapshot.size() &&
         std::memcmp(dm.data().data(), snapshot.data(), snapshot.size() * sizeof(Complex<T>)) == 0;
}

// ---------------------------------------------------------------------------
// Random inputs.

template <typename T>
Mat2<T> random_unitary(std::mt19937_64& gen) {
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  // Three independent angles in [-π, π) feed the general U gate.
  return matrix_2x2<T>(Gate::make(GateKind::U, angle(gen), angle(gen), angle(gen)));
}

// (A (x) B) diag(1, 1, 1, e^{ia}) (C (x) D), rounded once to T.
template <typename T>
Mat4<T> random_unitary_4x4(std::mt19937_64& gen) {
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  auto u = [&] { return from_mat2(random_unitary<double>(gen)); };
  Dense phase = identity(4);
  phase(3, 3) = std::polar(1.0, angle(gen));
  // Built and multiplied in double and rounded to T only at the end, so both precisions test the
  // same unitary up to one rounding.
  const Dense m = kron(u(), u()) * phase * kron(u(), u());
  Mat4<T> out;
  for (size_t i = 0; i < 16; ++i) out[i] = {static_cast<T>(m.a[i].real()), static_cast<T>(m.a[i].imag())};
  return out;
}

// A general (non-unitary) 2x2 matrix with entries of modulus below 1.
template <typename T>
Mat2<T> random_matrix(std::mt19937_64& gen) {
  // Each part lies in [-0.7, 0.7), so every entry has modulus below 0.7·√2 ≈ 0.99.
  std::uniform_real_distribution<double> x(-0.7, 0.7);
  Mat2<T> m;
  for (auto& e : m) e = {static_cast<T>(x(gen)), static_cast<T>(x(gen))};
  return m;
}

// A mixture of three random pure states, stored in T.
template <typename T>
DensityMatrix<T> random_density(size_t n, std::mt19937_64& gen) {
  DensityMatrix<T> dm(n);
  const size_t dim = dm.dim();
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> weight(0.1, 1.0);
  std::vector<double> w(3);
  double total = 0.0;
  // Weights in [0.1, 1) are divided by their total below, so the trace is 1 up to rounding.
  for (auto& x : w) total += (x = weight(gen));
  Dense rho(dim);
  for (double wm : w) {
    std::vector<cd> psi(dim);
    double norm = 0.0;
    for (auto& a : psi) {
      a = cd(normal(gen), normal(gen));
      norm += std::norm(a);
    }
    // wm / total / norm normalises each random vector's outer product, so each pure part has trace
    // wm / total.
    for (size_t i = 0; i < dim; ++i)
      for (size_t j = 0; j < dim; ++j) rho(i, j) += (wm / total / norm) * psi[i] * std::conj(psi[j]);
  }
  for (size_t i = 0; i < dim; ++i)
    for (size_t j = 0; j < dim; ++j)
      dm.at(i, j) = {static_cast<T>(rho(i, j).real()), static_cast<T>(rho(i, j).imag())};
  return dm;
}

template <typename T>
std::vector<Complex<T>> snapshot(const DensityMatrix<T>& dm) {
  return {dm.data().begin(), dm.data().end()};
}

// ---------------------------------------------------------------------------

template <typename T>
class DensityMatrixTest : public ::testing::Test {
 protected:
  // Unit-trace inputs and unitaries: a handful of roundings per entry.
  static constexpr double kTol = std::is_same_v<T, float> ? 2e-6 : 1e-14;
  // Fixed seed: every run draws the same states and unitaries.
  std::mt19937_64 gen{20240613};
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DensityMatrixTest, Precisions);

TYPED_TEST(DensityMatrixTest, NewIsGroundStateAndRefusesBadSizes) {
  using T = TypeParam;
  DensityMatrix<T> one(1);
  EXPECT_EQ(one.n_qubits(), 1u);
  EXPECT_EQ(one.dim(), 2u);
  ASSERT_EQ(one.data().size(), 4u);
  const Complex<T> z{0, 0};
  EXPECT_EQ(one.at(0, 0), (Complex<T>{1, 0}));
  EXPECT_EQ(one.at(0, 1), z);
  EXPECT_EQ(one.at(1, 0), z);
  EXPECT_EQ(one.at(1, 1), z);

  DensityMatrix<T> three(3);
  ASSERT_EQ(three.data().size(), 64u);
  // Only index 0, entry (0, 0), holds 1: the ground state |000><000|.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(three.data()[i], (i == 0 ? Complex<T>{1, 0} : z)) << i;

  struct Case {
    uint64_t n;
    const char* message;
  };
  // From n = 30 the byte size 8 or 16 times 4^n passes 2^63 - 1; from n = 32
  // the element count itself does, and a huge n must not wrap around.
  const Case cases[] = {
      {0, "qubit 수는 1 이상이어야 합니다"},
      {30, "capacity overflow"},
      {31, "capacity overflow"},
      {32, "capacity overflow"},
      {64, "capacity overflow"},
      {std::numeric_limits<uint64_t>::max(), "capacity overflow"},
  };
  // Each size must throw FatalError with exactly this text; returning normally is a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    try {
      DensityMatrix<T> dm(c.n);
      ADD_FAILURE() << "no error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TYPED_TEST(DensityMatrixTest, Unitary1qMatchesDense) {
  using T = TypeParam;
  for (size_t n = 1; n <= 4; ++n)
    for (size_t t = 0; t < n; ++t) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " t=" << t);
      DensityMatrix<T> dm = random_density<T>(n, this->gen);
      const Mat2<T> u = random_unitary<T>(this->gen);
      // The reference is formed from a copy taken before the call, because apply_unitary_1q
      // changes dm in place.
      const Dense ref = conjugate_by(on_qubits(n, {{t, from_mat2(u)}}), to_dense(dm));
      dm.apply_unitary_1q(u, t);
      EXPECT_LE(max_deviation(dm, ref), this->kTol);
    }
}

// Left factor first, each output the bit-0 term plus the bit-1 term with the
// componentwise product: pinned bit for bit, as seeded runs must reproduce.
TYPED_TEST(DensityMatrixTest, Unitary1qArithmeticIsLeftThenRight) {
  using T = TypeParam;
  const size_t n = 3;
  for (size_t t = 0; t < n; ++t) {
    DensityMatrix<T> dm = random_density<T>(n, this->gen);
    const Mat2<T> u = random_unitary<T>(this->gen);
    // h is the target's bit mask; for t = 1 it is 2.
    const size_t dim = dm.dim(), h = size_t{1} << t;
    std::vector<Complex<T>> left(dim * dim), expect(dim * dim);
    for (size_t r = 0; r < dim; ++r)
      for (size_t j = 0; j < dim; ++j) {
        // Example for t = 1, r = 6: r0 = 4 and b = 1, so left(6, j) = u[2]·rho(4, j) + u[3]·rho(6,
        // j).
        const size_t r0 = r & ~h, b = (r & h) ? 1 : 0;
        left[r * dim + j] = cadd(cmul(u[2 * b], dm.at(r0, j)), cmul(u[2 * b + 1], dm.at(r0 | h, j)));
      }
    for (size_t i = 0; i < dim; ++i)
      for (size_t c = 0; c < dim; ++c) {
        const size_t c0 = c & ~h, b = (c & h) ? 1 : 0;
        // Right-multiplying by U† uses the conjugates of row b of u, again with the bit-0 term
        // first.
        expect[i * dim + c] = cadd(cmul(conj(u[2 * b]), left[i * dim + c0]),
                                   cmul(conj(u[2 * b + 1]), left[i * dim + (c0 | h)]));
      }
    dm.apply_unitary_1q(u, t);
    // same_bits, not a tolerance: another order of the products or additions could round
    // differently.
    EXPECT_TRUE(same_bits(dm, expect)) << "t=" << t;
  }
}

TYPED_TEST(DensityMatrixTest, Unitary2qMatchesDense) {
  using T = TypeParam;
  for (size_t n = 2; n <= 4; ++n)
    for (size_t q0 = 0; q0 < n; ++q0)
      for (size_t q1 = 0; q1 < n; ++q1) {
        // Ordered pairs: (0, 1) and (1, 0) are both tried, and they give different operators under
        // the k = b(q0) + 2 b(q1) layout.
        if (q0 == q1) continue;
        SCOPED_TRACE(testing::Message() << "n=" << n << " q0=" << q0 << " q1=" << q1);
        DensityMatrix<T> dm = random_density<T>(n, this->gen);
        const Mat4<T> u = random_unitary_4x4<T>(this->gen);
        const Dense ref = conjugate_by(embed_two_qubit(n, u, q0, q1), to_dense(dm));
        dm.apply_unitary_2q(u, q0, q1);
        EXPECT_LE(max_deviation(dm, ref), 2 * this->kTol);
      }
}

TYPED_TEST(DensityMatrixTest, ControlledMatchDenseAndLeaveControlZeroBlockAlone) {
  using T = TypeParam;
  // Projectors onto the control being 0 and being 1.
  const Dense p0 = unit(0, 0), p1 = unit(1, 1);
  for (size_t n = 2; n <= 4; ++n)
    for (size_t c = 0; c < n; ++c)
      for (size_t t = 0; t < n; ++t) {
        if (c == t) continue;
        SCOPED_TRACE(testing::Message() << "n=" << n << " c=" << c << " t=" << t);
        DensityMatrix<T> dm = random_density<T>(n, this->gen);
        const DensityMatrix<T> before = dm;
        const Mat2<T> u = random_unitary<T>(this->gen);
        // P0 on the control plus P1 on the control with U on the target, so the target changes
        // only where the control bit is 1.
        const Dense op = on_qubits(n, {{c, p0}}) + on_qubits(n, {{c, p1}, {t, from_mat2(u)}});
        const Dense ref = conjugate_by(op, to_dense(dm));
        dm.apply_controlled_1q(u, c, t);
        EXPECT_LE(max_deviation(dm, ref), this->kTol);
        // Entries whose row and column both have the control bit clear must stay bit-identical,
        // not merely close.
        const size_t cb = size_t{1} << c;
        for (size_t i = 0; i < dm.dim(); ++i)
          for (size_t j = 0; j < dm.dim(); ++j)
            if (!(i & cb) && !(j & cb)) {
              EXPECT_EQ(dm.at(i, j).re, before.at(i, j).re);
              EXPECT_EQ(dm.at(i, j).im, before.at(i, j).im);
            }
      }
}

TYPED_TEST(DensityMatrixTest, ThreeQubitOperationsMatchDense) {
  using T = TypeParam;
  const Dense p1 = unit(1, 1);
  for (size_t n = 3; n <= 4; ++n)
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b < n; ++b)
        for (size_t t = 0; t < n; ++t) {
          if (a == b || a == t || b == t) continue;
          SCOPED_TRACE(testing::Message() << "n=" << n << " operands " << a << "," << b << "," << t);
          // Full-size identity used to assemble the controlled operators below.
          const Dense id = identity(size_t{1} << n);
          {
            DensityMatrix<T> dm = random_density<T>(n, this->gen);
            const Mat2<T> u = random_unitary<T>(this->gen);
            const Dense both = on_qubits(n, {{a, p1}, {b, p1}});
            // Identity, minus the projector onto both controls being 1, plus that projector times
            // U on t: a doubly controlled U.
            const Dense op = id - both + on_qubits(n, {{a, p1}, {b, p1}, {t, from_mat2(u)}});
            const Dense ref = conjugate_by(op, to_dense(dm));
            dm.apply_doubly_controlled_1q(u, a, b, t);
            EXPECT_LE(max_deviation(dm, ref), this->kTol);
          }
          {
            // Fredkin with control a exchanging b and t.
            DensityMatrix<T> dm = random_density<T>(n, this->gen);
            Dense swap(size_t{1} << n);
            // Sum over x, y of |x><y| on b times |y><x| on t: the operator that exchanges the two
            // bits.
            for (int x = 0; x < 2; ++x)
              for (int y = 0; y < 2; ++y) swap = swap + on_qubits(n, {{b, unit(x, y)}, {t, unit(y, x)}});
            const Dense ctrl = on_qubits(n, {{a, p1}});
            // Identity where control a is 0, the exchange where it is 1.
            const Dense op = id - ctrl + ctrl * swap;
            const Dense ref = conjugate_by(op, to_dense(dm));
            const DensityMatrix<T> before = dm;
            dm.apply_controlled_swap(a, b, t);
            // A pure permutation: exact, not just close.
            EXPECT_EQ(max_deviation(dm, ref), 0.0);
            DensityMatrix<T> again = dm;
            // A second exchange with b and t given in the other order must restore the original
            // bits exactly.
            again.apply_controlled_swap(a, t, b);  // same permutation, operands swapped
            EXPECT_TRUE(same_bits(again, snapshot(before)));
          }
        }
}

TYPED_TEST(DensityMatrixTest, KrausMatchesDenseSumInPlace) {
  using T = TypeParam;
  for (size_t n = 1; n <= 3; ++n)
    for (size_t t = 0; t < n; ++t)
      for (size_t count = 1; count <= 3; ++count) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " t=" << t << " operators=" << count);
        DensityMatrix<T> dm = random_density<T>(n, this->gen);
        // Arbitrary operators: applied as given, without any completeness check.
        std::vector<Mat2<T>> kraus;
        for (size_t k = 0; k < count; ++k) kraus.push_back(random_matrix<T>(this->gen));
        const Dense rho = to_dense(dm);
        Dense ref(dm.dim());
        // The reference is the plain sum of K rho K† over the list, with no renormalisation.
        for (const auto& k : kraus) ref = ref + conjugate_by(on_qubits(n, {{t, from_mat2(k)}}), rho);
        dm.apply_kraus_1q(kraus, t);
        EXPECT_LE(max_deviation(dm, ref), 4 * this->kTol);
      }
}

TYPED_TEST(DensityMatrixTest, ChannelKrausListsMatchDense) {
  using T = TypeParam;
  // Four single-qubit channels, each applied in turn on both qubits of a two-qubit state.
  const NoiseChannel channels[] = {
      {NoiseKind::BitFlip, 0.3}, {NoiseKind::PhaseFlip, 0.8}, {NoiseKind::Depolarizing, 0.45},
      {NoiseKind::AmplitudeDamping, 0.6}};
  for (const NoiseChannel& ch : channels)
    for (size_t t = 0; t < 2; ++t) {
      SCOPED_TRACE(noise_debug_text(ch) + " t=" + std::to_string(t));
      DensityMatrix<T> dm = random_density<T>(2, this->gen);
      const std::vector<Mat2<T>> kraus = kraus_operators<T>(ch);
      const Dense rho = to_dense(dm);
      Dense ref(4);
      for (const auto& k : kraus) ref = ref + conjugate_by(on_qubits(2, {{t, from_mat2(k)}}), rho);
      dm.apply_kraus_1q(kraus, t);
      EXPECT_LE(max_deviation(dm, ref), 2 * this->kTol);
    }

  // The completely depolarising channel sends any one-qubit state to I/2.
  const std::vector<Mat2<T>> full = kraus_operators<T>({NoiseKind::Depolarizing, 1.0});
  for (int trial = 0; trial < 5; ++trial) {
    DensityMatrix<T> dm = random_density<T>(1, this->gen);
    // Trial 0 starts from the ground state |0><0| instead of a random mixture.
    if (trial == 0) dm = DensityMatrix<T>(1);
    dm.apply_kraus_1q(full, 0);
    Dense half = 0.5 * identity(2);
    EXPECT_LE(max_deviation(dm, half), this->kTol);
  }
}

TYPED_TEST(DensityMatrixTest, ResetExamplesAndDense) {
  using T = TypeParam;
  // 0.5 is exact in both precisions, so the reset results can be compared exactly.
  const T r = static_cast<T>(0.5);
  struct Case {
    Complex<T> in[4];
  };
  // Both inputs must reset to |0><0|: the |1> population moves to |0>, and every off-diagonal
  // entry becomes zero.
  const Case cases[] = {
      {{{0, 0}, {0, 0}, {0, 0}, {1, 0}}},  // |1><1|
      {{{r, 0}, {r, 0}, {r, 0}, {r, 0}}},  // |+><+|: coherences dropped
  };
  for (const Case& c : cases) {
    DensityMatrix<T> dm(1);
    // Writes the raw row-major data, where index 3 is entry (1, 1).
    for (size_t i = 0; i < 4; ++i) dm.data()[i] = c.in[i];
    dm.reset_qubit(0);
    EXPECT_EQ(dm.at(0, 0), (Complex<T>{1, 0}));
    EXPECT_EQ(dm.at(0, 1), (Complex<T>{0, 0}));
    EXPECT_EQ(dm.at(1, 0), (Complex<T>{0, 0}));
    EXPECT_EQ(dm.at(1, 1), (Complex<T>{0, 0}));
  }

  // The channel |0><0|, |0><1| on one qubit of an entangled state.
  for (size_t n = 1; n <= 3; ++n)
    for (size_t q = 0; q < n; ++q) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " q=" << q);
      DensityMatrix<T> dm = random_density<T>(n, this->gen);
      const Dense rho = to_dense(dm);
      // Reset as the channel with Kraus operators |0><0| and |0><1| on qubit q and identity
      // elsewhere.
      const Dense ref =
          conjugate_by(on_qubits(n, {{q, unit(0, 0)}}), rho) + conjugate_by(on_qubits(n, {{q, unit(0, 1)}}), rho);
      dm.reset_qubit(q);
      EXPECT_LE(max_deviation(dm, ref), this->kTol);
    }
}

TYPED_TEST(DensityMatrixTest, MeasureAfterHadamardIsFairAndCollapses) {
  using T = TypeParam;
  const Mat2<T> h = matrix_2x2<T>(Gate::make(GateKind::H));
  DensityMatrix<T> plus(1);
  plus.apply_unitary_1q(h, 0);
  // H|0> gives |+><+|, with every entry equal to 1/2.
  EXPECT_LE(max_deviation(plus, 0.5 * mat2(1, 1, 1, 1)), this->kTol);

  auto rng = sim::ChaCha12Rng::seed_from_u64(7);
  const int trials = 4000;
  int zeros = 0;
  for (int s = 0; s < trials; ++s) {
    DensityMatrix<T> dm = plus;
    const bool one = dm.measure_collapse(0, rng);
    if (!one) ++zeros;
    const Dense expect = one ? unit(1, 1) : unit(0, 0);
    // ASSERT ends the loop at the first bad collapse instead of repeating up to 4000 failures.
    ASSERT_LE(max_deviation(dm, expect), this->kTol);
    // The discarded entries are exactly zero, not just small.
    EXPECT_EQ(dm.at(0, 1), (Complex<T>{0, 0}));
    EXPECT_EQ(dm.at(1, 0), (Complex<T>{0, 0}));
    EXPECT_EQ(dm.at(one ? 0 : 1, one ? 0 : 1), (Complex<T>{0, 0}));
  }
  // The standard error of a fair rate over 4000 trials is about 0.0079, so 0.04 allows about five
  // of them.
  EXPECT_NEAR(static_cast<double>(zeros) / trials, 0.5, 0.04);
}

// One draw u per call; the outcome is 0 exactly when u < p0.
TYPED_TEST(DensityMatrixTest, MeasureDrawsOnceAndComparesWithP0) {
  using T = TypeParam;
  auto rng = sim::ChaCha12Rng::seed_from_u64(99);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t q = trial % 3;
    DensityMatrix<T> dm = random_density<T>(3, this->gen);
    const DensityMatrix<T> before = dm;
    double p0 = 0.0;
    for (size_t i = 0; i < dm.dim(); ++i)
      if (!((i >> q) & 1)) p0 += static_cast<double>(dm.at(i, i).re);
    // probe is a copy made before the call, so its first uniform() is the draw that
    // measure_collapse will make.
    auto probe = rng;
    const double u = probe.uniform();
    const bool one = dm.measure_collapse(q, rng);
    // Outcome 1 exactly when u is not below p0, where p0 sums the diagonal entries whose bit q is
    // clear.
    EXPECT_EQ(one, !(u < p0)) << "u=" << u << " p0=" << p0;
    // After one draw each, rng and probe must yield the same next value; a second draw would put
    // them out of step.
    EXPECT_EQ(rng.next_u64(), probe.next_u64()) << "exactly one draw";

    // Kept block scaled by 1/p (reciprocal formed in 64-bit, rounded once),
    // everything else exactly zero.
    const T scale = static_cast<T>(1.0 / (one ? 1.0 - p0 : p0));
    for (size_t i = 0; i < dm.dim(); ++i)
      for (size_t j = 0; j < dm.dim(); ++j) {
        // Kept entries form the block where both row and column have bit q equal to the outcome;
        // each is the old entry times scale, computed in T.
        const bool kept = (((i >> q) & 1) == one) && (((j >> q) & 1) == one);
        const Complex<T> expect =
            kept ? Complex<T>{before.at(i, j).re * scale, before.at(i, j).im * scale} : Complex<T>{0, 0};
        ASSERT_EQ(dm.at(i, j).re, expect.re) << i << "," << j;
        ASSERT_EQ(dm.at(i, j).im, expect.im) << i << "," << j;
      }
  }

  // p0 placed exactly on, just above and just below the coming draw.
  for (int trial = 0; trial < 20; ++trial) {
    auto probe = rng;
    const double u = probe.uniform();
    // u rounded to T; for double this is u itself.
    const T on = static_cast<T>(u);
    struct Case {
      T p0;
      bool expect_one;
    };
    // Just above the draw, u < p0 holds, so the outcome is 0; just below it, the test fails, so
    // the outcome is 1.
    std::vector<Case> cases = {{std::nextafter(on, T(2)), false}, {std::nextafter(on, T(-1)), true}};
    // p0 = u is tested only when T holds u exactly, which is always the case in double.
    if (static_cast<double>(on) == u) cases.push_back({on, true});  // u < p0 is strict
    for (const Case& c : cases) {
      // Each case gets a fresh copy, so every case meets the same draw u.
      auto local = rng;
      DensityMatrix<T> dm(1);
      dm.at(0, 0) = {c.p0, 0};
      dm.at(1, 1) = {T(1) - c.p0, 0};
      EXPECT_EQ(dm.measure_collapse(0, local), c.expect_one) << "u=" << u << " p0=" << c.p0;
    }
    // Advance so that the next trial meets a new draw.
    rng.next_u64();
  }
}

TYPED_TEST(DensityMatrixTest, MeasureClampsP0AndSkipsScalingWithoutNorm) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  struct Case {
    const char* label;
    T d0, d1;
    bool expect_one;
    T kept;  // the surviving diagonal entry
  };
  // Clamping p0 into [0, 1] fixes the outcome for any draw, and the chosen outcome's probability
  // counts as 1, so the kept diagonal entry keeps its value (1.5 stays 1.5).
  const Case cases[] = {
      {"p0 above 1 clamps to 1: outcome 0, scale 1", T(1.5), T(-0.5), false, T(1.5)},
      {"p0 below 0 clamps to 0: outcome 1, scale 1", T(-0.25), T(1.25), true, T(1.25)},
      {"p0 = 0 with p = 1", T(0), T(0.5), true, T(0.5)},
  };
  auto rng = sim::ChaCha12Rng::seed_from_u64(3);
  // Ten trials per case, each with a new draw, show that the outcome does not depend on the draw.
  for (const Case& c : cases)
    for (int trial = 0; trial < 10; ++trial) {
      SCOPED_TRACE(c.label);
      DensityMatrix<T> dm(1);
      dm.at(0, 0) = {c.d0, 0};
      dm.at(1, 1) = {c.d1, 0};
      // Nonzero coherences, which the collapse must set to zero.
      dm.at(0, 1) = {T(0.125), T(0.25)};
      dm.at(1, 0) = {T(0.125), T(-0.25)};
      ASSERT_EQ(dm.measure_collapse(0, rng), c.expect_one);
      const size_t k = c.expect_one ? 1 : 0;
      EXPECT_EQ(dm.at(k, k), (Complex<T>{c.kept, 0}));
      EXPECT_EQ(dm.at(1 - k, 1 - k), (Complex<T>{0, 0}));
      EXPECT_EQ(dm.at(0, 1), (Complex<T>{0, 0}));
      EXPECT_EQ(dm.at(1, 0), (Complex<T>{0, 0}));
    }
  // A NaN probability has no outcome: the measurement is refused, not guessed.
  DensityMatrix<T> dm(1);
  dm.at(0, 0) = {nan, 0};
  dm.at(1, 1) = {T(0.25), 0};
  EXPECT_THROW(dm.measure_collapse(0, rng), Refusal);
}

TYPED_TEST(DensityMatrixTest, DiagonalProbabilitiesClampNegativeAndNaN) {
  using T = TypeParam;
  DensityMatrix<T> dm(2);
  // Only the real part of a diagonal entry counts: the imaginary part 3 and the off-diagonal entry
  // (0, 3) are ignored.
  dm.at(0, 0) = {static_cast<T>(0.75), T(3)};
  dm.at(1, 1) = {static_cast<T>(-1e-17), 0};
  dm.at(2, 2) = {std::numeric_limits<T>::quiet_NaN(), 0};
  dm.at(3, 3) = {static_cast<T>(0.1), 0};
  dm.at(0, 3) = {T(5), T(5)};
  const std::vector<double> p = dm.diagonal_probabilities();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], 0.75);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_EQ(p[2], 0.0);
  EXPECT_EQ(p[3], static_cast<double>(static_cast<T>(0.1)));  // widened, not renormalised
}

// Every refusal names the broken condition and leaves the matrix bit-identical.
TYPED_TEST(DensityMatrixTest, RefusalsHaveExactTextsAndChangeNothing) {
  using T = TypeParam;
  const Mat2<T> u = random_unitary<T>(this->gen);
  const Mat4<T> u4 = random_unitary_4x4<T>(this->gen);
  const std::vector<Mat2<T>> kraus = kraus_operators<T>({NoiseKind::Depolarizing, 0.5});
  auto rng = sim::ChaCha12Rng::seed_from_u64(5);

  const std::string unitary_range = "apply_unitary_1q: target 3 가 범위 벗어남 (n_qubits=3)";
  const std::string two = "assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1";
  const std::string ctl = "assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits";
  const std::string dc_distinct = "assertion failed: c1 != c2 && c1 != tgt && c2 != tgt";
  const std::string dc_range = "assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits";
  const std::string sw_distinct = "assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2";
  const std::string sw_range = "assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits";
  const std::string q_range = "assertion failed: q < self.n_qubits";

  using Op = std::function<void(DensityMatrix<T>&)>;
  struct Case {
    const char* label;
    Op op;
    std::string message;
  };
  // Where an operand is both repeated and out of range, the distinctness message is expected, as
  // in the doubly 5, 5, 1 and swap 1, 4, 4 cases.
  const std::vector<Case> cases = {
      {"unitary_1q t=3", [&](auto& d) { d.apply_unitary_1q(u, 3); }, unitary_range},
      {"unitary_1q t=100", [&](auto& d) { d.apply_unitary_1q(u, 100); },
       "apply_unitary_1q: target 100 가 범위 벗어남 (n_qubits=3)"},
      {"unitary_2q q1 range", [&](auto& d) { d.apply_unitary_2q(u4, 0, 3); }, two},
      {"unitary_2q q0 range", [&](auto& d) { d.apply_unitary_2q(u4, 3, 0); }, two},
      {"unitary_2q equal", [&](auto& d) { d.apply_unitary_2q(u4, 1, 1); }, two},
      {"controlled equal", [&](auto& d) { d.apply_controlled_1q(u, 2, 2); }, ctl},
      {"controlled ctrl range", [&](auto& d) { d.apply_controlled_1q(u, 3, 0); }, ctl},
      {"controlled tgt range", [&](auto& d) { d.apply_controlled_1q(u, 0, 5); }, ctl},
      {"doubly c1 == c2", [&](auto& d) { d.apply_doubly_controlled_1q(u, 0, 0, 1); }, dc_distinct},
      {"doubly c2 == tgt", [&](auto& d) { d.apply_doubly_controlled_1q(u, 0, 1, 1); }, dc_distinct},
      {"doubly c1 == tgt", [&](auto& d) { d.apply_doubly_controlled_1q(u, 2, 0, 2); }, dc_distinct},
      {"doubly equal and out of range", [&](auto& d) { d.apply_doubly_controlled_1q(u, 5, 5, 1); }, dc_distinct},
      {"doubly tgt range", [&](auto& d) { d.apply_doubly_controlled_1q(u, 0, 1, 3); }, dc_range},
      {"doubly c1 range", [&](auto& d) { d.apply_doubly_controlled_1q(u, 7, 1, 2); }, dc_range},
      {"swap t1 == t2", [&](auto& d) { d.apply_controlled_swap(0, 1, 1); }, sw_distinct},
      {"swap t1 == t2 out of range", [&](auto& d) { d.apply_controlled_swap(1, 4, 4); }, sw_distinct},
      {"swap ctrl == t1", [&](auto& d) { d.apply_controlled_swap(2, 2, 0); }, sw_distinct},
      {"swap t2 range", [&](auto& d) { d.apply_controlled_swap(0, 1, 3); }, sw_range},
      {"swap ctrl range", [&](auto& d) { d.apply_controlled_swap(3, 1, 2); }, sw_range},
      {"kraus target range", [&](auto& d) { d.apply_kraus_1q(kraus, 3); },
       "apply_kraus_1q: target 3 가 범위 벗어남 (n_qubits=3)"},
      {"kraus empty", [&](auto& d) { d.apply_kraus_1q(std::span<const Mat2<T>>{}, 0); },
       "apply_kraus_1q: kraus 가 비었음"},
      {"measure range", [&](auto& d) { d.measure_collapse(3, rng); }, q_range},
      {"reset range", [&](auto& d) { d.reset_qubit(3); }, q_range},
  };

  // One matrix serves every case, and each refusal must leave it bit-identical to the same
  // snapshot.
  DensityMatrix<T> dm = random_density<T>(3, this->gen);
  const std::vector<Complex<T>> before = snapshot(dm);
  // A copy taken before any case; the refused measurement must consume no draw.
  const auto untouched_rng = rng;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.op(dm);
      ADD_FAILURE() << "no error";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(same_bits(dm, before));
  }
  auto probe = untouched_rng;
  EXPECT_EQ(rng.next_u64(), probe.next_u64()) << "a refused measurement draws nothing";
}

// At 32-bit precision p0 is still summed in 64 bits: a small diagonal entry
// that a 32-bit sum would absorb still decides the outcome.
TEST(DensityMatrixFloatTest, MeasureSumsP0InDouble) {
  auto rng = sim::ChaCha12Rng::seed_from_u64(11);
  int checked = 0;
  // Tries up to 400 draws, moving rng on by one value after each, until five of them suit the
  // construction below.
  for (int attempt = 0; attempt < 400 && checked < 5; ++attempt, rng.next_u64()) {
    auto probe = rng;
    const double u = probe.uniform();
    // a becomes the largest float not above u.
    float a = static_cast<float>(u);
    if (static_cast<double>(a) > u) a = std::nextafter(a, 0.0f);
    if (a <= 0.0f) continue;
    // ulp is the gap from a to the next float up.
    const double ulp = static_cast<double>(std::nextafter(a, 2.0f)) - a;
    // Keeps only draws with u - a below a quarter ulp, which leaves room for b between u - a and
    // half an ulp.
    if (u - a >= ulp / 4) continue;
    const float b = static_cast<float>(ulp * 3 / 8);  // below half an ulp of a, above u - a
    ASSERT_EQ(a + b, a);                              // a 32-bit sum would lose b
    ASSERT_LT(u, static_cast<double>(a) + b);

    DensityMatrix<float> dm(2);
    dm.at(0, 0) = {a, 0};
    dm.at(1, 1) = {b, 0};
    dm.at(3, 3) = {1.0f - a - b, 0};
    auto local = rng;
    // Outcome 0 needs u < a + b, which holds only when a + b is formed in double; a float sum
    // would leave a ≤ u and give outcome 1.
    EXPECT_FALSE(dm.measure_collapse(1, local)) << "u=" << u;
    ++checked;
  }
  // Fails if fewer than five of the 400 draws suited the construction.
  EXPECT_EQ(checked, 5);
}

}  // namespace
}  // namespace velmora
