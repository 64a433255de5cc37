// Circuits as values: pickling and bytes, equality, length, copies, repr, an operation tree and drawing.
#include <string>
#include <type_traits>

#include "velmora/core/format.h"
#include "velmora/sim/codec.h"
#include "velmora/sim/noise_model.h"
#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

using sim::Instruction;
using sim::InstructionList;

// Messages.
constexpr const char* kBadBytes = "Circuit.from_bytes: {}";
constexpr const char* kChannelWidth = "add_channel: {} acts on {} qubit(s), got {}";
constexpr const char* kChannelRange = "add_channel: qubit {} 가 범위를 벗어남 (n_qubits={})";
constexpr const char* kChannelDuplicate = "add_channel: 큐비트 인덱스가 중복됨 ({})";

// How many instructions repr lists before "...".
constexpr size_t kReprInstructions = 5;

// Docstrings.
constexpr const char* kLenDoc = "__len__($self, /)\n--\n\nNumber of top-level instructions.";
constexpr const char* kEqDoc =
    "__eq__($self, other, /)\n--\n\n"
    "Circuits are equal when their widths, global phase and every instruction (bodies and noise included) "
    "are the same.";
constexpr const char* kCopyDoc = "copy($self)\n--\n\nAn independent deep copy of the circuit.";
constexpr const char* kToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "The circuit as bytes (every instruction, control-flow bodies, noise channels and the global phase); "
    "Circuit.from_bytes reads them back. Pickling uses the same form.";
constexpr const char* kFromBytesDoc =
    "from_bytes(data)\n--\n\nThe circuit encoded by to_bytes; ValueError when the data is not such an encoding.";
constexpr const char* kSetStateDoc = "__setstate__($self, state, /)\n--\n\nRestores the circuit from to_bytes data.";
constexpr const char* kReduceDoc = "__reduce__($self, /)\n--\n\nPickling support.";
constexpr const char* kAddChannelDoc =
    "add_channel($self, channel, qubits)\n--\n\n"
    "Appends any noise channel on its qubits: one qubit for the single-qubit channels, two distinct "
    "qubits [q0, q1] for two-qubit ones (the operator's q0 is its least significant bit).";
constexpr const char* kOperationsDoc =
    "operations($self)\n--\n\n"
    "The whole instruction tree as tuples (kind, name, qubits, params, cbits, blocks), where blocks is a "
    "list of (label, operations) for control flow. kind is one of gate, noise, measure, measure_all, reset, "
    "if, if_else, while, for, switch.";
constexpr const char* kWithNoiseDoc =
    "_with_noise($self, rules)\n--\n\nA copy with noise-model rules applied (see NoiseModel.apply_to).";
constexpr const char* kDrawDoc =
    "draw($self)\n--\n\nA text diagram of the circuit: one wire per qubit, boxes for gates and noise, "
    "labelled boxes around control-flow blocks.";

// Returns a view straight into the bytes object's own buffer, not a copy, so it is valid only
// while that object stays alive; PyBytes_AsStringAndSize failing leaves a Python error set, which
// is rethrown.
std::string_view bytes_view(const py::bytes& b) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &len) != 0) throw py::error_already_set();
  return {data, static_cast<size_t>(len)};
}

// Decodes to_bytes data into a Circuit, and is shared by from_bytes and __setstate__. A non-bytes
// argument raises TypeError before any decoding is tried. A decoder error string becomes a
// ValueError whose message is that string placed into kBadBytes.
sim::Circuit decode_or_raise(py::handle data) {
  if (!PyBytes_Check(data.ptr())) throw py::type_error("argument 'data': expected bytes");
  // The borrowed reference takes no ownership, so the view depends on the caller still holding
  // data for the whole decode.
  const std::string_view v = bytes_view(py::reinterpret_borrow<py::bytes>(data));
  auto decoded = sim::decode_circuit({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  if (auto* error = std::get_if<std::string>(&decoded)) throw py::value_error(fill_message(kBadBytes, {*error}));
  return std::move(std::get<sim::Circuit>(decoded));
}

// Converts each index to a Python int, keeping the order; an empty list gives [].
py::list int_list(const sim::IndexList& l) {
  py::list out;
  for (uint64_t v : l) out.append(py::int_(v));
  return out;
}

// The indices 0 to n-1: n=3 gives [0, 1, 2] and n=0 gives [].
py::list range_list(uint64_t n) {
  py::list out;
  for (uint64_t v = 0; v < n; ++v) out.append(py::int_(v));
  return out;
}

// Declared ahead because operation_of recurses into control-flow bodies through it.
py::list operations_of(const InstructionList& list, uint64_t n_qubits);

// Builds the fixed six-field tuple in the order kOperationsDoc promises: kind, name, qubits,
// params, cbits, blocks.
py::tuple op(const char* kind, const std::string& name, py::list qubits, py::list params, py::list cbits,
             py::list blocks) {
  return py::make_tuple(kind, name, std::move(qubits), std::move(params), std::move(cbits), std::move(blocks));
}

// Maps one instruction to its tuple, choosing the branch from the variant's alternative at compile
// time. Control-flow branches recurse through operations_of, so nesting depth follows the
// circuit's own bodies.
py::tuple operation_of(const Instruction& ins, uint64_t n_qubits) {
  return std::visit(
      [&](const auto& o) -> py::tuple {
        using Op = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<Op, sim::ApplyGate>) {
          py::list params;
          // Only the first n_params() entries are reported, so a gate with no parameters gets [].
          for (size_t i = 0; i < o.gate.n_params(); ++i) params.append(o.gate.params[i]);
          return op("gate", gate_method_name(o.gate.kind), int_list(o.targets), params, py::list(), py::list());
        } else if constexpr (std::is_same_v<Op, sim::ApplyNoise>) {
          return op("noise", noise_channel_call_text(o.channel), int_list(o.targets()), py::list(), py::list(), py::list());
        } else if constexpr (std::is_same_v<Op, sim::Measure>) {
          // One qubit and the one cbit it writes, each wrapped as a one-element list.
          return op("measure", "measure", int_list({o.qubit}), py::list(), int_list({o.cbit}), py::list());
        } else if constexpr (std::is_same_v<Op, sim::MeasureAll>) {
          // measure_all is expanded so qubit i pairs with cbit i: with n_qubits=3, qubits and
          // cbits are both [0, 1, 2].
          return op("measure_all", "measure", range_list(n_qubits), py::list(), range_list(n_qubits), py::list());
        } else if constexpr (std::is_same_v<Op, sim::Reset>) {
          return op("reset", "reset", int_list({o.qubit}), py::list(), py::list(), py::list());
        } else if constexpr (std::is_same_v<Op, sim::IfEq>) {
          py::list blocks;
          // IfEq holds a single instruction, so it is wrapped in a one-element list to give a
          // "then" block shaped like every other block.
          blocks.append(py::make_tuple("then", operations_of(InstructionList{*o.body}, n_qubits)));
          py::list params;
          params.append(py::int_(o.value));
          return op("if", "if", py::list(), params, int_list(o.cbit_indices), blocks);
        } else if constexpr (std::is_same_v<Op, sim::IfElse>) {
          py::list blocks;
          blocks.append(py::make_tuple("then", operations_of(o.then_body, n_qubits)));
          // The "else" block is added only when one exists, so blocks holds one entry or two.
          if (o.else_body) blocks.append(py::make_tuple("else", operations_of(*o.else_body, n_qubits)));
          py::list params;
          params.append(py::int_(o.value));
          return op("if_else", "if_else", py::list(), params, int_list(o.cbit_indices), blocks);
        } else if constexpr (std::is_same_v<Op, sim::WhileLoop>) {
          py::list blocks;
          blocks.append(py::make_tuple("body", operations_of(o.body, n_qubits)));
          py::list params;
          params.append(py::int_(o.value));
          // params is [value, max_iters], in that order.
          params.append(py::int_(o.max_iters));
          return op("while", "while", py::list(), params, int_list(o.cbit_indices), blocks);
        } else if constexpr (std::is_same_v<Op, sim::ForLoop>) {
          py::list blocks;
          blocks.append(py::make_tuple("body", operations_of(o.body, n_qubits)));
          py::list params;
          params.append(py::int_(o.iterations));
          return op("for", "for", py::list(), params, py::list(), blocks);
        } else {
          // Compilation fails here if the variant gains an alternative with no branch above, so
          // every kind must be handled explicitly.
          static_assert(std::is_same_v<Op, sim::Switch>);
          py::list blocks;
          for (const auto& c : o.cases)
            blocks.append(py::make_tuple(c.label ? "case " + std::to_string(*c.label) : std::string("default"),
                                         operations_of(c.body, n_qubits)));
          return op("switch", "switch", py::list(), py::list(), int_list(o.cbit_indices), blocks);
        }
      },
      ins.v);
}

py::list operations_of(const InstructionList& list, uint64_t n_qubits) {
  py::list out;
  for (const auto& ins : list) out.append(operation_of(ins, n_qubits));
  return out;
}

// Comma-joined indices: [0, 1] gives "0, 1", and an empty list gives "".
std::string join_indices(const sim::IndexList& l) {
  std::string out;
  for (uint64_t v : l) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

// One instruction as the builder call that makes it: "rx(0.5, 0)", "cx(0, 1)".
std::string call_text(const Instruction& ins) {
  // Parameters come before targets, matching the builder signatures, so rx with 0.5 on qubit 0
  // gives "rx(0.5, 0)".
  return std::visit(
      [](const auto& o) -> std::string {
        using Op = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<Op, sim::ApplyGate>) {
          std::string args;
          for (size_t i = 0; i < o.gate.n_params(); ++i) args += format_plain_f64(o.gate.params[i]) + ", ";
          return std::string(gate_method_name(o.gate.kind)) + "(" + args + join_indices(o.targets) + ")";
        } else if constexpr (std::is_same_v<Op, sim::ApplyNoise>) {
          return noise_channel_call_text(o.channel) + " on " + join_indices(o.targets());
        } else if constexpr (std::is_same_v<Op, sim::Measure>) {
          return "measure(" + std::to_string(o.qubit) + ", " + std::to_string(o.cbit) + ")";
        } else if constexpr (std::is_same_v<Op, sim::MeasureAll>) {
          return "measure_all()";
        } else if constexpr (std::is_same_v<Op, sim::Reset>) {
          return "reset(" + std::to_string(o.qubit) + ")";
        } else if constexpr (std::is_same_v<Op, sim::IfEq>) {
          // Only IfEq shows its body, by recursing on its single instruction; the other
          // control-flow kinds show just their condition header.
          return "if(c[" + join_indices(o.cbit_indices) + "] == " + std::to_string(o.value) + ") " + call_text(*o.body);
        } else if constexpr (std::is_same_v<Op, sim::IfElse>) {
          return "if_else(c[" + join_indices(o.cbit_indices) + "] == " + std::to_string(o.value) + ")";
        } else if constexpr (std::is_same_v<Op, sim::WhileLoop>) {
          return "while(c[" + join_indices(o.cbit_indices) + "] == " + std::to_string(o.value) + ")";
        } else if constexpr (std::is_same_v<Op, sim::ForLoop>) {
          return "for(" + std::to_string(o.iterations) + ")";
        } else {
          return "switch(c[" + join_indices(o.cbit_indices) + "])";
        }
      },
      ins.v);
}

// Builds the repr with the phase shown only when it is non-zero and at most kReprInstructions
// calls listed: 7 instructions list the first 5, then ", ...", while 0 instructions omit the colon
// and the list.
std::string repr_text(const sim::Circuit& c) {
  std::string out = "Circuit(n_qubits=" + std::to_string(c.n_qubits) + ", n_cbits=" + std::to_string(c.n_cbits);
  if (c.global_phase != 0.0) out += ", global_phase=" + format_plain_f64(c.global_phase);
  out += ", instructions=" + std::to_string(c.instructions.size());
  if (!c.instructions.empty()) {
    out += ": ";
    for (size_t i = 0; i < c.instructions.size() && i < kReprInstructions; ++i)
      out += (i ? ", " : "") + call_text(c.instructions[i]);
    if (c.instructions.size() > kReprInstructions) out += ", ...";
  }
  return out + ")";
}

// A shared reference is enough here because encoding only reads the circuit.
py::bytes to_bytes(py::handle self) {
  CircuitRef c = CircuitRef::shared(self);
  return py::bytes(sim::encode_circuit(c.get()));
}

// The data is fully decoded before the exclusive reference is taken, so bad state raises and
// leaves the circuit unchanged.
PyObject* set_state(PyObject* self, PyObject* state) {
  return guarded([&] {
    sim::Circuit decoded = decode_or_raise(state);
    CircuitRef c = CircuitRef::exclusive(self);
    *c = std::move(decoded);
    return py::none();
  });
}

// METH_O means Python passes exactly one positional argument, the state, as the second parameter.
PyMethodDef g_setstate = {"__setstate__", &set_state, METH_O, kSetStateDoc};

}  // namespace

// Adds the value-like methods to the Circuit class: comparison, copying, pickling, repr, noise
// channels, the operation tree and drawing.
void register_circuit_values(py::class_<PyCircuit>& cls) {
  cls.def(
      "num_cbits", [](py::handle self) { return CircuitRef::shared(self)->n_cbits; },
      "num_cbits($self)\n--\n\nWidth of the classical register.");
  cls.def("__len__", [](py::handle self) { return CircuitRef::shared(self)->instructions.size(); }, kLenDoc);
  cls.def(
      "__eq__",
      [](py::handle self, py::handle other) -> py::object {
        // Returning NotImplemented for non-circuits lets Python try the other operand, so ==
        // against another type ends up False rather than raising.
        if (!PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(module_types().circuit)))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // The identity shortcut avoids encoding the circuit and taking two shared references on
        // the same object.
        if (self.is(other)) return py::bool_(true);
        CircuitRef a = CircuitRef::shared(self);
        CircuitRef b = CircuitRef::shared(other);
        // Equality is byte equality of the encodings, so it covers exactly what the encoding
        // covers.
        return py::bool_(sim::encode_circuit(a.get()) == sim::encode_circuit(b.get()));
      },
      kEqDoc);
  // Circuits change in place, so they are not hashable.
  cls.attr("__hash__") = py::none();
  // copy, __copy__ and __deepcopy__ all build a new circuit object from the current value;
  // __deepcopy__ ignores its memo argument.
  cls.def("copy", [](py::handle self) { return new_circuit_object(CircuitRef::shared(self).get()); }, kCopyDoc);
  cls.def("__copy__", [](py::handle self) { return new_circuit_object(CircuitRef::shared(self).get()); });
  cls.def("__deepcopy__",
          [](py::handle self, py::handle) { return new_circuit_object(CircuitRef::shared(self).get()); });
  cls.def("to_bytes", &to_bytes, kToBytesDoc);
  // A static method, so it is called on the class and returns a new circuit object.
  cls.def_static("from_bytes", [](py::handle data) { return new_circuit_object(decode_or_raise(data)); },
                 py::arg("data"), kFromBytesDoc);
  cls.def(
      "__reduce__",
      [](py::handle self) {
        const uint64_t n = CircuitRef::shared(self)->n_qubits;
        // Unpickling calls Circuit(n_qubits), then __setstate__ with the bytes, which replace the
        // whole value.
        return py::make_tuple(py::handle(module_types().circuit), py::make_tuple(n), to_bytes(self));
      },
      kReduceDoc);
  // pybind11 treats a method named __setstate__ as a constructor and skips it
  // on a live instance, so this one is a plain method descriptor.
  add_methods(cls, std::span(&g_setstate, 1));
  cls.def("__repr__", [](py::handle self) { return repr_text(CircuitRef::shared(self).get()); });
  cls.def(
      "add_channel",
      [](py::handle self, py::handle channel_obj, py::handle qubits_obj) {
        // Both arguments are parsed before the exclusive reference is taken, so a parse error
        // leaves the circuit untouched.
        const NoiseChannel channel = arg_noise_channel(channel_obj, "channel");
        const sim::IndexList qubits = arg_index_list(qubits_obj, "qubits");
        CircuitRef c = CircuitRef::exclusive(self);
        // The qubit count must equal the channel's width: a two-qubit channel given [0] fails
        // here.
        if (qubits.size() != channel.width())
          throw py::value_error(fill_message(kChannelWidth, {noise_channel_call_text(channel),
                                                             std::to_string(channel.width()),
                                                             sim::index_list_text(qubits)}));
        // Each qubit must be below n_qubits: with n_qubits=2, qubit 2 is rejected.
        for (uint64_t q : qubits)
          if (q >= c->n_qubits)
            throw py::value_error(fill_message(kChannelRange, {std::to_string(q), std::to_string(c->n_qubits)}));
        // Only two-qubit lists can repeat an index here, since width has already been checked.
        if (qubits.size() == 2 && qubits[0] == qubits[1])
          throw py::value_error(fill_message(kChannelDuplicate, {sim::index_list_text(qubits)}));
        // The channel is appended only after every check has passed, so a failed call never leaves
        // a partial change.
        c->add_channel(channel, qubits);
      },
      py::arg("channel"), py::arg("qubits"), kAddChannelDoc);
  cls.def(
      "operations",
      [](py::handle self) {
        CircuitRef c = CircuitRef::shared(self);
        // Starts from the top-level list; nested bodies come in through the recursion.
        return operations_of(c->instructions, c->n_qubits);
      },
      kOperationsDoc);
  cls.def(
      "_with_noise",
      [](py::handle self, py::handle rules) {
        const std::vector<sim::NoiseRule> parsed = arg_noise_rules(rules);
        // The result is wrapped as a new circuit object.
        return new_circuit_object(sim::with_noise_model(CircuitRef::shared(self).get(), parsed));
      },
      py::arg("rules"), kWithNoiseDoc);
  cls.def(
      "draw", [](py::handle self) { return py::module_::import("velmora.drawing").attr("draw_text")(self); },
      kDrawDoc);
}

}  // namespace velmora::python
