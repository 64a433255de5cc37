// The Python class Circuit: gate builders with their own checks, measurement, noise, control flow, read-out.
#include <array>
#include <utility>

#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

using sim::IndexList;

// ---------------------------------------------------------------------------
// Messages.

constexpr const char* kQubitOutOfRange = "{}: qubit 인덱스 {} 가 범위를 벗어남 (n_qubits={})";
// Used when a multi-qubit gate names the same qubit twice. The message lists all of the gate's
// operands.
constexpr const char* kDuplicateQubits = "{}: 큐비트 인덱스가 중복됨 ({})";
constexpr const char* kResetOutOfRange = "reset: qubit {} 가 범위를 벗어남 (n_qubits={})";
constexpr const char* kNoiseOutOfRange = "add_noise: qubit {} 가 범위를 벗어남 (n_qubits={})";
constexpr const char* kNoiseTwoQubit = "add_noise: {} acts on two qubits; use add_channel(channel, [q0, q1])";
constexpr const char* kCIfEmptyIndices = "c_if_last: cbit_indices 가 비어 있을 수 없습니다";
// Conditions are packed into one unsigned 64-bit value, so more than 64 classical bits cannot be
// compared.
constexpr const char* kCIfTooManyIndices = "c_if_last: cbit_indices 길이가 64 를 초과 ({}). u64 packing 한계.";
constexpr const char* kCIfEmptyCircuit = "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다";
constexpr const char* kCIfNotGate = "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 ({})";
constexpr const char* kIfElseEmpty = "add_if_else: cbit_indices empty";
constexpr const char* kIfElseTooMany = "add_if_else: cbit_indices > 64 ({})";
constexpr const char* kWhileEmpty = "add_while_loop: cbit_indices empty";
constexpr const char* kSwitchEmpty = "add_switch: cbit_indices empty";
constexpr const char* kSwitchTwoDefaults = "add_switch: multiple default cases";
// Raised when Python deletes global_phase, which reaches the setter with a null value.
constexpr const char* kCannotDelete = "can't delete attribute";

// Longest condition that packs into one unsigned 64-bit value.
constexpr size_t kMaxConditionBits = 64;

// ---------------------------------------------------------------------------
// Docstrings (signature line, "--", blank line, description).

constexpr const char* kClassDoc = "Circuit(n_qubits)\n--\n\nPython에서 사용 가능한 양자 회로 클래스.";
constexpr const char* kInitDoc =
    "__init__(self, n_qubits)\n--\n\nInitialize self.  See help(type(self)) for accurate signature.";
// These docstrings hold only the signature line followed by "--" and a blank line, which is the
// form CPython uses to derive __text_signature__.
constexpr const char* kNumQubitsDoc = "num_qubits($self)\n--\n\n";
constexpr const char* kMeasureDoc = "measure($self, qubit, cbit)\n--\n\n";
constexpr const char* kMeasureAllDoc = "measure_all($self)\n--\n\n";
constexpr const char* kResetDoc = "reset($self, qubit)\n--\n\n큐비트를 |0⟩ 상태로 리셋한다 (v0.4.5).";
constexpr const char* kAddNoiseDoc =
    "add_noise($self, channel, qubit)\n--\n\n"
    "단일 큐비트 노이즈 채널을 회로 명령 시퀀스에 추가한다 (v0.4 trajectory).";
constexpr const char* kHasDynamicDoc =
    "has_dynamic($self)\n--\n\nDynamic instruction (Reset / IfEq / 위치별 Measure) 가 있는지 (v0.4.5).";
constexpr const char* kCIfLastDoc =
    "c_if_last($self, cbit_indices, value)\n--\n\n"
    "마지막으로 추가된 게이트를 in-place 로 classical-controlled 형태 `if (cbits == value) gate` 로 "
    "감싼다 (v0.4.5).\n\n"
    "Python 측 `qc.x(0).c_if(c, 1)` 의 native 쪽 구현이다.\n"
    "빈 회로, 마지막 instruction 이 단일 `ApplyGate` 가 아닌 경우, cbits 가 비어 있거나 64 개를 넘는 경우, "
    "또는 builder 불변식이 깨지는 경우 `ValueError` 를 발생시킨다.";
constexpr const char* kAddIfElseDoc =
    "add_if_else($self, cbit_indices, value, then_circuit, else_circuit=None)\n--\n\n"
    "Block-form `IfElse` 추가 (v0.4.7).\n\n"
    "`then_circuit` / `else_circuit` 는 미리 만든 `Circuit` 인스턴스이며, 그 instruction 시퀀스가 "
    "sub-circuit body 가 된다.\n"
    "Python 측 context manager `qc.if_test(...)` 가 이 진입점을 사용한다.\n"
    "`else_circuit` 가 `None` 이면 then-only 블록이 된다.";
constexpr const char* kAddWhileLoopDoc =
    "add_while_loop($self, cbit_indices, value, body_circuit, max_iters)\n--\n\n"
    "Block-form `WhileLoop` 추가 (v0.4.7).";
constexpr const char* kAddForLoopDoc =
    "add_for_loop($self, iterations, body_circuit)\n--\n\nBlock-form `ForLoop` 추가 (v0.4.7).";
constexpr const char* kAddSwitchDoc =
    "add_switch($self, cbit_indices, cases)\n--\n\n"
    "Block-form `Switch` 추가 (v0.4.7).\n\n"
    "`cases` 는 (label_or_None, body_circuit) 쌍의 리스트이다. label 이 `None` 인 case 는 default 이며, "
    "한 번만, 마지막 case 로 허용된다.";
constexpr const char* kInstructionsDoc =
    "instructions($self)\n--\n\n"
    "instruction 시퀀스를 Python 친화적인 튜플 리스트 [(name, qubits, params), ...] 로 반환한다.\n\n"
    "Python 측 `QuantumCircuit._ops` 와 같은 형태이므로, from_qasm() 으로 만든 회로도 `_ops` 를 채울 수 "
    "있고 qc.draw() / to_qiskit() 가 직접 매핑 경로를 사용할 수 있다.\n\n"
    "name → params 매핑:\n"
    "- h, x, y, z, s, sdg, t, tdg, sx, sxdg, id, cx, cz, cy, ch, swap, ccx, cswap → []\n"
    "- rx, ry, rz, crx, cry, crz → [theta]\n"
    "- p, cp → [lambda]\n"
    "- u2 → [phi, lambda]\n"
    "- u, cu3 → [theta, phi, lambda]\n"
    "- cu → [theta, phi, lambda, gamma]\n"
    "- measure → [cbit (float)], reset / measure_all → []\n"
    "- 노이즈 채널과 제어 흐름 블록 (IfEq / IfElse / WhileLoop / ForLoop / Switch) 은 포함되지 않는다.";
// The setter (global phase set explicitly, e.g. to keep the phase when
// NoiseModel.apply_to rebuilds a circuit) shares the getter's descriptor,
// which carries one docstring.
constexpr const char* kGlobalPhaseDoc = "회로의 누적된 글로벌 phase (라디안).";

// ---------------------------------------------------------------------------
// Checks.

void check_q(const char* label, uint64_t q, uint64_t n_qubits) {
  // label is the Python method name shown in the message. For example, cx(0, 7) on 3 qubits
  // reports qubit 7 with n_qubits=3.
  if (q >= n_qubits) {
    throw py::value_error(fill_message(kQubitOutOfRange, {label, std::to_string(q), std::to_string(n_qubits)}));
  }
}

// Range of every operand first, then pairwise distinctness.
void check_qs(const char* label, const IndexList& qs, uint64_t n_qubits) {
  // Range is checked before distinctness, so cx(5, 5) on a 3-qubit circuit reports the range
  // error, not the duplicate. The pairwise scan is quadratic, which stays small for the at most
  // three operands in the gate table.
  for (uint64_t q : qs) check_q(label, q, n_qubits);
  for (size_t i = 0; i < qs.size(); ++i) {
    for (size_t j = i + 1; j < qs.size(); ++j) {
      if (qs[i] == qs[j]) throw py::value_error(fill_message(kDuplicateQubits, {label, sim::index_list_text(qs)}));
    }
  }
}

// Block bodies are copies of the source circuit's instruction list. Later edits to that circuit
// therefore do not change a block that has already been added.
sim::InstructionList copy_of(const CircuitRef& ref) { return ref.get().instructions; }

// ---------------------------------------------------------------------------
// Gate methods, one template per table row. Angles come first, qubits last.

struct GateSpec {
  // Python method name, also used as the label in range and duplicate messages.
  const char* name;
  // Qualified name given to the argument parser.
  const char* qualname;
  GateKind kind;
  // Number of angle arguments, which occupy the first args slots.
  size_t n_params;
  size_t n_qubits;
  // Argument names, angles first and then qubits. Slots past n_params + n_qubits stay null.
  std::array<const char*, 7> args;
  const char* doc;
};

constexpr GateSpec kGates[] = {
    {"h", "Circuit.h", GateKind::H, 0, 1, {"qubit"}, "h($self, qubit)\n--\n\n"},
    {"x", "Circuit.x", GateKind::X, 0, 1, {"qubit"}, "x($self, qubit)\n--\n\n"},
    {"y", "Circuit.y", GateKind::Y, 0, 1, {"qubit"}, "y($self, qubit)\n--\n\n"},
    {"z", "Circuit.z", GateKind::Z, 0, 1, {"qubit"}, "z($self, qubit)\n--\n\n"},
    {"s", "Circuit.s", GateKind::S, 0, 1, {"qubit"}, "s($self, qubit)\n--\n\n"},
    {"sdg", "Circuit.sdg", GateKind::Sdg, 0, 1, {"qubit"}, "sdg($self, qubit)\n--\n\n"},
    {"t", "Circuit.t", GateKind::T, 0, 1, {"qubit"}, "t($self, qubit)\n--\n\n"},
    {"tdg", "Circuit.tdg", GateKind::Tdg, 0, 1, {"qubit"}, "tdg($self, qubit)\n--\n\n"},
    {"sx", "Circuit.sx", GateKind::Sx, 0, 1, {"qubit"}, "sx($self, qubit)\n--\n\n"},
    {"sxdg", "Circuit.sxdg", GateKind::Sxdg, 0, 1, {"qubit"}, "sxdg($self, qubit)\n--\n\n"},
    {"p", "Circuit.p", GateKind::P, 1, 1, {"lambda", "qubit"}, "p($self, lambda, qubit)\n--\n\n"},
    {"u2", "Circuit.u2", GateKind::U2, 2, 1, {"phi", "lambda", "qubit"}, "u2($self, phi, lambda, qubit)\n--\n\n"},
    {"u", "Circuit.u", GateKind::U, 3, 1, {"theta", "phi", "lambda", "qubit"},
     "u($self, theta, phi, lambda, qubit)\n--\n\n"},
    {"rx", "Circuit.rx", GateKind::Rx, 1, 1, {"theta", "qubit"}, "rx($self, theta, qubit)\n--\n\n"},
    {"ry", "Circuit.ry", GateKind::Ry, 1, 1, {"theta", "qubit"}, "ry($self, theta, qubit)\n--\n\n"},
    {"rz", "Circuit.rz", GateKind::Rz, 1, 1, {"theta", "qubit"}, "rz($self, theta, qubit)\n--\n\n"},
    {"id", "Circuit.id", GateKind::Id, 0, 1, {"qubit"}, "id($self, qubit)\n--\n\n"},
    {"cx", "Circuit.cx", GateKind::CNOT, 0, 2, {"control", "target"}, "cx($self, control, target)\n--\n\n"},
    {"cz", "Circuit.cz", GateKind::CZ, 0, 2, {"qubit0", "qubit1"}, "cz($self, qubit0, qubit1)\n--\n\n"},
    {"swap", "Circuit.swap", GateKind::SWAP, 0, 2, {"qubit0", "qubit1"}, "swap($self, qubit0, qubit1)\n--\n\n"},
    {"cy", "Circuit.cy", GateKind::CY, 0, 2, {"control", "target"}, "cy($self, control, target)\n--\n\n"},
    {"ch", "Circuit.ch", GateKind::CH, 0, 2, {"control", "target"}, "ch($self, control, target)\n--\n\n"},
    {"crx", "Circuit.crx", GateKind::CRx, 1, 2, {"theta", "control", "target"},
     "crx($self, theta, control, target)\n--\n\n"},
    {"cry", "Circuit.cry", GateKind::CRy, 1, 2, {"theta", "control", "target"},
     "cry($self, theta, control, target)\n--\n\n"},
    {"crz", "Circuit.crz", GateKind::CRz, 1, 2, {"theta", "control", "target"},
     "crz($self, theta, control, target)\n--\n\n"},
    {"cp", "Circuit.cp", GateKind::CP, 1, 2, {"lambda", "control", "target"},
     "cp($self, lambda, control, target)\n--\n\n"},
    {"cu3", "Circuit.cu3", GateKind::CU3, 3, 2, {"theta", "phi", "lambda", "control", "target"},
     "cu3($self, theta, phi, lambda, control, target)\n--\n\n"},
    {"cu", "Circuit.cu", GateKind::CU, 4, 2, {"theta", "phi", "lambda", "gamma", "control", "target"},
     "cu($self, theta, phi, lambda, gamma, control, target)\n--\n\n"},
    {"ccx", "Circuit.ccx", GateKind::Toffoli, 0, 3, {"ctrl1", "ctrl2", "target"},
     "ccx($self, ctrl1, ctrl2, target)\n--\n\n"},
    {"cswap", "Circuit.cswap", GateKind::Fredkin, 0, 3, {"control", "target1", "target2"},
     "cswap($self, control, target1, target2)\n--\n\n"},
};
constexpr size_t kGateCount = std::size(kGates);

// One instantiation per table row. n_args is a compile-time constant, so the input array has
// exactly that size, and the parser requires all n_args arguments.
template <size_t I>
PyObject* gate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    constexpr const GateSpec& spec = kGates[I];
    constexpr size_t n_args = spec.n_params + spec.n_qubits;
    // The span over the first n_args names hands the parser only this gate's argument names. The
    // parser is static, so it is built once per instantiation.
    static const ArgParser parser(spec.qualname, std::span<const char* const>(spec.args.data(), n_args), n_args);
    std::array<PyObject*, n_args> in{};
    parser.parse(args, nargs, kwnames, in.data());
    // The exclusive borrow is taken before any argument is converted.
    CircuitRef c = CircuitRef::exclusive(self);
    // Four slots cover the largest parameter count in the table, cu's four angles. Slots past
    // n_params stay 0.
    std::array<double, 4> angles{};
    std::shared_ptr<sim::GateAngleForms> forms;
    // Each angle yields a numeric value and, for a symbolic input, a form kept in the slot of the
    // same index. forms is allocated only at the first symbolic angle, so an all-numeric gate
    // carries no forms.
    for (size_t k = 0; k < spec.n_params; ++k) {
      AngleArg angle = arg_angle(in[k], spec.args[k]);
      angles[k] = angle.value;
      if (angle.form) {
        if (!forms) forms = std::make_shared<sim::GateAngleForms>();
        forms->slots[k] = std::move(angle.form);
      }
    }
    IndexList qubits;
    qubits.reserve(spec.n_qubits);
    // Qubit arguments follow the angles in args, so k starts at n_params.
    for (size_t k = spec.n_params; k < n_args; ++k) qubits.push_back(arg_u64(in[k], spec.args[k]));
    // A one-qubit gate has no duplicate to check, so only its range is tested.
    if constexpr (spec.n_qubits == 1) {
      check_q(spec.name, qubits[0], c->n_qubits);
    } else {
      check_qs(spec.name, qubits, c->n_qubits);
    }
    c->add_gate(Gate{spec.kind, angles}, std::move(qubits));
    // The forms go onto the gate that add_gate just appended, reached through instructions.back().
    if (forms) c->instructions.back().as<sim::ApplyGate>().forms = std::move(forms);
    return py::none();
  });
}

// ---------------------------------------------------------------------------
// Measurement, reset, noise, queries.

PyObject* num_qubits(PyObject* self, PyObject*) {
  return guarded([&] {
    // A shared borrow is enough to read n_qubits.
    CircuitRef c = CircuitRef::shared(self);
    return py::int_(c->n_qubits);
  });
}

PyObject* measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"qubit", "cbit"};
    static const ArgParser parser("Circuit.measure", kNames, 2);
    PyObject* in[2];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    const uint64_t qubit = arg_u64(in[0], "qubit");
    const uint64_t cbit = arg_u64(in[1], "cbit");
    // Only the qubit is range-checked here. The classical bit index is taken as given.
    check_q("measure", qubit, c->n_qubits);
    c->measure(qubit, cbit);
    return py::none();
  });
}

PyObject* measure_all(PyObject* self, PyObject*) {
  return guarded([&] {
    CircuitRef c = CircuitRef::exclusive(self);
    // Takes no arguments and performs no check here. Expansion to every qubit happens when the
    // instruction is read out.
    c->measure_all();
    return py::none();
  });
}

PyObject* add_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"channel", "qubit"};
    static const ArgParser parser("Circuit.add_noise", kNames, 2);
    PyObject* in[2];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    // The channel is converted before the qubit, and the range check comes before the width check.
    // A two-qubit channel on an out-of-range qubit therefore reports the range error.
    const NoiseChannel channel = arg_noise_channel(in[0], "channel");
    const uint64_t qubit = arg_u64(in[1], "qubit");
    if (qubit >= c->n_qubits) {
      throw py::value_error(fill_message(kNoiseOutOfRange, {std::to_string(qubit), std::to_string(c->n_qubits)}));
    }
    // Only one-qubit channels are placed here. The message gives the channel's call text and
    // points to add_channel.
    if (channel.width() != 1) {
      throw py::value_error(fill_message(kNoiseTwoQubit, {noise_channel_call_text(channel)}));
    }
    c->add_noise(channel, qubit);
    return py::none();
  });
}

PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"qubit"};
    static const ArgParser parser("Circuit.reset", kNames, 1);
    PyObject* in[1];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    const uint64_t qubit = arg_u64(in[0], "qubit");
    // reset has its own message text, without the method label that check_q uses.
    if (qubit >= c->n_qubits) {
      throw py::value_error(fill_message(kResetOutOfRange, {std::to_string(qubit), std::to_string(c->n_qubits)}));
    }
    c->reset(qubit);
    return py::none();
  });
}

// Read-only query under a shared borrow.
PyObject* has_dynamic(PyObject* self, PyObject*) {
  return guarded([&] {
    CircuitRef c = CircuitRef::shared(self);
    return py::bool_(c->has_dynamic());
  });
}

// Returns the circuit's accumulated phase as a Python float.
PyObject* get_global_phase(PyObject* self, void*) {
  return guarded([&] {
    CircuitRef c = CircuitRef::shared(self);
    return py::float_(c->global_phase);
  });
}

// Setter of the global_phase descriptor, returning a status through guarded_int. A null value
// means deletion and raises AttributeError. The value is converted before the exclusive borrow is
// taken, and its conversion error names the argument "lambda".
int set_global_phase(PyObject* self, PyObject* value, void*) {
  return guarded_int([&] {
    if (value == nullptr) throw py::attribute_error(kCannotDelete);
    const double phase = arg_f64(value, "lambda");
    CircuitRef c = CircuitRef::exclusive(self);
    c->global_phase = phase;
  });
}

// ---------------------------------------------------------------------------
// Classical control.

PyObject* c_if_last(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Checks run in a fixed order: empty index list, more than kMaxConditionBits indices, empty
  // circuit, then a last instruction that is not a single gate. The circuit wraps its last gate in
  // place only after all of them pass, so a refused call leaves it unchanged. value is not
  // compared with the width of the condition here.
  return guarded([&] {
    static constexpr const char* kNames[] = {"cbit_indices", "value"};
    static const ArgParser parser("Circuit.c_if_last", kNames, 2);
    PyObject* in[2];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    IndexList indices = arg_index_list(in[0], "cbit_indices");
    const uint64_t value = arg_u64(in[1], "value");
    if (indices.empty()) throw py::value_error(kCIfEmptyIndices);
    if (indices.size() > kMaxConditionBits) {
      throw py::value_error(fill_message(kCIfTooManyIndices, {std::to_string(indices.size())}));
    }
    if (c->instructions.empty()) throw py::value_error(kCIfEmptyCircuit);
    const sim::Instruction& last = c->instructions.back();
    // The message includes the text of whatever instruction is last, e.g. a measure or a block.
    if (!last.is<sim::ApplyGate>()) throw py::value_error(fill_message(kCIfNotGate, {sim::instruction_text(last)}));
    c->c_if_last(std::move(indices), value);
    return py::none();
  });
}

// then_circuit and else_circuit are read under shared borrows while self is held exclusively. An
// absent or None else_circuit gives a then-only block. Both bodies are copied before the block is
// added.
PyObject* add_if_else(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"cbit_indices", "value", "then_circuit", "else_circuit"};
    static const ArgParser parser("Circuit.add_if_else", kNames, 3);
    PyObject* in[4];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    IndexList indices = arg_index_list(in[0], "cbit_indices");
    const uint64_t value = arg_u64(in[1], "value");
    CircuitRef then_circuit = arg_circuit_shared(in[2], "then_circuit");
    std::optional<CircuitRef> else_circuit;
    if (in[3] != nullptr && in[3] != Py_None) else_circuit.emplace(arg_circuit_shared(in[3], "else_circuit"));
    if (indices.empty()) throw py::value_error(kIfElseEmpty);
    if (indices.size() > kMaxConditionBits) {
      throw py::value_error(fill_message(kIfElseTooMany, {std::to_string(indices.size())}));
    }
    std::optional<sim::InstructionList> else_body;
    if (else_circuit) else_body = copy_of(*else_circuit);
    c->add_if_else(std::move(indices), value, copy_of(then_circuit), std::move(else_body));
    return py::none();
  });
}

// This method refuses only an empty condition. max_iters is required and has no default.
PyObject* add_while_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"cbit_indices", "value", "body_circuit", "max_iters"};
    static const ArgParser parser("Circuit.add_while_loop", kNames, 4);
    PyObject* in[4];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    IndexList indices = arg_index_list(in[0], "cbit_indices");
    const uint64_t value = arg_u64(in[1], "value");
    CircuitRef body = arg_circuit_shared(in[2], "body_circuit");
    const uint64_t max_iters = arg_u64(in[3], "max_iters");
    if (indices.empty()) throw py::value_error(kWhileEmpty);
    c->add_while_loop(std::move(indices), value, copy_of(body), max_iters);
    return py::none();
  });
}

// iterations takes any unsigned 64-bit value that arg_u64 accepts, and the body is copied.
PyObject* add_for_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"iterations", "body_circuit"};
    static const ArgParser parser("Circuit.add_for_loop", kNames, 2);
    PyObject* in[2];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    const uint64_t iterations = arg_u64(in[0], "iterations");
    CircuitRef body = arg_circuit_shared(in[1], "body_circuit");
    c->add_for_loop(iterations, copy_of(body));
    return py::none();
  });
}

// Each case's body is copied into a SwitchCase in input order. A label of None marks a default
// case. A second default raises ValueError before the circuit changes, because add_switch runs
// only after the whole list is built.
PyObject* add_switch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kNames[] = {"cbit_indices", "cases"};
    static const ArgParser parser("Circuit.add_switch", kNames, 2);
    PyObject* in[2];
    parser.parse(args, nargs, kwnames, in);
    CircuitRef c = CircuitRef::exclusive(self);
    IndexList indices = arg_index_list(in[0], "cbit_indices");
    std::vector<CaseArg> cases = arg_switch_cases(in[1], "cases");
    if (indices.empty()) throw py::value_error(kSwitchEmpty);
    std::vector<sim::SwitchCase> bodies;
    bodies.reserve(cases.size());
    bool seen_default = false;
    for (const CaseArg& ca : cases) {
      if (!ca.label) {
        if (seen_default) throw py::value_error(kSwitchTwoDefaults);
        seen_default = true;
      }
      bodies.push_back(sim::SwitchCase{ca.label, copy_of(ca.body)});
    }
    c->add_switch(std::move(indices), std::move(bodies));
    return py::none();
  });
}

// ---------------------------------------------------------------------------
// Read-out for the package's Python layer.

// Python method names by gate tag.
constexpr std::array<const char*, kGateKindCount> kGateNames = {
    "h",  "x",  "y",  "z",  "s",   "sdg", "t",   "tdg", "sx",  "sxdg", "rx",  "ry",   "rz",  "p",   "u2",
    "u",  "id", "cx", "cz", "cy",  "ch",  "crx", "cry", "crz", "cp",   "cu3", "cu",   "swap", "ccx", "cswap",
};

}  // namespace

// Indexes kGateNames by the numeric value of the gate's kind, so kGateNames must follow the order
// of GateKind's enumerators.
const char* gate_method_name(const Gate& gate) { return kGateNames[static_cast<size_t>(gate.kind)]; }

// A symbolic angle is listed as its velmora.ParameterExpression.
py::tuple instruction_tuple(const char* name, const IndexList& qubits, std::span<const double> params,
                            const sim::GateAngleForms* forms) {
  py::list qs(qubits.size());
  for (size_t i = 0; i < qubits.size(); ++i) qs[i] = py::int_(qubits[i]);
  py::list ps(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // A slot with a symbolic form is listed as its angle object and every other slot as a float.
    // When forms is null, every parameter is a float.
    ps[i] = forms != nullptr && forms->slots[i] ? angle_object(*forms->slots[i]) : py::float_(params[i]);
  }
  return py::make_tuple(py::str(name), std::move(qs), std::move(ps));
}

namespace {

// Walks only the top level of the instruction list under a shared borrow. It lists gates with
// their symbolic forms, measure with its classical bit as a float, reset, and measure_all as a
// list of every qubit. For example, measure(1, 2) gives ("measure", [1], [2.0]).
PyObject* instructions(PyObject* self, PyObject*) {
  return guarded([&] {
    CircuitRef c = CircuitRef::shared(self);
    py::list out;
    for (const sim::Instruction& ins : c->instructions) {
      if (const auto* g = std::get_if<sim::ApplyGate>(&ins.v)) {
        const size_t n_params = g->gate.n_params();
        out.append(instruction_tuple(kGateNames[static_cast<size_t>(g->gate.kind)], g->targets,
                                     std::span<const double>(g->gate.params.data(), n_params), g->forms.get()));
      } else if (const auto* m = std::get_if<sim::Measure>(&ins.v)) {
        const double cbit = static_cast<double>(m->cbit);
        out.append(instruction_tuple("measure", {m->qubit}, std::span<const double>(&cbit, 1)));
      } else if (const auto* r = std::get_if<sim::Reset>(&ins.v)) {
        out.append(instruction_tuple("reset", {r->qubit}, {}));
      } else if (ins.is<sim::MeasureAll>()) {
        IndexList all(c->n_qubits);
        for (uint64_t q = 0; q < c->n_qubits; ++q) all[q] = q;
        out.append(instruction_tuple("measure_all", all, {}));
      }
      // Noise and control-flow blocks are not listed.
    }
    return py::object(std::move(out));
  });
}

// ---------------------------------------------------------------------------
// Member tables in class order.

template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> gate_defs(std::index_sequence<I...>) {
  // Expands to one PyMethodDef per gate row, each pointing at gate_method<I> for its own I.
  return {fast_method(kGates[I].name, &gate_method<I>, kGates[I].doc)...};
}

template <size_t N, size_t M>
std::array<PyMethodDef, N + M> concat(const std::array<PyMethodDef, N>& a,
                                                const std::array<PyMethodDef, M>& b) {
  // Copies a and then b into one array. It is used to place the fixed methods around the generated
  // gate entries.
  std::array<PyMethodDef, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// num_qubits, the gate family, measure, measure_all.
std::array<PyMethodDef, kGateCount + 3> g_leading_methods =
    concat(concat(std::array<PyMethodDef, 1>{noarg_method("num_qubits", &num_qubits, kNumQubitsDoc)},
                  gate_defs(std::make_index_sequence<kGateCount>{})),
           std::array<PyMethodDef, 2>{fast_method("measure", &measure, kMeasureDoc),
                                      noarg_method("measure_all", &measure_all, kMeasureAllDoc)});

// One descriptor holds both accessors. The last field is the closure pointer, which is unused
// here.
PyGetSetDef g_global_phase = {"global_phase", &get_global_phase, &set_global_phase, kGlobalPhaseDoc, nullptr};

// Attached after global_phase, and the order in this table is the order of the class attributes.
std::array<PyMethodDef, 9> g_trailing_methods = {
    fast_method("add_noise", &add_noise, kAddNoiseDoc),
    fast_method("reset", &reset, kResetDoc),
    fast_method("c_if_last", &c_if_last, kCIfLastDoc),
    noarg_method("has_dynamic", &has_dynamic, kHasDynamicDoc),
    fast_method("add_if_else", &add_if_else, kAddIfElseDoc),
    fast_method("add_while_loop", &add_while_loop, kAddWhileLoopDoc),
    fast_method("add_for_loop", &add_for_loop, kAddForLoopDoc),
    fast_method("add_switch", &add_switch, kAddSwitchDoc),
    noarg_method("instructions", &instructions, kInstructionsDoc),
};

}  // namespace

// Same lookup as the Gate overload, taking the kind directly.
const char* gate_method_name(GateKind kind) { return kGateNames[static_cast<size_t>(kind)]; }

// Builds the Circuit type and attaches its members in a fixed order: the leading table, the
// conversion methods, the global_phase descriptor, the trailing table, the circuit values, then
// the interop methods. The constructor's parser is a function-level static, built at the first
// registration.
void register_circuit(py::module_& m) {
  static constexpr const char* kInitNames[] = {"n_qubits"};
  static const ArgParser init_parser("Circuit", kInitNames, 1);
  // is_final keeps Python code from subclassing Circuit.
  py::class_<PyCircuit> cls(m, "Circuit", kClassDoc, py::is_final());
  // pybind11 ignores a second __init__ call on a live instance, so a circuit
  // that another call is borrowing is never rebuilt under it.
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            PyObject* in[1];
            init_parser.parse(args.ptr(), kwargs.ptr(), in);
            // n_qubits is converted by arg_u64 and passed to sim::Circuit with no further check
            // here.
            return new PyCircuit(sim::Circuit(arg_u64(in[0], "n_qubits")));
          }),
          kInitDoc);
  // The type object is recorded in module_types() before any member is attached.
  module_types().circuit = cls.ptr();
  add_methods(cls, g_leading_methods);
  add_methods(cls, circuit_conversion_methods());
  add_getset(cls, &g_global_phase);
  add_methods(cls, g_trailing_methods);
  register_circuit_values(cls);
  add_methods(cls, circuit_interop_methods());
}

}  // namespace velmora::python
