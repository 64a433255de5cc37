// The engine's matrix-product-state path: refusals, gate routing through SWAP chains, and read-out.
#include "velmora/core/interrupt.h"
#include "velmora/sim/mps_path.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/format.h"
#include "velmora/core/panic.h"
#include "velmora/core/statevector.h"
#include "velmora/sim/instruction.h"
#include "velmora/sampling/measurement.h"

namespace velmora::sim {
namespace {

constexpr std::string_view kOnlyF64 =
    "MPS backend (v0.6.0) supports only f64 precision; f32 generic refactor is deferred to v0.6.x";
constexpr std::string_view kThreeQubitGate =
    "MPS backend (v0.6.0) does not support 3-qubit gates (Toffoli/Fredkin); use method='statevector' or "
    "transpile to 1q + 2q";
constexpr std::string_view kNoNoise =
    "MPS backend does not support noise channels; use method='density_matrix' or 'statevector'";
constexpr std::string_view kNoDynamic =
    "MPS backend does not support dynamic circuits (Reset/IfEq/IfElse/WhileLoop/ForLoop/Switch); use "
    "method='statevector'";
constexpr std::string_view kShotsZeroTooLarge =
    "MPS shots=0 requires n_qubits ≤ 20 for statevector contract; use shots > 0 for direct sampling at larger N";
// The same texts the circuit and the kernels use for a missing or repeated operand.
constexpr std::string_view kIndexOutOfBounds = "index out of bounds: the len is {} but the index is {}";
constexpr std::string_view kDuplicateOperands =
    "multi-qubit gate operands 중복: {} (gate operands 는 distinct 해야 함)";
// Internal misuse of the helpers below; the run itself never reaches these.
constexpr std::string_view kNotTwoQubit = "mps_two_qubit_matrix: {} is not a two-qubit gate";
constexpr std::string_view kChainOrder = "apply_two_qubit_via_swap_chain: requires lo < hi, got lo={} hi={}";

// Up to this many qubits the run contracts the MPS to a dense vector.
constexpr uint64_t kDenseMaxQubits = 20;


void apply_gate(mps::Mps& state, const ApplyGate& instruction) {
  const Gate& gate = instruction.gate;
  const IndexList& targets = instruction.targets;
  const size_t arity = gate.arity();
  if (arity == 3) panic(std::string(kThreeQubitGate));
  if (targets.size() < arity)
    panic(fill_placeholders(kIndexOutOfBounds, {std::to_string(targets.size()), std::to_string(targets.size())}));
  if (arity == 1) {
    state.apply_one_qubit(matrix_2x2<double>(gate), targets[0]);
    return;
  }
  const uint64_t t0 = targets[0], t1 = targets[1];
  // Equal operands would silently act on the pair (t0, t0 + 1).
  if (t0 == t1) panic(fill_placeholders(kDuplicateOperands, {index_list_text(targets)}));
  apply_two_qubit_via_swap_chain(state, mps_two_qubit_matrix(gate, t0, t1), std::min(t0, t1), std::max(t0, t1));
}

void apply_global_phase(std::vector<Complex<double>>& amps, double phase) {
  if (phase == 0.0) return;
  const double c = std::cos(phase), s = std::sin(phase);
  for (Complex<double>& a : amps) a = Complex<double>{a.re * c - a.im * s, a.re * s + a.im * c};
}

}  // namespace

StateVector<double> renormalised_copy(const StateVector<double>& state) {
  StateVector<double> out = state;
  double norm = 0.0;
  for (const Complex<double>& a : state.amplitudes) norm += a.re * a.re + a.im * a.im;
  if (norm > 0.0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (Complex<double>& a : out.amplitudes) a = Complex<double>{a.re * scale, a.im * scale};
  }
  return out;
}

std::string mps_shot_key(const mps::Outcome& bits, bool measure_all,
                         std::span<const std::pair<size_t, size_t>> measure_map, uint64_t n_cbits) {
  const size_t n = bits.size();
  if (measure_all) {
    std::string key(n, '0');
    for (size_t q = 0; q < n; ++q)
      if (bits[q]) key[n - 1 - q] = '1';
    return key;
  }
  std::vector<uint8_t> reg(n_cbits, 0);
  for (const auto& [q, c] : measure_map)
    if (c < reg.size()) reg[c] = q < n ? bits[q] : 0;
  return cbit_register_key(reg);
}

Mat4<double> mps_two_qubit_matrix(const Gate& gate, uint64_t t0, uint64_t t1) {
  if (gate.arity() != 2) panic(fill_placeholders(kNotTwoQubit, {gate_debug_text(gate)}));
  if (gate.kind == GateKind::CZ || gate.kind == GateKind::SWAP) return two_qubit_matrix<double>(gate);

  const Mat2<double> u = controlled_base_matrix<double>(gate);
  Mat4<double> m;
  m.fill(Complex<double>{0.0, 0.0});
  auto at = [&m](size_t row, size_t col) -> Complex<double>& { return m[row * 4 + col]; };
  // The control is t0. When it is the low qubit, it is set on k = 1, 3 and the
  // target flips k by 2; when it is the high qubit, it is set on k = 2, 3.
  const size_t c0 = t0 < t1 ? 1 : 2;
  const size_t idle = t0 < t1 ? 2 : 1;
  at(0, 0) = {1.0, 0.0};
  at(idle, idle) = {1.0, 0.0};
  at(c0, c0) = u[0];
  at(c0, 3) = u[1];
  at(3, c0) = u[2];
  at(3, 3) = u[3];
  return m;
}

void apply_two_qubit_via_swap_chain(mps::Mps& state, const Mat4<double>& m, uint64_t lo, uint64_t hi) {
  if (lo >= hi) panic(fill_placeholders(kChainOrder, {std::to_string(lo), std::to_string(hi)}));
  if (hi == lo + 1) {
    state.apply_two_qubit_adjacent(m, lo);
    return;
  }
  const Mat4<double> swap = two_qubit_matrix<double>(Gate::make(GateKind::SWAP));
  for (uint64_t j = hi - 1; j >= lo + 1; --j) state.apply_two_qubit_adjacent(swap, j);  // hi walks down to lo+1
  state.apply_two_qubit_adjacent(m, lo);
  for (uint64_t j = lo + 1; j <= hi - 1; ++j) state.apply_two_qubit_adjacent(swap, j);  // and back up
}

MpsF64 run_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots) {
  return run_mps(engine, circuit, shots, [&engine] { return make_run_rng(engine.seed); });
}

MpsF64 run_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots, const RngFactory& make_rng) {
  if (engine.precision == Precision::F32) panic(std::string(kOnlyF64));
  const uint64_t n = circuit.n_qubits;
  mps::Mps state(n, engine.mps_bond_dim);

  // A Measure anywhere counts as a final measurement on this backend.
  std::vector<std::pair<size_t, size_t>> measure_map;
  bool measure_all = false;
  for (const Instruction& ins : circuit.instructions) {
    check_interrupt();
    if (const auto* g = std::get_if<ApplyGate>(&ins.v)) {
      apply_gate(state, *g);
    } else if (ins.is<ApplyNoise>()) {
      panic(std::string(kNoNoise));
    } else if (const auto* m = std::get_if<Measure>(&ins.v)) {
      measure_map.emplace_back(m->qubit, m->cbit);
    } else if (ins.is<MeasureAll>()) {
      measure_all = true;
    } else {
      panic(std::string(kNoDynamic));
    }
  }

  MpsF64 result;
  result.n_qubits = n;
  result.max_bond_dim = engine.mps_bond_dim;  // the configured limit, not the largest bond reached
  result.final_norm_sq = state.norm_squared();
  result.truncation_error_sum = state.truncation_error_sum;

  std::optional<ChaCha12Rng> rng;
  if (shots > 0) rng.emplace(make_rng());

  if (n <= kDenseMaxQubits) {
    StateVector<double> dense;
    dense.n_qubits = n;
    dense.amplitudes = state.statevector();
    apply_global_phase(dense.amplitudes, circuit.global_phase);
    if (shots > 0 && (measure_all || !measure_map.empty())) {
      // The dense sampler pins the last cumulative entry to 1.0, which would
      // hand the weight a truncation dropped to |1...1>. A truncated vector is
      // therefore sampled through a renormalised copy, so outcomes follow the
      // renormalised distribution as they do in the MPS sampler; the reported
      // vector stays as contracted.
      auto draw = [&](const StateVector<double>& source) {
        if (measure_all) return sample(source, shots, *rng);
        return sample_with_cbit_map(source, shots, std::span<const std::pair<size_t, size_t>>(measure_map),
                                    circuit.n_cbits, *rng);
      };
      result.counts = result.truncation_error_sum > 0.0 ? draw(renormalised_copy(dense)) : draw(dense);
    }
    result.statevector = std::move(dense.amplitudes);
    result.state = std::make_shared<const mps::Mps>(std::move(state));
    return result;
  }

  // Past the dense limit every read-out is drawn from the MPS itself; the
  // global phase is unobservable there and is not applied.
  if (shots == 0) panic(std::string(kShotsZeroTooLarge));
  state.right_canonicalize();
  const mps::SampleCounts samples = state.sample(shots, *rng);
  if (measure_all || !measure_map.empty())
    for (const auto& [bits, count] : samples)
      result.counts[mps_shot_key(bits, measure_all, measure_map, circuit.n_cbits)] += count;
  result.state = std::make_shared<const mps::Mps>(std::move(state));
  return result;
}

}  // namespace velmora::sim
