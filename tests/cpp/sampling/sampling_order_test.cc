// Batched, sorted sampling and the half-state collapse against the plain one-draw-at-a-time forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "velmora/sampling/measurement.h"

namespace velmora::sim {
namespace {

// A random cumulative list with runs of zero-probability entries and ties.
std::vector<double> random_cdf(size_t n, std::mt19937_64& gen) {
  std::vector<double> p(n);
  std::uniform_real_distribution<double> w(0.0, 1.0);
  double total = 0;
  for (double& x : p) {
    x = gen() % 4 == 0 ? 0.0 : w(gen);
    total += x;
  }
  std::vector<double> cdf(n);
  double acc = 0;
  for (size_t i = 0; i < n; ++i) cdf[i] = acc += p[i] / total;
  cdf.back() = 1.0;
  return cdf;
}

TEST(SamplingOrderTest, CountsEqualOneSearchPerDraw) {
  std::mt19937_64 gen(9);
  for (size_t n_qubits : {1, 3, 10}) {
    const auto cdf = random_cdf(size_t{1} << n_qubits, gen);
    // Beyond one batch of draws as well.
    for (uint64_t shots : {1, 17, 1000, 70000}) {
      ChaCha12Rng a = ChaCha12Rng::seed_from_u64(shots), b = ChaCha12Rng::seed_from_u64(shots);
      Counts expected;
      for (uint64_t s = 0; s < shots; ++s) ++expected[full_register_key(cdf_search(cdf, b.uniform()), n_qubits)];
      EXPECT_EQ(sample_from_cdf(cdf, shots, n_qubits, a), expected);
      EXPECT_EQ(a.next_u64(), b.next_u64()) << "one draw per shot";

      const std::vector<std::pair<size_t, size_t>> map = {{0, 1}, {n_qubits - 1, 0}, {0, 5}};
      ChaCha12Rng c = ChaCha12Rng::seed_from_u64(shots + 1), d = ChaCha12Rng::seed_from_u64(shots + 1);
      Counts expected_map;
      for (uint64_t s = 0; s < shots; ++s) {
        const size_t i = cdf_search(cdf, d.uniform());
        const uint8_t reg[2] = {static_cast<uint8_t>((i >> (n_qubits - 1)) & 1), static_cast<uint8_t>(i & 1)};
        ++expected_map[cbit_register_key(reg)];
      }
      EXPECT_EQ(sample_from_cdf_with_cbit_map(cdf, shots, map, 2, c), expected_map);
    }
  }
}

// The four full sweeps the collapse used to make, kept here as the reference.
template <typename T>
uint8_t collapse_by_full_sweeps(std::vector<Complex<T>>& amps, size_t q, ChaCha12Rng& rng) {
  const uint64_t mask = uint64_t{1} << q;
  double p1 = 0.0;
  for (size_t i = 0; i < amps.size(); ++i)
    if (i & mask) p1 += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
  const uint8_t outcome = rng.uniform() < p1 ? 1 : 0;
  for (size_t i = 0; i < amps.size(); ++i)
    if ((i & mask) != (outcome ? mask : 0)) amps[i] = {T(0), T(0)};
  double norm = 0.0;
  for (const auto& a : amps) norm += static_cast<double>(a.re * a.re + a.im * a.im);
  if (norm > 0.0) {
    const T scale = static_cast<T>(1.0 / std::sqrt(norm));
    for (auto& a : amps) a = {a.re * scale, a.im * scale};
  }
  return outcome;
}

// A random unnormalised state in which about one amplitude in four is a zero
// with a negative sign on one part.
template <typename T>
StateVector<T> random_state_with_signed_zeros(size_t n, std::mt19937_64& gen) {
  std::normal_distribution<double> g;
  StateVector<T> state(n);
  for (auto& a : state.amplitudes) {
    if (gen() % 4 == 0) {
      a = gen() % 2 ? Complex<T>{T(-0.0), T(0)} : Complex<T>{T(0), T(-0.0)};
    } else {
      a = {static_cast<T>(g(gen)), static_cast<T>(g(gen))};
    }
  }
  return state;
}

template <typename T>
class CollapseTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CollapseTest, Precisions);

// Bit for bit, for every qubit, on random states holding signed zeros, through
// a measure_all-like sequence and through reset.
TYPED_TEST(CollapseTest, BitIdenticalToFullSweeps) {
  using T = TypeParam;
  std::mt19937_64 gen(4);
  for (size_t n : {1, 4, 9}) {
    for (uint64_t seed = 0; seed < 6; ++seed) {
      StateVector<T> state = random_state_with_signed_zeros<T>(n, gen);
      std::vector<Complex<T>> expected = state.amplitudes;
      ChaCha12Rng a = ChaCha12Rng::seed_from_u64(seed), b = ChaCha12Rng::seed_from_u64(seed);
      for (size_t q = 0; q < n; ++q) {
        const size_t qubit = (q * 7 + seed) % n;
        EXPECT_EQ(measure_qubit_inplace(state, qubit, a), collapse_by_full_sweeps(expected, qubit, b));
        ASSERT_EQ(0, std::memcmp(state.amplitudes.data(), expected.data(), expected.size() * sizeof(Complex<T>)));
      }
      reset_qubit(state, 0, a);
      EXPECT_EQ(state.amplitudes[1].re, T(0));
      EXPECT_EQ(a.next_u64(), (b.uniform(), b.next_u64())) << "reset draws once";
    }
  }
}

// measure_all_inplace visits only the amplitudes that can still be nonzero;
// it matches measuring every qubit in turn over the whole state, bit for bit.
TYPED_TEST(CollapseTest, MeasureAllEqualsQubitByQubit) {
  using T = TypeParam;
  std::mt19937_64 gen(8);
  for (size_t n : {1, 3, 8}) {
    for (uint64_t seed = 0; seed < 8; ++seed) {
      StateVector<T> state = random_state_with_signed_zeros<T>(n, gen);
      std::vector<Complex<T>> expected = state.amplitudes;
      ChaCha12Rng a = ChaCha12Rng::seed_from_u64(seed), b = ChaCha12Rng::seed_from_u64(seed);
      uint64_t expected_bits = 0;
      for (size_t q = 0; q < n; ++q) expected_bits |= uint64_t{collapse_by_full_sweeps(expected, q, b)} << q;
      EXPECT_EQ(measure_all_inplace(state, a), expected_bits);
      EXPECT_EQ(0, std::memcmp(state.amplitudes.data(), expected.data(), expected.size() * sizeof(Complex<T>)));
      EXPECT_EQ(a.next_u64(), b.next_u64());
    }
  }
}

}  // namespace
}  // namespace velmora::sim
