// Every faster kernel path against the reference walk: same amplitudes (==) and same counts, per seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "testing/random_circuit.h"
#include "velmora/core/kernels.h"
#include "velmora/core/noise.h"
#include "velmora/core/threads.h"
#include "velmora/sampling/measurement.h"
#include "velmora/sim/blocked_walk.h"
#include "velmora/sim/engine.h"

namespace velmora::sim {
namespace {

// The faster paths this CPU can run.
std::vector<KernelPath> fast_paths() {
  std::vector<KernelPath> out;
  for (KernelPath p : {KernelPath::Sse2, KernelPath::Avx2, KernelPath::Avx512})
    if (kernel_path_available(p)) out.push_back(p);
  return out;
}

// Puts the process-wide kernel path, pool size and blocking back after each test.
class KernelPathsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_kernel_path(std::nullopt);
    set_num_threads(threads_);
    set_blocking(std::nullopt);
    set_block_bits(0);
  }
  const size_t threads_ = num_threads();
};

// Angles mix random values with the ones that make matrices move or only
// phase amplitudes (exact zeros off or on the diagonal), which take the
// dedicated walks.
double pick_angle(std::mt19937_64& gen) {
  static constexpr double kSpecial[] = {0.0, std::numbers::pi, std::numbers::pi / 2, -std::numbers::pi, 2 * std::numbers::pi};
  if (gen() % 3 == 0) return kSpecial[gen() % std::size(kSpecial)];
  return std::uniform_real_distribution<double>(-4.0, 4.0)(gen);
}

// Random gates over the whole catalogue on random distinct operands.
void add_random_gates(Circuit& c, size_t n_gates, std::mt19937_64& gen) {
  testing::add_random_gates(c, n_gates, gen, pick_angle);
}

// How the faster paths walk the gates: unblocked, in chunks of a forced
// size (4 qubits: chunks smaller than any gate's reach, gathered from
// scattered runs; 9: a mix of in-place and gathered stretches), or in chunks
// sized from the L2 cache (from about 18 qubits up).
struct Blocking {
  const char* name;
  bool on;
  size_t bits;
};
constexpr Blocking kUnblocked{"unblocked", false, 0}, kSmallChunks{"b=4", true, 4}, kMidChunks{"b=9", true, 9},
    kAutoChunks{"b=auto", true, 0};
constexpr Blocking kEveryBlocking[] = {kUnblocked, kSmallChunks, kMidChunks, kAutoChunks};
constexpr Blocking kUnblockedAndMid[] = {kUnblocked, kMidChunks};
constexpr Blocking kUnblockedAndSmall[] = {kUnblocked, kSmallChunks};
constexpr Blocking kUnblockedOnly[] = {kUnblocked};

SimulationResult run_on(KernelPath path, size_t threads, Precision precision, const Circuit& c, uint64_t shots,
                        uint64_t seed, const Blocking& blocking = kUnblocked) {
  set_blocking(blocking.on);
  set_block_bits(blocking.bits);
  set_kernel_path(path);
  set_num_threads(threads);
  ExecutionEngine e;
  e.seed = seed;
  e.precision = precision;
  return run(e, c, shots);
}

// Amplitudes compared with == (zeros of either sign equal), counts exactly.
template <typename Sv>
void expect_same(const SimulationResult& ref_result, const SimulationResult& got_result, const std::string& what) {
  const auto& ref = std::get<Sv>(ref_result);
  const auto& got = std::get<Sv>(got_result);
  ASSERT_EQ(ref.state.size(), got.state.size()) << what;
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < ref.state.size(); ++i) {
    if (!(ref.state.amplitudes[i] == got.state.amplitudes[i])) {
      if (mismatches++ == 0) first = i;
    }
  }
  EXPECT_EQ(mismatches, 0u) << what << ": first differing amplitude " << first;
  EXPECT_EQ(ref.counts, got.counts) << what;
}

// Blocking calls the same kernels on chunks, so the ways of blocking are
// crossed with the fastest path only; the other paths run `other_blockings`.
void compare_all_paths(const Circuit& c, uint64_t shots, uint64_t seed, const std::string& name,
                       std::span<const Blocking> best_blockings, std::span<const Blocking> other_blockings) {
  for (Precision precision : {Precision::F32, Precision::F64}) {
    const SimulationResult ref = run_on(KernelPath::Reference, 2, precision, c, shots, seed);
    for (KernelPath path : fast_paths()) {
      for (size_t threads : {1, 2}) {
        for (const Blocking& blocking : path == best_kernel_path() ? best_blockings : other_blockings) {
          const SimulationResult got = run_on(path, threads, precision, c, shots, seed, blocking);
          const std::string what = name + " " + kernel_path_name(path) + " threads=" + std::to_string(threads) +
                                   (precision == Precision::F32 ? " f32 " : " f64 ") + blocking.name;
          if (precision == Precision::F32) {
            expect_same<StatevectorF32>(ref, got, what);
          } else {
            expect_same<StatevectorF64>(ref, got, what);
          }
        }
      }
    }
  }
}

TEST_F(KernelPathsTest, EveryPathIsAvailableOrNamed) {
  EXPECT_TRUE(kernel_path_available(KernelPath::Reference));
  EXPECT_TRUE(kernel_path_available(KernelPath::Sse2));
  EXPECT_TRUE(kernel_path_available(best_kernel_path()));
  EXPECT_EQ(active_kernel_path(), best_kernel_path());
  for (KernelPath p : {KernelPath::Avx2, KernelPath::Avx512}) {
    if (kernel_path_available(p)) continue;
    try {
      set_kernel_path(p);
      ADD_FAILURE() << "forcing an unavailable path must fail";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("kernel path ") + kernel_path_name(p) + " is not available on this CPU");
    }
  }
}

// Static circuits: every gate of the catalogue, sizes on both sides of the
// parallel threshold (13 qubits) up to 22, both precisions, 1 and 2 threads.
TEST_F(KernelPathsTest, StaticCircuitsMatchReference) {
  std::mt19937_64 gen(2024);
  struct Size {
    size_t n, gates;
  };
  for (Size s : {Size{2, 40}, Size{3, 60}, Size{5, 80}, Size{8, 80}, Size{12, 60}, Size{13, 60}, Size{15, 50},
                 Size{18, 24}, Size{22, 8}}) {
    Circuit c(s.n);
    add_random_gates(c, s.gates, gen);
    c.measure_all();
    compare_all_paths(c, 3000, 11 + s.n, "static n=" + std::to_string(s.n), kEveryBlocking, kUnblockedAndMid);
  }
}

// Dynamic and noisy circuits on the per-shot path: mid-circuit measurement,
// reset, noise trajectories and control flow between random gate layers.
TEST_F(KernelPathsTest, PerShotCircuitsMatchReference) {
  std::mt19937_64 gen(77);
  std::string error;
  const NoiseChannel depol = *NoiseChannel::depolarizing(0.05, &error);
  const NoiseChannel damp = *NoiseChannel::amplitude_damping(0.2, &error);
  for (size_t n : {3, 6, 14}) {
    Circuit c(n);
    add_random_gates(c, 10, gen);
    c.measure(0, 0);
    c.add_noise(depol, 1);
    c.reset(2);
    Circuit body(n);
    add_random_gates(body, 5, gen);
    body.measure(1, 1);
    c.add_if_else({0}, 1, body.instructions, std::nullopt);
    c.add_while_loop({1}, 0, body.instructions, 3);
    add_random_gates(c, 10, gen);
    c.add_noise(damp, 0);
    c.measure_all();
    // Only the leading gates (before the first measurement) run blocked.
    compare_all_paths(c, n >= 14 ? 8 : 200, 5 + n, "per-shot n=" + std::to_string(n), kUnblockedAndSmall,
                      kUnblockedOnly);
  }
}

// The per-shot driver simulates the leading gates once and copies them into
// every run; a driver that rebuilds every run from |0...0> instruction by
// instruction gives the same counts and the same last state.
TEST_F(KernelPathsTest, PerShotPrefixEqualsFreshRuns) {
  std::mt19937_64 gen(31);
  std::string error;
  const NoiseChannel flip = *NoiseChannel::bit_flip(0.1, &error);
  Circuit c(5);
  add_random_gates(c, 25, gen);
  c.add_noise(flip, 2);
  add_random_gates(c, 5, gen);
  c.measure(1, 0);
  c.reset(1);
  c.measure_all();
  for (uint64_t shots : {0, 1, 300}) {
    const auto got =
        std::get<StatevectorF64>(run_on(best_kernel_path(), 2, Precision::F64, c, shots, 8, kSmallChunks));
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(8);
    Counts expected;
    StateVector<double> state;
    for (uint64_t r = 0; r < std::max<uint64_t>(shots, 1); ++r) {
      state = StateVector<double>(c.n_qubits);
      std::vector<uint8_t> reg(c.n_cbits, 0);
      for (const auto& ins : c.instructions) dispatch_instruction(ins, state, reg, rng);
      if (shots > 0) ++expected[cbit_register_key(reg)];
    }
    EXPECT_EQ(got.counts, expected) << shots;
    EXPECT_TRUE(got.state.amplitudes == state.amplitudes) << shots;
  }
}

// The dense 4x4 kernel (no gate of the catalogue reaches it with a full
// matrix; fused gates do) on every ordered operand pair of a small state and
// on pairs of a state past the parallel threshold, lowest operand 0, 1 and
// higher among them: every amplitude as the reference kernel computes it.
template <typename T>
void expect_dense_two_matches_reference() {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat4<T> m;
  for (auto& z : m) z = {static_cast<T>(u(gen)), static_cast<T>(u(gen))};
  struct Pair {
    size_t n, q0, q1;
  };
  std::vector<Pair> pairs;
  for (size_t a = 0; a < 5; ++a)
    for (size_t b = 0; b < 5; ++b)
      if (a != b) pairs.push_back({5, a, b});
  for (Pair p : {Pair{14, 0, 13}, Pair{14, 13, 0}, Pair{14, 1, 7}, Pair{14, 7, 1}, Pair{14, 2, 11}})
    pairs.push_back(p);
  for (const Pair& pr : pairs) {
    std::vector<Complex<T>> start(size_t{1} << pr.n);
    for (auto& z : start) z = {static_cast<T>(u(gen)), static_cast<T>(u(gen))};
    std::vector<Complex<T>> ref = start;
    kernel_table<T>(KernelPath::Reference).two(ref, m, pr.q0, pr.q1);
    for (KernelPath path : fast_paths()) {
      std::vector<Complex<T>> got = start;
      kernel_table<T>(path).two(got, m, pr.q0, pr.q1);
      EXPECT_TRUE(got == ref) << kernel_path_name(path) << " n=" << pr.n << " (" << pr.q0 << ", " << pr.q1 << ")";
    }
  }
}

TEST_F(KernelPathsTest, DenseTwoQubitKernelMatchesReference) {
  set_num_threads(2);
  expect_dense_two_matches_reference<float>();
  expect_dense_two_matches_reference<double>();
}

// The chunk size follows the settings: off, forced (only below the width),
// or from the L2 cache for states beyond the L3 cache, several chunks per thread.
TEST_F(KernelPathsTest, BlockBitsFollowTheSettings) {
  set_blocking(false);
  EXPECT_EQ(block_bits_for(16, 30, 1), 0u);
  set_blocking(std::nullopt);
  EXPECT_TRUE(blocking_enabled());
  set_block_bits(5);
  EXPECT_EQ(block_bits_for(16, 6, 2), 5u);
  EXPECT_EQ(block_bits_for(16, 5, 2), 0u);
  set_block_bits(0);
  const size_t auto_bits = block_bits_for(16, 40, 1);
  EXPECT_GE(auto_bits, 10u);
  EXPECT_LE(auto_bits, 30u);
  EXPECT_EQ(block_bits_for(8, 40, 1), auto_bits + 1);  // f32 chunks hold twice the amplitudes
  EXPECT_EQ(block_bits_for(16, 40, 2), auto_bits);
  EXPECT_EQ(block_bits_for(16, 16, 1), 0u);            // 1 MiB: the caches hold it, no chunks
  EXPECT_EQ(block_bits_for(16, 16, 2), 0u);
  EXPECT_THROW(set_block_bits(2), FatalError);
}

// A bad operand in a held stretch fails with the unblocked walk's message.
TEST_F(KernelPathsTest, BlockedStretchRefusesBadOperandsLikeTheWalk) {
  Circuit c(6);
  c.h(0);
  c.cx(5, 4);
  c.h(4);
  // Bodies of other circuits reach the engine unchecked; here the list is one operand short.
  c.instructions.emplace_back(ApplyGate{Gate::make(GateKind::CNOT), IndexList{3}});
  c.measure_all();
  std::vector<std::string> messages;
  for (const Blocking& blocking : {kUnblocked, kSmallChunks}) {
    try {
      run_on(best_kernel_path(), 1, Precision::F64, c, 10, 1, blocking);
      ADD_FAILURE() << blocking.name << ": the repeated operand must be refused";
    } catch (const FatalError& e) {
      messages.push_back(e.what());
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], messages[1]);
}

// A non-finite angle keeps the whole run on the reference walk: the results
// are the reference's bit for bit, NaNs included.
TEST_F(KernelPathsTest, NonFiniteAnglesUseTheReferenceWalk) {
  Circuit c(14);
  c.h(3);
  c.rx(5, std::nan(""));
  c.cx(5, 4);
  c.cz(4, 6);
  c.x(7);
  c.swap(6, 7);
  c.measure_all();
  // Sampling refuses a NaN distribution, so no shots: the amplitudes come back as they are.
  const auto ref = std::get<StatevectorF64>(run_on(KernelPath::Reference, 2, Precision::F64, c, 0, 3));
  for (KernelPath path : fast_paths()) {
    const auto got = std::get<StatevectorF64>(run_on(path, 2, Precision::F64, c, 0, 3));
    EXPECT_EQ(0, std::memcmp(ref.state.amplitudes.data(), got.state.amplitudes.data(),
                             ref.state.size() * sizeof(Complex<double>)))
        << kernel_path_name(path);
    EXPECT_EQ(ref.counts, got.counts);
  }
}

}  // namespace
}  // namespace velmora::sim
