// The module function run: argument conversion and checks, then one engine run without the interpreter lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

using sim::BackendKind;
using sim::Precision;

// ---------------------------------------------------------------------------
// Messages.

constexpr const char* kBadPrecision = "precision 은 'f32' 또는 'f64' 여야 합니다 (입력: {})";
constexpr const char* kBadBackend =
    "backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' / 'mps' 여야 합니다 "
    "(입력: {})";

constexpr const char* kRunDoc =
    "run(circuit, shots=1024, seed=None, precision=\"f64\", backend=\"statevector\", max_bond_dim=64)\n--\n\n"
    "회로 실행 함수.\n\n"
    "`precision` 은 시뮬레이션 정밀도를 선택한다: \"f64\" (기본값) 또는 \"f32\".\n"
    "f32 는 메모리를 약 50% 절약하고 SIMD 친화적이며, 정확도는 약 1e-6 수준이다.\n\n"
    "`backend` (v0.5.0) 는 실행 백엔드를 선택한다:\n"
    "- \"statevector\" (기본값): 2ⁿ 개 진폭의 상태 벡터 경로.\n"
    "- \"density_matrix\": ρ ∈ ℂ^(2ⁿ × 2ⁿ) 를 직접 진화시키며, 노이즈를 결정론적 Kraus 맵으로 적용한다 "
    "(Qiskit Aer 의 density_matrix method 와 같은 의미). 메모리가 4ⁿ 이므로 N ≤ 14 를 권장한다.\n\n"
    "병렬 게이트 적용이 GIL 을 잡고 있으면 다른 Python 스레드가 막히므로, 시뮬레이션 동안 GIL 을 해제한다.";

}  // namespace

// Matches exactly and is case-sensitive, so "F64" or an empty string goes to the ValueError, with
// the caller's text quoted into the message.
Precision parse_precision(const std::string& text) {
  if (text == "f64") return Precision::F64;
  if (text == "f32") return Precision::F32;
  throw py::value_error(fill_message(kBadPrecision, {quoted_text(text)}));
}

// Linear scan of an alias table where several spellings give one kind: "cpu" and "statevector"
// both give Statevector, and "custatevec" gives Cuda. Text matching no entry raises ValueError.
BackendKind parse_backend(const std::string& text) {
  static constexpr std::pair<const char*, BackendKind> kNames[] = {
      {"statevector", BackendKind::Statevector},
      {"cpu", BackendKind::Statevector},
      {"density_matrix", BackendKind::DensityMatrix},
      {"density", BackendKind::DensityMatrix},
      {"wgpu", BackendKind::Wgpu},
      {"wgpu_statevector", BackendKind::Wgpu},
      {"wgpu_density_matrix", BackendKind::WgpuDensityMatrix},
      {"wgpu_density", BackendKind::WgpuDensityMatrix},
      {"cuda", BackendKind::Cuda},
      {"cuda_statevector", BackendKind::Cuda},
      {"custatevec", BackendKind::Cuda},
      {"mps", BackendKind::Mps},
      {"mps_statevector", BackendKind::Mps},
  };
  for (const auto& [name, kind] : kNames) {
    if (text == name) return kind;
  }
  throw py::value_error(fill_message(kBadBackend, {quoted_text(text)}));
}

namespace {

// Defaults of the optional arguments.
constexpr uint64_t kDefaultShots = 1024;
// The defaults are kept as text so an omitted precision or backend goes through the same
// parse_precision / parse_backend path as a caller's string.
constexpr const char* kDefaultPrecision = "f64";
constexpr const char* kDefaultBackend = "statevector";
constexpr uint64_t kDefaultMaxBondDim = 64;
// The engine's own bond limit before with_mps_bond_dim applies the caller's.
constexpr uint64_t kEngineBondDim = 64;

// The six contract arguments, converted and checked in parameter order; the
// circuit stays borrowed for reading until the holder goes, so no other thread
// can change it meanwhile.
struct PreparedRun {
  // Holds the borrow taken by arg_circuit_shared for as long as the PreparedRun lives.
  CircuitRef circuit;
  uint64_t shots;
  // Already carries the seed, precision, backend and the caller's bond limit, so callers only add
  // fusion or options.
  sim::ExecutionEngine engine;
};

// Reads the first six slots filled by ArgParser in the kNames order of run; a null slot means the
// argument was omitted and its default is used. run_with_options shares the same first six names,
// so both entries go through here. Conversion, string parsing, the MPS bond check and check_bound
// run in that order, so the first failing step decides which error the caller sees.
PreparedRun prepare_run(PyObject* const* in) {
  CircuitRef circuit = arg_circuit_shared(in[0], "circuit");
  const uint64_t shots = in[1] != nullptr ? arg_u64(in[1], "shots") : kDefaultShots;
  // An omitted seed becomes nullopt without calling arg_optional_u64.
  const std::optional<uint64_t> seed = in[2] != nullptr ? arg_optional_u64(in[2], "seed") : std::nullopt;
  const std::string precision_text = in[3] != nullptr ? arg_str(in[3], "precision") : kDefaultPrecision;
  const std::string backend_text = in[4] != nullptr ? arg_str(in[4], "backend") : kDefaultBackend;
  const uint64_t max_bond_dim = in[5] != nullptr ? arg_u64(in[5], "max_bond_dim") : kDefaultMaxBondDim;

  const Precision precision = parse_precision(precision_text);
  const BackendKind backend = parse_backend(backend_text);
  // Zero is refused only together with the MPS backend; for every other backend max_bond_dim
  // passes through unchecked.
  if (backend == BackendKind::Mps && max_bond_dim == 0) throw py::value_error(kMpsBondDimZero);
  // Runs after every option is parsed, so a bad option is reported before an unbound circuit.
  check_bound(circuit.get(), "run");
  // The engine starts with kEngineBondDim and then takes the caller's limit, so max_bond_dim=16
  // gives an engine built with the limit 16.
  const sim::ExecutionEngine engine =
      sim::ExecutionEngine{seed, kEngineBondDim, precision, backend}.with_mps_bond_dim(max_bond_dim);
  return PreparedRun{std::move(circuit), shots, engine};
}

// Parses, prepares, copies the circuit and plans sampling while holding the GIL. Only run_checked
// and its timing happen with the lock released; the outcome is then turned into a Python result
// object or a ValueError.
PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"circuit", "shots", "seed", "precision", "backend", "max_bond_dim"};
    static const ArgParser parser("run", kNames, 1);
    // One slot per kNames entry; parse leaves omitted arguments null.
    PyObject* in[6];
    parser.parse(args, nargs, kwnames, in);
    PreparedRun prepared = prepare_run(in);
    const sim::ExecutionEngine& engine = prepared.engine;
    const uint64_t shots = prepared.shots;

    // The copy is made while the lock is held, so the run works on its own circuit and not on the
    // Python object's.
    sim::Circuit copy = prepared.circuit.get();
    sim::RunRecord record;
    record.shots = shots;
    record.seed = engine.seed;
    // The sampling plan is derived from the engine and the copy before the lock is released.
    record.plan = sim::sampling_plan(engine, copy);

    // Kept as an optional because it is filled inside the lock-free scope and read after the lock
    // is back.
    std::optional<sim::CheckedOutcome> outcome;
    {
      // Gate kernels may fan out over the thread pool for a long time; other
      // Python threads keep running meanwhile. The lock comes back also when
      // a fatal error unwinds out of the run.
      py::gil_scoped_release release;
      const InterruptScope interrupts(python_interrupt_poll);
      // Declared after release, so the moved circuit is destroyed at the end of the scope before
      // the lock is taken back.
      sim::Circuit owned = std::move(copy);
      const auto start = std::chrono::steady_clock::now();
      outcome.emplace(sim::run_checked(engine, owned, shots));
      // Covers only run_checked, not parsing, copying or result building.
      record.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // A GpuError alternative becomes a Python ValueError with its display text; any other outcome
    // is a SimulationResult.
    if (auto* error = std::get_if<gpu::GpuError>(&*outcome)) throw py::value_error(error->display());
    return new_result_object(std::move(std::get<sim::SimulationResult>(*outcome)), std::move(record));
  });
}

PyMethodDef g_run = fast_method("run", &run, kRunDoc);

// ---------------------------------------------------------------------------
// The run with options, reached from the package-level velmora.run.

constexpr const char* kUnknownGateName = "noise model: unknown gate name {}";
constexpr const char* kRunWithOptionsDoc =
    "_run(circuit, shots, seed, precision, backend, max_bond_dim, memory, noise_rules, readout, progress, "
    "fusion=False)\n--\n\n"
    "The engine entry behind velmora.run's keyword options. noise_rules: list of (channel, gate names, "
    "qubits or None); readout: list by qubit of None or (p0_given_1, p1_given_0); progress: None or a "
    "callable receiving (done, total) on the calling thread about ten times a second; fusion: apply runs of "
    "gates as fused matrices on the statevector backend (changes rounding).";

// Linear search over all kGateKindCount kinds, comparing against gate_method_name; an unknown name
// gives nullopt, which arg_noise_rules turns into an error.
std::optional<GateKind> gate_kind_named(const std::string& name) {
  for (size_t k = 0; k < kGateKindCount; ++k)
    if (name == gate_method_name(static_cast<GateKind>(k))) return static_cast<GateKind>(k);
  return std::nullopt;
}

// Runs on a worker thread while this thread hands the shot counter to `progress`.
sim::OptionsOutcome run_reporting(const sim::ExecutionEngine& engine, const sim::Circuit& circuit, uint64_t shots,
                                  sim::RunOptions& options, py::handle progress) {
  // Shared with the engine through options.shots_done and read by run_reporting_progress. The
  // total is at least 1, so shots=0 is reported against a total of 1.
  std::atomic<uint64_t> done{0};
  options.shots_done = &done;
  std::optional<sim::OptionsOutcome> outcome;
  run_reporting_progress([&] { outcome.emplace(sim::run_with_options(engine, circuit, shots, options)); }, done,
                         std::max<uint64_t>(shots, 1), progress);
  return std::move(*outcome);
}

// The first six arguments match run and go through prepare_run. The remaining slots (memory,
// noise_rules, readout, progress, fusion) only adjust the engine or fill RunOptions.
PyObject* run_with_options(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"circuit",     "shots",   "seed",     "precision",
                                             "backend",     "max_bond_dim", "memory", "noise_rules",
                                             "readout",     "progress", "fusion"};
    static const ArgParser parser("SimulationResult._run", kNames, 1);
    PyObject* in[11];
    parser.parse(args, nargs, kwnames, in);
    PreparedRun prepared = prepare_run(in);
    // Only a return value of 1 from PyObject_IsTrue turns fusion on; 0 and -1 leave it off. memory
    // below follows the same rule.
    prepared.engine.fusion = in[10] != nullptr && PyObject_IsTrue(in[10]) == 1;
    sim::RunOptions options;
    options.memory = in[6] != nullptr && PyObject_IsTrue(in[6]) == 1;
    if (in[7] != nullptr) options.noise_rules = arg_noise_rules(in[7]);
    if (in[8] != nullptr) options.readout = arg_readout(in[8]);
    // An omitted progress is treated the same as an explicit None.
    const py::handle progress = in[9] != nullptr ? py::handle(in[9]) : py::handle(Py_None);

    const sim::Circuit& circuit = prepared.circuit.get();
    sim::Circuit copy = circuit;
    std::optional<sim::OptionsOutcome> outcome;
    // Without a callable the lock is released right here. With one, run_reporting runs the engine
    // on a worker while this thread, still holding the lock, calls progress.
    if (progress.is_none()) {
      py::gil_scoped_release release;
      const InterruptScope interrupts(python_interrupt_poll);
      outcome.emplace(sim::run_with_options(prepared.engine, copy, prepared.shots, options));
    } else {
      outcome.emplace(run_reporting(prepared.engine, copy, prepared.shots, options, progress));
    }
    if (auto* error = std::get_if<gpu::GpuError>(&*outcome)) throw py::value_error(error->display());
    // Here the engine returns its own record with the result, unlike run, which fills the
    // RunRecord itself.
    auto& out = std::get<sim::RunOutput>(*outcome);
    return new_result_object(std::move(out.result), std::move(out.record));
  });
}

PyMethodDef g_run_with_options = static_method("_run", &run_with_options, kRunWithOptionsDoc);

}  // namespace

// None gives an empty list. Item k is qubit k: None leaves that qubit without a readout error,
// otherwise the first two elements are read as (p0_given_1, p1_given_0). For example, [None,
// (0.02, 0.01)] gives {nullopt, {0.02, 0.01}}.
std::vector<std::optional<sim::ReadoutError>> arg_readout(py::handle obj) {
  std::vector<std::optional<sim::ReadoutError>> out;
  if (obj.is_none()) return out;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(obj)) {
    if (item.is_none()) {
      out.emplace_back();
      continue;
    }
    auto t = py::reinterpret_borrow<py::sequence>(item);
    out.push_back(sim::ReadoutError{arg_f64(t[0], "readout"), arg_f64(t[1], "readout")});
  }
  return out;
}

// Each item must be a 3-sequence (channel, gate names, qubits). For example, ("depolarizing",
// ["measure", "h"], None) sets on_measure, adds the H kind and leaves qubits at its default. A
// wrong length raises TypeError, and an unknown gate name raises ValueError.
std::vector<sim::NoiseRule> arg_noise_rules(py::handle obj) {
  std::vector<sim::NoiseRule> rules;
  if (obj.is_none()) return rules;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(obj)) {
    auto t = py::reinterpret_borrow<py::sequence>(item);
    if (t.size() != 3) throw py::type_error("argument 'noise_rules': expected (channel, gates, qubits) tuples");
    sim::NoiseRule rule;
    rule.channel = arg_noise_channel(t[0], "noise_rules");
    for (py::handle g : py::reinterpret_borrow<py::sequence>(t[1])) {
      const std::string name = arg_str(g, "noise_rules");
      // "measure" and "reset" are not gate kinds, so they are tested before the gate-name lookup
      // and only set flags.
      if (name == "measure") {
        rule.on_measure = true;
      } else if (name == "reset") {
        rule.on_reset = true;
      } else if (auto kind = gate_kind_named(name)) {
        rule.gates.push_back(*kind);
      } else {
        throw py::value_error(fill_message(kUnknownGateName, {quoted_text(name)}));
      }
    }
    if (!t[2].is_none()) rule.qubits = arg_index_list(t[2], "noise_rules");
    rules.push_back(std::move(rule));
  }
  return rules;
}

void register_run_with_options(py::handle result_type) { add_methods(result_type, std::span(&g_run_with_options, 1)); }

void register_run(py::module_& m) {
  // reinterpret_steal takes the new reference from PyCFunction_NewEx, with the module as self and
  // its name as the owner module. A null result means a Python error is already set.
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g_run, m.ptr(), m.attr("__name__").ptr()));
  if (!fn) throw py::error_already_set();
  m.attr("run") = fn;
  // _run is attached to the result type, not the module; velmora.run reaches it from there.
  register_run_with_options(module_types().result);
}

}  // namespace velmora::python
