// Tests for the Kraus-form channels: completeness, closed forms on small states, refusals, one draw per step.
#include "velmora/core/channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/operations.h"

namespace velmora {
namespace {

using sim::ChaCha12Rng;

NoiseChannel make(std::optional<NoiseChannel> ch) {
  EXPECT_TRUE(ch.has_value());
  return *ch;
}

std::vector<NoiseChannel> all_channels() {
  return {make(NoiseChannel::pauli(0.1, 0.2, 0.3, nullptr)),
          make(NoiseChannel::two_qubit_depolarizing(0.4, nullptr)),
          make(NoiseChannel::thermal_relaxation(40.0, 60.0, 5.0, nullptr)),
          make(NoiseChannel::thermal_relaxation(std::numeric_limits<double>::infinity(), 10.0, 3.0, nullptr))};
}

TEST(KrausChannels, EveryListIsComplete) {
  for (const NoiseChannel& ch : all_channels()) {
    const size_t dim = size_t{1} << ch.width();
    for (size_t i = 0; i < dim; ++i)
      for (size_t j = 0; j < dim; ++j) {
        double re = 0.0, im = 0.0;
        for (const auto& k : ch.kraus->ops)
          for (size_t r = 0; r < dim; ++r) {
            const auto p = cmul(conj(k[r * dim + i]), k[r * dim + j]);
            re += p.re;
            im += p.im;
          }
        EXPECT_NEAR(re, i == j ? 1.0 : 0.0, 1e-14) << noise_debug_text(ch);
        EXPECT_NEAR(im, 0.0, 1e-14);
      }
  }
}

TEST(KrausChannels, RefusalsExplainThemselves) {
  std::string error;
  EXPECT_FALSE(NoiseChannel::thermal_relaxation(10.0, 20.5, 1.0, &error));
  EXPECT_EQ(error, "thermal_relaxation: t2 must be at most 2*t1, got t1=10, t2=20.5");
  EXPECT_FALSE(NoiseChannel::pauli(0.5, 0.5, 0.25, &error));
  EXPECT_EQ(error, "pauli: px + py + pz must be at most 1, got 1.25");
  EXPECT_FALSE(NoiseChannel::from_kraus({{{1, 0}, {0, 0}, {0, 0}, {0, 0}}}, 1, &error));
  EXPECT_EQ(error,
            "kraus: the operators are not complete: sum K^dagger K differs from the identity by 1 (tolerance 1e-10)");
  EXPECT_FALSE(NoiseChannel::from_kraus({{{1, 0}}}, 1, &error));
  EXPECT_EQ(error, "kraus: operator 0 has 1 entries, expected 4");
}

template <typename T>
class KrausChannelsTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KrausChannelsTyped, Precisions);

TYPED_TEST(KrausChannelsTyped, FullTwoQubitDepolarizingGivesTheMaximallyMixedPair) {
  using T = TypeParam;
  // A 3-qubit |+>|0>|1> state; the channel on (2, 0) leaves qubit 1 alone.
  DensityMatrix<T> rho(3);
  rho.apply_unitary_1q(matrix_2x2<T>(Gate::make(GateKind::H)), 1);
  rho.apply_unitary_1q(matrix_2x2<T>(Gate::make(GateKind::X)), 2);
  const uint64_t targets[] = {2, 0};
  apply_channel_exact<T>(make(NoiseChannel::two_qubit_depolarizing(1.0, nullptr)), rho, targets);
  const double tol = std::is_same_v<T, float> ? 1e-6 : 1e-14;
  for (uint64_t i = 0; i < 8; ++i)
    for (uint64_t j = 0; j < 8; ++j) {
      // I/4 on qubits 0 and 2 times |+><+| on qubit 1: 1/8 wherever bits 0 and 2 agree.
      const double expected = ((i ^ j) & 0b101) == 0 ? 0.125 : 0.0;
      EXPECT_NEAR(static_cast<double>(rho.at(i, j).re), expected, tol) << i << "," << j;
      EXPECT_NEAR(static_cast<double>(rho.at(i, j).im), 0.0, tol);
    }
}

TYPED_TEST(KrausChannelsTyped, TrajectoryStepDrawsOnceAndKeepsTheNorm) {
  using T = TypeParam;
  for (const NoiseChannel& ch : all_channels()) {
    StateVector<T> state(3);
    apply_single_qubit_gate<T>(state.span(), matrix_2x2<T>(Gate::make(GateKind::H)), 0);
    apply_single_qubit_gate<T>(state.span(), matrix_2x2<T>(Gate::make(GateKind::H)), 1);
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3), twin = rng;
    const std::vector<uint64_t> targets = ch.width() == 2 ? std::vector<uint64_t>{1, 2} : std::vector<uint64_t>{1};
    apply_channel_trajectory<T>(ch, state, targets, rng);
    twin.uniform();
    EXPECT_EQ(rng.next_u64(), twin.next_u64()) << noise_debug_text(ch);
    double norm = 0.0;
    for (const auto& a : state.amplitudes) norm += double(a.re) * a.re + double(a.im) * a.im;
    EXPECT_NEAR(norm, 1.0, 1e-6);
  }
}

// The weight of a two-qubit Kraus operator, formed from the state, equals the
// sum over a copy with the operator applied by the gate kernel (squares in T,
// added in index order), bit for bit: for Pauli products with zero entries,
// a dense operator, operands in either order, and a state holding an infinity
// (where a zero entry's product is NaN and must not be left out).
TEST(KrausChannels, TwoQubitWeightEqualsCopyThroughKernel) {
  std::string error;
  std::vector<Mat4<float>> ops = kraus_operators_2q<float>(*NoiseChannel::two_qubit_depolarizing(0.3, &error));
  Mat4<float> dense;
  for (size_t i = 0; i < 16; ++i) dense[i] = {0.1f * static_cast<float>(i) - 0.7f, 0.05f * static_cast<float>(i % 5)};
  ops.push_back(dense);
  Mat4<float> moving{};  // one entry per row with both parts nonzero: only zero entries turn an infinity into NaN
  for (size_t r = 0; r < 4; ++r) moving[4 * r + (r ^ 1)] = {0.5f, 0.5f};
  ops.push_back(moving);
  StateVector<float> state(5);
  for (size_t i = 0; i < state.size(); ++i)
    state.amplitudes[i] = {std::sin(1.3f * static_cast<float>(i)), std::cos(0.7f * static_cast<float>(i * i))};
  StateVector<float> with_inf = state;
  with_inf.amplitudes[6] = {std::numeric_limits<float>::infinity(), 0.0f};
  for (const StateVector<float>* s : {&state, &with_inf}) {
    for (auto [q0, q1] : {std::pair<size_t, size_t>{0, 1}, {3, 1}, {4, 2}}) {
      for (const auto& k : ops) {
        StateVector<float> copy = *s;
        apply_two_qubit_gate<float>(copy.span(), k, q0, q1);
        double expected = 0.25;
        for (const auto& a : copy.amplitudes) expected += static_cast<double>(a.re * a.re + a.im * a.im);
        const double got = two_qubit_kraus_norm_sq<float>(s->span(), k, q0, q1, 0.25);
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(got)) << q0 << "," << q1 << " gave " << got;
        } else {
          EXPECT_EQ(got, expected) << q0 << "," << q1;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora
