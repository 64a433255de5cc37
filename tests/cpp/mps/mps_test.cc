/*
 * Tests the matrix product state: construction, the thin SVD, gate application checked against a
 * dense vector built from the same gates, truncation to a bond limit and its recorded weight,
 * right canonicalisation, the left environment update, seeded shot sampling, and the fatal
 * messages of bad operands. random_run drives an Mps and a dense reference in step, and
 * expect_bond_invariant and expect_right_orthonormal check the chain's structure after each stage.
 * Failure tests run under QuietFatal, which silences the fatal reporter for the test's duration
 * and then restores it. fatal_message turns a thrown FatalError into its text so that messages are
 * compared exactly.
 */
#include "velmora/mps/mps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mps/dense_reference.h"
#include "velmora/core/gates.h"
#include "velmora/core/panic.h"
#include "velmora/core/rng.h"

namespace velmora::mps {
namespace {

using mps_testing::C;
using mps_testing::Dense;

// Returns the FatalError's message, or "<no error>" when body returns normally; any other
// exception passes straight through.
std::string fatal_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const FatalError& e) {
    return e.message();
  }
  return "<no error>";
}

class QuietFatal : public ::testing::Test {
 protected:
  // Keeps the reporter that was installed before so that TearDown can put it back, and later tests
  // see the same reporter as before this one ran.
  void SetUp() override { previous_ = set_fatal_reporter([](const std::string&) {}); }
  void TearDown() override { set_fatal_reporter(previous_); }

 private:
  FatalReporter previous_;
};

// theta is used only by parametrised kinds such as Ry; fixed gates ignore the default of 0.
Mat2<double> gate2(GateKind kind, double theta = 0.0) { return matrix_2x2<double>(Gate::make(kind, theta)); }

// Row-major 4x4 with entry (row, col) at 4*row + col: it fixes indices 0 and 2 and swaps 1 and 3,
// which flips the high bit of the two-bit pair index when the low bit is 1.
Mat4<double> cnot_low_control() {
  Mat4<double> m{};
  m[0] = m[7] = m[10] = m[13] = {1.0, 0.0};  // (0,0), (1,3), (2,2), (3,1)
  return m;
}

// A random circuit of one-qubit unitaries and adjacent two-qubit unitaries,
// applied to the MPS and to a dense reference at the same time.
struct RandomRun {
  // The chain under test, with the bond limit given to random_run.
  Mps state;
  // The dense 2^n vector with every gate applied exactly, so truncation shows up as a difference.
  std::vector<C> reference;
};

// Each step draws from gen in a fixed order, so a seed fixes the whole circuit. About one step in
// three (and every step when n is 1) is a one-qubit gate on a random qubit. The others act on the
// pair (q, q+1) with q < n - 1. The n == 1 test also keeps gen() % (n - 1) from dividing by zero.
RandomRun random_run(uint64_t n, uint64_t chi, uint64_t seed, size_t n_gates) {
  std::mt19937_64 gen(seed);
  // Both sides start from |0...0>.
  RandomRun run{Mps(n, chi), mps_testing::zero_state(n)};
  for (size_t g = 0; g < n_gates; ++g) {
    if (n == 1 || gen() % 3 == 0) {
      const uint64_t q = gen() % n;
      const Mat2<double> u = mps_testing::random_mat2(gen);
      run.state.apply_one_qubit(u, q);
      run.reference = mps_testing::apply(mps_testing::one_qubit_operator(mps_testing::from_mat2(u), q, n), run.reference);
    } else {
      const uint64_t q = gen() % (n - 1);
      const Mat4<double> g4 = mps_testing::random_mat4(gen);
      run.state.apply_two_qubit_adjacent(g4, q);
      run.reference = mps_testing::apply(mps_testing::two_qubit_operator(g4, q, q + 1, n), run.reference);
    }
  }
  return run;
}

// Checks the chain's shape: n sites, outer bonds of 1, left * 2 * right entries per site (left 2
// and right 4 give 16), and each right bond equal to the next site's left bond.
void expect_bond_invariant(const Mps& m) {
  ASSERT_EQ(m.sites.size(), m.n_qubits);
  EXPECT_EQ(m.sites.front().left, 1u);
  EXPECT_EQ(m.sites.back().right, 1u);
  for (size_t q = 0; q < m.sites.size(); ++q) {
    EXPECT_EQ(m.sites[q].data.size(), m.sites[q].left * 2 * m.sites[q].right) << "site " << q;
    if (q + 1 < m.sites.size()) {
      EXPECT_EQ(m.sites[q].right, m.sites[q + 1].left) << "bond " << q;
    }
  }
}

// sum_s B[s] B[s]^dagger == I for every site but the first.
void expect_right_orthonormal(const Mps& m) {
  // Starts at site 1 because site 0 holds whatever norm the state has, which is below 1 after
  // truncation.
  for (size_t i = 1; i < m.sites.size(); ++i) {
    const Tensor3& b = m.sites[i];
    for (size_t j = 0; j < b.left; ++j)
      for (size_t jp = 0; jp < b.left; ++jp) {
        // Entry (j, jp) of sum_s B[s] B[s]^dagger, summed over the physical value s and the right
        // index r.
        C acc = 0.0;
        for (size_t s = 0; s < 2; ++s)
          for (size_t r = 0; r < b.right; ++r)
            acc += mps_testing::to_std(b.at(j, s, r)) * std::conj(mps_testing::to_std(b.at(jp, s, r)));
        EXPECT_NEAR(std::abs(acc - C(j == jp ? 1.0 : 0.0)), 0.0, 1e-12)
            << "site " << i << " (" << j << ", " << jp << ")";
      }
  }
}

// Qubit q becomes bit q of the index, the same order statevector uses; for example {1, 0, 1} gives
// 5.
uint64_t outcome_index(const Outcome& bits) {
  uint64_t index = 0;
  for (size_t q = 0; q < bits.size(); ++q) index |= uint64_t{bits[q]} << q;
  return index;
}

// A fresh chain is |000>: each site is 1 x 2 x 1 with amplitude exactly 1 on physical value 0 and
// a norm of exactly 1.
TEST(MpsNew, ProductZeroState) {
  const Mps m(3, 1);
  EXPECT_EQ(m.n_qubits, 3u);
  EXPECT_EQ(m.max_bond_dim, 1u);
  EXPECT_EQ(m.truncation_error_sum, 0.0);
  for (const Tensor3& site : m.sites) {
    EXPECT_EQ(site.left, 1u);
    EXPECT_EQ(site.right, 1u);
    ASSERT_EQ(site.data.size(), 2u);
    EXPECT_TRUE(site.data[0] == (C64{1.0, 0.0}));
    EXPECT_TRUE(site.data[1] == (C64{0.0, 0.0}));
  }
  EXPECT_EQ(m.norm_squared(), 1.0);
}

// Covers tall, wide, square and single-row shapes, with k = min(rows, cols). For example, 5x3
// gives k = 3, a 5x3 u and a 3x3 vt. The singular values must be non-negative and in descending
// order, and u sigma vt must rebuild the input to 1e-12.
TEST(ThinSvd, FactorsReconstructTallAndWideMatrices) {
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal;
  for (auto [rows, cols] : {std::pair<size_t, size_t>{5, 3}, {3, 5}, {4, 4}, {1, 6}}) {
    std::vector<C64> m(rows * cols);
    for (C64& z : m) z = {normal(gen), normal(gen)};
    const ThinSvd svd = thin_svd(m, rows, cols);
    const size_t k = std::min(rows, cols);
    ASSERT_EQ(svd.k, k);
    ASSERT_EQ(svd.u.size(), rows * k);
    ASSERT_EQ(svd.vt.size(), k * cols);
    for (size_t j = 0; j + 1 < k; ++j) EXPECT_GE(svd.sigma[j], svd.sigma[j + 1]);
    EXPECT_GE(svd.sigma[k - 1], 0.0);
    for (size_t i = 0; i < rows; ++i)
      for (size_t c = 0; c < cols; ++c) {
        C acc = 0.0;
        for (size_t j = 0; j < k; ++j)
          acc += mps_testing::to_std(svd.u[i * k + j]) * svd.sigma[j] * mps_testing::to_std(svd.vt[j * cols + c]);
        EXPECT_NEAR(std::abs(acc - mps_testing::to_std(m[i * cols + c])), 0.0, 1e-12) << rows << "x" << cols;
      }
    // Both u^dagger u and vt vt^dagger must equal the k x k identity.
    for (size_t a = 0; a < k; ++a)
      for (size_t b = 0; b < k; ++b) {
        C uu = 0.0, vv = 0.0;
        for (size_t i = 0; i < rows; ++i)
          uu += std::conj(mps_testing::to_std(svd.u[i * k + a])) * mps_testing::to_std(svd.u[i * k + b]);
        for (size_t c = 0; c < cols; ++c)
          vv += mps_testing::to_std(svd.vt[a * cols + c]) * std::conj(mps_testing::to_std(svd.vt[b * cols + c]));
        EXPECT_NEAR(std::abs(uu - C(a == b ? 1.0 : 0.0)), 0.0, 1e-12);
        EXPECT_NEAR(std::abs(vv - C(a == b ? 1.0 : 0.0)), 0.0, 1e-12);
      }
  }
}

// Without truncation the MPS is exact: amplitudes, norm and bond sizes match the dense state.
TEST(MpsExact, RandomCircuitsMatchDenseReference) {
  // A bond limit of 1024 is above anything an 8-qubit state can need, so no truncation may happen,
  // and each circuit has 4n gates.
  for (uint64_t n = 1; n <= 8; ++n)
    for (uint64_t seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      RandomRun run = random_run(n, 1024, 100 * n + seed, 4 * n);
      EXPECT_LT(mps_testing::max_abs_diff(run.reference, run.state.statevector()), 1e-10);
      EXPECT_NEAR(run.state.norm_squared(), 1.0, 1e-10);
      EXPECT_EQ(run.state.truncation_error_sum, 0.0);
      expect_bond_invariant(run.state);
      // Bond q can never exceed 2^min(q+1, n-q-1), the dimension of the smaller side of the cut; n
      // = 8 and q = 2 give 2^3 = 8.
      for (uint64_t q = 0; q + 1 < n; ++q)
        EXPECT_LE(run.state.sites[q].right, uint64_t{1} << std::min(q + 1, n - q - 1)) << "bond " << q;

      // Canonicalising must keep the amplitudes and the bond rules, and must leave sites 1 onward
      // right-orthonormal.
      run.state.right_canonicalize();
      EXPECT_LT(mps_testing::max_abs_diff(run.reference, run.state.statevector()), 1e-10);
      EXPECT_EQ(run.state.truncation_error_sum, 0.0);
      expect_bond_invariant(run.state);
      expect_right_orthonormal(run.state);
    }
}

// Qubit 0 is the low index bit, so H on qubit 0 puts kFracSqrt2 exactly at indices 0 and 1.
TEST(MpsOneQubit, HadamardOnQubitZeroIsBitZero) {
  Mps m(2, 4);
  m.apply_one_qubit(gate2(GateKind::H), 0);
  const std::vector<C64> v = m.statevector();
  const double r = kFracSqrt2;
  ASSERT_EQ(v.size(), 4u);
  EXPECT_TRUE(v[0] == (C64{r, 0.0}));
  EXPECT_TRUE(v[1] == (C64{r, 0.0}));
  EXPECT_TRUE(v[2] == (C64{0.0, 0.0}));
  EXPECT_TRUE(v[3] == (C64{0.0, 0.0}));
}

// 20 qubits is the largest size statevector accepts; X on qubit 19 puts all the weight at index
// 2^19.
TEST(MpsOneQubit, TwentyQubitDenseReadOut) {
  Mps m(20, 2);
  m.apply_one_qubit(gate2(GateKind::X), 19);
  const std::vector<C64> v = m.statevector();
  ASSERT_EQ(v.size(), size_t{1} << 20);
  EXPECT_TRUE(v[size_t{1} << 19] == (C64{1.0, 0.0}));
  EXPECT_TRUE(v[0] == (C64{0.0, 0.0}));
}

// A bond limit and the expected discarded weight, norm squared and size of bond 0 for a Bell pair.
struct BellCase {
  uint64_t chi;
  double truncation;
  double norm_sq;
  uint64_t bond;
};

// A Bell pair has two singular values of 1/sqrt2, each with weight 0.5. With chi = 1 one is
// dropped: truncation 0.5, norm 0.5, bond 1. With chi 2 or 64 both are kept and the state stays
// exact.
TEST(MpsTruncation, BellPairAgainstBondLimit) {
  for (const BellCase& c : {BellCase{1, 0.5, 0.5, 1}, BellCase{2, 0.0, 1.0, 2}, BellCase{64, 0.0, 1.0, 2}}) {
    SCOPED_TRACE("chi=" + std::to_string(c.chi));
    Mps m(2, c.chi);
    m.apply_one_qubit(gate2(GateKind::H), 0);
    m.apply_two_qubit_adjacent(cnot_low_control(), 0);
    EXPECT_NEAR(m.truncation_error_sum, c.truncation, 1e-15);
    EXPECT_NEAR(m.norm_squared(), c.norm_sq, 1e-15);
    EXPECT_EQ(m.sites[0].right, c.bond);
    expect_bond_invariant(m);
  }
}

// CNOT on |00> leaves a product state, yet the zero singular value is kept.
TEST(MpsTruncation, ZeroSingularValueStaysInBond) {
  // On |00> the CNOT output has singular values 1 and 0. The bond still grows to 2 with no weight
  // counted, and site 1's row for the second value is all zero.
  Mps m(2, 64);
  m.apply_two_qubit_adjacent(cnot_low_control(), 0);
  ASSERT_EQ(m.sites[0].right, 2u);
  EXPECT_EQ(m.truncation_error_sum, 0.0);
  const Tensor3& b = m.sites[1];
  for (size_t s = 0; s < 2; ++s) EXPECT_TRUE(b.at(1, s, 0) == (C64{0.0, 0.0}));
  EXPECT_NEAR(std::abs(mps_testing::to_std(b.at(0, 0, 0))), 1.0, 1e-15);
}

// On a product of normalised sites the pair is already canonical, so the
// norm drops by exactly the discarded weight.
TEST(MpsTruncation, DiscardedWeightIsLostNorm) {
  // chi = 1 lets each two-qubit gate keep a single singular value; q runs over the three
  // neighbouring pairs of the 4-qubit chain.
  std::mt19937_64 gen(17);
  for (uint64_t q = 0; q < 3; ++q) {
    Mps m(4, 1);
    for (uint64_t i = 0; i < 4; ++i) m.apply_one_qubit(mps_testing::random_mat2(gen), i);
    m.apply_two_qubit_adjacent(mps_testing::random_mat4(gen), q);
    EXPECT_GT(m.truncation_error_sum, 1e-6);
    EXPECT_NEAR(m.norm_squared() + m.truncation_error_sum, 1.0, 1e-12);
  }
}

TEST(MpsTruncation, BondLimitHoldsAndWeightAccumulates) {
  // For each chi, 40 rounds of one random one-qubit and one random two-qubit gate. Every bond must
  // stay within chi, and the summed discarded weight must never decrease.
  for (uint64_t chi : {1u, 2u, 3u}) {
    SCOPED_TRACE("chi=" + std::to_string(chi));
    std::mt19937_64 gen(chi);
    Mps m(8, chi);
    double previous = 0.0;
    for (int g = 0; g < 40; ++g) {
      m.apply_one_qubit(mps_testing::random_mat2(gen), gen() % 8);
      m.apply_two_qubit_adjacent(mps_testing::random_mat4(gen), gen() % 7);
      for (const Tensor3& site : m.sites) EXPECT_LE(site.right, chi);
      EXPECT_GE(m.truncation_error_sum, previous);
      previous = m.truncation_error_sum;
    }
    expect_bond_invariant(m);
    EXPECT_GT(m.truncation_error_sum, 0.0);
    EXPECT_LT(m.norm_squared(), 1.0);
    // The dense read-out is the truncated state itself, not renormalised.
    double dense_norm = 0.0;
    // Sums |a|^2 over the dense read-out instead of calling norm_squared, so the two routes to the
    // norm are compared.
    for (const C64& a : m.statevector()) dense_norm += a.re * a.re + a.im * a.im;
    EXPECT_NEAR(dense_norm, m.norm_squared(), 1e-12);
  }
}

// chi = 3 on 7 qubits with 40 gates is truncated (asserted below). Canonicalising must keep the
// amplitudes, norm and recorded weight, and may only shrink bonds.
TEST(MpsCanonical, RightCanonicalizeAfterTruncationKeepsTheState) {
  RandomRun run = random_run(7, 3, 42, 40);
  const std::vector<C64> before = run.state.statevector();
  const double norm = run.state.norm_squared();
  const double truncation = run.state.truncation_error_sum;
  std::vector<uint64_t> bonds;
  for (const Tensor3& s : run.state.sites) bonds.push_back(s.right);
  ASSERT_GT(truncation, 0.0);

  run.state.right_canonicalize();
  EXPECT_NEAR(run.state.norm_squared(), norm, 1e-12);
  EXPECT_EQ(run.state.truncation_error_sum, truncation);
  std::vector<C> expected;
  for (const C64& a : before) expected.push_back(mps_testing::to_std(a));
  EXPECT_LT(mps_testing::max_abs_diff(expected, run.state.statevector()), 1e-12);
  for (size_t q = 0; q < bonds.size(); ++q) EXPECT_LE(run.state.sites[q].right, bonds[q]);
  expect_right_orthonormal(run.state);
}

// E' = A^T E conj(A): the conjugate sits on the second index.
TEST(MpsEnvironment, ConjugateOnTheSecondIndex) {
  // A single site with left 1 and right 2, read through at(0, s, r).
  Tensor3 site{{{1.0, 2.0}, {0.5, -1.0}, {-3.0, 0.25}, {2.0, 1.5}}, 1, 2};
  const Environment one;
  // No value sums over both physical values, while 0 or 1 keeps only that value's slice.
  for (std::optional<uint8_t> physical : {std::optional<uint8_t>{}, std::optional<uint8_t>{0}, std::optional<uint8_t>{1}}) {
    const Environment e = update_left_env(one, site, physical);
    ASSERT_EQ(e.dim, 2u);
    for (size_t r = 0; r < 2; ++r)
      for (size_t rp = 0; rp < 2; ++rp) {
        // Expected E'(r, rp) = sum_s A(0,s,r) conj(A(0,s,rp)), since the default Environment acts
        // as a 1x1 one.
        C expected = 0.0;
        for (uint8_t s = 0; s < 2; ++s)
          if (!physical || *physical == s)
            expected += mps_testing::to_std(site.at(0, s, r)) * std::conj(mps_testing::to_std(site.at(0, s, rp)));
        EXPECT_NEAR(std::abs(mps_testing::to_std(e.at(r, rp)) - expected), 0.0, 1e-15) << r << "," << rp;
      }
  }
}

// ---- sampling ----

TEST(MpsSample, ZeroStateAlwaysAllZerosAndDrawsPerQubit) {
  // Every shot of the zero state is 000. Sampling takes one uniform draw per qubit per shot, 3 *
  // 50 = 150, so a twin advanced by 150 draws must be at the same position.
  const Mps m(3, 4);
  auto rng = sim::ChaCha12Rng::seed_from_u64(9);
  auto twin = sim::ChaCha12Rng::seed_from_u64(9);
  const SampleCounts counts = m.sample(50, rng);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->first, (Outcome{0, 0, 0}));
  EXPECT_EQ(counts.begin()->second, 50u);
  for (int i = 0; i < 150; ++i) twin.uniform();
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// Zero shots give empty counts and leave the generator where it was.
TEST(MpsSample, ZeroShotsDrawNothing) {
  const Mps m(2, 4);
  auto rng = sim::ChaCha12Rng::seed_from_u64(1);
  auto twin = sim::ChaCha12Rng::seed_from_u64(1);
  EXPECT_TRUE(m.sample(0, rng).empty());
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// One qubit: the bit is 1 exactly when the draw reaches p0 / (p0 + p1).
TEST(MpsSample, BitIsOneWhenDrawReachesP0Share) {
  // Ry(1.1) gives p0 = cos^2(0.55), about 0.727. The twin replays the same draws, and each draw of
  // at least p0 counts as a 1.
  const double theta = 1.1;
  Mps m(1, 1);
  m.apply_one_qubit(gate2(GateKind::Ry, theta), 0);
  const double p0 = std::cos(theta / 2) * std::cos(theta / 2);
  auto rng = sim::ChaCha12Rng::seed_from_u64(77);
  auto twin = sim::ChaCha12Rng::seed_from_u64(77);
  uint64_t expected_ones = 0;
  for (int i = 0; i < 400; ++i) expected_ones += twin.uniform() >= p0 ? 1 : 0;
  uint64_t ones = 0;
  for (const auto& [bits, count] : m.sample(400, rng)) ones += bits.at(0) == 1 ? count : 0;
  EXPECT_EQ(ones, expected_ones);
  EXPECT_GT(expected_ones, 0u);
}

// Only 00 and 11 may occur, each near 1000 of the 2000 shots; the bound of 850 leaves room for
// sampling noise.
TEST(MpsSample, BellPairGivesCorrelatedBits) {
  Mps m(2, 2);
  m.apply_one_qubit(gate2(GateKind::H), 0);
  m.apply_two_qubit_adjacent(cnot_low_control(), 0);
  m.right_canonicalize();
  auto rng = sim::ChaCha12Rng::seed_from_u64(5);
  const SampleCounts counts = m.sample(2000, rng);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts.at(Outcome{0, 0}), 850u);
  EXPECT_GT(counts.at(Outcome{1, 1}), 850u);
}

// chi = 1 keeps one branch of the pair, so all 300 shots give the same outcome with equal bits;
// which branch is kept is not fixed here.
TEST(MpsSample, TruncatedBellPairIsOneBranch) {
  Mps m(2, 1);
  m.apply_one_qubit(gate2(GateKind::H), 0);
  m.apply_two_qubit_adjacent(cnot_low_control(), 0);
  m.right_canonicalize();
  auto rng = sim::ChaCha12Rng::seed_from_u64(5);
  const SampleCounts counts = m.sample(300, rng);
  ASSERT_EQ(counts.size(), 1u);
  const Outcome& bits = counts.begin()->first;
  EXPECT_EQ(bits[0], bits[1]);
}

// Frequencies follow |psi|^2 / <psi|psi> of the truncated state.
TEST(MpsSample, FrequenciesFollowRenormalisedDistribution) {
  // Covers both a truncated chain (chi 2) and an exact one (chi 64). The probabilities come from
  // the amplitudes taken before canonicalising, divided by norm_squared because a truncated state
  // is not normalised. The bound is five binomial standard deviations plus 1e-9, so any
  // zero-probability index must show no shots.
  for (uint64_t chi : {2u, 64u}) {
    SCOPED_TRACE("chi=" + std::to_string(chi));
    RandomRun run = random_run(6, chi, 2024 + chi, 30);
    const std::vector<C64> psi = run.state.statevector();
    const double norm = run.state.norm_squared();
    run.state.right_canonicalize();
    auto rng = sim::ChaCha12Rng::seed_from_u64(chi);
    const uint64_t shots = 20000;
    const SampleCounts counts = run.state.sample(shots, rng);
    std::vector<double> freq(psi.size(), 0.0);
    uint64_t total = 0;
    for (const auto& [bits, count] : counts) {
      freq[outcome_index(bits)] += double(count) / shots;
      total += count;
    }
    EXPECT_EQ(total, shots);
    for (size_t i = 0; i < psi.size(); ++i) {
      const double p = (psi[i].re * psi[i].re + psi[i].im * psi[i].im) / norm;
      EXPECT_NEAR(freq[i], p, 5 * std::sqrt(p * (1 - p) / shots) + 1e-9) << "index " << i;
    }
  }
}

// ---- failures ----

using MpsFailure = QuietFatal;

// Each body must raise FatalError with exactly this text. "qubits tested first" shows n_qubits is
// checked before the bond limit. The pair at q = 2 on 3 qubits reaches q1 = 3.
TEST_F(MpsFailure, MessagesOfOperands) {
  const struct {
    const char* what;
    std::function<void()> body;
    std::string message;
  } cases[] = {
      {"no qubits", [] { (void)Mps(0, 1); }, "Mps::new requires n_qubits >= 1"},
      {"qubits tested first", [] { (void)Mps(0, 0); }, "Mps::new requires n_qubits >= 1"},
      {"no bond", [] { (void)Mps(3, 0); }, "Mps::new requires max_bond_dim >= 1"},
      {"one-qubit range", [] { Mps(3, 2).apply_one_qubit(gate2(GateKind::X), 3); },
       "qubit 3 out of range for 3 qubits"},
      {"pair past the end", [] { Mps(3, 2).apply_two_qubit_adjacent(cnot_low_control(), 2); },
       "apply_two_qubit_adjacent: q0=2 q1=3 out of range for 3 qubits (Stage 1 supports only adjacent sites)"},
      {"dense limit", [] { Mps(21, 1).statevector(); },
       "Mps::statevector() is debug-only and limited to n_qubits <= 20"},
      {"physical value", [] { update_left_env(Environment{}, Mps(1, 1).sites[0], uint8_t{2}); },
       "internal error: entered unreachable code: physical must be 0 or 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fatal_message(c.body), c.message) << c.what;
}

// A non-finite gate entry fails the decomposition and leaves the state as it was.
TEST_F(MpsFailure, NonFiniteGateIsNaNSingularValue) {
  // Entry 5 is (1,1) of the gate. The state is first entangled on sites 1 and 2, and then the bad
  // gate is applied to pair 0. The decomposition must fail, and every site and the recorded weight
  // must equal the copy taken before.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Mps m(3, 4);
    m.apply_one_qubit(gate2(GateKind::H), 1);
    m.apply_two_qubit_adjacent(cnot_low_control(), 1);
    const Mps before = m;
    Mat4<double> g = cnot_low_control();
    g[5] = {bad, 0.0};
    EXPECT_EQ(fatal_message([&] { m.apply_two_qubit_adjacent(g, 0); }), "Singular value was NaN");
    for (size_t q = 0; q < 3; ++q) {
      EXPECT_EQ(m.sites[q].left, before.sites[q].left);
      EXPECT_EQ(m.sites[q].right, before.sites[q].right);
      for (size_t i = 0; i < m.sites[q].data.size(); ++i) EXPECT_TRUE(m.sites[q].data[i] == before.sites[q].data[i]);
    }
    EXPECT_EQ(m.truncation_error_sum, before.truncation_error_sum);
  }
}

// Site 1 is given a left bond of 2 while site 0's right bond stays 1, and in the second chain the
// last site is given a right bond of 2; statevector must assert on each.
TEST_F(MpsFailure, DenseReadOutAssertsBonds) {
  Mps mismatch(3, 2);
  mismatch.sites[1] = Tensor3{std::vector<C64>(8), 2, 2};
  mismatch.sites[2] = Tensor3{std::vector<C64>(4), 2, 1};
  EXPECT_EQ(fatal_message([&] { mismatch.statevector(); }),
            "assertion `left == right` failed: MPS bond dimension mismatch at site 1\n  left: 1\n right: 2");

  Mps open_end(2, 2);
  open_end.sites[1] = Tensor3{std::vector<C64>(4), 1, 2};
  EXPECT_EQ(fatal_message([&] { open_end.statevector(); }),
            "assertion `left == right` failed: MPS final right bond must be 1, got 2\n  left: 1\n right: 2");
}

}  // namespace
}  // namespace velmora::mps
