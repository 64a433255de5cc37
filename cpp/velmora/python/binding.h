// Shared pieces of the extension module: wrapped records, borrows, argument parsing and conversion.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/interrupt.h"
#include "velmora/core/noise.h"
#include "velmora/core/panic.h"
#include "velmora/observables/pauli.h"
#include "velmora/core/refusal.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/run_record.h"
#include "velmora/sim/parameters.h"

namespace velmora::python {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Borrows. A circuit is held shared by readers and exclusively by builders
// for the duration of one call; a second borrow that conflicts fails instead
// of letting two callers see a half-changed circuit. Every change happens
// under the interpreter lock, the atomic keeps the flag sound regardless.

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

class BorrowFlag {
 public:
  bool try_shared() {
    int64_t cur = state_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int64_t> state_{0};  // -1: held exclusively; n >= 0: n shared holders
};

// ---------------------------------------------------------------------------
// The wrapped records.

struct PyCircuit {
  explicit PyCircuit(sim::Circuit c) : circuit(std::move(c)) {}
  sim::Circuit circuit;
  BorrowFlag borrow;
};

struct PySimulationResult {
  explicit PySimulationResult(sim::SimulationResult r, sim::RunRecord rec = {})
      : result(std::move(r)), record(std::move(rec)) {}
  sim::SimulationResult result;  // never changed after creation
  sim::RunRecord record;         // seed, timing, sampling plan, per-shot memory
  // Values of the observables the package-level run was asked for; set once.
  std::optional<std::vector<double>> expectation_values;
};

struct PyNoiseChannel {
  NoiseChannel channel;  // validated, never changed after creation
};

// The registered Python classes and the fatal-error exception, set once at
// module initialisation.
struct ModuleTypes {
  PyObject* circuit = nullptr;
  PyObject* result = nullptr;
  PyObject* noise_channel = nullptr;
  PyObject* panic_exception = nullptr;
};
ModuleTypes& module_types();

// A shared or exclusive hold on a circuit; keeps the Python object alive and
// releases the borrow when it goes.
class CircuitRef {
 public:
  CircuitRef() = default;
  CircuitRef(const CircuitRef&) = delete;
  CircuitRef& operator=(const CircuitRef&) = delete;
  CircuitRef(CircuitRef&& o) noexcept : owner_(std::move(o.owner_)), ptr_(o.ptr_), exclusive_(o.exclusive_) {
    o.ptr_ = nullptr;
  }
  CircuitRef& operator=(CircuitRef&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::move(o.owner_);
      ptr_ = o.ptr_;
      exclusive_ = o.exclusive_;
      o.ptr_ = nullptr;
    }
    return *this;
  }
  ~CircuitRef() { release(); }

  // Borrow `obj`, which must be a constructed Circuit instance.
  static CircuitRef shared(py::handle obj);
  static CircuitRef exclusive(py::handle obj);

  sim::Circuit& operator*() const { return ptr_->circuit; }
  sim::Circuit* operator->() const { return &ptr_->circuit; }
  const sim::Circuit& get() const { return ptr_->circuit; }

 private:
  void release() {
    if (ptr_ == nullptr) return;
    if (exclusive_) {
      ptr_->borrow.release_exclusive();
    } else {
      ptr_->borrow.release_shared();
    }
    ptr_ = nullptr;
  }
  py::object owner_;
  PyCircuit* ptr_ = nullptr;
  bool exclusive_ = false;
};

// The C++ record behind a constructed instance of one of the classes; raises
// TypeError for an instance that was never initialised.
PyCircuit& circuit_of(py::handle obj);
PySimulationResult& result_of(py::handle obj);
PyNoiseChannel& noise_channel_of(py::handle obj);

// New Python objects owning the given records.
py::object new_result_object(sim::SimulationResult result, sim::RunRecord record = {});
py::object new_noise_channel_object(const NoiseChannel& channel);
py::object new_circuit_object(sim::Circuit circuit);

// ---------------------------------------------------------------------------
// Arguments. Callables take positional-or-keyword arguments by the names of
// their signature lines; `out[i]` is left null for an omitted optional one.

class ArgParser {
 public:
  // `qualname` is used in messages ("Circuit.h"); the first `n_required`
  // names are required.
  constexpr ArgParser(const char* qualname, std::span<const char* const> names, size_t n_required)
      : qualname_(qualname), names_(names), n_required_(n_required) {}

  size_t size() const { return names_.size(); }

  // Vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
  void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // Tuple and dict convention.
  void parse(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  void place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) const;
  void check_missing(PyObject** out) const;
  void check_positional_count(Py_ssize_t nargs) const;

  const char* qualname_;
  std::span<const char* const> names_;
  size_t n_required_;
};

// Conversions. A TypeError raised while converting becomes
// "argument '<name>': <message>"; other errors (OverflowError for negative or
// too large integers, borrow errors) pass unchanged.
uint64_t arg_u64(py::handle obj, const char* name);
std::optional<uint64_t> arg_optional_u64(py::handle obj, const char* name);  // None -> absent
double arg_f64(py::handle obj, const char* name);
std::string arg_str(py::handle obj, const char* name);
sim::IndexList arg_index_list(py::handle obj, const char* name);
CircuitRef arg_circuit_shared(py::handle obj, const char* name);
NoiseChannel arg_noise_channel(py::handle obj, const char* name);
// Switch cases: a sequence of (label or None, Circuit) tuples; each case
// circuit is borrowed shared for as long as the returned holds live.
struct CaseArg {
  std::optional<uint64_t> label;
  CircuitRef body;
};
std::vector<CaseArg> arg_switch_cases(py::handle obj, const char* name);

// Raises the Python error in flight as the conversion error of `name`: a
// plain TypeError gets the "argument '<name>': " prefix, others pass as is.
[[noreturn]] void raise_argument_error(const char* name);

// ---------------------------------------------------------------------------
// Texts.

// The pattern with each "{}" replaced by the next value, in order.
std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> values);

// The text between double quotes with the usual escapes: "f16", "a\"b",
// "\n", control and invisible characters as \u{..}.
std::string quoted_text(std::string_view text);

// ---------------------------------------------------------------------------
// Entry guard: every C-level callable runs its body through this, so a C++
// exception becomes the matching Python exception and never crosses into
// the interpreter.

void set_python_error_from_current_exception() noexcept;

// The interrupt poll of the core (velmora::InterruptScope) for calls made
// from Python: runs Python's signal handlers under the interpreter lock and
// keeps the exception one of them raised (KeyboardInterrupt for Ctrl-C) until
// the entry guard raises it, once the operation has unwound.
bool python_interrupt_poll();

template <typename Fn>
PyObject* guarded(Fn&& fn) noexcept {
  try {
    return fn().release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

template <typename Fn>
int guarded_int(Fn&& fn) noexcept {
  try {
    fn();
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Member tables. The definitions must outlive the interpreter (static
// storage); members are added to the class in table order.

using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgMethod = PyObject* (*)(PyObject* self, PyObject* unused);

inline PyMethodDef fast_method(const char* name, FastMethod fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
inline PyMethodDef static_method(const char* name, FastMethod fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}
inline PyMethodDef noarg_method(const char* name, NoArgMethod fn, const char* doc) {
  return PyMethodDef{name, fn, METH_NOARGS, doc};
}

// Adds instance methods as method descriptors and static methods as
// staticmethod objects, the way the interpreter does for its own types.
void add_methods(py::handle type, std::span<PyMethodDef> defs);
void add_getset(py::handle type, PyGetSetDef* def);

// Makes calling the class fail with TypeError "No constructor defined for
// <class name>": instances come only from the module's own functions.
void refuse_construction(py::handle type);

// The precision and backend names run accepts; ValueError for any other.
sim::Precision parse_precision(const std::string& text);
sim::BackendKind parse_backend(const std::string& text);

// ---------------------------------------------------------------------------
// Registration, called by the module initialiser in this order.

void register_circuit(py::module_& m);
void register_result(py::module_& m);
void register_noise_channel(py::module_& m);
void register_run(py::module_& m);
void register_threads(py::module_& m);

// Members added after each class's own table: value behaviour of circuits
// (pickling, equality, length, copies, text forms, drawing), the richer read-out
// of results, and the Kraus-form noise channels.
void register_circuit_values(py::class_<PyCircuit>& cls);
void register_result_extras(py::class_<PySimulationResult>& cls);
void register_noise_channel_extras(py::class_<PyNoiseChannel>& cls);
// The run with options, attached to SimulationResult as the static method _run.
void register_run_with_options(py::handle result_type);
// Runs `work` on a worker thread while the calling thread hands `done` (out of
// `total`) to the callable `progress` about ten times a second, and once more
// with `total` at the end. Ctrl-C reaches the worker; an exception from
// `progress` stops the reports and is raised after the work ends.
void run_reporting_progress(const std::function<void()>& work, const std::atomic<uint64_t>& done, uint64_t total,
                            py::handle progress);

// Noise-model rules from Python: a sequence of (channel, gate names, qubits or
// None); the names are the Circuit builder names plus "measure" and "reset".
std::vector<sim::NoiseRule> arg_noise_rules(py::handle obj);
// Readout errors from Python: a sequence by qubit of None or (p0_given_1, p1_given_0).
std::vector<std::optional<sim::ReadoutError>> arg_readout(py::handle obj);

// The counts of any result variant.
const sim::Counts& counts_of(const sim::SimulationResult& result);

// The Circuit builder method of a gate kind: "h", "cx", "cswap".
const char* gate_method_name(GateKind kind);

// "bit_flip(p=0.1)", "pauli(px=0.1, py=0, pz=0)", "kraus(<2 operators on 1 qubit>)".
std::string noise_channel_call_text(const NoiseChannel& channel);
// Expectation-value members of SimulationResult, added after register_result.
void register_result_observables(py::module_& m);
// Circuit.parameters and Circuit.bind, added after register_circuit.
void register_circuit_parameters(py::module_& m);
// The package's batch and gradient entries (private Circuit members).
void register_variational(py::module_& m);

// run's refusal of an MPS bond limit of 0.
inline constexpr const char* kMpsBondDimZero = "max_bond_dim 은 1 이상이어야 합니다";
// The run's precision and backend names, with run's ValueError texts.
sim::Precision parse_precision(const std::string& text);
sim::BackendKind parse_backend(const std::string& text);

// ---------------------------------------------------------------------------
// Parameters (parameters_py.cc).

// An angle argument: a real number, or a velmora.ParameterExpression read as
// an affine form (then `value` is the 0 kept in the gate's slot).
struct AngleArg {
  double value = 0.0;
  std::optional<sim::AngleForm> form;
};
AngleArg arg_angle(py::handle obj, const char* name);
// ValueError naming the unbound parameters when the circuit has any.
void check_bound(const sim::Circuit& circuit, const char* operation);
// ValueError for OpenQASM 2.0 export of a circuit with parameters.
void check_exportable(const sim::Circuit& circuit, bool use_v3);
// An observable in any form velmora.Observable accepts (observables_py.cc).
observables::Observable to_observable(py::handle obj);
// A sequence of them, each checked to fit a state of n_qubits (ValueError otherwise).
std::vector<observables::Observable> observables_for(py::handle obj, uint64_t n_qubits);

// The package's expression object for a stored form.
py::object angle_object(const sim::AngleForm& form);
// The package's settings and estimates: _set_limits, _limits, _estimate_memory.
void register_limits(py::module_& m);
// _run_distributed: the state-vector run over MPI ranks (velmora.distributed calls it).
void register_distributed(py::module_& m);

// The Circuit methods that connect to the OpenQASM reader and writer, the
// unitary decomposition and the peephole pass; they stand between
// measure_all and global_phase in the class's member order.
std::span<PyMethodDef> circuit_conversion_methods();

// Methods added after the class's original members: the full instruction
// tree (control flow and noise included) and the bridges to Qiskit, which
// live in the package's velmora.qiskit module.
std::span<PyMethodDef> circuit_interop_methods();

// The circuit method name of a gate ("cx" for CNOT) and the (name, qubits,
// params) tuple that instructions() lists.
const char* gate_method_name(const Gate& gate);
py::tuple instruction_tuple(const char* name, const sim::IndexList& qubits, std::span<const double> params,
                            const sim::GateAngleForms* forms = nullptr);

}  // namespace velmora::python
