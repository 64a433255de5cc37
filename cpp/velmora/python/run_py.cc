// The module function run: argument conversion and checks, then one engine run without the interpreter lock.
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
constexpr const char* kMpsBondDimZero = "max_bond_dim 은 1 이상이어야 합니다";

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

// Defaults of the optional arguments.
constexpr uint64_t kDefaultShots = 1024;
constexpr const char* kDefaultPrecision = "f64";
constexpr const char* kDefaultBackend = "statevector";
constexpr uint64_t kDefaultMaxBondDim = 64;
// The engine's own bond limit before with_mps_bond_dim applies the caller's.
constexpr uint64_t kEngineBondDim = 64;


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

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"circuit", "shots", "seed", "precision", "backend", "max_bond_dim"};
    static const ArgParser parser("run", kNames, 1);
    PyObject* in[6];
    parser.parse(args, nargs, kwnames, in);

    // Conversion in parameter order; the circuit stays borrowed for reading
    // until the call returns, so no other thread can change it meanwhile.
    CircuitRef circuit = arg_circuit_shared(in[0], "circuit");
    const uint64_t shots = in[1] != nullptr ? arg_u64(in[1], "shots") : kDefaultShots;
    const std::optional<uint64_t> seed = in[2] != nullptr ? arg_optional_u64(in[2], "seed") : std::nullopt;
    const std::string precision_text = in[3] != nullptr ? arg_str(in[3], "precision") : kDefaultPrecision;
    const std::string backend_text = in[4] != nullptr ? arg_str(in[4], "backend") : kDefaultBackend;
    const uint64_t max_bond_dim = in[5] != nullptr ? arg_u64(in[5], "max_bond_dim") : kDefaultMaxBondDim;

    const Precision precision = parse_precision(precision_text);
    const BackendKind backend = parse_backend(backend_text);
    if (backend == BackendKind::Mps && max_bond_dim == 0) throw py::value_error(kMpsBondDimZero);

    sim::Circuit copy = circuit.get();
    const sim::ExecutionEngine engine =
        sim::ExecutionEngine{seed, kEngineBondDim, precision, backend}.with_mps_bond_dim(max_bond_dim);

    std::optional<sim::CheckedOutcome> outcome;
    {
      // Gate kernels may fan out over the thread pool for a long time; other
      // Python threads keep running meanwhile. The lock comes back also when
      // a fatal error unwinds out of the run.
      py::gil_scoped_release release;
      sim::Circuit owned = std::move(copy);
      outcome.emplace(sim::run_checked(engine, owned, shots));
    }
    if (auto* error = std::get_if<gpu::GpuError>(&*outcome)) throw py::value_error(error->display());
    return new_result_object(std::move(std::get<sim::SimulationResult>(*outcome)));
  });
}

PyMethodDef g_run = fast_method("run", &run, kRunDoc);

}  // namespace

Precision parse_precision(const std::string& text) {
  if (text == "f64") return Precision::F64;
  if (text == "f32") return Precision::F32;
  throw py::value_error(fill_message(kBadPrecision, {quoted_text(text)}));
}

void register_run(py::module_& m) {
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&g_run, m.ptr(), m.attr("__name__").ptr()));
  if (!fn) throw py::error_already_set();
  m.attr("run") = fn;
}

}  // namespace velmora::python
