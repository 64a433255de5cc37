// The execution engine: backend and precision choice, results, and the checked entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "velmora/core/density.h"
#include "velmora/core/statevector.h"
#include "velmora/gpu/errors.h"
#include "velmora/mps/mps.h"
#include "velmora/sim/circuit.h"
#include "velmora/sampling/measurement.h"

namespace velmora::sim {

enum class Precision : uint8_t { F32, F64 };
enum class BackendKind : uint8_t { Statevector, DensityMatrix, Wgpu, WgpuDensityMatrix, Cuda, Mps };

struct StatevectorF32 {
  StateVector<float> state;
  Counts counts;
};
struct StatevectorF64 {
  StateVector<double> state;
  Counts counts;
};
struct DensityF32 {
  DensityMatrix<float> density;
  Counts counts;
};
struct DensityF64 {
  DensityMatrix<double> density;
  Counts counts;
};
struct MpsF64 {
  std::optional<std::vector<Complex<double>>> statevector;
  uint64_t n_qubits = 0;
  Counts counts;
  uint64_t max_bond_dim = 0;
  double final_norm_sq = 0.0;
  double truncation_error_sum = 0.0;
  // The final chain (without global phase), kept for expectation values.
  std::shared_ptr<const mps::Mps> state;
};

using SimulationResult = std::variant<StatevectorF32, StatevectorF64, DensityF32, DensityF64, MpsF64>;

struct ExecutionEngine {
  std::optional<uint64_t> seed;
  uint64_t mps_bond_dim = 64;
  Precision precision = Precision::F64;
  BackendKind backend = BackendKind::Statevector;
  // Statevector only: apply runs of gates as fused dense matrices
  // (sim/fusion.h), which changes amplitudes by rounding. Other backends
  // ignore it; a circuit with a non-finite angle runs unfused.
  bool fusion = false;

  // Fatal "max_bond_dim must be >= 1" for n = 0.
  ExecutionEngine with_mps_bond_dim(uint64_t n) const;
};

// Runs a CPU backend (Statevector, DensityMatrix, Mps); failures are fatal errors.
SimulationResult run(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// The entry used by the binding: silences fatal-error reports on this thread
// for the run, refuses Cuda, and reports GPU failures as GpuError values.
using CheckedOutcome = std::variant<SimulationResult, gpu::GpuError>;
CheckedOutcome run_checked(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// The run's generator: from the seed, or from operating-system entropy.
ChaCha12Rng make_run_rng(const std::optional<uint64_t>& seed);

// The operand checks of apply_gate_typed (count, range, distinctness) and the
// range check of measure and reset, with their messages, against n_qubits.
void check_gate_operands(const Gate& gate, const IndexList& targets, uint64_t n_qubits);
void check_qubit_operand(uint64_t q, uint64_t n_qubits);

// Every amplitude times e^(i phase); nothing for phase 0.
template <typename T>
void apply_global_phase(StateVector<T>& state, double phase);

// One gate on a state vector / density matrix by the gate-to-kernel table.
template <typename T>
void apply_gate_typed(StateVector<T>& state, const Gate& gate, const IndexList& targets);
template <typename T>
void apply_gate_typed_density(DensityMatrix<T>& rho, const Gate& gate, const IndexList& targets);

// Per-shot dispatch of one instruction (and its bodies).
template <typename T>
void dispatch_instruction(const Instruction& ins, StateVector<T>& state, std::vector<uint8_t>& reg,
                          ChaCha12Rng& rng);
template <typename T>
void dispatch_instruction_density(const Instruction& ins, DensityMatrix<T>& rho, std::vector<uint8_t>& reg,
                                  ChaCha12Rng& rng);

// Condition value of a classical index list, compared with `value`. Bits past
// the register read 0; entries past the 64th must read 0 for a match.
bool condition_equals(const IndexList& cbit_indices, const std::vector<uint8_t>& reg, uint64_t value);

// True when some gate, at any depth, has a non-finite angle: the run then
// keeps to KernelPath::Reference (ScopedReferenceKernels).
bool has_nonfinite_angle(const InstructionList& body);

// Cumulative list of a density diagonal: running sum of max(p, 0), last entry 1.
std::vector<double> density_cdf(const std::vector<double>& diagonal);

// Samplers drawing shots from the diagonal of rho.
template <typename T>
Counts sample_density(const DensityMatrix<T>& rho, uint64_t shots, uint64_t n_qubits, ChaCha12Rng& rng);
template <typename T>
Counts sample_density_with_cbit_map(const DensityMatrix<T>& rho, uint64_t shots,
                                    std::span<const std::pair<size_t, size_t>> measure_map, uint64_t n_cbits,
                                    ChaCha12Rng& rng);

}  // namespace velmora::sim
