// Circuit parameters across the binding: angle arguments that are expressions, Circuit.parameters and bind.
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "velmora/python/binding.h"
#include "velmora/sim/parameters.h"

namespace velmora::python {
namespace {

// The first {} is the operation name given to check_bound; the second is the comma-separated list
// of unbound names.
constexpr const char* kUnbound = "{}: the circuit has unbound parameters ({}); bind them with Circuit.bind({...})";
constexpr const char* kUnboundV2 =
    "to_qasm: OpenQASM 2.0 has no input parameters (unbound: {}); bind them with Circuit.bind({...}) or use "
    "to_qasm(\"3.0\")";
constexpr const char* kBindUnknown = "bind: the circuit has no parameter {}";
constexpr const char* kBindNotFinite = "bind: the value of parameter {} must be finite (got {})";
constexpr const char* kBindKey = "bind: keys are parameter names or Parameter objects, got {}";

constexpr const char* kParametersDoc =
    "The circuit's parameters (velmora.Parameter, each with .name) in order of first use.";
constexpr const char* kBindDoc =
    "bind($self, values)\n--\n\n"
    "A new circuit with the given parameters replaced by numbers.\n\n"
    "`values` maps parameter names or Parameter objects to real numbers. Parameters not given stay "
    "symbolic; a name the circuit does not use raises ValueError.";

// The package's parameter module, when it has been imported (an expression
// cannot exist before that, so nothing is imported here).
py::object parameters_module() {
  // PyImport_GetModule only looks the name up among loaded modules and never imports; a null
  // result is turned into None after any pending error is cleared.
  PyObject* mod = PyImport_GetModule(py::str("velmora.parameters").ptr());
  if (mod == nullptr) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(mod);
}

// When the module is not loaded, no object can be an instance of its classes, so false is returned
// without importing; a failing isinstance check raises the pending Python error.
bool is_instance_of(py::handle obj, const char* class_name) {
  py::object mod = parameters_module();
  if (mod.is_none()) return false;
  py::object cls = mod.attr(class_name);
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

}  // namespace

AngleArg arg_angle(py::handle obj, const char* name) {
  // Python floats and ints skip the isinstance lookup; an expression is read through its _affine()
  // pair of a constant and ((name, coeff), ...) terms.
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr()) && is_instance_of(obj, "ParameterExpression")) {
    py::tuple affine = obj.attr("_affine")();
    sim::AngleForm form{affine[0].cast<double>(), {}};
    for (py::handle term : py::reinterpret_borrow<py::tuple>(affine[1])) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(term);
      form.terms.push_back(sim::AngleTerm{t[0].cast<std::string>(), t[1].cast<double>()});
    }
    // An expression with no terms left folds to a plain number: constant 1.5 and no terms give
    // AngleArg{1.5, nullopt}; with terms the constant travels inside the form and the numeric slot
    // is 0.0.
    if (form.terms.empty()) return AngleArg{form.constant, std::nullopt};
    return AngleArg{0.0, std::move(form)};
  }
  // Everything else, non-numbers included, goes to arg_f64, which reports failures under the
  // argument's name.
  return AngleArg{arg_f64(obj, name), std::nullopt};
}

void check_bound(const sim::Circuit& circuit, const char* operation) {
  if (!sim::has_parameters(circuit)) return;
  throw py::value_error(fill_message(kUnbound, {operation, joined(sim::circuit_parameters(circuit))}));
}

// OpenQASM 3 output may keep parameters; only the 2.0 form needs a fully bound circuit.
void check_exportable(const sim::Circuit& circuit, bool use_v3) {
  if (use_v3 || !sim::has_parameters(circuit)) return;
  throw py::value_error(fill_message(kUnboundV2, {joined(sim::circuit_parameters(circuit))}));
}

// Reverse of arg_angle: rebuilds the affine pair as Python tuples and lets the package make the
// expression; unlike parameters_module, this imports the module.
py::object angle_object(const sim::AngleForm& form) {
  py::tuple terms(form.terms.size());
  for (size_t i = 0; i < form.terms.size(); ++i)
    terms[i] = py::make_tuple(py::str(form.terms[i].name), py::float_(form.terms[i].coeff));
  return py::module_::import("velmora.parameters").attr("_from_affine")(py::float_(form.constant), terms);
}

namespace {

PyObject* get_parameters(PyObject* self, void*) {
  return guarded([&] {
    std::vector<std::string> names;
    {
      // The CircuitRef lives only in this block; the names are copied out and the reference is
      // dropped before any Python object is created.
      CircuitRef c = CircuitRef::shared(self);
      names = sim::circuit_parameters(c.get());
    }
    // Each name becomes a new Parameter, listed in the order circuit_parameters returns them.
    py::object parameter = py::module_::import("velmora.parameters").attr("Parameter");
    py::list out;
    for (const std::string& n : names) out.append(parameter(py::str(n)));
    return py::object(std::move(out));
  });
}

PyObject* bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"values"};
    static const ArgParser parser("Circuit.bind", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::shared(self);
    // Only a dict is accepted; the cast fails for any other object.
    py::dict mapping = py::reinterpret_borrow<py::object>(in[0]).cast<py::dict>();
    std::vector<std::pair<std::string, double>> values;
    values.reserve(mapping.size());
    for (auto [key, value] : mapping) {
      std::string name;
      // Keys are either str or Parameter, the latter read through .name; any other key raises
      // TypeError naming its type.
      if (PyUnicode_Check(key.ptr())) {
        name = key.cast<std::string>();
      } else if (is_instance_of(key, "Parameter")) {
        name = key.attr("name").cast<std::string>();
      } else {
        throw py::type_error(fill_message(kBindKey, {Py_TYPE(key.ptr())->tp_name}));
      }
      const double v = arg_f64(value, "values");
      // NaN and infinities are refused, with the caller's original value shown in the message.
      if (!std::isfinite(v)) {
        throw py::value_error(fill_message(kBindNotFinite, {quoted_text(name), py::str(value).cast<std::string>()}));
      }
      values.emplace_back(std::move(name), v);
    }
    // used is read at each index of values, so bind_parameters must leave one flag per given
    // value; an unknown name raises only after every entry has been converted, and the first
    // unused one in dict order is named.
    std::vector<bool> used;
    sim::Circuit bound = sim::bind_parameters(c.get(), values, &used);
    for (size_t i = 0; i < values.size(); ++i)
      if (!used[i]) throw py::value_error(fill_message(kBindUnknown, {quoted_text(values[i].first)}));
    // The bound circuit is a new object; the circuit bind was called on is left unchanged.
    return new_circuit_object(std::move(bound));
  });
}

std::array<PyMethodDef, 1> g_methods = {fast_method("bind", &bind, kBindDoc)};
PyGetSetDef g_parameters = {"parameters", &get_parameters, nullptr, kParametersDoc, nullptr};

}  // namespace

// Attaches to the Circuit type that register_circuit stored, so it must run after it, as the
// module init does.
void register_circuit_parameters(py::module_&) {
  py::handle cls = module_types().circuit;
  add_methods(cls, g_methods);
  add_getset(cls, &g_parameters);
}

}  // namespace velmora::python
