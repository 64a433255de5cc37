// Density-matrix operations on the kernel pool: the same bits for any thread count, and the block-wise two-qubit Kraus sum.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/random_circuit.h"
#include "velmora/core/channels.h"
#include "velmora/core/density.h"
#include "velmora/core/threads.h"
#include "velmora/sim/engine.h"

namespace velmora {
namespace {

class DensityThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override { set_num_threads(threads_); }
  const size_t threads_ = num_threads();
};

template <typename T>
bool same_bits(const DensityMatrix<T>& a, const DensityMatrix<T>& b) {
  return a.data().size() == b.data().size() &&
         std::memcmp(a.data().data(), b.data().data(), a.data().size() * sizeof(Complex<T>)) == 0;
}

// Every operation, on a matrix past the parallel cut-off (7 qubits, 16384
// entries): one thread and two give the same bits, and so does the seeded
// measurement's outcome.
TEST_F(DensityThreadsTest, EveryOperationIsIndependentOfThreads) {
  std::string error;
  const auto damp = kraus_operators<double>(*NoiseChannel::amplitude_damping(0.3, &error));
  const auto dep2 = kraus_operators_2q<double>(*NoiseChannel::two_qubit_depolarizing(0.2, &error));
  std::mt19937_64 gen(3);
  sim::Circuit gates = testing::random_circuit(7, 30, gen);
  auto evolve = [&](size_t threads) {
    set_num_threads(threads);
    DensityMatrix<double> rho(7);
    for (const auto& ins : gates.instructions) {
      const auto& g = std::get<sim::ApplyGate>(ins.v);
      sim::apply_gate_typed_density(rho, g.gate, g.targets);
    }
    rho.apply_kraus_1q(damp, 6);
    rho.apply_kraus_2q(dep2, 5, 1);
    rho.apply_controlled_swap(0, 6, 3);
    sim::ChaCha12Rng rng = sim::ChaCha12Rng::seed_from_u64(9);
    const bool outcome = rho.measure_collapse(4, rng);
    rho.reset_qubit(2);
    return std::make_pair(rho, outcome);
  };
  const auto one = evolve(1);
  const auto two = evolve(2);
  EXPECT_TRUE(same_bits(one.first, two.first));
  EXPECT_EQ(one.second, two.second);
}

// The block-wise sum equals, bit for bit, the sum of full copies each put
// through apply_unitary_2q, added in list order onto zero.
TEST_F(DensityThreadsTest, TwoQubitKrausEqualsSumOfUnitarySweeps) {
  std::string error;
  std::vector<Mat4<float>> ops = kraus_operators_2q<float>(*NoiseChannel::two_qubit_depolarizing(0.3, &error));
  std::mt19937_64 gen(8);
  std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
  Mat4<float> dense;  // a non-unitary operator with no zero entry
  for (auto& z : dense) z = {entry(gen), entry(gen)};
  ops.push_back(dense);
  for (size_t n : {2, 3, 7}) {
    DensityMatrix<float> rho(n);
    sim::Circuit gates = testing::random_circuit(n, 12, gen);
    for (const auto& ins : gates.instructions) {
      const auto& g = std::get<sim::ApplyGate>(ins.v);
      sim::apply_gate_typed_density(rho, g.gate, g.targets);
    }
    for (auto [q0, q1] : {std::pair<size_t, size_t>{0, 1}, {1, 0}, {n - 1, 0}}) {
      DensityMatrix<float> expected = rho;
      std::vector<Complex<float>> sum(rho.data().size(), Complex<float>{0, 0});
      for (const auto& k : ops) {
        DensityMatrix<float> term = rho;
        term.apply_unitary_2q(k, q0, q1);
        for (size_t i = 0; i < sum.size(); ++i) sum[i] = cadd(sum[i], term.data()[i]);
      }
      std::copy(sum.begin(), sum.end(), expected.data().begin());
      DensityMatrix<float> got = rho;
      apply_kraus_2q_density<float>(got, ops, q0, q1);
      EXPECT_TRUE(same_bits(expected, got)) << "n=" << n << " on (" << q0 << ", " << q1 << ")";
    }
  }
}

// Whole runs: exact noise and the per-shot density walk (mid-circuit
// measurement, reset, control flow) give the same matrix and counts on 1 and 2 threads.
TEST_F(DensityThreadsTest, RunsAreIndependentOfThreads) {
  std::string error;
  const NoiseChannel dep = *NoiseChannel::depolarizing(0.1, &error);
  const NoiseChannel dep2 = *NoiseChannel::two_qubit_depolarizing(0.1, &error);
  std::mt19937_64 gen(17);
  sim::Circuit noisy = testing::random_circuit(8, 20, gen);
  noisy.add_noise(dep, 3);
  noisy.add_channel(dep2, {7, 2});
  noisy.measure_all();
  sim::Circuit dynamic = testing::random_circuit(7, 10, gen);
  dynamic.measure(1, 0);
  dynamic.reset(1);
  sim::Circuit body(7);
  body.x(4);
  dynamic.add_if_else({0}, 1, body.instructions, std::nullopt);
  dynamic.measure_all();
  for (const sim::Circuit* c : {&noisy, &dynamic}) {
    std::vector<sim::DensityF64> results;
    for (size_t threads : {1, 2}) {
      set_num_threads(threads);
      sim::ExecutionEngine e;
      e.backend = sim::BackendKind::DensityMatrix;
      e.seed = 4;
      results.push_back(std::get<sim::DensityF64>(sim::run(e, *c, c == &noisy ? 300 : 40)));
    }
    EXPECT_TRUE(same_bits(results[0].density, results[1].density));
    EXPECT_EQ(results[0].counts, results[1].counts);
  }
}

}  // namespace
}  // namespace velmora
