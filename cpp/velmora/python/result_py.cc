// The Python class SimulationResult: counts as a dict, states as new NumPy arrays, facts about the run.
#include <pybind11/numpy.h>

#include <complex>
#include <cstring>

#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

using sim::DensityF32;
using sim::DensityF64;
using sim::MpsF64;
using sim::StatevectorF32;
using sim::StatevectorF64;

// ---------------------------------------------------------------------------
// Messages.

constexpr const char* kStatevectorMpsTooLarge =
    "statevector(): MPS 결과가 N>20 이라 dense statevector 가 없습니다. counts() 를 사용하거나 N≤20 회로로 다시 "
    "실행하세요";
// Raised by statevector() for both density alternatives.
constexpr const char* kStatevectorOfDensity = "statevector(): density backend 결과입니다. density_matrix() 를 사용하세요";
constexpr const char* kProbabilitiesMpsTooLarge =
    "probabilities(): MPS 결과가 N>20 이라 dense probabilities 가 없습니다. counts() 를 사용하세요";
constexpr const char* kDensityOfStatevector =
    "density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 backend='density_matrix' 로 "
    "실행하세요";
// Filled with the text of the error NumPy raised from reshape.
constexpr const char* kReshapeFailed = "density_matrix reshape: {}";

// ---------------------------------------------------------------------------
// Docstrings.

constexpr const char* kClassDoc =
    "Python에서 사용 가능한 시뮬레이션 결과 클래스.\n\n"
    "내부 `SimulationResult` 는 정밀도별 variant 를 가지므로, statevector / probabilities 는 f32 경로에서 "
    "numpy complex64 / float32, f64 경로에서 complex128 / float64 를 반환한다.";
constexpr const char* kCountsDoc = "counts($self)\n--\n\n측정 결과 counts를 dict로 반환한다.";
constexpr const char* kStatevectorDoc =
    "statevector($self)\n--\n\n"
    "측정 전 상태 벡터를 numpy 배열로 반환한다.\n\n"
    "dtype 은 정밀도를 따른다:\n"
    "- f64 경로 → `numpy.complex128`\n"
    "- f32 경로 → `numpy.complex64`";
constexpr const char* kProbabilitiesDoc =
    "probabilities($self)\n--\n\n"
    "계산 기저 상태별 측정 확률을 numpy 배열로 반환한다.\n\n"
    "dtype 은 정밀도를 따른다 (`float64` / `float32`). density backend 결과는 ρ 의 대각 성분을 반환한다.";
constexpr const char* kDensityMatrixDoc =
    "density_matrix($self)\n--\n\n"
    "ρ ∈ ℂ^(2ⁿ × 2ⁿ) 를 2-D numpy 배열로 반환한다 (v0.5.0).\n\n"
    "dtype 은 정밀도에 따라 `complex128` / `complex64` 이다. statevector backend 결과에는 `ValueError` 를 "
    "발생시킨다.\n"
    "행렬은 row-major 이며 `rho[i][j]` = ρ_{ij} 이고, 에르미트 (hermitian) 이다.";
constexpr const char* kPrecisionDoc = "시뮬레이션에 사용된 정밀도 (\"f32\" 또는 \"f64\").";
constexpr const char* kBackendDoc = "시뮬레이션에 사용된 백엔드 (\"statevector\" / \"density_matrix\" / \"mps\").";
constexpr const char* kMpsMaxBondDimDoc =
    "MPS 결과일 때 사용자가 지정한 χ_max (max_bond_dim). MPS 가 아닌 결과에서는 `None`.";
constexpr const char* kMpsFinalNormSqDoc =
    "MPS 결과일 때 SVD truncation 후의 norm². 1.0 보다 작으면 max_bond_dim 이 너무 작아 정보가 손실된 것이다. "
    "MPS 가 아닌 결과에서는 `None`.";
constexpr const char* kMpsTruncationErrorSumDoc =
    "MPS 결과일 때 누적된 SVD discarded weight: Σ_SVD Σ_{j ≥ keep} sv_j² (v0.6.3).\n\n"
    "0 이면 무손실이고, 클수록 truncation 손실이 크다. `mps_final_norm_sq` 와 달리 회로 전체에 걸쳐 누적된 "
    "지표이다. MPS 가 아닌 결과에서는 `None`.";

// Merges the lambdas into one visitor; std::visit needs a match for every alternative, so a
// missing case fails to compile unless a generic auto lambda catches it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// ---------------------------------------------------------------------------
// Arrays: each one allocated by NumPy, filled here, and owned by the array.

template <typename T>
py::array complex_array(std::span<const Complex<T>> src) {
  // The memcpy below copies Complex<T> bytes straight into std::complex<T> storage, so the two
  // must have the same size.
  static_assert(sizeof(Complex<T>) == sizeof(std::complex<T>), "amplitudes must be (re, im) pairs");
  // A new NumPy-owned array filled by copying, so it never aliases the result's state.
  py::array_t<std::complex<T>> arr(static_cast<py::ssize_t>(src.size()));
  // An empty span skips memcpy and yields a zero-length array.
  if (!src.empty()) std::memcpy(static_cast<void*>(arr.mutable_data()), src.data(), src.size() * sizeof(Complex<T>));
  return arr;
}

// re² + im² per amplitude, in the amplitudes' own precision.
template <typename T>
py::array probability_array(std::span<const Complex<T>> src) {
  // Amplitude (0.6, 0.8) gives 0.36 + 0.64 = 1.0; an f32 state stays float32 here.
  py::array_t<T> arr(static_cast<py::ssize_t>(src.size()));
  T* out = arr.mutable_data();
  for (size_t i = 0; i < src.size(); ++i) out[i] = src[i].re * src[i].re + src[i].im * src[i].im;
  return arr;
}

// Used for density diagonals, which arrive as vector<double> at both precisions.
py::array float64_array(const std::vector<double>& src) {
  py::array_t<double> arr(static_cast<py::ssize_t>(src.size()));
  if (!src.empty()) std::memcpy(arr.mutable_data(), src.data(), src.size() * sizeof(double));
  return arr;
}

template <typename T>
py::object density_array(const DensityMatrix<T>& rho) {
  // The flat copy of dim*dim entries is reshaped row-major, so for dim 4 the 16 values become a
  // 4x4 array whose row i holds flat entries 4i to 4i+3.
  py::array flat = complex_array<T>(rho.data());
  const auto dim = static_cast<py::ssize_t>(rho.dim());
  try {
    return flat.attr("reshape")(py::make_tuple(dim, dim));
  } catch (py::error_already_set& e) {
    throw py::value_error(fill_message(kReshapeFailed, {py::str(e.value()).cast<std::string>()}));
  }
}


// ---------------------------------------------------------------------------
// Methods.

PyObject* counts(PyObject* self, PyObject*) {
  return guarded([&] {
    py::dict out;
    // Each call builds a new dict, so changes to it do not reach the stored counts.
    for (const auto& [key, n] : counts_of(result_of(self).result)) out[py::str(key)] = py::int_(n);
    return py::object(std::move(out));
  });
}

PyObject* statevector(PyObject* self, PyObject*) {
  return guarded([&] {
    return std::visit(
        Overloaded{
            [](const StatevectorF32& r) -> py::object { return complex_array<float>(r.state.span()); },
            [](const StatevectorF64& r) -> py::object { return complex_array<double>(r.state.span()); },
            [](const DensityF32&) -> py::object { throw py::value_error(kStatevectorOfDensity); },
            [](const DensityF64&) -> py::object { throw py::value_error(kStatevectorOfDensity); },
            [](const MpsF64& r) -> py::object {
              // The MPS result may carry a dense copy of its state; without one the call raises
              // instead of building it from the chain.
              if (!r.statevector) throw py::value_error(kStatevectorMpsTooLarge);
              return complex_array<double>(*r.statevector);
            },
        },
        result_of(self).result);
  });
}

PyObject* probabilities(PyObject* self, PyObject*) {
  return guarded([&] {
    return std::visit(
        Overloaded{
            [](const StatevectorF32& r) -> py::object { return probability_array<float>(r.state.span()); },
            [](const StatevectorF64& r) -> py::object { return probability_array<double>(r.state.span()); },
            // The diagonal is float64 at both precisions.
            [](const DensityF32& r) -> py::object { return float64_array(r.density.diagonal_probabilities()); },
            [](const DensityF64& r) -> py::object { return float64_array(r.density.diagonal_probabilities()); },
            [](const MpsF64& r) -> py::object {
              // Same rule as statevector(): no stored dense vector, no probabilities.
              if (!r.statevector) throw py::value_error(kProbabilitiesMpsTooLarge);
              return probability_array<double>(*r.statevector);
            },
        },
        result_of(self).result);
  });
}

PyObject* density_matrix(PyObject* self, PyObject*) {
  return guarded([&] {
    return std::visit(Overloaded{
                          [](const DensityF32& r) -> py::object { return density_array(r.density); },
                          [](const DensityF64& r) -> py::object { return density_array(r.density); },
                          [](const auto&) -> py::object { throw py::value_error(kDensityOfStatevector); },
                      },
                      result_of(self).result);
  });
}

// ---------------------------------------------------------------------------
// Read-only properties.

PyObject* get_precision(PyObject* self, void*) {
  return guarded([&] {
    const auto& r = result_of(self).result;
    // Only the two F32 alternatives report "f32"; an MPS result, held as MpsF64, always reports
    // "f64".
    const bool f32 = std::holds_alternative<StatevectorF32>(r) || std::holds_alternative<DensityF32>(r);
    return py::str(f32 ? "f32" : "f64");
  });
}

PyObject* get_backend(PyObject* self, void*) {
  return guarded([&] {
    const char* name = std::visit(Overloaded{
                                      [](const StatevectorF32&) { return "statevector"; },
                                      [](const StatevectorF64&) { return "statevector"; },
                                      [](const DensityF32&) { return "density_matrix"; },
                                      [](const DensityF64&) { return "density_matrix"; },
                                      [](const MpsF64&) { return "mps"; },
                                  },
                                  result_of(self).result);
    return py::str(name);
  });
}

// Shared body of the three MPS getters: a non-MPS result gives None, otherwise field turns the MPS
// value into a Python object.
template <typename Field>
PyObject* mps_field(PyObject* self, Field field) {
  return guarded([&]() -> py::object {
    const auto* mps = std::get_if<MpsF64>(&result_of(self).result);
    if (mps == nullptr) return py::none();
    return field(*mps);
  });
}

PyObject* get_mps_max_bond_dim(PyObject* self, void*) {
  return mps_field(self, [](const MpsF64& m) -> py::object { return py::int_(m.max_bond_dim); });
}
PyObject* get_mps_final_norm_sq(PyObject* self, void*) {
  return mps_field(self, [](const MpsF64& m) -> py::object { return py::float_(m.final_norm_sq); });
}
PyObject* get_mps_truncation_error_sum(PyObject* self, void*) {
  return mps_field(self, [](const MpsF64& m) -> py::object { return py::float_(m.truncation_error_sum); });
}

std::array<PyMethodDef, 4> g_methods = {
    noarg_method("counts", &counts, kCountsDoc),
    noarg_method("statevector", &statevector, kStatevectorDoc),
    noarg_method("probabilities", &probabilities, kProbabilitiesDoc),
    noarg_method("density_matrix", &density_matrix, kDensityMatrixDoc),
};

// Double braces because std::array wraps a C array; each entry has a null setter, so every
// property is read-only.
std::array<PyGetSetDef, 5> g_properties = {{
    {"precision", &get_precision, nullptr, kPrecisionDoc, nullptr},
    {"backend", &get_backend, nullptr, kBackendDoc, nullptr},
    {"mps_max_bond_dim", &get_mps_max_bond_dim, nullptr, kMpsMaxBondDimDoc, nullptr},
    {"mps_final_norm_sq", &get_mps_final_norm_sq, nullptr, kMpsFinalNormSqDoc, nullptr},
    {"mps_truncation_error_sum", &get_mps_truncation_error_sum, nullptr, kMpsTruncationErrorSumDoc, nullptr},
}};

}  // namespace

// Every alternative has a counts member, so one generic lambda covers them all; the returned
// reference points into the result.
const sim::Counts& counts_of(const sim::SimulationResult& r) {
  return std::visit([](const auto& v) -> const sim::Counts& { return v.counts; }, r);
}

void register_result(py::module_& m) {
  // Final and refused for direct construction, so instances come only from new_result_object, as
  // in from_bytes.
  py::class_<PySimulationResult> cls(m, "SimulationResult", kClassDoc, py::is_final());
  refuse_construction(cls);
  // Stored here because register_result_observables, which the module init calls afterwards, reads
  // module_types().result.
  module_types().result = cls.ptr();
  add_methods(cls, g_methods);
  for (PyGetSetDef& def : g_properties) add_getset(cls, &def);
  register_result_extras(cls);
}

}  // namespace velmora::python
