// The state-vector backend run over the ranks of a communicator, giving the single-process result bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velmora/dist/communicator.h"
#include "velmora/dist/dist_state.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"

namespace velmora::dist {

struct DistributedOptions {
  // Collect the final state on rank 0 (the result then equals sim::run's).
  // Refused, before anything runs, when the whole state exceeds the limit:
  // by default the memory rank 0 has available.
  bool gather_state = true;
  uint64_t gather_limit_bytes = 0;
  // Qubits whose outcome probabilities are reported (none when empty).
  std::vector<uint64_t> marginal_qubits;
  size_t chunk_amplitudes = kDefaultChunkAmplitudes;
  // Results on every rank (the state, when gathered, then on each of them).
  bool every_rank = false;
};

struct DistributedOutcome {
  // Rank 0 (every rank with every_rank): the result sim::run gives for the
  // same engine and circuit.
  std::optional<sim::SimulationResult> result;
  // Rank 0 (every rank with every_rank): the counts (also inside `result`).
  sim::Counts counts;
  std::vector<double> marginal;
  // Every rank: <psi|O|psi> of each observable on the final state.
  std::vector<double> expectation_values;
  ExchangeStats stats;
};

// Runs the Statevector backend with the engine's seed and precision; every
// rank calls it with the same arguments. With an unseeded engine rank 0's
// entropy seeds every rank's copy of the generator. Observables wider than
// the circuit are refused before the run.
DistributedOutcome run_distributed(const sim::ExecutionEngine& engine, const sim::Circuit& circuit, uint64_t shots,
                                   Communicator& comm, const DistributedOptions& options,
                                   std::span<const observables::Observable> observables = {});

}  // namespace velmora::dist
