// SimulationResult.expectation and friends: observables from the package's Python forms to the C++ evaluators.
#include <pybind11/numpy.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "velmora/python/binding.h"
#include "velmora/variational/batch.h"

namespace velmora::python {
namespace {

using observables::Observable;
using observables::PauliFactor;
using observables::PauliLetter;
using observables::PauliTerm;

// The first {} gets width - 1, the highest qubit index the observable touches; the second gets the
// result's qubit count.
constexpr const char* kTooWide = "observable acts on qubit {} but the result has {} qubits";
// Raised by _record_expectation_values so the recorded values on a result are written only once.
constexpr const char* kAlreadyAttached = "expectation values are already recorded on this result";

constexpr const char* kExpectationDoc =
    "expectation($self, observable)\n--\n\n"
    "Expectation value <O> of one observable on the final state, as a float.\n\n"
    "`observable` is anything velmora.Observable accepts: a Pauli string such as \"ZZI\" (rightmost letter "
    "acts on qubit 0, the same order as the count keys), a velmora.Pauli or velmora.Observable, a list of "
    "(string, coefficient) pairs, or a sparse mapping {qubit: letter}.\n"
    "Computed from the state the result holds, without copying it out: statevector and wgpu results "
    "give <psi|O|psi>, density-matrix results tr(rho O), MPS results <psi|O|psi>/<psi|psi> contracted on "
    "the chain (any number of qubits). Sums are kept in 64-bit at both precisions.";
constexpr const char* kExpectationsDoc =
    "expectations($self, observables)\n--\n\n"
    "Expectation values of a sequence of observables as a float64 NumPy array, in order. Terms of all "
    "observables that share an X/Y pattern are evaluated in one pass over the state.";
constexpr const char* kRecordDoc =
    "_record_expectation_values($self, observables)\n--\n\n"
    "Computes expectations(observables) and keeps them as `expectation_values` (used by velmora.run).";
constexpr const char* kValuesDoc =
    "Expectation values requested through velmora.run(..., observables=[...]) as a float64 NumPy array in "
    "the order given, or None when the run was asked for none.";

// The canonical form carries letters as strings; anything other than these four raises ValueError
// with the text quoted.
PauliLetter letter_of(const std::string& text) {
  if (text == "X") return PauliLetter::X;
  if (text == "Y") return PauliLetter::Y;
  if (text == "Z") return PauliLetter::Z;
  if (text == "I") return PauliLetter::I;
  throw py::value_error("unknown Pauli letter " + quoted_text(text));
}

// Each state kind keeps its qubit count in a different place: statevectors on state, density
// matrices through a method, and the remaining alternative, the MPS result, in its own field.
uint64_t result_qubits(const sim::SimulationResult& r) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, sim::StatevectorF32> || std::is_same_v<V, sim::StatevectorF64>) {
          return v.state.n_qubits;
        } else if constexpr (std::is_same_v<V, sim::DensityF32> || std::is_same_v<V, sim::DensityF64>) {
          return v.density.n_qubits();
        } else {
          return v.n_qubits;
        }
      },
      r);
}

// Width works as a count of qubits: an observable of width 3 touches qubit 2, so on a 2-qubit
// result this raises "observable acts on qubit 2 but the result has 2 qubits".
void check_fits(const std::vector<Observable>& list, uint64_t n) {
  for (const Observable& o : list) {
    const uint64_t width = observables::observable_width(o);
    if (width > n) throw py::value_error(fill_message(kTooWide, {std::to_string(width - 1), std::to_string(n)}));
  }
}

// The width check runs while the GIL is still held; after release only C++ data is touched, so
// other Python threads can run during the evaluation.
std::vector<double> evaluate(const sim::SimulationResult& r, const std::vector<Observable>& list) {
  check_fits(list, result_qubits(r));
  py::gil_scoped_release release;
  return variational::expectation_values_of(r, list);
}

// Any iterable is accepted; to_observable calls into Python for each item, so the whole list is
// built before evaluate releases the GIL.
std::vector<Observable> observable_list(py::handle obj) {
  std::vector<Observable> list;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) list.push_back(to_observable(item));
  return list;
}

// Copies into a new NumPy array, so later changes to the vector never reach the returned array.
py::array float64_array(const std::vector<double>& values) {
  py::array_t<double> arr(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), arr.mutable_data());
  return arr;
}

PyObject* expectation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"observable"};
    static const ArgParser parser("SimulationResult.expectation", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    // A single observable takes the same batched path as a list of one, and its only value comes
    // back as a Python float.
    const std::vector<Observable> list{to_observable(in[0])};
    return py::object(py::float_(evaluate(result_of(self).result, list)[0]));
  });
}

PyObject* expectations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"observables"};
    static const ArgParser parser("SimulationResult.expectations", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    return py::object(float64_array(evaluate(result_of(self).result, observable_list(in[0]))));
  });
}

PyObject* record_expectation_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"observables"};
    static const ArgParser parser("SimulationResult._record_expectation_values", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    PySimulationResult& r = result_of(self);
    // A second call raises before anything is evaluated, leaving the first values in place.
    if (r.expectation_values) throw py::value_error(kAlreadyAttached);
    // Values are stored only after evaluation succeeds; a width error leaves expectation_values
    // empty, so the call can be repeated.
    r.expectation_values = evaluate(r.result, observable_list(in[0]));
    return py::object(float64_array(*r.expectation_values));
  });
}

// Each access returns a new array copy, so mutating it leaves the stored values unchanged.
PyObject* get_expectation_values(PyObject* self, void*) {
  return guarded([&]() -> py::object {
    const PySimulationResult& r = result_of(self);
    if (!r.expectation_values) return py::none();
    return float64_array(*r.expectation_values);
  });
}

std::array<PyMethodDef, 3> g_methods = {
    fast_method("expectation", &expectation, kExpectationDoc),
    fast_method("expectations", &expectations, kExpectationsDoc),
    fast_method("_record_expectation_values", &record_expectation_values, kRecordDoc),
};
// The null setter and closure make the property read-only.
PyGetSetDef g_values = {"expectation_values", &get_expectation_values, nullptr, kValuesDoc, nullptr};

}  // namespace

// The package normalises every accepted form into (coeff, ((qubit, letter), ...))
// tuples with ascending distinct qubits; this reads that list.
Observable to_observable(py::handle obj) {
  // The package's helper parses every accepted form; this side only casts its tuples, so output of
  // another shape fails at one of the casts below.
  py::object terms = py::module_::import("velmora.observables").attr("_canonical_terms")(obj);
  Observable out;
  for (py::handle term : terms) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(term);
    PauliTerm pt;
    pt.coeff = t[0].cast<double>();
    for (py::handle f : py::reinterpret_borrow<py::tuple>(t[1])) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(f);
      const PauliLetter letter = letter_of(pair[1].cast<std::string>());
      if (letter != PauliLetter::I) pt.factors.push_back(PauliFactor{pair[0].cast<uint64_t>(), letter});
    }
    out.terms.push_back(std::move(pt));
  }
  return out;
}

// Same parsing and width check that evaluate applies, but against a given qubit count instead of a
// result, and nothing is evaluated.
std::vector<Observable> observables_for(py::handle obj, uint64_t n_qubits) {
  std::vector<Observable> list = observable_list(obj);
  check_fits(list, n_qubits);
  return list;
}

// Adds to the SimulationResult type that register_result stored in module_types().result, so it
// must run after that function, as the module init does.
void register_result_observables(py::module_&) {
  py::handle cls = module_types().result;
  add_methods(cls, g_methods);
  add_getset(cls, &g_values);
}

}  // namespace velmora::python
