/*
 * Runs circuits on the CPU backends and sends every backend choice through one checked entry. run
 * picks the state-vector, density-matrix or MPS path by backend and precision. A state-vector
 * circuit with no top-level noise and no dynamic instruction takes one gate walk and then samples.
 * Other state-vector circuits use the shared-trajectory runner, or the per-shot runner, which may
 * start from a fused gate prefix. Density circuits without dynamic instructions apply gates and
 * channels exactly, then sample the diagonal once. Each gate's operands pass operands<N> before
 * any kernel touches the state, and run_checked wraps all of this with fatal-output suppression
 * and a memory check.
 */
#include "velmora/sim/engine.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "velmora/core/channels.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/kernels.h"
#include "velmora/core/noise.h"
#include "velmora/core/operations.h"
#include "velmora/core/panic.h"
#include "velmora/core/refusal.h"
#include "velmora/sim/fusion.h"
#include "velmora/sim/blocked_walk.h"
#include "velmora/sim/gpu_path.h"
#include "velmora/sim/memory_estimate.h"
#include "velmora/sim/mps_path.h"
#include "velmora/sim/per_shot.h"
#include "velmora/sim/shot_observer.h"
#include "velmora/sim/static_path.h"
#include "velmora/sim/trajectory_tree.h"

namespace velmora::sim {
namespace {

// User-visible texts of the engine and the checked entry.
constexpr const char* kMsgBondDim = "max_bond_dim must be >= 1";
// Reached only from run_density's static loop, which runs only when has_dynamic() is false, on an
// instruction other than a gate, noise, Measure or MeasureAll.
constexpr const char* kMsgDensityStaticDynamic =
    "internal error: entered unreachable code: density static path with dynamic instruction";
// run_checked returns this text or kMsgCudaF32 inside GpuError::unsupported, choosing by
// precision, for every Cuda run.
constexpr const char* kMsgCudaF64 = "cuda statevector f64: velmora 이 'gpu-cuda' feature 없이 빌드됨";
constexpr const char* kMsgCudaF32 =
    "cuda statevector: velmora 이 'gpu-cuda' feature 없이 빌드됨. NVIDIA GPU + cuQuantum 환경에서 'gpu-cuda' "
    "feature 를 켜고 모듈을 다시 빌드하세요.";

// Shared by operands and check_qubit so both report an out-of-range qubit in the same words.
std::string qubit_range_message(uint64_t q, uint64_t n_qubits) {
  return "큐비트 인덱스 " + std::to_string(q) + "가 범위를 벗어남 (n_qubits=" + std::to_string(n_qubits) + ")";
}

// Reads the gate's operands, refusing a short list, an operand outside the
// state, or a repeated operand before anything is changed. Bodies come from
// other circuits whose width was never compared with this one.
template <size_t N>
std::array<size_t, N> operands(const IndexList& targets, uint64_t n_qubits) {
  std::array<size_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    // A short list is refused with a bounds message instead of being read past its end; targets
    // after the Nth are neither read nor checked.
    if (i >= targets.size())
      panic("index out of bounds: the len is " + std::to_string(targets.size()) + " but the index is " +
            std::to_string(i));
    if (targets[i] >= n_qubits) panic(qubit_range_message(targets[i], n_qubits));
    out[i] = static_cast<size_t>(targets[i]);
  }
  // Pairwise comparison, at most three checks since N is at most 3; for example CZ on {2,2} passes
  // the range checks but panics here.
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (out[i] == out[j])
        panic("multi-qubit gate operands 중복: " + index_list_text(targets) + " (gate operands 는 distinct 해야 함)");
  return out;
}

void check_qubit(uint64_t q, uint64_t n_qubits) {
  if (q >= n_qubits) panic(qubit_range_message(q, n_qubits));
}


// Maps the amplitude type to the matching SimulationResult alternatives, so the templated runners
// can build the result for either precision.
template <typename T>
struct ResultTypes;
template <>
struct ResultTypes<float> {
  using Statevector = StatevectorF32;
  using Density = DensityF32;
};
template <>
struct ResultTypes<double> {
  using Statevector = StatevectorF64;
  using Density = DensityF64;
};

}  // namespace

// The quantum operations of the per-shot dispatch for the two CPU state kinds.
template <typename T>
struct PerShotOps<StateVector<T>> {
  static uint64_t width(const StateVector<T>& s) { return s.n_qubits; }
  static void apply_gate(StateVector<T>& s, const ApplyGate& op) { apply_gate_typed(s, op.gate, op.targets); }
  // The leading gates of a per-shot run, as one blocked walk.
  static void apply_gates(StateVector<T>& s, const InstructionList& body, size_t count) {
    // The first count instructions of body must be ApplyGate; std::get throws on any other
    // alternative.
    GateStretch<T> stretch(s);
    for (size_t i = 0; i < count; ++i) {
      // Checked before each gate, so a long prefix can still be interrupted between gates.
      check_interrupt();
      const auto& g = std::get<ApplyGate>(body[i].v);
      stretch.push(g.gate, g.targets);
    }
    // Completes the blocked walk; the stretch is local, so flushing it here is the only way its
    // gates reach the state.
    stretch.flush();
  }
  // Takes the rng, so the channel's effect on a state vector depends on the random draw; the
  // density version below ignores the rng.
  static void apply_noise(StateVector<T>& s, const ApplyNoise& op, ChaCha12Rng& rng) {
    apply_channel_trajectory<T>(op.channel, s, op.targets(), rng);
  }
  static bool measure(StateVector<T>& s, uint64_t q, ChaCha12Rng& rng) {
    return measure_qubit_inplace(s, static_cast<size_t>(q), rng) != 0;
  }
  static uint64_t measure_all(StateVector<T>& s, ChaCha12Rng& rng) { return measure_all_inplace(s, rng); }
  static void reset(StateVector<T>& s, uint64_t q, ChaCha12Rng& rng) { reset_qubit(s, static_cast<size_t>(q), rng); }
};

template <typename T>
struct PerShotOps<DensityMatrix<T>> {
  static uint64_t width(const DensityMatrix<T>& s) { return s.n_qubits(); }
  static void apply_gate(DensityMatrix<T>& s, const ApplyGate& op) {
    apply_gate_typed_density(s, op.gate, op.targets);
  }
  static void apply_noise(DensityMatrix<T>& s, const ApplyNoise& op, ChaCha12Rng&) {
    apply_channel_exact<T>(op.channel, s, op.targets());
  }
  static bool measure(DensityMatrix<T>& s, uint64_t q, ChaCha12Rng& rng) {
    return s.measure_collapse(static_cast<size_t>(q), rng);
  }
  static uint64_t measure_all(DensityMatrix<T>& s, ChaCha12Rng& rng) {
    // Qubit q's outcome becomes bit q of the result; for three qubits measured 1, 0, 1 the value
    // is 0b101 = 5.
    uint64_t outcomes = 0;
    for (uint64_t q = 0; q < s.n_qubits(); ++q) {
      check_qubit_operand(q, s.n_qubits());
      if (measure(s, q, rng)) outcomes |= uint64_t{1} << q;
    }
    return outcomes;
  }
  // Reset on a density matrix ignores the rng.
  static void reset(DensityMatrix<T>& s, uint64_t q, ChaCha12Rng&) { s.reset_qubit(static_cast<size_t>(q)); }
};

// Binds the generic shared-trajectory runner to state-vector gate application and to the circuit's
// global phase as the final step; an empty optional means the runner produced no result and the
// caller must take another path.
template <typename T>
std::optional<std::pair<StateVector<T>, Counts>> run_shared_trajectories_statevector(const Circuit& circuit,
                                                                                     uint64_t shots, ChaCha12Rng& rng,
                                                                                     uint64_t branch_bytes) {
  return run_shared_trajectories<T>(
      circuit, shots, rng, [](StateVector<T>& s, const ApplyGate& g) { PerShotOps<StateVector<T>>::apply_gate(s, g); },
      [&](StateVector<T>& s) { apply_global_phase(s, circuit.global_phase); }, branch_bytes);
}
// Explicit instantiations so both precisions are available to other translation units.
template std::optional<std::pair<StateVector<float>, Counts>> run_shared_trajectories_statevector<float>(
    const Circuit&, uint64_t, ChaCha12Rng&, uint64_t);
template std::optional<std::pair<StateVector<double>, Counts>> run_shared_trajectories_statevector<double>(
    const Circuit&, uint64_t, ChaCha12Rng&, uint64_t);

// Only gates with a non-finite angle make amplitudes non-finite, and only on
// finite amplitudes do the faster kernels promise the reference walk's
// values, so runs with such a gate keep to it.
bool has_nonfinite_angle(const Instruction& ins);
bool has_nonfinite_angle(const InstructionList& body) {
  return std::any_of(body.begin(), body.end(), [](const Instruction& i) { return has_nonfinite_angle(i); });
}
// Recurses through every body kind: the IfEq body, both IfElse branches (the else branch only if
// present), loop bodies and each Switch case; any other instruction counts as finite. A gate with
// a NaN or infinite parameter anywhere makes the whole list true.
bool has_nonfinite_angle(const Instruction& ins) {
  return std::visit(
      [](const auto& op) -> bool {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ApplyGate>) {
          return std::any_of(op.gate.params.begin(), op.gate.params.end(), [](double a) { return !std::isfinite(a); });
        } else if constexpr (std::is_same_v<Op, IfEq>) {
          return has_nonfinite_angle(*op.body);
        } else if constexpr (std::is_same_v<Op, IfElse>) {
          return has_nonfinite_angle(op.then_body.list()) || (op.else_body && has_nonfinite_angle(op.else_body->list()));
        } else if constexpr (std::is_same_v<Op, WhileLoop> || std::is_same_v<Op, ForLoop>) {
          return has_nonfinite_angle(op.body.list());
        } else if constexpr (std::is_same_v<Op, Switch>) {
          return std::any_of(op.cases.begin(), op.cases.end(),
                             [](const SwitchCase& c) { return has_nonfinite_angle(c.body.list()); });
        } else {
          return false;
        }
      },
      ins.v);
}

namespace {

// Runs a circuit with no noise and no dynamic instruction in a single pass, then samples the final
// state instead of simulating each shot.
template <typename T>
SimulationResult run_typed_unitary(const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng, bool fusion) {
  StateVector<T> state(circuit.n_qubits);
  std::vector<const ApplyGate*> fused;
  GateStretch<T> stretch(state);
  const StaticReadout readout = walk_static(circuit, [&](const ApplyGate& g) {
    // With fusion the gates are kept as pointers into the circuit and applied together after the
    // walk, so the circuit must outlive this call; without it they stream into the blocked
    // stretch.
    if (fusion) {
      fused.push_back(&g);
    } else {
      stretch.push(g.gate, g.targets);
    }
  });
  if (fusion) {
    apply_gates_fused(state, std::span<const ApplyGate* const>(fused));
  } else {
    stretch.flush();
  }
  // The phase is applied after all gates, so it does not change the sampled probabilities.
  apply_global_phase(state, circuit.global_phase);
  Counts counts;
  if (shots > 0) {
    // MeasureAll takes precedence over individual measurements; with neither, or with zero shots,
    // the counts stay empty.
    if (readout.measure_all) {
      counts = sample(state, shots, rng);
    } else if (!readout.measure_map.empty()) {
      counts = sample_with_cbit_map(state, shots, readout.measure_map, static_cast<size_t>(circuit.n_cbits), rng);
    }
  }
  return typename ResultTypes<T>::Statevector{std::move(state), std::move(counts)};
}

template <typename T>
SimulationResult run_statevector(const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng, bool fusion) {
  // Only top-level instructions are scanned for noise; the single-pass path also requires
  // has_dynamic() to be false.
  const bool noisy = std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                                 [](const Instruction& i) { return i.is<ApplyNoise>(); });
  if (!noisy && !circuit.has_dynamic()) return run_typed_unitary<T>(circuit, shots, rng, fusion);
  // The shared-trajectory walk applies gates one by one; fused runs take the
  // per-shot walk from their fused prefix instead.
  if (!fusion && shared_trajectories_enabled()) {
    // When the shared runner is disabled or returns nothing, control falls through to the per-shot
    // run below.
    if (auto shared = run_shared_trajectories_statevector<T>(circuit, shots, rng))
      return typename ResultTypes<T>::Statevector{std::move(shared->first), std::move(shared->second)};
  }
  // Fused, the gates before the first shot-dependent instruction run once
  // here and every run starts from a copy of their state.
  std::optional<GatePrefix> split;
  // Empty unless fusion is on, in which case it holds the state after the fused prefix.
  std::optional<StateVector<T>> start;
  if (fusion) {
    split.emplace(split_gate_prefix(circuit));
    start.emplace(circuit.n_qubits);
    apply_gates_fused(*start, std::span<const ApplyGate* const>(split->gates));
  }
  // The factory copies the prefix state for every run, so the prefix is paid once; without fusion
  // each run starts from a fresh state of circuit.n_qubits.
  auto [state, counts] = run_per_shot<StateVector<T>>(
      split ? split->rest : circuit, shots, rng,
      [&] { return start ? *start : StateVector<T>(circuit.n_qubits); },
      [&](StateVector<T>& s) { apply_global_phase(s, circuit.global_phase); });
  return typename ResultTypes<T>::Statevector{std::move(state), std::move(counts)};
}

template <typename T>
SimulationResult run_density(const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng) {
  using Result = typename ResultTypes<T>::Density;
  // Dynamic circuits run per shot with an empty final step: a global phase factor cancels in a
  // density matrix, so there is nothing to apply.
  if (circuit.has_dynamic()) {
    auto [rho, counts] = run_per_shot<DensityMatrix<T>>(
        circuit, shots, rng, [&] { return DensityMatrix<T>(circuit.n_qubits); }, [](DensityMatrix<T>&) {});
    return Result{std::move(rho), std::move(counts)};
  }
  DensityMatrix<T> rho(circuit.n_qubits);
  // Static measurements do not collapse the matrix here; each (qubit, cbit) pair is recorded in
  // order and used only when sampling the final matrix.
  std::vector<std::pair<size_t, size_t>> measure_map;
  bool measure_all_seen = false;
  for (const auto& ins : circuit.instructions) {
    check_interrupt();
    if (const auto* g = std::get_if<ApplyGate>(&ins.v)) {
      apply_gate_typed_density(rho, g->gate, g->targets);
    } else if (const auto* n = std::get_if<ApplyNoise>(&ins.v)) {
      apply_channel_exact<T>(n->channel, rho, n->targets());
    } else if (const auto* m = std::get_if<Measure>(&ins.v)) {
      measure_map.emplace_back(static_cast<size_t>(m->qubit), static_cast<size_t>(m->cbit));
    } else if (ins.is<MeasureAll>()) {
      measure_all_seen = true;
    } else {
      panic(kMsgDensityStaticDynamic);
    }
  }
  Counts counts;
  if (shots > 0) {
    // MeasureAll wins over individual measurements, as on the state-vector path.
    if (measure_all_seen) {
      counts = sample_density(rho, shots, circuit.n_qubits, rng);
    } else if (!measure_map.empty()) {
      counts = sample_density_with_cbit_map(rho, shots, measure_map, circuit.n_cbits, rng);
    }
  }
  return Result{std::move(rho), std::move(counts)};
}

// The diagonal read-out turns NaN into 0, so the trace is checked on the
// matrix itself before sampling.
template <typename T>
void require_finite_trace(const DensityMatrix<T>& rho) {
  // Summed in double for both precisions; a single NaN on the diagonal makes the sum NaN.
  double trace = 0.0;
  for (uint64_t i = 0; i < rho.dim(); ++i) trace += static_cast<double>(rho.at(i, i).re);
  require_finite_probability(trace);
}

}  // namespace

// Negative diagonal entries are clamped to zero before accumulating, and the last entry is forced
// to 1.0 so that rounding cannot leave the top of the range uncovered. For example {0.5, -0.01,
// 0.49} gives {0.5, 0.5, 1.0}. An empty diagonal gives an empty CDF.
std::vector<double> density_cdf(const std::vector<double>& diagonal) {
  std::vector<double> cdf(diagonal.size());
  double acc = 0.0;
  for (size_t i = 0; i < diagonal.size(); ++i) {
    acc += std::max(diagonal[i], 0.0);
    cdf[i] = acc;
  }
  if (!cdf.empty()) cdf.back() = 1.0;
  return cdf;
}

// Returns a modified copy and leaves this engine unchanged; a bond dimension of zero is refused.
ExecutionEngine ExecutionEngine::with_mps_bond_dim(uint64_t n) const {
  if (n == 0) panic(kMsgBondDim);
  ExecutionEngine out = *this;
  out.mps_bond_dim = n;
  return out;
}

// A given seed makes the run repeatable; without one the generator is seeded from entropy.
ChaCha12Rng make_run_rng(const std::optional<uint64_t>& seed) {
  return seed ? ChaCha12Rng::seed_from_u64(*seed) : ChaCha12Rng::from_entropy();
}

// Position k in cbit_indices is bit k of the compared value, and the index there selects the
// register entry. For example, indices {3, 0} with reg[3] = 1 and reg[0] = 0 give low = 1, which
// equals value 1. An index past the register reads as 0.
bool condition_equals(const IndexList& cbit_indices, const std::vector<uint8_t>& reg, uint64_t value) {
  // Evaluated as the wide integer the list spells: bits past the 64th are
  // never folded onto the low ones; any set one makes the value unequal.
  uint64_t low = 0;
  for (size_t k = 0; k < cbit_indices.size(); ++k) {
    const uint64_t idx = cbit_indices[k];
    const bool bit = idx < reg.size() && reg[static_cast<size_t>(idx)] != 0;
    if (!bit) continue;
    if (k >= 64) return false;
    low |= uint64_t{1} << k;
  }
  return low == value;
}

template <typename T>
void apply_gate_typed(StateVector<T>& state, const Gate& gate, const IndexList& targets) {
  auto amps = state.span();
  const KernelTable<T>& kernels = active_kernels<T>();
  const uint64_t n = state.n_qubits;
  // CZ, SWAP, Toffoli and Fredkin have dedicated kernels; every other kind goes to the
  // single-qubit or controlled two-operand kernel below.
  switch (gate.kind) {
    case GateKind::CZ:
    case GateKind::SWAP: {
      const auto q = operands<2>(targets, n);
      kernels.two(amps, two_qubit_matrix<T>(gate), q[0], q[1]);
      return;
    }
    case GateKind::Toffoli: {
      const auto q = operands<3>(targets, n);
      kernels.doubly(amps, controlled_base_matrix<T>(gate), q[0], q[1], q[2]);
      return;
    }
    case GateKind::Fredkin: {
      const auto q = operands<3>(targets, n);
      kernels.cswap(amps, q[0], q[1], q[2]);
      return;
    }
    default: break;
  }
  // Any gate that is not single-qubit and not listed above is treated as controlled, with two
  // operands and its controlled base matrix.
  if (gate.is_single_qubit()) {
    const auto q = operands<1>(targets, n);
    kernels.single(amps, matrix_2x2<T>(gate), q[0]);
  } else {
    const auto q = operands<2>(targets, n);
    kernels.controlled(amps, controlled_base_matrix<T>(gate), q[0], q[1]);
  }
}

// Validates operands without applying the gate; an arity above 2 is checked as three operands.
void check_gate_operands(const Gate& gate, const IndexList& targets, uint64_t n_qubits) {
  switch (gate.arity()) {
    case 1: operands<1>(targets, n_qubits); return;
    case 2: operands<2>(targets, n_qubits); return;
    default: operands<3>(targets, n_qubits); return;
  }
}

void check_qubit_operand(uint64_t q, uint64_t n_qubits) { check_qubit(q, n_qubits); }

// Multiplies each amplitude by cos(phase) + i sin(phase). For example, a phase of pi/2 turns 1 +
// 0i into about 0 + 1i. A phase of exactly zero leaves the state untouched.
template <typename T>
void apply_global_phase(StateVector<T>& state, double phase) {
  if (phase == 0.0) return;
  const T c = static_cast<T>(std::cos(phase));
  const T s = static_cast<T>(std::sin(phase));
  for (auto& a : state.amplitudes) a = {a.re * c - a.im * s, a.re * s + a.im * c};
}

// The same case split as apply_gate_typed, routed to the density matrix's own unitary methods.
template <typename T>
void apply_gate_typed_density(DensityMatrix<T>& rho, const Gate& gate, const IndexList& targets) {
  const uint64_t n = rho.n_qubits();
  switch (gate.kind) {
    case GateKind::CZ:
    case GateKind::SWAP: {
      const auto q = operands<2>(targets, n);
      rho.apply_unitary_2q(two_qubit_matrix<T>(gate), q[0], q[1]);
      return;
    }
    case GateKind::Toffoli: {
      const auto q = operands<3>(targets, n);
      rho.apply_doubly_controlled_1q(controlled_base_matrix<T>(gate), q[0], q[1], q[2]);
      return;
    }
    case GateKind::Fredkin: {
      const auto q = operands<3>(targets, n);
      rho.apply_controlled_swap(q[0], q[1], q[2]);
      return;
    }
    default: break;
  }
  if (gate.is_single_qubit()) {
    const auto q = operands<1>(targets, n);
    rho.apply_unitary_1q(matrix_2x2<T>(gate), q[0]);
  } else {
    const auto q = operands<2>(targets, n);
    rho.apply_controlled_1q(controlled_base_matrix<T>(gate), q[0], q[1]);
  }
}

// Gives the generic dispatch a fixed, exported signature per precision.
template <typename T>
void dispatch_instruction(const Instruction& ins, StateVector<T>& state, std::vector<uint8_t>& reg,
                          ChaCha12Rng& rng) {
  dispatch(ins, state, reg, rng);
}

template <typename T>
void dispatch_instruction_density(const Instruction& ins, DensityMatrix<T>& rho, std::vector<uint8_t>& reg,
                                  ChaCha12Rng& rng) {
  dispatch(ins, rho, reg, rng);
}

template <typename T>
Counts sample_density(const DensityMatrix<T>& rho, uint64_t shots, uint64_t n_qubits, ChaCha12Rng& rng) {
  // Zero shots return before the trace check, so a non-finite matrix is refused only when
  // something would actually be sampled.
  if (shots == 0) return {};
  require_finite_trace(rho);
  return sample_from_cdf(density_cdf(rho.diagonal_probabilities()), shots, n_qubits, rng);
}

template <typename T>
Counts sample_density_with_cbit_map(const DensityMatrix<T>& rho, uint64_t shots,
                                    std::span<const std::pair<size_t, size_t>> measure_map, uint64_t n_cbits,
                                    ChaCha12Rng& rng) {
  // Same order as sample_density: the zero-shot return comes before the trace check.
  if (shots == 0) return {};
  require_finite_trace(rho);
  return sample_from_cdf_with_cbit_map(density_cdf(rho.diagonal_probabilities()), shots, measure_map,
                                       static_cast<size_t>(n_cbits), rng);
}

SimulationResult run(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  switch (engine.backend) {
    case BackendKind::Statevector: {
      ChaCha12Rng rng = make_run_rng(engine.seed);
      // Lives until the case returns, so it covers the whole state-vector run, including sampling.
      std::optional<ScopedReferenceKernels> reference_only;
      const bool nonfinite = has_nonfinite_angle(circuit.instructions);
      if (nonfinite) reference_only.emplace();
      // A non-finite angle also turns fusion off, keeping that run on the unfused walk.
      const bool fusion = engine.fusion && !nonfinite;
      if (engine.precision == Precision::F32) return run_statevector<float>(circuit, shots, rng, fusion);
      return run_statevector<double>(circuit, shots, rng, fusion);
    }
    case BackendKind::DensityMatrix: {
      ChaCha12Rng rng = make_run_rng(engine.seed);
      if (engine.precision == Precision::F32) return run_density<float>(circuit, shots, rng);
      return run_density<double>(circuit, shots, rng);
    }
    case BackendKind::Mps: return run_mps(engine, circuit, shots);
    default: break;
  }
  // GPU and Cuda backends reach this panic only if run is called directly; run_checked handles
  // them before calling run.
  panic("internal error: entered unreachable code: run called with a GPU or cuda backend");
}

CheckedOutcome run_checked(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  // The order matters: the hook and suppression are in place before the memory check, so a refusal
  // there is also covered.
  install_velmora_fatal_hook();
  set_fatal_output_suppressed(true);
  // Cleared on return and while a fatal error unwinds through here.
  struct ClearSuppression {
    ~ClearSuppression() { set_fatal_output_suppressed(false); }
  } clear;
  // Sizes no machine here can hold are refused before any allocation.
  if (engine.backend != BackendKind::Cuda) check_run_memory(engine, circuit.n_qubits, shots);
  switch (engine.backend) {
    // A fatal error inside a GPU path becomes a GpuError with advice, never an exception.
    case BackendKind::Wgpu:
      // Interruptions and refusals are rethrown unchanged, so they reach the caller just as on the
      // CPU paths; any other exception becomes a GpuError.
      try {
        return gpu::run_wgpu_statevector(engine.seed, circuit, shots);
      } catch (const Interrupted&) {
        throw;
      } catch (const Refusal&) {
        throw;
      } catch (...) {
        return gpu::fatal_error_to_gpu_error("wgpu statevector", std::current_exception());
      }
    case BackendKind::WgpuDensityMatrix:
      try {
        return gpu::run_wgpu_density(engine.seed, circuit, shots);
      } catch (const Interrupted&) {
        throw;
      } catch (const Refusal&) {
        throw;
      } catch (...) {
        return gpu::fatal_error_to_gpu_error("wgpu density", std::current_exception());
      }
    case BackendKind::Cuda:
      return gpu::GpuError::unsupported(engine.precision == Precision::F64 ? kMsgCudaF64 : kMsgCudaF32);
    default: break;
  }
  // CPU backends run here, after the memory check has passed.
  return run(engine, circuit, shots);
}

// Explicit instantiations for both precisions of the typed helpers declared for other translation
// units.
template void apply_global_phase<float>(StateVector<float>&, double);
template void apply_global_phase<double>(StateVector<double>&, double);
template void apply_gate_typed<float>(StateVector<float>&, const Gate&, const IndexList&);
template void apply_gate_typed<double>(StateVector<double>&, const Gate&, const IndexList&);
template void apply_gate_typed_density<float>(DensityMatrix<float>&, const Gate&, const IndexList&);
template void apply_gate_typed_density<double>(DensityMatrix<double>&, const Gate&, const IndexList&);
template void dispatch_instruction<float>(const Instruction&, StateVector<float>&, std::vector<uint8_t>&,
                                          ChaCha12Rng&);
template void dispatch_instruction<double>(const Instruction&, StateVector<double>&, std::vector<uint8_t>&,
                                           ChaCha12Rng&);
template void dispatch_instruction_density<float>(const Instruction&, DensityMatrix<float>&,
                                                  std::vector<uint8_t>&, ChaCha12Rng&);
template void dispatch_instruction_density<double>(const Instruction&, DensityMatrix<double>&,
                                                   std::vector<uint8_t>&, ChaCha12Rng&);
template Counts sample_density<float>(const DensityMatrix<float>&, uint64_t, uint64_t, ChaCha12Rng&);
template Counts sample_density<double>(const DensityMatrix<double>&, uint64_t, uint64_t, ChaCha12Rng&);
template Counts sample_density_with_cbit_map<float>(const DensityMatrix<float>&, uint64_t,
                                                    std::span<const std::pair<size_t, size_t>>, uint64_t,
                                                    ChaCha12Rng&);
template Counts sample_density_with_cbit_map<double>(const DensityMatrix<double>&, uint64_t,
                                                     std::span<const std::pair<size_t, size_t>>, uint64_t,
                                                     ChaCha12Rng&);

}  // namespace velmora::sim
