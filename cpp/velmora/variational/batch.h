// Batches of runs: parameter sweeps over one circuit and lists of circuits, spread over threads when small.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/observables/pauli.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/run_record.h"

namespace velmora::variational {

// One element's outcome: the run's result (or GPU error), the expectation
// values of the requested observables (empty when none were asked for) and
// the run's record, as a run of the element alone records it.
struct ElementOutcome {
  sim::CheckedOutcome outcome;
  std::vector<double> expectation_values;
  sim::RunRecord record;
};

// The shared settings of every element; element k runs with seeds[k].
struct BatchSettings {
  sim::ExecutionEngine engine;  // its seed is ignored
  uint64_t shots = 0;
  std::vector<observables::Observable> observables;
  // Per-element memory, noise rules and readout errors; with any of them (or
  // a shot counter) each element runs as run_with_options runs it alone. A
  // shot counter is shared: it advances by max(shots, 1) per element.
  sim::RunOptions options;
};

// True when elements should run side by side, each on one thread: the state
// is below the size from which the kernels fork work themselves, and the
// backend is a CPU one. Large states run one after another, each using the
// whole pool inside its kernels.
bool run_elements_side_by_side(const BatchSettings& settings, uint64_t n_qubits);

// Runs `circuit` (which may hold parameters) once per row of `values`
// (row-major, values.size() == seeds.size() * names.size()); row k binds
// names[i] to values[k * names.size() + i] exactly as Circuit.bind would.
// Fatal error when the circuit uses a name missing from `names`.
std::vector<ElementOutcome> run_sweep(const sim::Circuit& circuit, const std::vector<std::string>& names,
                                      std::span<const double> values,
                                      std::span<const std::optional<uint64_t>> seeds, const BatchSettings& settings);

// Runs circuit k with seeds[k]; every circuit must be free of parameters.
std::vector<ElementOutcome> run_batch(std::span<const sim::Circuit* const> circuits,
                                      std::span<const std::optional<uint64_t>> seeds, const BatchSettings& settings);

// The observables' values on a finished run's final state (empty list: none).
std::vector<double> expectation_values_of(const sim::SimulationResult& result,
                                          std::span<const observables::Observable> list);

// One element as both entries run it (also usable alone, e.g. by a remote worker).
ElementOutcome run_element(const sim::Circuit& circuit, std::optional<uint64_t> seed, const BatchSettings& settings);

}  // namespace velmora::variational
