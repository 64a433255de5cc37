// The package's batch and gradient entries: sweeps, circuit lists and gradients run in C++ without the GIL.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/python/binding.h"
#include "velmora/variational/batch.h"
#include "velmora/variational/gradient.h"

namespace velmora::python {
namespace {

// Filled with the seed count and the name count: 3 seeds and 2 names ask for a (3, 2) array.
constexpr const char* kValuesShape = "parameter values must form a ({}, {}) float64 array";
constexpr const char* kGradientUnsupported =
    "gradient: the circuit may hold only gates and measurements (found {})";
// The first value is width - 1, the highest qubit index the observable needs.
constexpr const char* kObservableTooWide = "observable acts on qubit {} but the circuit has {} qubits";
constexpr const char* kGradientBackend = "gradient: only the 64-bit state vector is supported";

constexpr const char* kRunSweepDoc =
    "_run_sweep($self, names, values, seeds, shots, precision, backend, max_bond_dim, observables, memory=False, "
    "noise_rules=None, readout=None, progress=None)\n--\n\n"
    "Runs the circuit once per row of `values` (rows bind `names`), element k with seeds[k]; used by "
    "velmora.run(..., parameters=...). The options mean what they mean for SimulationResult._run, per element; "
    "progress hears (shots done, shots of all elements).";
constexpr const char* kRunBatchDoc =
    "_run_batch(circuits, seeds, shots, precision, backend, max_bond_dim, observables, memory=False, "
    "noise_rules=None, readout=None, progress=None)\n--\n\n"
    "Runs circuit k with seeds[k]; used by velmora.run([c1, c2, ...]). Options as for _run_sweep.";
constexpr const char* kGradientDoc =
    "_gradient($self, observable, names, values, method)\n--\n\n"
    "(<O>, [d<O>/d name for name in names]) by \"adjoint\" or \"parameter-shift\"; used by velmora.gradient.";

// None gives an empty list; results_list then attaches no expectation values.
std::vector<observables::Observable> observable_list_or_empty(py::handle obj) {
  std::vector<observables::Observable> out;
  if (obj.is_none()) return out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(to_observable(item));
  return out;
}

// One entry per batch element; callers compare its length with the rows or the circuits.
std::vector<std::optional<uint64_t>> seed_list(py::handle obj) {
  std::vector<std::optional<uint64_t>> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(arg_optional_u64(item, "seeds"));
  return out;
}

std::vector<std::string> name_list(py::handle obj) {
  std::vector<std::string> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(arg_str(item, "names"));
  return out;
}

// The per-element options after the observables: memory, noise rules, readout errors.
void options_from(PyObject* const* in, sim::RunOptions& options) {
  // in points at the memory slot, so memory, noise_rules and readout are in[0], in[1] and in[2];
  // settings_from passes its own in + 5.
  options.memory = in[0] != nullptr && PyObject_IsTrue(in[0]) == 1;
  if (in[1] != nullptr) options.noise_rules = arg_noise_rules(in[1]);
  if (in[2] != nullptr) options.readout = arg_readout(in[2]);
}

// Runs `elements` (which fills its outcomes) without the interpreter lock, or,
// with a progress callable, on a worker thread reporting every element's shots.
template <typename Elements>
std::vector<variational::ElementOutcome> run_elements(variational::BatchSettings& settings, size_t count,
                                                      PyObject* progress, Elements&& elements) {
  // Without a callable, the lock is released and elements runs on this thread. Otherwise a shared
  // counter goes into settings.options and the total is count × max(shots, 1): 4 elements with 0
  // shots report against 4.
  std::vector<variational::ElementOutcome> outcomes;
  if (progress == nullptr || progress == Py_None) {
    py::gil_scoped_release release;
    outcomes = elements(settings);
    return outcomes;
  }
  std::atomic<uint64_t> done{0};
  settings.options.shots_done = &done;
  run_reporting_progress([&] { outcomes = elements(settings); }, done,
                         static_cast<uint64_t>(count) * std::max<uint64_t>(settings.shots, 1), py::handle(progress));
  return outcomes;
}

// in points at the shots slot; the order is shots, precision, backend, max_bond_dim, observables,
// then the three options. The engine gets no seed here because seeds are given per element.
variational::BatchSettings settings_from(PyObject* const* in) {
  variational::BatchSettings s;
  s.shots = arg_u64(in[0], "shots");
  const sim::Precision precision = parse_precision(arg_str(in[1], "precision"));
  const sim::BackendKind backend = parse_backend(arg_str(in[2], "backend"));
  const uint64_t bond = arg_u64(in[3], "max_bond_dim");
  if (backend == sim::BackendKind::Mps && bond == 0) throw py::value_error(kMpsBondDimZero);
  // The engine starts with a bond limit of 64, the same value as kEngineBondDim in run_py.cc, and
  // then takes the caller's limit.
  s.engine = sim::ExecutionEngine{std::nullopt, 64, precision, backend}.with_mps_bond_dim(bond);
  s.observables = observable_list_or_empty(in[4]);
  options_from(in + 5, s.options);
  return s;
}

void check_widths(const std::vector<observables::Observable>& list, uint64_t n_qubits) {
  for (const observables::Observable& o : list) {
    const uint64_t width = observables::observable_width(o);
    // An observable of width 6 on a 4-qubit circuit gives "acts on qubit 5 but the circuit has 4
    // qubits".
    if (width > n_qubits) {
      throw py::value_error(fill_message(kObservableTooWide, {std::to_string(width - 1), std::to_string(n_qubits)}));
    }
  }
}

// Every outcome is checked for a GpuError before any result object is built, so one failing
// element raises ValueError and returns no partial list. Expectation values are copied in only
// when with_values is set.
py::object results_list(std::vector<variational::ElementOutcome> outcomes, bool with_values) {
  for (const auto& o : outcomes)
    if (const auto* error = std::get_if<gpu::GpuError>(&o.outcome)) throw py::value_error(error->display());
  py::list out;
  for (auto& o : outcomes) {
    py::object obj = new_result_object(std::move(std::get<sim::SimulationResult>(o.outcome)), std::move(o.record));
    if (with_values) result_of(obj).expectation_values = std::move(o.expectation_values);
    out.append(obj);
  }
  return py::object(std::move(out));
}

PyObject* run_sweep(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"names",       "values", "seeds",       "shots",
                                             "precision",   "backend", "max_bond_dim", "observables",
                                             "memory",      "noise_rules", "readout",  "progress"};
    static const ArgParser parser("Circuit._run_sweep", kNames, 8);
    PyObject* in[12];
    parser.parse(args, nargs, kwnames, in);
    // self is the Circuit these methods are added to, borrowed like a circuit argument.
    CircuitRef c = CircuitRef::shared(self);
    const std::vector<std::string> names = name_list(in[0]);
    const std::vector<std::optional<uint64_t>> seeds = seed_list(in[2]);
    // ensure yields a C-ordered float64 array, converting when needed, or a null array when
    // conversion fails; the null case falls into the shape error below.
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(in[1]);
    if (!values || values.ndim() != 2 || static_cast<size_t>(values.shape(0)) != seeds.size() ||
        static_cast<size_t>(values.shape(1)) != names.size()) {
      throw py::value_error(fill_message(kValuesShape, {std::to_string(seeds.size()), std::to_string(names.size())}));
    }
    // in + 3 is the shots slot.
    variational::BatchSettings settings = settings_from(in + 3);
    check_widths(settings.observables, c->n_qubits);
    sim::Circuit copy = c.get();
    // Every parameter of the circuit must be among the names.
    {
      // Binding every listed name to 0.0 and then checking the probe makes a circuit parameter
      // missing from names fail here, before any element runs.
      std::vector<std::pair<std::string, double>> zero;
      for (const std::string& n : names) zero.emplace_back(n, 0.0);
      const sim::Circuit probe = sim::bind_parameters(copy, zero);
      check_bound(probe, "run");
    }
    std::vector<variational::ElementOutcome> outcomes =
        run_elements(settings, seeds.size(), in[11], [&](const variational::BatchSettings& s) {
          // The rows are passed as one flat row-major span, so row k holds element k's values in
          // names order.
          return variational::run_sweep(copy, names, std::span<const double>(values.data(), values.size()), seeds,
                                        s);
        });
    return results_list(std::move(outcomes), !settings.observables.empty());
  });
}

// A static method: every circuit is checked for binding and copied while the lock is held, and the
// seeds must match the circuits one to one.
PyObject* run_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"circuits", "seeds",        "shots",       "precision",
                                             "backend",  "max_bond_dim", "observables", "memory",
                                             "noise_rules", "readout",   "progress"};
    static const ArgParser parser("Circuit._run_batch", kNames, 7);
    PyObject* in[11];
    parser.parse(args, nargs, kwnames, in);
    std::vector<sim::Circuit> copies;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(in[0])) {
      CircuitRef ref = arg_circuit_shared(item, "circuits");
      check_bound(ref.get(), "run");
      copies.push_back(ref.get());
    }
    const std::vector<std::optional<uint64_t>> seeds = seed_list(in[1]);
    if (seeds.size() != copies.size()) throw py::value_error("one seed per circuit");
    variational::BatchSettings settings = settings_from(in + 2);
    for (const sim::Circuit& c : copies) check_widths(settings.observables, c.n_qubits);
    // copies is not changed after this, so the pointers stay valid through the run.
    std::vector<const sim::Circuit*> pointers;
    for (const sim::Circuit& c : copies) pointers.push_back(&c);
    std::vector<variational::ElementOutcome> outcomes =
        run_elements(settings, copies.size(), in[10],
                     [&](const variational::BatchSettings& s) { return variational::run_batch(pointers, seeds, s); });
    return results_list(std::move(outcomes), !settings.observables.empty());
  });
}

PyObject* gradient(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"observable", "names", "values", "method"};
    static const ArgParser parser("Circuit._gradient", kNames, 4);
    PyObject* in[4];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::shared(self);
    const observables::Observable observable = to_observable(in[0]);
    const std::vector<std::string> names = name_list(in[1]);
    std::vector<double> values;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(in[2])) values.push_back(arg_f64(item, "values"));
    const std::string method_text = arg_str(in[3], "method");
    // Any text other than "adjoint" selects parameter shift.
    const variational::GradientMethod method = method_text == "adjoint" ? variational::GradientMethod::Adjoint
                                                                        : variational::GradientMethod::ParameterShift;
    if (values.size() != names.size()) throw py::value_error("one value per parameter name");
    if (auto refusal = variational::gradient_refusal(c.get())) {
      throw py::value_error(fill_message(kGradientUnsupported, {*refusal}));
    }
    check_widths({observable}, c->n_qubits);
    // Circuits with 0 or more than 40 qubits are refused with the backend message.
    if (c->n_qubits == 0 || c->n_qubits > 40) throw py::value_error(kGradientBackend);
    sim::Circuit copy = c.get();
    variational::GradientResult result;
    {
      py::gil_scoped_release release;
      result = variational::gradient(copy, names, values, observable, method);
    }
    py::list grads;
    for (double g : result.gradient) grads.append(py::float_(g));
    // Returns (expectation value, gradients in names order) as Python floats.
    return py::object(py::make_tuple(py::float_(result.value), grads));
  });
}

std::array<PyMethodDef, 3> g_methods = {
    fast_method("_run_sweep", &run_sweep, kRunSweepDoc),
    static_method("_run_batch", &run_batch, kRunBatchDoc),
    fast_method("_gradient", &gradient, kGradientDoc),
};

}  // namespace

// All three entries are added as methods of the circuit type; _run_batch is marked static.
void register_variational(py::module_&) { add_methods(module_types().circuit, g_methods); }

}  // namespace velmora::python
