// Runs with options (per-shot memory, readout error, a noise model, a progress counter) and what they record.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/gpu/errors.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/noise_model.h"

namespace velmora::sim {

// How a static run turned its final state into keys: one uniform draw per
// shot against the state's cumulative list. `replayable` is false for runs
// that took a per-shot path (their final state is one trajectory).
struct SamplingPlan {
  bool replayable = false;
  bool measure_all = false;
  std::vector<std::pair<size_t, size_t>> measure_map;  // (qubit, cbit), top level, in order
  uint64_t n_qubits = 0;
  uint64_t n_cbits = 0;
};

// What a run records beside its result.
struct RunRecord {
  uint64_t shots = 0;
  std::optional<uint64_t> seed;                    // the seed the run used, when known
  double elapsed_seconds = 0.0;
  SamplingPlan plan;
  std::optional<std::vector<std::string>> memory;  // each shot's key, in shot order
};

// Probabilities of reading the wrong value from one qubit.
struct ReadoutError {
  double p0_given_1 = 0.0;
  double p1_given_0 = 0.0;
};

struct RunOptions {
  bool memory = false;
  std::vector<NoiseRule> noise_rules;
  std::vector<std::optional<ReadoutError>> readout;  // by qubit; shorter lists mean no error past their end
  std::atomic<uint64_t>* shots_done = nullptr;       // advanced as shots finish, by max(shots, 1) per run
};

struct RunOutput {
  SimulationResult result;
  RunRecord record;
};
using OptionsOutcome = std::variant<RunOutput, gpu::GpuError>;

// The plan of a run of `circuit` on the engine's backend.
SamplingPlan sampling_plan(const ExecutionEngine& engine, const Circuit& circuit);

// The keys of `shots` fresh draws from the result's final state, exactly as a
// static run with the same generator draws them; an explanation when the
// result cannot be sampled again.
std::variant<std::vector<std::string>, std::string> replay_keys(const SimulationResult& result,
                                                                const SamplingPlan& plan, uint64_t shots,
                                                                ChaCha12Rng& rng);

// Key -> number of occurrences.
Counts tally(const std::vector<std::string>& keys);

// run_checked with options. Without a seed the run draws one from the
// operating system and records it, so its memory and readout draws can be
// replayed. Readout errors flip recorded bits with draws from their own
// generator, derived from the seed; counts are then tallied from the flipped
// keys. The caller's circuit is not changed.
OptionsOutcome run_with_options(ExecutionEngine engine, const Circuit& circuit, uint64_t shots,
                                const RunOptions& options);

}  // namespace velmora::sim
