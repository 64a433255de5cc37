// Circuit methods for other toolkits: the whole instruction tree, and the Qiskit bridges of the package.
#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

constexpr const char* kInstructionTreeDoc =
    "instruction_tree($self)\n--\n\n"
    "The whole instruction sequence as nested tuples, control flow and noise included.\n\n"
    "Gates, measure, reset and measure_all are the tuples of instructions(). The others are\n"
    "- (\"noise\", [qubit], [], channel) with a NoiseChannel,\n"
    "- (\"c_if\", cbits, value, [gate]) for a gate under c_if_last,\n"
    "- (\"if_else\", cbits, value, then_tree, else_tree or None),\n"
    "- (\"while\", cbits, value, body_tree, max_iters),\n"
    "- (\"for\", iterations, body_tree),\n"
    "- (\"switch\", cbits, [(label or None, body_tree), ...]),\n"
    "where cbits lists the classical bits of the condition, least significant first.";
constexpr const char* kFromQiskitDoc =
    "from_qiskit(circuit, max_while_iters=None)\n--\n\n"
    "A new Circuit from a qiskit.QuantumCircuit (see velmora.qiskit.from_qiskit; needs the qiskit extra).\n\n"
    "`max_while_iters` bounds every while loop (velmora.qiskit's default when None).";
constexpr const char* kToQiskitDoc =
    "to_qiskit($self)\n--\n\n"
    "The circuit as a qiskit.QuantumCircuit (see velmora.qiskit.to_qiskit; needs the qiskit extra).";

// Converts indices into a list of Python ints, sized up front and filled by position.
py::list index_list(const sim::IndexList& indices) {
  py::list out(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) out[i] = py::int_(indices[i]);
  return out;
}

// Declared ahead because tree_of and tree_node call each other to walk nested bodies.
py::list tree_of(const sim::InstructionList& list, uint64_t n_qubits);

// Maps one instruction to its Python form by visiting the variant. Gates, measure, reset and
// measure_all reuse instruction_tuple, so they match instructions(). Block instructions recurse
// through tree_of with n_qubits passed down, because measure_all at any depth expands to every
// qubit.
py::object tree_node(const sim::Instruction& ins, uint64_t n_qubits) {
  return std::visit(
      [&](const auto& node) -> py::object {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, sim::ApplyGate>) {
          return instruction_tuple(gate_method_name(node.gate), node.targets,
                                   std::span<const double>(node.gate.params.data(), node.gate.n_params()));
        } else if constexpr (std::is_same_v<N, sim::ApplyNoise>) {
          // Noise tuples carry an empty parameter list, and the channel is wrapped as a new
          // NoiseChannel object.
          return py::make_tuple("noise", index_list(node.targets()), py::list(),
                                new_noise_channel_object(node.channel));
        } else if constexpr (std::is_same_v<N, sim::Measure>) {
          // The classical bit travels as a float in the parameter list, e.g. cbit 3 -> [3.0].
          const double cbit = static_cast<double>(node.cbit);
          return instruction_tuple("measure", {node.qubit}, std::span<const double>(&cbit, 1));
        } else if constexpr (std::is_same_v<N, sim::MeasureAll>) {
          // measure_all is spelled out in full: with 3 qubits the qubit list is [0, 1, 2].
          sim::IndexList all(n_qubits);
          for (uint64_t q = 0; q < n_qubits; ++q) all[q] = q;
          return instruction_tuple("measure_all", all, {});
        } else if constexpr (std::is_same_v<N, sim::Reset>) {
          return instruction_tuple("reset", {node.qubit}, {});
        } else if constexpr (std::is_same_v<N, sim::IfEq>) {
          py::list body;
          // A c_if body is a single instruction, given as a one-element list.
          body.append(tree_node(*node.body, n_qubits));
          return py::make_tuple("c_if", index_list(node.cbit_indices), py::int_(node.value), std::move(body));
        } else if constexpr (std::is_same_v<N, sim::IfElse>) {
          // None marks a missing else branch, which is distinct from an empty else list.
          py::object else_tree = node.else_body ? py::object(tree_of(*node.else_body, n_qubits)) : py::none();
          return py::make_tuple("if_else", index_list(node.cbit_indices), py::int_(node.value),
                                tree_of(node.then_body, n_qubits), std::move(else_tree));
        } else if constexpr (std::is_same_v<N, sim::WhileLoop>) {
          return py::make_tuple("while", index_list(node.cbit_indices), py::int_(node.value),
                                tree_of(node.body, n_qubits), py::int_(node.max_iters));
        } else if constexpr (std::is_same_v<N, sim::ForLoop>) {
          return py::make_tuple("for", py::int_(node.iterations), tree_of(node.body, n_qubits));
        } else {
          // The last branch must be Switch, so a variant alternative without its own branch fails
          // to compile here.
          static_assert(std::is_same_v<N, sim::Switch>);
          py::list cases;
          for (const sim::SwitchCase& c : node.cases) {
            // A case without a label is the default case and gets None.
            py::object label = c.label ? py::object(py::int_(*c.label)) : py::none();
            cases.append(py::make_tuple(std::move(label), tree_of(c.body, n_qubits)));
          }
          return py::make_tuple("switch", index_list(node.cbit_indices), std::move(cases));
        }
      },
      ins.v);
}

py::list tree_of(const sim::InstructionList& list, uint64_t n_qubits) {
  py::list out;
  for (const sim::Instruction& ins : list) out.append(tree_node(ins, n_qubits));
  return out;
}

// Reads the circuit under a shared borrow and returns the whole nested tree.
PyObject* instruction_tree(PyObject* self, PyObject*) {
  return guarded([&] {
    CircuitRef c = CircuitRef::shared(self);
    return py::object(tree_of(c->instructions, c->n_qubits));
  });
}

// The conversions themselves are Python code of the package; the import
// happens on first use, so the module never needs Qiskit to load.
py::object qiskit_bridge(const char* function) { return py::module_::import("velmora.qiskit").attr(function); }

// The parser is a function-level static, built once. The circuit object goes to the Python
// function unchanged. max_while_iters is passed only when it is given and not None, so otherwise
// the Python function's own default applies.
PyObject* from_qiskit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"circuit", "max_while_iters"};
  static const ArgParser parser("Circuit.from_qiskit", kNames, 1);
  return guarded([&] {
    PyObject* in[2];
    parser.parse(args, nargs, kwnames, in);
    py::object convert = qiskit_bridge("from_qiskit");
    if (in[1] == nullptr || in[1] == Py_None) return convert(py::handle(in[0]));
    return convert(py::handle(in[0]), py::arg("max_while_iters") = py::handle(in[1]));
  });
}

// Passes the Circuit object itself to the Python converter, and no borrow is taken here.
PyObject* to_qiskit(PyObject* self, PyObject*) {
  return guarded([&] { return qiskit_bridge("to_qiskit")(py::handle(self)); });
}

// instruction_tree and to_qiskit take no arguments, and from_qiskit is static.
std::array<PyMethodDef, 3> g_interop_methods = {
    noarg_method("instruction_tree", &instruction_tree, kInstructionTreeDoc),
    static_method("from_qiskit", &from_qiskit, kFromQiskitDoc),
    noarg_method("to_qiskit", &to_qiskit, kToQiskitDoc),
};

}  // namespace

// Returned as a span over a static table, so it stays valid during registration.
std::span<PyMethodDef> circuit_interop_methods() { return g_interop_methods; }

}  // namespace velmora::python
