// Gate fusion: the blocks it forms, and fused runs within rounding of the gate-by-gate walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/random_circuit.h"
#include "velmora/core/dense_kernel.h"
#include "velmora/core/kernels.h"
#include "velmora/core/threads.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/fusion.h"

namespace velmora::sim {
namespace {

class FusionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_kernel_path(std::nullopt);
    set_num_threads(threads_);
  }
  const size_t threads_ = num_threads();
};

SimulationResult run_with(bool fusion, Precision precision, const Circuit& c, uint64_t shots, uint64_t seed) {
  ExecutionEngine e;
  e.seed = seed;
  e.precision = precision;
  e.fusion = fusion;
  return run(e, c, shots);
}

template <typename Sv>
double max_difference(const SimulationResult& a, const SimulationResult& b) {
  const auto& x = std::get<Sv>(a).state.amplitudes;
  const auto& y = std::get<Sv>(b).state.amplitudes;
  EXPECT_EQ(x.size(), y.size());
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i)
    worst = std::max({worst, std::abs(double(x[i].re) - double(y[i].re)), std::abs(double(x[i].im) - double(y[i].im))});
  return worst;
}

double max_difference(Precision p, const SimulationResult& a, const SimulationResult& b) {
  return p == Precision::F64 ? max_difference<StatevectorF64>(a, b) : max_difference<StatevectorF32>(a, b);
}

double tolerance(Precision p) { return p == Precision::F64 ? 1e-12 : 1e-5; }

std::vector<const ApplyGate*> gates_of(const Circuit& c) {
  std::vector<const ApplyGate*> out;
  for (const auto& ins : c.instructions)
    if (const auto* g = std::get_if<ApplyGate>(&ins.v)) out.push_back(g);
  return out;
}

// Every gate lands in exactly one block holding its operands, no block is
// wider than the cost table allows, and on every qubit the gates come in
// their circuit order: the conditions for the blocks' product to be the circuit.
void expect_valid_blocks(const Circuit& c, const std::vector<FusedBlock>& blocks, size_t max_qubits) {
  const auto gates = gates_of(c);
  std::map<const ApplyGate*, size_t> position;
  for (size_t i = 0; i < gates.size(); ++i) position[gates[i]] = i;
  std::vector<size_t> last_on_qubit(c.n_qubits, 0);
  std::vector<bool> seen_on_qubit(c.n_qubits, false);
  size_t total = 0;
  for (const auto& b : blocks) {
    EXPECT_LE(b.qubits.size(), max_qubits);
    EXPECT_TRUE(std::is_sorted(b.qubits.begin(), b.qubits.end()));
    for (const ApplyGate* g : b.gates) {
      ++total;
      const size_t pos = position.at(g);
      for (uint64_t t : g->targets) {
        EXPECT_TRUE(std::binary_search(b.qubits.begin(), b.qubits.end(), static_cast<unsigned>(t)));
        if (seen_on_qubit[t]) {
          EXPECT_LT(last_on_qubit[t], pos) << "qubit " << t;
        }
        seen_on_qubit[t] = true;
        last_on_qubit[t] = pos;
      }
    }
  }
  EXPECT_EQ(total, gates.size());
}

// A brickwork of rotations and CZ layers, the shape the cost model is tuned for.
Circuit brickwork(size_t n, size_t depth, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  Circuit c(n);
  for (size_t d = 0; d < depth; ++d) {
    for (uint64_t q = 0; q < n; ++q) {
      c.rx(q, angle(gen));
      c.ry(q, angle(gen));
      c.rz(q, angle(gen));
    }
    for (uint64_t q = d % 2; q + 1 < n; q += 2) c.cz(q, q + 1);
  }
  return c;
}

TEST_F(FusionTest, BlocksKeepEveryGateInOrderWithinTheWidthLimit) {
  std::mt19937_64 gen(3);
  const double narrow[] = {0.0, 1.0, 1.0, 1e9, 1e9, 1e9};
  for (const Circuit& c : {testing::random_circuit(7, 300, gen), brickwork(20, 10, gen)}) {
    const auto gates = gates_of(c);
    const auto blocks = fuse_gates(gates, fusion_costs<double>());
    expect_valid_blocks(c, blocks, kMaxDenseQubits);
    // The brickwork's 700 gates become a few passes per layer.
    if (c.n_qubits == 20) {
      EXPECT_LT(blocks.size(), gates.size() / 4);
    }
    // A cost table that makes wide matrices expensive keeps blocks of
    // two-qubit gates narrow.
    if (c.n_qubits == 20) {
      expect_valid_blocks(c, fuse_gates(gates, narrow), 2);
    }
  }
}

// Random circuits over the whole catalogue, both precisions, every kernel path
// this CPU has, one and two threads: fused amplitudes within rounding of the
// unfused run's. Every lane of the dense kernel computes the same scalar
// formula, so the fused amplitudes are also the same (==) on every path and
// thread count.
TEST_F(FusionTest, FusedRunsMatchTheGateByGateWalk) {
  std::mt19937_64 gen(21);
  for (size_t n : {2, 3, 5, 8, 11, 14}) {
    Circuit c = testing::random_circuit(n, 10 * n, gen);
    if (n % 2 == 1) c.global_phase = 0.7;
    c.measure_all();
    for (Precision p : {Precision::F64, Precision::F32}) {
      const SimulationResult expected = run_with(false, p, c, 0, 1);
      std::optional<SimulationResult> first;
      for (KernelPath path : {KernelPath::Sse2, KernelPath::Avx2, KernelPath::Avx512}) {
        if (!kernel_path_available(path)) continue;
        set_kernel_path(path);
        // The kernels fork from 13 qubits up.
        for (size_t threads : {size_t{1}, size_t{n >= 13 ? 2u : 1u}}) {
          set_num_threads(threads);
          SimulationResult fused = run_with(true, p, c, 0, 1);
          const std::string what = "n=" + std::to_string(n) + " " + kernel_path_name(path) +
                                   " threads=" + std::to_string(threads);
          EXPECT_LE(max_difference(p, expected, fused), tolerance(p)) << what;
          if (!first) {
            first = std::move(fused);
          } else {
            EXPECT_EQ(max_difference(p, *first, fused), 0.0) << what;
          }
        }
      }
    }
  }
}

// On the per-shot path the leading gates run fused once; the shots then go
// on unfused. Draws that land within rounding of a threshold are too rare to
// meet here, so the counts agree with the unfused run's.
TEST_F(FusionTest, PerShotPrefixRunsFused) {
  std::mt19937_64 gen(5);
  std::string error;
  const NoiseChannel depol = *NoiseChannel::depolarizing(0.05, &error);
  Circuit c = testing::random_circuit(9, 120, gen);
  c.measure(0, 0);
  c.add_noise(depol, 1);
  testing::add_random_gates(c, 10, gen, std::uniform_real_distribution<double>(-4.0, 4.0));
  c.measure_all();
  for (Precision p : {Precision::F64, Precision::F32}) {
    const SimulationResult expected = run_with(false, p, c, 50, 9);
    const SimulationResult got = run_with(true, p, c, 50, 9);
    EXPECT_LE(max_difference(p, expected, got), tolerance(p));
    if (p == Precision::F64) {
      EXPECT_EQ(std::get<StatevectorF64>(expected).counts, std::get<StatevectorF64>(got).counts);
    } else {
      EXPECT_EQ(std::get<StatevectorF32>(expected).counts, std::get<StatevectorF32>(got).counts);
    }
  }
}

// A non-finite angle turns fusion off: the run is the reference walk's bit for bit.
TEST_F(FusionTest, NonFiniteAnglesRunUnfused) {
  Circuit c(6);
  c.h(0);
  c.rx(1, std::nan(""));
  c.cx(1, 2);
  c.ry(3, 0.4);
  c.cz(3, 4);
  c.measure_all();
  set_kernel_path(KernelPath::Reference);
  const auto ref = std::get<StatevectorF64>(run_with(false, Precision::F64, c, 0, 1));
  set_kernel_path(std::nullopt);
  const auto got = std::get<StatevectorF64>(run_with(true, Precision::F64, c, 0, 1));
  EXPECT_EQ(0, std::memcmp(ref.state.amplitudes.data(), got.state.amplitudes.data(),
                           ref.state.size() * sizeof(Complex<double>)));
}

}  // namespace
}  // namespace velmora::sim
