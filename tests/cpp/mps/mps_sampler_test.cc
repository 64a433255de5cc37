// The fast MPS sampler against the reference one: the same shots from the same draws, thresholds to rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mps/dense_reference.h"
#include "velmora/core/gates.h"
#include "velmora/core/refusal.h"
#include "velmora/core/rng.h"
#include "velmora/core/threads.h"
#include "velmora/mps/mps.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/mps_path.h"
#include "velmora/sim/run_record.h"

namespace velmora::mps {
namespace {

enum class Shape { Brickwork, Ghz, Product };

struct ChainCase {
  const char* name;
  Shape shape;
  uint64_t n;
  uint64_t chi;
  uint64_t shots;
};

// Depth-10 brickwork of random one-qubit unitaries and random two-qubit gates
// on neighbours (a dense unitary or CZ); a GHZ chain; or a random product.
Mps build(const ChainCase& c, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Mps m(c.n, c.chi);
  const Mat4<double> cz = two_qubit_matrix<double>(Gate::make(GateKind::CZ));
  switch (c.shape) {
    case Shape::Brickwork:
      for (uint64_t layer = 0; layer < 10; ++layer) {
        for (uint64_t q = 0; q < c.n; ++q) m.apply_one_qubit(mps_testing::random_mat2(gen), q);
        for (uint64_t q = layer % 2; q + 1 < c.n; q += 2)
          m.apply_two_qubit_adjacent(gen() % 2 ? mps_testing::random_mat4(gen) : cz, q);
      }
      break;
    case Shape::Ghz: {
      m.apply_one_qubit(matrix_2x2<double>(Gate::make(GateKind::H)), 0);
      const Mat4<double> cx = sim::mps_two_qubit_matrix(Gate::make(GateKind::CNOT), 0, 1);
      for (uint64_t q = 0; q + 1 < c.n; ++q) m.apply_two_qubit_adjacent(cx, q);
      break;
    }
    case Shape::Product:
      for (uint64_t q = 0; q < c.n; ++q) m.apply_one_qubit(mps_testing::random_mat2(gen), q);
      break;
  }
  m.right_canonicalize();
  return m;
}

// Sizes from 4 to 30 qubits and bond limits from 2 to 64; the reference costs
// shots x n x chi^3, which sets the shot counts. chi = 4 and 8 on 16 and more
// qubits truncate.
const ChainCase kChains[] = {
    {"brickwork 4q chi 4", Shape::Brickwork, 4, 4, 400},
    {"brickwork 9q chi 8", Shape::Brickwork, 9, 8, 300},
    {"brickwork 16q chi 4", Shape::Brickwork, 16, 4, 300},
    {"brickwork 16q chi 16", Shape::Brickwork, 16, 16, 100},
    {"brickwork 14q chi 64", Shape::Brickwork, 14, 64, 6},
    {"brickwork 30q chi 8", Shape::Brickwork, 30, 8, 100},
    {"brickwork 30q chi 32", Shape::Brickwork, 30, 32, 4},
    {"ghz 30q chi 2", Shape::Ghz, 30, 2, 500},
    {"ghz 12q chi 64", Shape::Ghz, 12, 64, 30},
    {"product 25q chi 16", Shape::Product, 25, 16, 500},
};

TEST(MpsFastSampler, SameShotsAsReferenceOverSeedsAndSizes) {
  for (const ChainCase& c : kChains)
    for (uint64_t seed = 0; seed < 4; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      const Mps m = build(c, 1000 * c.n + seed);
      auto fast_rng = sim::ChaCha12Rng::seed_from_u64(seed);
      auto reference_rng = sim::ChaCha12Rng::seed_from_u64(seed);
      const std::vector<Outcome> fast = m.sample_outcomes(c.shots, fast_rng, SamplerKind::Fast);
      const std::vector<Outcome> reference = m.sample_outcomes(c.shots, reference_rng, SamplerKind::Reference);
      ASSERT_EQ(fast.size(), c.shots);
      EXPECT_TRUE(fast == reference);
      // Both took n draws per shot.
      EXPECT_EQ(fast_rng.next_u64(), reference_rng.next_u64());
    }
}

TEST(MpsFastSampler, TruncatedChainsAreCovered) {
  // The table above must exercise truncated states, not only exact ones.
  EXPECT_GT(build(kChains[2], 1000 * 16).truncation_error_sum, 1e-3);
  EXPECT_GT(build(kChains[5], 1000 * 30).truncation_error_sum, 1e-3);
}

// Counts of `sample` tally sample_outcomes, batches of shots and threads
// change nothing: one long run against many short ones, at 1 and 2 threads.
TEST(MpsFastSampler, CountsIndependentOfBatchAndThreads) {
  const Mps m = build({"brickwork 20q chi 16", Shape::Brickwork, 20, 16, 0}, 5);
  const uint64_t shots = 9000;  // more than one internal batch of 8192
  auto rng = sim::ChaCha12Rng::seed_from_u64(3);
  set_thread_local_num_threads(2);
  const SampleCounts two_threads = m.sample(shots, rng);
  set_thread_local_num_threads(1);
  auto again = sim::ChaCha12Rng::seed_from_u64(3);
  SampleCounts one_by_one;
  for (uint64_t s = 0; s < shots; s += 1000)
    for (const Outcome& o : m.sample_outcomes(1000, again)) ++one_by_one[o];
  set_thread_local_num_threads(0);
  EXPECT_TRUE(two_threads == one_by_one);
  EXPECT_EQ(rng.next_u64(), again.next_u64());
  uint64_t total = 0;
  for (const auto& [bits, count] : two_threads) total += count;
  EXPECT_EQ(total, shots);
}

// Along sampled paths, the two samplers' thresholds p0 / (p0 + p1) agree to
// 1e-12 relative at every site.
TEST(MpsFastSampler, ThresholdsAgreeWithReference) {
  for (const ChainCase& c : {kChains[3], kChains[4], kChains[5], kChains[7]}) {
    SCOPED_TRACE(c.name);
    const Mps m = build(c, 77);
    auto rng = sim::ChaCha12Rng::seed_from_u64(77);
    double worst = 0.0;
    for (const Outcome& path : m.sample_outcomes(3, rng, SamplerKind::Reference)) {
      const std::vector<double> fast = m.bit_thresholds(path, SamplerKind::Fast);
      const std::vector<double> reference = m.bit_thresholds(path, SamplerKind::Reference);
      ASSERT_EQ(fast.size(), c.n);
      ASSERT_EQ(reference.size(), c.n);
      for (size_t q = 0; q < c.n; ++q) {
        const double scale = std::max(std::abs(fast[q]), std::abs(reference[q]));
        if (scale > 0.0) worst = std::max(worst, std::abs(fast[q] - reference[q]) / scale);
      }
    }
    EXPECT_LT(worst, 1e-12);
  }
}

// A non-finite chain fails exactly as the reference sampler does, and leaves
// the generator where the reference leaves it.
TEST(MpsFastSampler, NonFiniteChainFailsLikeReference) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Mps m = build(kChains[1], 9);
    m.sites[4].data[1] = C64{bad, 0.0};
    auto fail = [&m](SamplerKind kind) {
      auto rng = sim::ChaCha12Rng::seed_from_u64(1);
      try {
        (void)m.sample(10, rng, kind);
      } catch (const Refusal& e) {
        return e.message();
      }
      return std::string("<no error>");
    };
    const std::string reference = fail(SamplerKind::Reference);
    EXPECT_NE(reference, "<no error>");
    EXPECT_EQ(fail(SamplerKind::Fast), reference);
  }
}

// Past 20 qubits the engine samples the kept chain with the fast sampler, and
// replayed keys (memory, more shots) come from the same sampler: both equal
// what the reference sampler draws from the same chain and seed.
TEST(MpsFastSampler, EngineCountsAndReplayMatchReference) {
  sim::Circuit c(24);
  std::mt19937_64 gen(4);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  for (int layer = 0; layer < 6; ++layer) {
    for (uint64_t q = 0; q < 24; ++q) c.add_gate(Gate::make(GateKind::Ry, angle(gen)), {q});
    for (uint64_t q = layer % 2; q + 1 < 24; q += 2) c.add_gate(Gate::make(GateKind::CZ), {q, q + 1});
  }
  c.add_gate(Gate::make(GateKind::CNOT), {0, 17});
  c.measure_all();
  sim::ExecutionEngine engine;
  engine.backend = sim::BackendKind::Mps;
  engine.mps_bond_dim = 16;
  engine.seed = 12;
  const uint64_t shots = 150;
  const auto result = sim::run(engine, c, shots);
  const auto& mps_result = std::get<sim::MpsF64>(result);
  ASSERT_TRUE(mps_result.state);

  auto rng = sim::make_run_rng(engine.seed);
  sim::Counts expected;
  std::vector<std::string> expected_keys;
  for (const Outcome& o : mps_result.state->sample_outcomes(shots, rng, SamplerKind::Reference)) {
    expected_keys.push_back(sim::mps_shot_key(o, true, {}, 0));
    ++expected[expected_keys.back()];
  }
  EXPECT_TRUE(mps_result.counts == expected);

  auto replay_rng = sim::make_run_rng(engine.seed);
  const auto keys = sim::replay_keys(result, sim::sampling_plan(engine, c), shots, replay_rng);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(keys));
  EXPECT_EQ(std::get<std::vector<std::string>>(keys), expected_keys);
}

}  // namespace
}  // namespace velmora::mps
