// Tests for batches with run options: each element runs as it would alone, and one shot counter serves them all.
#include "velmora/variational/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "velmora/sim/run_record.h"

namespace velmora::variational {
namespace {

// Rotates qubit 0 by angle, copies it onto qubit 1 with a CNOT and measures both, so that the six
// elements built with 0.3 k range over angles 0 to 1.5.
sim::Circuit noisy_pair(double angle) {
  sim::Circuit c(2);
  c.ry(0, angle);
  c.cx(0, 1);
  c.measure_all();
  return c;
}

TEST(BatchOptionsTest, ElementsEqualTheirRunsAloneAndShareTheCounter) {
  sim::RunOptions options;
  options.memory = true;
  // Attaches a bit-flip channel of probability 0.2 to CNOT gates, so every element's counts depend
  // on its random stream.
  sim::NoiseRule rule{*NoiseChannel::bit_flip(0.2, nullptr), {GateKind::CNOT}, false, false, std::nullopt};
  options.noise_rules.push_back(rule);
  options.readout = {sim::ReadoutError{0.1, 0.05}};
  std::vector<sim::Circuit> circuits;
  for (int k = 0; k < 6; ++k) circuits.push_back(noisy_pair(0.3 * k));
  // Pointers are taken only after circuits is fully filled, so no reallocation can move the
  // pointed-to elements.
  std::vector<const sim::Circuit*> pointers;
  for (const sim::Circuit& c : circuits) pointers.push_back(&c);
  const std::vector<std::optional<uint64_t>> seeds{1, 2, 3, 4, 5, 6};

  // Zero shots is covered too: the counter check below expects each element to add max(shots, 1),
  // so 6 for zero shots and 900 for 150.
  for (const uint64_t shots : {uint64_t{0}, uint64_t{150}}) {
    std::atomic<uint64_t> done{0};
    BatchSettings settings{sim::ExecutionEngine{}, shots, {}, options};
    settings.options.shots_done = &done;
    // The test only continues when these settings let two elements run side by side, so the single
    // counter really is shared across concurrent runs.
    ASSERT_TRUE(run_elements_side_by_side(settings, 2));
    const auto out = run_batch(pointers, seeds, settings);
    EXPECT_EQ(done.load(), 6 * std::max<uint64_t>(shots, 1));
    for (size_t k = 0; k < circuits.size(); ++k) {
      // A fresh engine seeded like element k should reproduce its batch result exactly, which
      // shows that elements neither share nor shift each other's random streams.
      sim::ExecutionEngine engine;
      engine.seed = seeds[k];
      const auto alone = sim::run_with_options(engine, circuits[k], shots, options);
      const auto& expected = std::get<sim::RunOutput>(alone);
      const auto& got = std::get<sim::StatevectorF64>(std::get<sim::SimulationResult>(out[k].outcome));
      EXPECT_EQ(got.counts, std::get<sim::StatevectorF64>(expected.result).counts) << k;
      EXPECT_EQ(out[k].record.memory, expected.record.memory) << k;
      EXPECT_EQ(out[k].record.seed, seeds[k]);
      EXPECT_EQ(out[k].record.shots, shots);
    }
  }
}

}  // namespace
}  // namespace velmora::variational
