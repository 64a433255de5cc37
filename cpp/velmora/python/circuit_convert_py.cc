// Circuit methods that connect to the OpenQASM reader and writer, the unitary decomposition and the peephole pass.
#include <pybind11/numpy.h>

#include <array>
#include <complex>
#include <cstring>

#include "velmora/core/complex.h"
#include "velmora/python/binding.h"
#include "velmora/qasm/error.h"
#include "velmora/qasm/exporter.h"
#include "velmora/qasm/qasm.h"
#include "velmora/transpiler/decompose.h"
#include "velmora/transpiler/peephole.h"
#include "velmora/transpiler/validate.h"

namespace velmora::python {
namespace {

// ---------------------------------------------------------------------------
// Messages.

constexpr const char* kBadShape = "unitary: matrix 는 2×2 여야 합니다 (입력 shape={})";
// Filled with the full text of the unitarity error, so the detail comes from the checker.
constexpr const char* kNotUnitary = "unitary: {}";
constexpr const char* kQubitOutOfRange = "unitary: qubit 인덱스 {} 가 범위를 벗어남 (n_qubits={})";
constexpr const char* kBadVersion = "to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: {})";

// Conversion errors of the array and flag arguments (behind "argument '<name>': ").
constexpr const char* kNotAnArray = "'{}' object cannot be converted to 'ndarray'";
constexpr const char* kWrongDtype = "type mismatch:\n from={}, to=complex128";
constexpr const char* kWrongNdim = "dimensionality mismatch:\n from={}, to=2";
constexpr const char* kNotABool = "'{}' object cannot be converted to 'bool'";

// ---------------------------------------------------------------------------
// Docstrings (signature line, "--", blank line, description).

constexpr const char* kFromQasmDoc =
    "from_qasm(qasm)\n--\n\n"
    "OpenQASM 2.0 또는 3.0 문자열을 파싱해 [`Circuit`] 으로 만든다.\n\n"
    "버전은 헤더 (`OPENQASM 2.0;` 또는 `OPENQASM 3.0;`) 로 감지한다. 지원하지 않는 구문은 예정된 "
    "마일스톤을 밝힌 `ValueError` 가 된다.";
constexpr const char* kToQasmDoc =
    "to_qasm($self, version=\"2.0\")\n--\n\n"
    "회로를 OpenQASM 문자열로 export 한다.\n\n"
    "`version` 은 \"2.0\" (기본값) 또는 \"3.0\" 이며, 그 외의 값은 `ValueError` 를 발생시킨다.";
constexpr const char* kUnitaryDoc =
    "unitary($self, matrix, qubit, validate=True)\n--\n\n"
    "임의 2×2 unitary 행렬을 회로의 `qubit` 큐비트에 적용한다.\n\n"
    "단일 큐비트 unitary 의 Z-Y-Z 분해로 native 시퀀스 Rz(δ); Ry(γ); Rz(β) 를 추가하고, 글로벌 phase α 는 "
    "회로의 `global_phase` 에 누적된다.\n"
    "`validate=True` (기본값) 이면 M·M† ≈ I 를 1e-10 허용오차로 검사해 위반 시 `ValueError` 를 발생시키고, "
    "`False` 이면 검사를 건너뛴다.";
constexpr const char* kTranspileDoc =
    "transpile($self, max_iters=16)\n--\n\n"
    "회로에 peephole 최적화 패스를 in-place 로 적용한다.\n\n"
    "반환값은 수렴까지 사용된 패스 횟수.";

// Tolerance of the unitarity check on M·M†.
constexpr double kUnitaryTolerance = 1e-10;
// Default bound on peephole passes.
constexpr uint64_t kDefaultMaxIters = 16;

// ---------------------------------------------------------------------------
// Argument conversions of this file.

std::string type_name_of(py::handle obj) {
  // Keeps only the part after the last dot of the type's name, so "numpy.ndarray" becomes
  // "ndarray" while "list" stays as it is.
  std::string_view name = Py_TYPE(obj.ptr())->tp_name;
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

// Every argument-conversion failure here is a TypeError whose text starts with the argument name,
// e.g. "argument 'matrix': ...". [[noreturn]] lets arg_bool end on this call without a return.
[[noreturn]] void raise_conversion(const char* arg, const std::string& message) {
  throw py::type_error("argument '" + std::string(arg) + "': " + message);
}

// A 2-D complex128 array read through its strides into a row-major matrix.
// The element type and the dimensionality are conversion errors; the shape is
// this method's own check. Nothing is read before all three hold.
Mat2<double> arg_matrix_2x2(py::handle obj, const char* name) {
  // Works on the NumPy C API directly instead of a pybind11 cast, so the array is neither
  // converted nor copied. A list, a float64 array or a 1-D array is refused rather than converted.
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(obj.ptr())) raise_conversion(name, fill_message(kNotAnArray, {type_name_of(obj)}));
  const auto* arr = py::detail::array_proxy(obj.ptr());
  const py::dtype expected = py::dtype::of<std::complex<double>>();
  // The dtype test asks for equivalence to complex128, not pointer identity of the descriptors.
  if (!api.PyArray_EquivTypes_(arr->descr, expected.ptr())) {
    const std::string dtype_text = py::str(py::handle(arr->descr)).cast<std::string>();
    raise_conversion(name, fill_message(kWrongDtype, {dtype_text}));
  }
  if (arr->nd != 2) raise_conversion(name, fill_message(kWrongNdim, {std::to_string(arr->nd)}));
  if (arr->dimensions[0] != 2 || arr->dimensions[1] != 2) {
    const sim::IndexList shape = {static_cast<uint64_t>(arr->dimensions[0]),
                                  static_cast<uint64_t>(arr->dimensions[1])};
    throw py::value_error(fill_message(kBadShape, {sim::index_list_text(shape)}));
  }
  Mat2<double> m{};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    for (Py_ssize_t j = 0; j < 2; ++j) {
      // memcpy: a view need not be aligned for double.
      const char* at = arr->data + i * arr->strides[0] + j * arr->strides[1];
      double parts[2];
      // A complex128 element is two doubles, the real part then the imaginary part.
      std::memcpy(parts, at, sizeof parts);
      // Row-major slot: (0, 1) -> 1, (1, 0) -> 2, (1, 1) -> 3.
      m[static_cast<size_t>(2 * i + j)] = Complex<double>{parts[0], parts[1]};
    }
  }
  return m;
}

// True and False, and NumPy's scalar bool.
bool arg_bool(py::handle obj, const char* name) {
  // A Python bool is tested by identity with True. An int such as 1 is not a bool and falls
  // through to the TypeError.
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  const std::string_view type = Py_TYPE(obj.ptr())->tp_name;
  // Both spellings of NumPy's scalar bool type name are matched against the full type name.
  if (type == "numpy.bool" || type == "numpy.bool_") {
    const int truth = PyObject_IsTrue(obj.ptr());
    // PyObject_IsTrue returns -1 with a Python error set when it fails.
    if (truth < 0) raise_argument_error(name);
    return truth != 0;
  }
  raise_conversion(name, fill_message(kNotABool, {type_name_of(obj)}));
}

// "2.0" or "2" -> 2.0, "3.0" or "3" -> 3.0.
bool select_v3(const std::string& version) {
  // Exactly four spellings are accepted. Anything else, such as "2.00" or "3.1", raises ValueError
  // quoting the input.
  if (version.size() == 1) {
    if (version[0] == '2') return false;
    if (version[0] == '3') return true;
  } else if (version.size() == 3) {
    if (version == "2.0") return false;
    if (version == "3.0") return true;
  }
  throw py::value_error(fill_message(kBadVersion, {quoted_text(version)}));
}

// ---------------------------------------------------------------------------
// The methods.

PyObject* from_qasm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Static method, so the first parameter is unused. The parser is built once, on the first call.
  // Parsing runs inside an InterruptScope with python_interrupt_poll, and only the parse itself is
  // covered.
  return guarded([&] {
    static constexpr const char* kNames[] = {"qasm"};
    static const ArgParser parser("Circuit.from_qasm", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    const std::string text = arg_str(in[0], "qasm");
    sim::Circuit circuit;
    try {
      const InterruptScope interrupts(python_interrupt_poll);
      circuit = qasm::parse_qasm(text);
    } catch (const qasm::QasmError& e) {
      // The reader's display text is the whole message.
      throw py::value_error(e.text());
    }
    // The new Circuit object takes the parsed circuit by move.
    return new_circuit_object(std::move(circuit));
  });
}

// Takes a shared borrow, since export only reads the circuit. With no version argument the output
// is OpenQASM 2.0. check_exportable runs before the interrupt scope opens and before the exporter
// is called.
PyObject* to_qasm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"version"};
    static const ArgParser parser("Circuit.to_qasm", kNames, 0);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::shared(self);
    const bool use_v3 = in[0] != nullptr ? select_v3(arg_str(in[0], "version")) : false;
    check_exportable(c.get(), use_v3);
    // A construct the version cannot express is the exporter's fatal error.
    const InterruptScope interrupts(python_interrupt_poll);
    return py::str(qasm::circuit_to_qasm(c.get(), use_v3));
  });
}

// Takes the exclusive borrow before converting arguments. Conversions run in the order matrix,
// qubit, validate, so with several bad arguments the matrix's error is the one raised.
PyObject* unitary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"matrix", "qubit", "validate"};
    static const ArgParser parser("Circuit.unitary", kNames, 2);
    PyObject* in[3];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    const Mat2<double> m = arg_matrix_2x2(in[0], "matrix");
    const uint64_t qubit = arg_u64(in[1], "qubit");
    // validate defaults to True. Passing False appends the decomposition of any 2x2 complex128
    // matrix without the unitarity check.
    const bool validate = in[2] != nullptr ? arg_bool(in[2], "validate") : true;
    // The matrix is judged before the qubit, and nothing changes on refusal.
    if (validate) {
      transpiler::UnitarityError error;
      if (!transpiler::is_unitary_2x2(m, kUnitaryTolerance, &error)) {
        throw py::value_error(fill_message(kNotUnitary, {error.text()}));
      }
    }
    if (qubit >= c->n_qubits) {
      throw py::value_error(fill_message(kQubitOutOfRange, {std::to_string(qubit), std::to_string(c->n_qubits)}));
    }
    // Both checks have passed, so this is the first step that changes the circuit.
    transpiler::append_unitary(*c, m, qubit);
    return py::none();
  });
}

PyObject* transpile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"max_iters"};
    static const ArgParser parser("Circuit.transpile", kNames, 0);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    // Without max_iters the number of passes is bounded by kDefaultMaxIters, 16.
    const uint64_t max_iters = in[0] != nullptr ? arg_u64(in[0], "max_iters") : kDefaultMaxIters;
    check_bound(c.get(), "transpile");
    // The passes work on a copy, so an interrupt leaves the circuit as it was.
    const InterruptScope interrupts(python_interrupt_poll);
    sim::Circuit work = c.get();
    const transpiler::PeepholeStats stats = transpiler::peephole_optimize(work, max_iters);
    *c = std::move(work);
    // Returns the number of passes reported in the optimizer's stats.
    return py::int_(stats.passes);
  });
}

// Table order is the order in which the methods are attached to Circuit, and only from_qasm is
// static.
std::array<PyMethodDef, 4> g_methods = {
    static_method("from_qasm", &from_qasm, kFromQasmDoc),
    fast_method("to_qasm", &to_qasm, kToQasmDoc),
    fast_method("unitary", &unitary, kUnitaryDoc),
    fast_method("transpile", &transpile, kTranspileDoc),
};

}  // namespace

// The table has static storage, so the span handed to register_circuit stays valid.
std::span<PyMethodDef> circuit_conversion_methods() { return g_methods; }

}  // namespace velmora::python
