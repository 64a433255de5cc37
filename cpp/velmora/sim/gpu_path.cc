/*
 * Turns engine circuits into GPU operation lists, runs them on the cached statevector or density
 * backends, and samples shots on the host with the run's generator. run_wgpu_statevector scans the
 * top level once. It then picks run_static (every gate converted before the backend is fetched,
 * one upload, all shots drawn from one final state) or run_per_shot (noise or dynamic
 * instructions: a fresh state per shot, with gate runs batched to the GPU between host
 * dispatches). run_wgpu_density builds a single op list from gates and one-qubit noise for one GPU
 * call. Refusals and backend failures come back as GpuError values, and fatal_error_to_gpu_error
 * rewrites a caught failure into user text with advice picked from its message.
 */
#include "velmora/sim/gpu_path.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "velmora/core/density.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/noise.h"
#include "velmora/core/panic.h"
#include "velmora/core/statevector.h"
#include "velmora/sampling/measurement.h"
#include "velmora/sim/shot_observer.h"

namespace velmora::gpu {
namespace {

// User-visible texts of the engine's GPU paths.
std::string msg_statevector_3q(const Gate& gate) {
  return "wgpu statevector: 3-qubit gate " + gate_debug_text(gate) +
         " 는 v0.5.x patch — qc.transpile() 으로 분해 후 backend='wgpu' 사용 또는 backend='cpu' 사용";
}
std::string msg_density_3q(const Gate& gate) {
  return "wgpu density: 3-qubit gate " + gate_debug_text(gate) + " 는 v0.5.x — backend='cpu' 사용";
}
constexpr const char* kMsgDensityDynamic =
    "wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch — backend='cpu' + "
    "method='density_matrix' 사용";
constexpr const char* kMsgDensityTwoQubitNoise =
    "wgpu density: two-qubit noise channels are not supported on the GPU; use backend='density_matrix'";
constexpr const char* kMsgUnreachableStatic =
    "internal error: entered unreachable code: wgpu static path with dynamic instruction";
constexpr const char* kMemoryNoteFormat =
    "[velmora] info: wgpu statevector N=%llu → statevector %.2f GiB.  GPU/unified memory 충분한지 확인 권장 "
    "(intermediate buffer 추가 1~2 GiB 필요).\n";
constexpr const char* kNonStringPayload = "(non-string panic payload)";
constexpr const char* kPyValueErrorNote = "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)";
constexpr const char* kAdviceMemory =
    " — GPU/unified memory 부족.  다른 프로세스 종료 후 재시도 또는 method='statevector' (CPU 호스트 RAM) 사용 "
    "권장.  사용자 환경에 따라 N 별 sv 크기는 N=28→2 GiB, N=29→4 GiB, N=30→8 GiB, N=31→16 GiB, N=32→32 GiB (f32) "
    "— intermediate buffer 추가 1~2 GiB 필요";
constexpr const char* kAdviceBufferSize =
    " — 회로 크기가 GPU buffer 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
constexpr const char* kAdviceDispatch =
    " — workgroup dispatch 한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 "
    "method='statevector' (CPU) 사용.";
constexpr const char* kAdviceBinding =
    " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";

// Operand i of a gate; a short list is the engine's fatal index error.
uint64_t operand(const sim::IndexList& targets, size_t i) {
  // Example: a CZ given one target asks for index 1 and stops with "the len is 1 but the index is
  // 1", a fatal error rather than a GpuError.
  if (i >= targets.size())
    panic("index out of bounds: the len is " + std::to_string(targets.size()) + " but the index is " +
          std::to_string(i));
  return targets[i];
}

bool is_three_qubit(const Gate& gate) { return gate.kind == GateKind::Toffoli || gate.kind == GateKind::Fredkin; }
bool is_fixed_two_qubit(const Gate& gate) { return gate.kind == GateKind::CZ || gate.kind == GateKind::SWAP; }

// The same mapping for both backends: 2x2 gates on t0, the fixed 4x4 matrices
// of CZ and SWAP on (t0, t1), the controlled gates' base matrix with control t0.
template <typename Single, typename Two, typename Controlled, typename Op>
Op map_gate(const Gate& gate, const sim::IndexList& targets) {
  if (gate.is_single_qubit()) return Single{operand(targets, 0), matrix_2x2<float>(gate)};
  if (is_fixed_two_qubit(gate))
    return Two{operand(targets, 0), operand(targets, 1), two_qubit_matrix<float>(gate)};
  // Every gate that is neither single-qubit nor CZ/SWAP lands here, so Toffoli and Fredkin must be
  // refused before map_gate, as both convert functions do. All matrices are built in float.
  return Controlled{operand(targets, 0), operand(targets, 1), controlled_base_matrix<float>(gate)};
}

// Rotates each amplitude by (cos, sin) in float: re' = re·c − im·s, im' = re·s + im·c. For a phase
// of π/2, 1+0i becomes about 0+1i. A zero phase leaves the amplitudes bit-identical.
void apply_global_phase(StateVector<float>& state, double phase) {
  if (phase == 0.0) return;
  const float c = static_cast<float>(std::cos(phase));
  const float s = static_cast<float>(std::sin(phase));
  for (auto& a : state.amplitudes) a = {a.re * c - a.im * s, a.re * s + a.im * c};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Only top-level instructions are seen, so a Measure inside a body never enters measure_map. The
// map keeps (qubit, cbit) pairs in order of appearance, repeats included.
struct TopLevel {
  bool has_noise = false;
  bool has_gates = false;
  bool measure_all_seen = false;
  std::vector<std::pair<size_t, size_t>> measure_map;
};

TopLevel scan_top_level(const sim::Circuit& circuit) {
  TopLevel t;
  for (const auto& ins : circuit.instructions) {
    if (ins.is<sim::ApplyNoise>()) t.has_noise = true;
    if (ins.is<sim::ApplyGate>()) t.has_gates = true;
    if (ins.is<sim::MeasureAll>()) t.measure_all_seen = true;
    if (const auto* m = std::get_if<sim::Measure>(&ins.v))
      t.measure_map.emplace_back(static_cast<size_t>(m->qubit), static_cast<size_t>(m->cbit));
  }
  return t;
}

GpuOutcome statevector_result(StateVector<float> state, sim::Counts counts) {
  return sim::SimulationResult{sim::StatevectorF32{std::move(state), std::move(counts)}};
}

GpuOutcome run_static(std::optional<uint64_t> seed, const sim::Circuit& circuit, uint64_t shots,
                      const TopLevel& top) {
  // Every gate first: a refusal here needs no GPU at all.
  std::vector<WgpuOp> ops;
  for (const auto& ins : circuit.instructions) {
    check_interrupt();
    if (const auto* g = std::get_if<sim::ApplyGate>(&ins.v)) {
      if (auto e = convert_gate_to_wgpu_ops(g->gate, g->targets, ops)) return *e;
    } else if (!ins.is<sim::Measure>() && !ins.is<sim::MeasureAll>()) {
      // run_static is reached only without noise and without dynamic instructions, so anything
      // other than a gate or measurement here ends the run as a fatal internal error.
      panic(kMsgUnreachableStatic);
    }
  }
  auto backend_or = cached_wgpu_statevector_backend();
  if (auto* e = std::get_if<GpuError>(&backend_or)) return *e;
  const auto& backend = std::get<std::shared_ptr<const WgpuStatevectorBackend>>(backend_or);
  // Refuse sizes the GPU cannot hold before the host state is allocated.
  if (!ops.empty())
    if (auto e = backend->check_qubit_count(circuit.n_qubits)) return *e;

  StateVector<float> state(circuit.n_qubits);
  check_interrupt_now();
  if (auto e = backend->apply_circuit(state.amplitudes, ops)) return *e;
  check_interrupt_now();
  // The GPU ops carry no global phase, so it is applied on the host afterwards.
  apply_global_phase(state, circuit.global_phase);

  sim::ChaCha12Rng rng = sim::make_run_rng(seed);
  sim::Counts counts;
  if (shots > 0) {
    // MeasureAll takes precedence over per-qubit Measure. With neither present, counts stay empty
    // even when shots > 0.
    if (top.measure_all_seen) {
      counts = sim::sample(state, shots, rng);
    } else if (!top.measure_map.empty()) {
      counts = sim::sample_with_cbit_map(state, shots, top.measure_map, static_cast<size_t>(circuit.n_cbits), rng);
    }
  }
  return statevector_result(std::move(state), std::move(counts));
}

// Each maximal run of consecutive top-level gates is one GPU call; every other
// instruction (with its bodies, gates and noise included) runs on the host
// against the state the GPU handed back.
GpuOutcome run_per_shot(std::optional<uint64_t> seed, const sim::Circuit& circuit, uint64_t shots,
                        const TopLevel& top) {
  auto backend_or = cached_wgpu_statevector_backend();
  if (auto* e = std::get_if<GpuError>(&backend_or)) return *e;
  const auto& backend = std::get<std::shared_ptr<const WgpuStatevectorBackend>>(backend_or);
  // The width is checked only when some top-level gate will reach the GPU.
  if (top.has_gates)
    if (auto e = backend->check_qubit_count(circuit.n_qubits)) return *e;
  const bool dynamic = circuit.has_dynamic();

  sim::ChaCha12Rng rng = sim::make_run_rng(seed);
  // Zero shots still runs the circuit once, so a final state exists. No key is recorded, and the
  // observer sees one null shot.
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  sim::Counts counts;
  StateVector<float> last;
  // The op buffer is reused across shots and cleared at the start of each run.
  std::vector<WgpuOp> ops;
  sim::ShotObserver* const observer = sim::current_shot_observer();
  for (uint64_t r = 0; r < runs; ++r) {
    check_interrupt();
    StateVector<float> state(circuit.n_qubits);
    std::vector<uint8_t> reg(static_cast<size_t>(circuit.n_cbits), 0);
    ops.clear();
    for (const auto& ins : circuit.instructions) {
      if (const auto* g = std::get_if<sim::ApplyGate>(&ins.v)) {
        // Conversion repeats in every shot. A refused gate ends the whole run during the first
        // shot, before any count is kept.
        if (auto e = convert_gate_to_wgpu_ops(g->gate, g->targets, ops)) return *e;
        continue;
      }
      // Without classical control, measurements only feed the final sampling.
      if (!dynamic && (ins.is<sim::Measure>() || ins.is<sim::MeasureAll>())) continue;
      // Pending gates are flushed first, so the host instruction sees the state in program order.
      if (!ops.empty()) {
        check_interrupt();
        if (auto e = backend->apply_circuit(state.amplitudes, ops)) return *e;
        ops.clear();
      }
      // The host instruction acts on the amplitudes the GPU returned and may draw from rng or
      // write reg.
      sim::dispatch_instruction<float>(ins, state, reg, rng);
    }
    // Gates after the last host instruction are flushed here.
    if (!ops.empty()) {
      check_interrupt();
      if (auto e = backend->apply_circuit(state.amplitudes, ops)) return *e;
      ops.clear();
    }
    apply_global_phase(state, circuit.global_phase);

    std::optional<std::string> key;
    if (shots > 0) {
      // Dynamic circuits take their key from a fresh MeasureAll draw, or else from the classical
      // register when there is one. Static-with-noise circuits use the same choice as run_static
      // but with one shot.
      if (dynamic) {
        if (top.measure_all_seen) {
          key = sim::sample_once(state, rng);
        } else if (circuit.n_cbits > 0) {
          key = sim::cbit_register_key(reg);
        }
      } else if (top.measure_all_seen) {
        key = sim::sample_once(state, rng);
      } else if (!top.measure_map.empty()) {
        // One shot drawn, so the map holds exactly one key.
        key = sim::sample_with_cbit_map(state, 1, top.measure_map, static_cast<size_t>(circuit.n_cbits), rng)
                  .begin()
                  ->first;
      }
    }
    // A shot with no key is not counted, so the counts can sum to less than shots.
    if (key) ++counts[*key];
    if (observer) observer->on_shot(key ? &*key : nullptr);
    // Only the final run's state is returned; earlier states are dropped here.
    last = std::move(state);
  }
  return statevector_result(std::move(last), std::move(counts));
}

}  // namespace

GpuStatus convert_gate_to_wgpu_ops(const Gate& gate, const sim::IndexList& targets, std::vector<WgpuOp>& ops) {
  if (is_three_qubit(gate)) return GpuError::unsupported(msg_statevector_3q(gate));
  ops.push_back(map_gate<WgpuOpSingle, WgpuOpTwo, WgpuOpControlled1q, WgpuOp>(gate, targets));
  return std::nullopt;
}

GpuStatus convert_gate_to_wgpu_density_ops(const Gate& gate, const sim::IndexList& targets,
                                           std::vector<WgpuDensityOp>& ops) {
  if (is_three_qubit(gate)) return GpuError::unsupported(msg_density_3q(gate));
  ops.push_back(map_gate<WgpuDensitySingle, WgpuDensityTwo, WgpuDensityControlled1q, WgpuDensityOp>(gate, targets));
  return std::nullopt;
}

std::optional<std::string> wgpu_memory_note(uint64_t n_qubits) {
  // Each float amplitude takes 8 bytes. Example: n = 29 gives 8 << 29 = 4 GiB, which prints the
  // note, while n = 28 gives 2 GiB and none. Above 60 qubits the shift would overflow, so the byte
  // count saturates.
  const uint64_t bytes = n_qubits > 60 ? ~uint64_t{0} : uint64_t{8} << n_qubits;
  const double gib = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
  if (gib < 4.0) return std::nullopt;
  char buf[512];
  std::snprintf(buf, sizeof buf, kMemoryNoteFormat, static_cast<unsigned long long>(n_qubits), gib);
  return std::string(buf);
}

GpuOutcome run_wgpu_statevector(std::optional<uint64_t> seed, const sim::Circuit& circuit, uint64_t shots) {
  // The note is printed before any check, even for a run that is refused later.
  if (auto note = wgpu_memory_note(circuit.n_qubits)) {
    std::fputs(note->c_str(), stderr);
    std::fflush(stderr);
  }
  const TopLevel top = scan_top_level(circuit);
  if (top.has_noise || circuit.has_dynamic()) return run_per_shot(seed, circuit, shots, top);
  return run_static(seed, circuit, shots, top);
}

GpuOutcome run_wgpu_density(std::optional<uint64_t> seed, const sim::Circuit& circuit, uint64_t shots) {
  // Dynamic circuits are refused before any scan or allocation.
  if (circuit.has_dynamic()) return GpuError::unsupported(kMsgDensityDynamic);
  const TopLevel top = scan_top_level(circuit);
  std::vector<WgpuDensityOp> ops;
  for (const auto& ins : circuit.instructions) {
    check_interrupt();
    if (const auto* g = std::get_if<sim::ApplyGate>(&ins.v)) {
      if (auto e = convert_gate_to_wgpu_density_ops(g->gate, g->targets, ops)) return *e;
    } else if (const auto* n = std::get_if<sim::ApplyNoise>(&ins.v)) {
      // Only width-1 channels become Kraus operators, in float, on their one target.
      if (n->channel.width() != 1) return GpuError::unsupported(kMsgDensityTwoQubitNoise);
      ops.push_back(WgpuDensityKraus1q{n->target, kraus_operators<float>(n->channel)});
    }
  }

  // Unlike the statevector path, the host matrix is allocated before the backend is fetched.
  DensityMatrix<float> rho(circuit.n_qubits);
  auto backend_or = cached_wgpu_density_backend();
  if (auto* e = std::get_if<GpuError>(&backend_or)) return *e;
  const auto& backend = std::get<std::shared_ptr<const WgpuDensityBackend>>(backend_or);
  check_interrupt_now();
  if (auto e = backend->apply_circuit(rho.elements(), static_cast<uint32_t>(circuit.n_qubits), ops)) return *e;
  check_interrupt_now();

  // There is no global-phase step, because the phase cancels in a density matrix.
  sim::ChaCha12Rng rng = sim::make_run_rng(seed);
  sim::Counts counts;
  if (shots > 0) {
    if (top.measure_all_seen) {
      counts = sim::sample_density(rho, shots, circuit.n_qubits, rng);
    } else if (!top.measure_map.empty()) {
      counts = sim::sample_density_with_cbit_map(rho, shots, top.measure_map, circuit.n_cbits, rng);
    }
  }
  return sim::SimulationResult{sim::DensityF32{std::move(rho), std::move(counts)}};
}

GpuError fatal_error_to_gpu_error(std::string_view context, std::string_view message) {
  // Only ASCII letters are lowered, and only the memory words are matched against this copy. The
  // other groups match the original text case-sensitively. Example: "Out Of Memory" gets memory
  // advice, but a lowercase "buffer size" gets none.
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The first matching group wins, in the order memory, buffer size, dispatch, binding. With no
  // match, the advice is empty.
  const char* advice = "";
  constexpr std::array<std::string_view, 5> kMemoryWords = {"out of memory", "outofmemory", "oom",
                                                            "not enough memory", "memory allocation failed"};
  if (std::any_of(kMemoryWords.begin(), kMemoryWords.end(), [&](std::string_view w) { return contains(lower, w); })) {
    advice = kAdviceMemory;
  } else if (contains(message, "Buffer size") || contains(message, "max buffer size")) {
    advice = kAdviceBufferSize;
  } else if (contains(message, "dispatch group size") || contains(message, "workgroups_per_dimension")) {
    advice = kAdviceDispatch;
  } else if (contains(message, "buffer_binding_size") || contains(message, "Buffer binding")) {
    advice = kAdviceBinding;
  }
  return GpuError::other(std::string(context) + " panic: " + std::string(message) + advice + kPyValueErrorNote);
}

GpuError fatal_error_to_gpu_error(std::string_view context, std::exception_ptr payload) {
  // This default stays when the payload is null or holds a type none of the handlers name.
  std::string message = kNonStringPayload;
  try {
    // The payload is rethrown only to inspect its type; a null payload skips straight to the
    // default.
    if (payload) std::rethrow_exception(payload);
  } catch (const FatalError& e) {
    message = e.message();
  } catch (const std::bad_alloc& e) {
    // A host state or buffer that the system could not provide.
    message = std::string("memory allocation failed (") + e.what() + ")";
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  return fatal_error_to_gpu_error(context, message);
}

}  // namespace velmora::gpu
