// Tests for the noise channels: checked construction, Kraus lists and trajectory steps.
#include "velmora/core/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "velmora/core/panic.h"

namespace velmora {
namespace {

using sim::ChaCha12Rng;
using Ctor = std::optional<NoiseChannel> (*)(double, std::string*);

// Fatal errors are expected here; keep their reports off standard error.
class QuietFatalReports {
 public:
  // Swaps in a reporter that does nothing and keeps the one set_fatal_reporter returns. The
  // destructor restores it, so reporting resumes even when the test body throws.
  QuietFatalReports() : previous_(set_fatal_reporter([](const std::string&) {})) {}
  ~QuietFatalReports() { set_fatal_reporter(previous_); }

 private:
  FatalReporter previous_;
};

// Runs f with reports silenced and returns the FatalError message. If f returns normally, the
// result is "<no error>", so a missing failure shows up as a readable mismatch in EXPECT_EQ.
std::string fatal_text(const std::function<void()>& f) {
  QuietFatalReports quiet;
  try {
    f();
  } catch (const FatalError& e) {
    return e.message();
  }
  return "<no error>";
}

// Returns the output a fresh generator seeded with `seed` gives after discarding `consumed`
// values. If rng.next_u64() equals peek_after(seed, k), the code under test used exactly as much
// of the stream as k next_u64 calls; peek_after(21, 1) is the second output.
uint64_t peek_after(uint64_t seed, size_t consumed) {
  ChaCha12Rng r = ChaCha12Rng::seed_from_u64(seed);
  for (size_t i = 0; i < consumed; ++i) r.next_u64();
  return r.next_u64();
}

TEST(NoiseChannelTest, ConstructorsRefuseValuesOutsideTheUnitInterval) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Ctor ctor;
    double value;
    const char* text;
  };
  // Each value lies outside [0, 1]: NaN, both infinities, and 1.0000000000000002, the first double
  // above 1. Each must give an empty optional and this exact message. The message prints NaN as
  // "NaN", infinities as "inf" or "-inf", and decimals in their shortest round-trip form.
  for (const Case& c : std::vector<Case>{
           {&NoiseChannel::bit_flip, 2.0, "bit_flip: p must be in [0, 1], got 2"},
           {&NoiseChannel::depolarizing, 1.5, "depolarizing: p must be in [0, 1], got 1.5"},
           {&NoiseChannel::phase_flip, -0.25, "phase_flip: p must be in [0, 1], got -0.25"},
           {&NoiseChannel::amplitude_damping, nan, "amplitude_damping: gamma must be in [0, 1], got NaN"},
           {&NoiseChannel::bit_flip, inf, "bit_flip: p must be in [0, 1], got inf"},
           {&NoiseChannel::phase_flip, -inf, "phase_flip: p must be in [0, 1], got -inf"},
           {&NoiseChannel::amplitude_damping, 1.0000000000000002,
            "amplitude_damping: gamma must be in [0, 1], got 1.0000000000000002"},
       }) {
    std::string error;
    EXPECT_FALSE(c.ctor(c.value, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.text);
  }
}

TEST(NoiseChannelTest, ConstructorsAcceptTheClosedIntervalAndRenderDebugText) {
  struct Case {
    Ctor ctor;
    double value;
    NoiseKind kind;
    const char* text;
  };
  // Both closed ends, 0 and 1, are accepted, and integral values render with ".0" in the debug
  // text.
  for (const Case& c : std::vector<Case>{
           {&NoiseChannel::bit_flip, 0.1, NoiseKind::BitFlip, "BitFlip { p: 0.1 }"},
           {&NoiseChannel::phase_flip, 0.0, NoiseKind::PhaseFlip, "PhaseFlip { p: 0.0 }"},
           {&NoiseChannel::depolarizing, 1.0, NoiseKind::Depolarizing, "Depolarizing { p: 1.0 }"},
           {&NoiseChannel::amplitude_damping, 0.25, NoiseKind::AmplitudeDamping,
            "AmplitudeDamping { gamma: 0.25 }"},
       }) {
    std::string error;
    const auto ch = c.ctor(c.value, &error);
    ASSERT_TRUE(ch.has_value()) << c.text;
    // A successful construction leaves the error slot empty.
    EXPECT_EQ(error, "");
    EXPECT_EQ(ch->kind, c.kind);
    // The parameter is stored as given, with no clamping or rounding.
    EXPECT_EQ(ch->param, c.value);
    EXPECT_EQ(noise_debug_text(*ch), c.text);
  }
  // A null error slot is allowed.
  EXPECT_FALSE(NoiseChannel::bit_flip(-1.0, nullptr).has_value());
}

template <typename T>
class NoiseTypedTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Every TYPED_TEST below runs once with float amplitudes and once with double.
TYPED_TEST_SUITE(NoiseTypedTest, Precisions);

TYPED_TEST(NoiseTypedTest, KrausListsAreComplete) {
  using T = TypeParam;
  // Float entries carry about 7 significant digits, hence the looser bound.
  const double tol = std::is_same_v<T, float> ? 1e-6 : 1e-14;
  for (NoiseKind kind : {NoiseKind::BitFlip, NoiseKind::PhaseFlip, NoiseKind::Depolarizing,
                         NoiseKind::AmplitudeDamping}) {
    for (double p : {0.0, 0.1, 0.37, 0.5, 1.0}) {
      SCOPED_TRACE(noise_debug_text(NoiseChannel{kind, p}));
      const auto ops = kraus_operators<T>(NoiseChannel{kind, p});
      // Depolarizing has one operator per Pauli including the identity, which makes four; the
      // other channels have two.
      ASSERT_EQ(ops.size(), kind == NoiseKind::Depolarizing ? 4u : 2u);
      // sum_k K^dagger K, entry (r, c) = sum_i conj(K[i][r]) K[i][c], in 64-bit.
      double sum[2][2][2] = {};
      for (const auto& k : ops)
        for (int r = 0; r < 2; ++r)
          for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 2; ++i) {
              const Complex<T> a = k[2 * i + r], b = k[2 * i + c];
              // conj(a) * b expanded: the real part is ar*br + ai*bi and the imaginary part is
              // ar*bi - ai*br.
              sum[r][c][0] += double(a.re) * double(b.re) + double(a.im) * double(b.im);
              sum[r][c][1] += double(a.re) * double(b.im) - double(a.im) * double(b.re);
            }
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
          EXPECT_NEAR(sum[r][c][0], r == c ? 1.0 : 0.0, tol) << r << c;
          EXPECT_NEAR(sum[r][c][1], 0.0, tol) << r << c;
        }
    }
  }
}

TYPED_TEST(NoiseTypedTest, KrausEntriesAreRoundedOnceFromSixtyFourBits) {
  using T = TypeParam;
  const auto dep = kraus_operators<T>(NoiseChannel{NoiseKind::Depolarizing, 0.3});
  // For p = 0.3 the identity weight is sqrt(1 - 0.225) = sqrt(0.775) and each Pauli weight is
  // sqrt(0.075). Both are computed in double and cast once, and the four operators are compared
  // exactly.
  const T a = static_cast<T>(std::sqrt(1.0 - 0.75 * 0.3)), b = static_cast<T>(std::sqrt(0.3 / 4.0));
  EXPECT_EQ(dep[0], (Mat2<T>{{{a, 0}, {0, 0}, {0, 0}, {a, 0}}}));
  EXPECT_EQ(dep[1], (Mat2<T>{{{0, 0}, {b, 0}, {b, 0}, {0, 0}}}));
  EXPECT_EQ(dep[2], (Mat2<T>{{{0, 0}, {0, -b}, {0, b}, {0, 0}}}));  // -i, +i as in Y
  EXPECT_EQ(dep[3], (Mat2<T>{{{b, 0}, {0, 0}, {0, 0}, {-b, 0}}}));
  const auto ad = kraus_operators<T>(NoiseChannel{NoiseKind::AmplitudeDamping, 0.3});
  // With gamma = 0.3, K0 = diag(1, sqrt(0.7)) and K1 holds sqrt(0.3) at row 0, column 1. K1 moves
  // the |1> part to |0>.
  EXPECT_EQ(ad[0], (Mat2<T>{{{1, 0}, {0, 0}, {0, 0}, {static_cast<T>(std::sqrt(0.7)), 0}}}));
  EXPECT_EQ(ad[1], (Mat2<T>{{{0, 0}, {static_cast<T>(std::sqrt(0.3)), 0}, {0, 0}, {0, 0}}}));
}

TYPED_TEST(NoiseTypedTest, KrausNormSqLeavesTheStateAlone) {
  using T = TypeParam;
  // |+> on qubit 1 of two qubits, qubit 0 in |0>.
  const T r = static_cast<T>(0.7071067811865476);
  // Qubit 1 set means index bit 1, so the two nonzero amplitudes sit at indices 0 and 2.
  StateVector<T> s(2);
  s.amplitudes = {{r, 0}, {0, 0}, {r, 0}, {0, 0}};
  const auto before = s.amplitudes;
  const auto ad = kraus_operators<T>(NoiseChannel{NoiseKind::AmplitudeDamping, 0.5});
  // K1 keeps only the qubit-1 |1> part scaled by sqrt(0.5): 0.5 * 0.5 = 0.25. K0 gives 0.5 + 0.5 *
  // 0.5 = 0.75, and the two weights sum to 1.
  EXPECT_NEAR(kraus_norm_sq<T>(s.span(), ad[1], 1), 0.25, 1e-7);
  EXPECT_NEAR(kraus_norm_sq<T>(s.span(), ad[0], 1), 0.75, 1e-7);
  EXPECT_EQ(kraus_norm_sq<T>(s.span(), ad[1], 0), 0.0);  // qubit 0 holds no |1> part
  // kraus_norm_sq must only read the state.
  EXPECT_EQ(s.amplitudes, before);
}

TYPED_TEST(NoiseTypedTest, EveryChannelDrawsExactlyOnceEvenAtTheEnds) {
  using T = TypeParam;
  for (NoiseKind kind : {NoiseKind::BitFlip, NoiseKind::PhaseFlip, NoiseKind::Depolarizing,
                         NoiseKind::AmplitudeDamping}) {
    // At both end points the channel's outcome is certain, yet each must still consume exactly one
    // draw. This keeps the random stream aligned between runs whatever the parameter.
    for (double p : {0.0, 1.0}) {
      SCOPED_TRACE(noise_debug_text(NoiseChannel{kind, p}));
      StateVector<T> s(2);
      ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(21);
      apply_to<T>(NoiseChannel{kind, p}, s, 1, rng);
      EXPECT_EQ(rng.next_u64(), peek_after(21, 1));
      // p = 0 must also leave the state bit-for-bit at its initial |00>.
      if (p == 0.0) {
        StateVector<T> fresh(2);
        EXPECT_EQ(s.amplitudes, fresh.amplitudes);
      }
    }
  }
}

TYPED_TEST(NoiseTypedTest, BitFlipOfOneAlwaysFlips) {
  using T = TypeParam;
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
  for (int i = 0; i < 50; ++i) {
    StateVector<T> s(2);
    apply_to<T>(NoiseChannel{NoiseKind::BitFlip, 1.0}, s, 1, rng);
    // Starting from |00>, flipping qubit 1 moves the whole amplitude to index 2 (bit 1 set).
    EXPECT_EQ(s.amplitudes[2], (Complex<T>{1, 0}));
    EXPECT_EQ(s.amplitudes[0], (Complex<T>{0, 0}));
  }
}

// 5 binomial standard deviations around n * p.
void expect_binomial(uint64_t hits, uint64_t n, double p) {
  // For n = 20000 and p = 0.1, the mean is 2000 and sigma is sqrt(1800), about 42.4, so hits must
  // fall within about 212 of 2000.
  const double sigma = std::sqrt(static_cast<double>(n) * p * (1.0 - p));
  EXPECT_NEAR(static_cast<double>(hits), static_cast<double>(n) * p, 5.0 * sigma);
}

TYPED_TEST(NoiseTypedTest, BitFlipTrajectoriesFlipAtRateP) {
  using T = TypeParam;
  const NoiseChannel ch{NoiseKind::BitFlip, 0.1};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(12345);
  // Seeded identically, the replica replays the single uniform draw each trajectory uses, so every
  // step can be checked against the exact rule and not only the overall rate.
  ChaCha12Rng replica = ChaCha12Rng::seed_from_u64(12345);
  constexpr uint64_t kTrajectories = 20000;
  uint64_t flips = 0;
  for (uint64_t i = 0; i < kTrajectories; ++i) {
    StateVector<T> s(1);
    apply_to<T>(ch, s, 0, rng);
    // Starting from |0>, a flip puts the full amplitude on index 1.
    const bool flipped = s.amplitudes[1] == Complex<T>{1, 0};
    ASSERT_EQ(flipped, replica.uniform() < 0.1) << i;  // the flip follows u < p exactly
    flips += flipped;
  }
  expect_binomial(flips, kTrajectories, 0.1);
}

// Which Pauli acted on (0.6, 0.8): I, X, Y and Z all give different results.
template <typename T>
int pauli_applied(const StateVector<T>& s) {
  const T a = static_cast<T>(0.6), b = static_cast<T>(0.8);
  const auto& v = s.amplitudes;
  if (v[0] == Complex<T>{a, 0} && v[1] == Complex<T>{b, 0}) return 0;
  if (v[0] == Complex<T>{b, 0} && v[1] == Complex<T>{a, 0}) return 1;
  if (v[0].re == 0 && v[0].im == -b && v[1].re == 0 && v[1].im == a) return 2;
  if (v[0] == Complex<T>{a, 0} && v[1] == Complex<T>{-b, 0}) return 3;
  return -1;
}

TYPED_TEST(NoiseTypedTest, DepolarizingPicksPaulisByTheCumulativeRule) {
  using T = TypeParam;
  for (double p : {1.0, 0.6}) {
    SCOPED_TRACE(p);
    const NoiseChannel ch{NoiseKind::Depolarizing, p};
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(77);
    ChaCha12Rng replica = ChaCha12Rng::seed_from_u64(77);
    // o is the identity weight 1 - 3p/4 and q the weight of each of X, Y and Z. For p = 0.6, o =
    // 0.55 and q = 0.15, giving cumulative cut points 0.55, 0.70 and 0.85. At p = 1 all four
    // weights are 0.25.
    const double o = 1.0 - 0.75 * p, q = 0.25 * p;
    constexpr uint64_t kTrajectories = 20000;
    uint64_t seen[4] = {};
    for (uint64_t i = 0; i < kTrajectories; ++i) {
      StateVector<T> s(1);
      s.amplitudes = {{static_cast<T>(0.6), 0}, {static_cast<T>(0.8), 0}};
      apply_to<T>(ch, s, 0, rng);
      const int which = pauli_applied(s);
      ASSERT_GE(which, 0) << i;
      const double u = replica.uniform();
      // Thresholds are summed in the order I, X, Y, Z, and each later one is built by adding q to
      // the previous cut point.
      const int expected = u < o ? 0 : u < q + o ? 1 : u < q + (q + o) ? 2 : 3;
      ASSERT_EQ(which, expected) << i << " u=" << u;
      ++seen[which];
    }
    expect_binomial(seen[0], kTrajectories, o);
    for (int k = 1; k < 4; ++k) expect_binomial(seen[k], kTrajectories, q);
  }
}

TYPED_TEST(NoiseTypedTest, AmplitudeDampingOfOneEmptiesTheExcitedState) {
  using T = TypeParam;
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(4);
  for (int i = 0; i < 50; ++i) {
    StateVector<T> one(1);
    one.amplitudes = {{0, 0}, {1, 0}};
    apply_to<T>(NoiseChannel{NoiseKind::AmplitudeDamping, 1.0}, one, 0, rng);
    // gamma = 1 moves |1> to |0> on every trajectory.
    EXPECT_EQ(one.amplitudes[0], (Complex<T>{1, 0}));
    EXPECT_EQ(one.amplitudes[1], (Complex<T>{0, 0}));

    // |0> is a fixed point for any gamma.
    StateVector<T> zero(1);
    apply_to<T>(NoiseChannel{NoiseKind::AmplitudeDamping, 0.7}, zero, 0, rng);
    // K0 leaves |0> as it is and K1 sends it to zero, so only K0 can be drawn.
    EXPECT_EQ(zero.amplitudes[0], (Complex<T>{1, 0}));
    EXPECT_EQ(zero.amplitudes[1], (Complex<T>{0, 0}));
  }
}

TYPED_TEST(NoiseTypedTest, AmplitudeDampingOnPlusDecaysWithProbabilityGammaHalf) {
  using T = TypeParam;
  const double tol = std::is_same_v<T, float> ? 1e-6 : 1e-14;
  const T r = static_cast<T>(0.7071067811865476);
  const NoiseChannel ch{NoiseKind::AmplitudeDamping, 0.5};
  const auto ops = kraus_operators<T>(ch);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(99);
  ChaCha12Rng replica = ChaCha12Rng::seed_from_u64(99);
  constexpr uint64_t kTrajectories = 20000;
  uint64_t decays = 0;
  for (uint64_t i = 0; i < kTrajectories; ++i) {
    StateVector<T> s(1);
    s.amplitudes = {{r, 0}, {r, 0}};
    // The weight is read before apply_to changes s. For |+> and gamma 0.5 it is 0.5 + 0.25 = 0.75,
    // so decay (u >= w0) has probability 0.25.
    const double w0 = kraus_norm_sq<T>(s.span(), ops[0], 0);
    apply_to<T>(ch, s, 0, rng);
    const bool decayed = !(replica.uniform() < w0);
    if (decayed) {
      ++decays;
      ASSERT_NEAR(double(s.amplitudes[0].re), 1.0, tol) << i;
      ASSERT_EQ(s.amplitudes[1], (Complex<T>{0, 0})) << i;
    } else {
      // Without decay K0 gives (r, r*sqrt(0.5)) with norm squared 0.75. Renormalised, this is
      // (1/sqrt(1.5), sqrt(0.5)/sqrt(1.5)).
      ASSERT_NEAR(double(s.amplitudes[0].re), 1.0 / std::sqrt(1.5), tol) << i;
      ASSERT_NEAR(double(s.amplitudes[1].re), std::sqrt(0.5) / std::sqrt(1.5), tol) << i;
    }
  }
  expect_binomial(decays, kTrajectories, 0.25);
}

TYPED_TEST(NoiseTypedTest, KrausStepChoosesByCumulativeWeightWithoutRenormalisingThem) {
  using T = TypeParam;
  // Two operators with weights 0.25 and 0.25 on |0>: c = [0.25, 1.0 (pinned)],
  // so the second operator is taken for every u >= 0.25, i.e. three times in four.
  const Mat2<T> half_id = {{{T(0.5), 0}, {0, 0}, {0, 0}, {T(0.5), 0}}};
  const Mat2<T> half_x = {{{0, 0}, {T(0.5), 0}, {T(0.5), 0}, {0, 0}}};
  const std::vector<Mat2<T>> ops = {half_id, half_x};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(8);
  ChaCha12Rng replica = ChaCha12Rng::seed_from_u64(8);
  for (int i = 0; i < 200; ++i) {
    StateVector<T> s(1);
    apply_kraus_single_qubit<T>(s, ops, 0, rng);
    // Mirrors the pinned cumulative cut: only u < 0.25 keeps the first operator.
    const bool second = replica.uniform() >= 0.25;
    // Either way the result is renormalised to a unit basis state.
    EXPECT_EQ(s.amplitudes[second ? 1 : 0], (Complex<T>{1, 0})) << i;
    EXPECT_EQ(s.amplitudes[second ? 0 : 1], (Complex<T>{0, 0})) << i;
  }
}

TYPED_TEST(NoiseTypedTest, BadTargetsFailBeforeTheStateOrGeneratorIsTouched) {
  using T = TypeParam;
  StateVector<T> s(2);
  s.amplitudes = {{T(0.5), 0}, {T(0.5), 0}, {T(0.5), 0}, {T(0.5), 0}};
  const auto before = s.amplitudes;
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(6);
  const auto ops = kraus_operators<T>(NoiseChannel{NoiseKind::BitFlip, 0.5});
  const std::vector<Mat2<T>> none;

  // With 2 qubits the valid targets are 0 and 1, so 2 is the first out-of-range value; 70 is past
  // any 64-bit index shift too.
  EXPECT_EQ(fatal_text([&] { apply_to<T>(NoiseChannel{NoiseKind::BitFlip, 0.5}, s, 2, rng); }),
            "NoiseChannel::apply_to: target 2 가 범위 벗어남 (n_qubits=2)");
  EXPECT_EQ(fatal_text([&] { apply_to<T>(NoiseChannel{NoiseKind::AmplitudeDamping, 0.5}, s, 70, rng); }),
            "NoiseChannel::apply_to: target 70 가 범위 벗어남 (n_qubits=2)");
  EXPECT_EQ(fatal_text([&] { apply_kraus_single_qubit<T>(s, ops, 3, rng); }),
            "apply_kraus_single_qubit: target 3 가 범위 벗어남 (n_qubits=2)");
  // The target is checked before the list.
  EXPECT_EQ(fatal_text([&] { apply_kraus_single_qubit<T>(s, none, 5, rng); }),
            "apply_kraus_single_qubit: target 5 가 범위 벗어남 (n_qubits=2)");
  // A valid target paired with an empty list reaches the list check.
  EXPECT_EQ(fatal_text([&] { apply_kraus_single_qubit<T>(s, none, 0, rng); }),
            "apply_kraus_single_qubit: kraus_ops 가 비었음");

  // None of the failing calls may have written an amplitude.
  EXPECT_EQ(s.amplitudes, before);
  // peek_after(6, 0) is the generator's first output, so no failing call drew from it.
  EXPECT_EQ(rng.next_u64(), peek_after(6, 0));
}

}  // namespace
}  // namespace velmora
