// Tests for shot sampling, count keys, and in-place measurement and reset.
#include "velmora/sampling/measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmora::sim {
namespace {

// The list is copied into the amplitudes as given, in index order, with no normalising, which the
// CDF test relies on.
template <typename T>
StateVector<T> make_state(uint64_t n, std::initializer_list<Complex<T>> amps) {
  StateVector<T> s(n);
  s.amplitudes.assign(amps.begin(), amps.end());
  return s;
}

// The generator's next output, to check how many draws an operation consumed.
uint64_t peek_after(uint64_t seed, size_t consumed) {
  // A fresh generator with the same seed throws away `consumed` outputs and returns the next one.
  // Comparing a live generator's next_u64 against this shows how many draws an operation used; for
  // example, after 17 shots it must match peek_after(5, 17).
  ChaCha12Rng r = ChaCha12Rng::seed_from_u64(seed);
  for (size_t i = 0; i < consumed; ++i) r.next_u64();
  return r.next_u64();
}

// Sums every count, so a sample call can be checked for one key per shot however the keys are
// split.
uint64_t total(const Counts& c) {
  uint64_t n = 0;
  for (const auto& [key, count] : c) n += count;
  return n;
}

// Bit 0 of the index is the last character, and widths above 64 pad with leading zeros: index 1 at
// 66 qubits gives 65 zeros and then "1".
TEST(MeasurementKeyTest, FullRegisterKeyIsZeroPaddedMostSignificantFirst) {
  struct Case {
    uint64_t index, n_qubits;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {0, 1, "0"}, {1, 1, "1"}, {0, 3, "000"}, {1, 3, "001"}, {4, 3, "100"}, {5, 4, "0101"},
           {~0ull, 64, std::string(64, '1')}, {1, 66, std::string(65, '0') + "1"}}) {
    EXPECT_EQ(full_register_key(c.index, c.n_qubits), c.key) << c.index << " " << c.n_qubits;
  }
}

TEST(MeasurementKeyTest, CbitRegisterKeyPutsCbitZeroLast) {
  // The first byte becomes the rightmost character, so {1, 0, 0} reads "001"; an empty register
  // gives the empty key.
  EXPECT_EQ(cbit_register_key(std::vector<uint8_t>{}), "");
  EXPECT_EQ(cbit_register_key(std::vector<uint8_t>{1, 0, 0}), "001");
  EXPECT_EQ(cbit_register_key(std::vector<uint8_t>{0, 0, 1}), "100");
  // Any non-zero byte reads as 1.
  EXPECT_EQ(cbit_register_key(std::vector<uint8_t>{0, 7}), "10");
}

TEST(MeasurementSearchTest, TiesMoveOnAndTheResultIsClamped) {
  // The search returns the first index whose entry exceeds u, so entries equal to u are passed
  // over. u = 0.25 skips indices 0 and 1 (both 0.25) and lands on 2, and u = 0.5 skips index 2 to
  // land on 3.
  const std::vector<double> cdf = {0.25, 0.25, 0.5, 1.0};
  struct Case {
    double u;
    size_t index;
  };
  for (const Case& c : std::vector<Case>{{0.0, 0}, {0.2499, 0}, {0.25, 2}, {0.3, 2}, {0.5, 3}, {0.999, 3}}) {
    EXPECT_EQ(cdf_search(cdf, c.u), c.index) << c.u;
  }
  // A table that falls short of u (rounding) still yields the last index.
  EXPECT_EQ(cdf_search(std::vector<double>{0.3, 0.6, 0.9}, 0.95), 2u);
}

template <typename T>
class MeasurementTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Each typed test below runs once with float and once with double amplitudes.
TYPED_TEST_SUITE(MeasurementTest, Precisions);

TYPED_TEST(MeasurementTest, CdfOfOneIsZeroThenOneAndAlwaysPicksIndexOne) {
  using T = TypeParam;
  // A one-qubit |1> gives |amp|^2 of 0 and 1, so the CDF is {0, 1}.
  const auto one = make_state<T>(1, {{0, 0}, {1, 0}});
  EXPECT_EQ(build_cdf<T>(one.span()), (std::vector<double>{0.0, 1.0}));
  // Even u = 0 skips index 0, whose cumulative value 0 is <= u.
  EXPECT_EQ(cdf_search(std::vector<double>{0.0, 1.0}, 0.0), 1u);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  // Every draw lands on index 1, so all 100 shots give key "1".
  EXPECT_EQ(sample<T>(one, 100, rng), (Counts{{"1", 100}}));
  EXPECT_EQ(sample_once<T>(one, rng), "1");
}

TYPED_TEST(MeasurementTest, CdfAccumulatesInOrderAndPinsTheLastEntry) {
  using T = TypeParam;
  // Deliberately not normalised: total 0.5, yet the last entry reads 1.0.
  const auto s = make_state<T>(2, {{T(0.5), 0}, {0, 0}, {0, T(0.5)}, {0, 0}});
  // The squared magnitudes accumulate as 0.25, 0.25, 0.5, 0.5, but the last entry is forced to
  // 1.0.
  EXPECT_EQ(build_cdf<T>(s.span()), (std::vector<double>{0.25, 0.25, 0.5, 1.0}));
}

TYPED_TEST(MeasurementTest, BellStateNeverYieldsMixedKeys) {
  using T = TypeParam;
  // r is about 1/sqrt(2), so |00> and |11> each have probability of about 0.5.
  const T r = static_cast<T>(0.7071067811865476);
  const auto bell = make_state<T>(2, {{r, 0}, {0, 0}, {0, 0}, {r, 0}});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(7);
  const Counts counts = sample<T>(bell, 2000, rng);
  EXPECT_EQ(total(counts), 2000u);
  // Indices 1 and 2 have zero amplitude, so only "00" and "11" can appear.
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_GT(counts.count("00"), 0u);
  EXPECT_GT(counts.count("11"), 0u);
  // 2000 fair coin flips: 5 sigma is about 112.
  EXPECT_NEAR(static_cast<double>(counts.at("00")), 1000.0, 112.0);
}

TYPED_TEST(MeasurementTest, SamplingDrawsOncePerShotAndNothingForZeroShots) {
  using T = TypeParam;
  const T r = static_cast<T>(0.7071067811865476);
  const auto plus = make_state<T>(1, {{r, 0}, {r, 0}});
  const std::vector<std::pair<size_t, size_t>> map = {{0, 0}};

  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
  // Zero shots give empty counts from both samplers and consume no draw, so the next output equals
  // the first of the stream.
  EXPECT_TRUE(sample<T>(plus, 0, rng).empty());
  EXPECT_TRUE(sample_with_cbit_map<T>(plus, 0, map, 1, rng).empty());
  EXPECT_EQ(rng.next_u64(), peek_after(5, 0));

  rng = ChaCha12Rng::seed_from_u64(5);
  // 17 shots must consume exactly 17 draws.
  sample<T>(plus, 17, rng);
  EXPECT_EQ(rng.next_u64(), peek_after(5, 17));

  rng = ChaCha12Rng::seed_from_u64(5);
  // 9 mapped shots plus one sample_once consume 10 draws in total.
  sample_with_cbit_map<T>(plus, 9, map, 1, rng);
  sample_once<T>(plus, rng);
  EXPECT_EQ(rng.next_u64(), peek_after(5, 10));
}

TYPED_TEST(MeasurementTest, SampledKeysFollowTheDraws) {
  using T = TypeParam;
  // Probabilities 0.25 on each index of two qubits.
  const auto s = make_state<T>(2, {{T(0.5), 0}, {T(0.5), 0}, {T(0.5), 0}, {T(0.5), 0}});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
  // The replica shares the seed, so it reproduces the draws that sample takes.
  ChaCha12Rng replica = ChaCha12Rng::seed_from_u64(11);
  const Counts counts = sample<T>(s, 400, rng);
  Counts expected;
  const std::vector<double> cdf = {0.25, 0.5, 0.75, 1.0};
  // Rebuilding each key from the replica's draws pins sample to one cdf_search per shot, in draw
  // order, and not just to the right distribution.
  for (int i = 0; i < 400; ++i) ++expected[full_register_key(cdf_search(cdf, replica.uniform()), 2)];
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(counts.size(), 4u);
}

TYPED_TEST(MeasurementTest, CbitMapWritesOnlyMappedBits) {
  using T = TypeParam;
  const T r = static_cast<T>(0.7071067811865476);
  const auto plus = make_state<T>(1, {{r, 0}, {r, 0}});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);

  // Qubit 0 into cbit 1 of a 2-cbit register: cbit 0 is never written.
  const std::vector<std::pair<size_t, size_t>> to_cbit1 = {{0, 1}};
  // Only cbit 1 is written, and it is the left character of a 2-character key, so the keys are
  // "00" or "10".
  const Counts c1 = sample_with_cbit_map<T>(plus, 500, to_cbit1, 2, rng);
  EXPECT_EQ(total(c1), 500u);
  EXPECT_EQ(c1.size(), 2u);
  EXPECT_GT(c1.count("00"), 0u);
  EXPECT_GT(c1.count("10"), 0u);

  // A later pair for the same cbit wins; pairs beyond the register are skipped.
  // |10> (qubit 1 set) with qubit 1 then qubit 0 into cbit 0, and qubit 1 into cbit 5.
  const auto s = make_state<T>(2, {{0, 0}, {0, 0}, {1, 0}, {0, 0}});
  // {1,0} writes 1 to cbit 0, {0,0} overwrites it with qubit 0's 0, {1,5} lies beyond the 3-cbit
  // register, and {1,2} writes 1 to cbit 2. The register is {0, 0, 1}, so the key is "100".
  const std::vector<std::pair<size_t, size_t>> pairs = {{1, 0}, {0, 0}, {1, 5}, {1, 2}};
  EXPECT_EQ(sample_with_cbit_map<T>(s, 10, pairs, 3, rng), (Counts{{"100", 10}}));

  // An empty register gives the empty key for every shot.
  EXPECT_EQ(sample_with_cbit_map<T>(s, 4, pairs, 0, rng), (Counts{{"", 4}}));
}

TYPED_TEST(MeasurementTest, MeasureOnPlusCollapsesWithUnitNorm) {
  using T = TypeParam;
  const T r = static_cast<T>(0.7071067811865476);
  bool seen[2] = {false, false};
  // Forty seeds are used; the final check requires both outcomes to appear among them.
  for (uint64_t seed = 0; seed < 40; ++seed) {
    auto s = make_state<T>(1, {{r, 0}, {r, 0}});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
    ChaCha12Rng replica = ChaCha12Rng::seed_from_u64(seed);
    // p1 = r^2 widened; outcome 1 exactly when the draw is below it.
    const double p1 = static_cast<double>(r * r);
    const uint8_t outcome = measure_qubit_inplace<T>(s, 0, rng);
    // The replica's first uniform draw predicts the outcome, which ties the measurement to a
    // single draw compared against p1.
    EXPECT_EQ(outcome, replica.uniform() < p1 ? 1 : 0);
    EXPECT_EQ(rng.next_u64(), replica.next_u64());  // exactly one draw
    seen[outcome] = true;
    // The surviving amplitude is rescaled by 1/|r| to about 1, and the other is exactly zero.
    const Complex<T> kept = s.amplitudes[outcome], dropped = s.amplitudes[1 - outcome];
    EXPECT_EQ(dropped, (Complex<T>{0, 0}));
    EXPECT_NEAR(static_cast<double>(kept.re), 1.0, 1e-6);
    EXPECT_EQ(kept.im, T(0));
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TYPED_TEST(MeasurementTest, MeasureKeepsTheOtherQubitsAmplitudes) {
  using T = TypeParam;
  // (|00> + |01> + |11>)/sqrt(3) as 0.5, 0.5, 0, sqrt(0.5): measure qubit 1.
  const T h = T(0.5), r = static_cast<T>(0.7071067811865476);
  for (uint64_t seed = 0; seed < 20; ++seed) {
    // Qubit 1 reads 1 only at index 3, with probability r^2 = 0.5. Outcome 0 keeps indices 0 and
    // 1, each 0.5 scaled by 1/sqrt(0.5), which gives sqrt(0.5).
    auto s = make_state<T>(2, {{h, 0}, {h, 0}, {0, 0}, {r, 0}});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
    if (measure_qubit_inplace<T>(s, 1, rng) == 1) {
      EXPECT_EQ(s.amplitudes[0], (Complex<T>{0, 0}));
      EXPECT_EQ(s.amplitudes[1], (Complex<T>{0, 0}));
      EXPECT_NEAR(static_cast<double>(s.amplitudes[3].re), 1.0, 1e-6);
    } else {
      EXPECT_NEAR(static_cast<double>(s.amplitudes[0].re), std::sqrt(0.5), 1e-6);
      EXPECT_NEAR(static_cast<double>(s.amplitudes[1].re), std::sqrt(0.5), 1e-6);
      EXPECT_EQ(s.amplitudes[3], (Complex<T>{0, 0}));
    }
  }
}

TYPED_TEST(MeasurementTest, MeasureOnOneAlwaysReadsOne) {
  using T = TypeParam;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    // The |0> part is zero, so every seed must read 1, and the amplitude 1 is left as it is.
    auto s = make_state<T>(1, {{0, 0}, {1, 0}});
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
    EXPECT_EQ(measure_qubit_inplace<T>(s, 0, rng), 1);
    EXPECT_EQ(s.amplitudes[1], (Complex<T>{1, 0}));
  }
}

TYPED_TEST(MeasurementTest, ResetBringsTheQubitToZeroWithOneDraw) {
  using T = TypeParam;
  auto one = make_state<T>(1, {{0, 0}, {1, 0}});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(9);
  // Reset measures first, using one draw (checked against peek_after(9, 1)), then moves a 1
  // outcome back to 0.
  reset_qubit<T>(one, 0, rng);
  EXPECT_EQ(one.amplitudes[0], (Complex<T>{1, 0}));
  EXPECT_EQ(one.amplitudes[1], (Complex<T>{0, 0}));
  EXPECT_EQ(rng.next_u64(), peek_after(9, 1));

  // Reset of qubit 0 on |11> moves the amplitude to |10> (index 2) and keeps qubit 1.
  auto both = make_state<T>(2, {{0, 0}, {0, 0}, {0, 0}, {0, 1}});
  // The generator continues from the first reset; the input is definite, so the draw's value does
  // not change the result.
  reset_qubit<T>(both, 0, rng);
  EXPECT_EQ(both.amplitudes[2], (Complex<T>{0, 1}));
  EXPECT_EQ(both.amplitudes[3], (Complex<T>{0, 0}));

  // On a Bell state the result is |00> or |10>, each normalised.
  const T r = static_cast<T>(0.7071067811865476);
  for (uint64_t seed = 0; seed < 10; ++seed) {
    auto bell = make_state<T>(2, {{r, 0}, {0, 0}, {0, 0}, {r, 0}});
    ChaCha12Rng g = ChaCha12Rng::seed_from_u64(seed);
    // Measuring qubit 0 collapses both qubits. Outcome 0 keeps |00>, and outcome 1 keeps |11>,
    // which reset moves to index 2, so exactly one of indices 0 and 2 is nonzero.
    reset_qubit<T>(bell, 0, g);
    const double a0 = static_cast<double>(bell.amplitudes[0].re);
    const double a2 = static_cast<double>(bell.amplitudes[2].re);
    EXPECT_EQ(bell.amplitudes[1], (Complex<T>{0, 0}));
    EXPECT_EQ(bell.amplitudes[3], (Complex<T>{0, 0}));
    EXPECT_NEAR(a0 * a0 + a2 * a2, 1.0, 1e-6);
    EXPECT_TRUE(a0 == 0.0 || a2 == 0.0);
  }
}

}  // namespace
}  // namespace velmora::sim
