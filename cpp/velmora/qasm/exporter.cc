/*
 * Serialises a simulator circuit as OpenQASM text. circuit_to_qasm writes the version header, any
 * input parameters, the q and c register declarations and the global phase, then hands the
 * instruction list to write_body_slice. That function visits each instruction with BodyWriter,
 * whose handlers append one construct each and re-enter write_body_slice for nested block bodies.
 * Gate instructions go through write_gate_call_with_forms, which picks the OpenQASM name and
 * writes numeric or symbolic angles. Anything the chosen version cannot express stops through
 * velmora::panic rather than producing partial output.
 */
#include "velmora/qasm/exporter.h"

#include <string_view>
#include <variant>

#include "velmora/core/format.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/noise.h"
#include "velmora/core/panic.h"
#include "velmora/sim/parameters.h"

namespace velmora::qasm {
namespace {

// ---- Refusal messages (raised through velmora::panic) ----

// "QASM 2.0 doesn't support while loop; use to_qasm("3.0")"
std::string v2_unsupported_message(std::string_view construct) {
  return "QASM 2.0 doesn't support " + std::string(construct) + "; use to_qasm(\"3.0\")";
}
std::string if_eq_indices_message(const sim::IndexList& indices) {
  return "QASM export: IfEq cbit_indices " + sim::index_list_text(indices) +
         " 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)";
}
std::string if_eq_body_message(const sim::Instruction& body) {
  return "QASM export: IfEq.body 는 단일 ApplyGate 이어야 합니다 (got " + sim::instruction_text(body) + ")";
}
std::string block_indices_message(std::string_view variant, const sim::IndexList& indices) {
  return "QASM export: " + std::string(variant) + " cbit_indices " + sim::index_list_text(indices) +
         " not contiguous-from-zero";
}
// Never produced by the builders or the reader; guards the operand reads below.
std::string operand_count_message(const Gate& gate, size_t given) {
  return "QASM export: " + gate_debug_text(gate) + " needs " + std::to_string(gate.arity()) + " operands, got " +
         std::to_string(given);
}

// ---- Line builders ----

std::string qubit_ref(uint64_t q) { return "q[" + std::to_string(q) + "]"; }

// "name q[a];"
void mono(std::string& out, std::string_view name, uint64_t a) {
  out.append(name).append(" ").append(qubit_ref(a)).append(";\n");
}
// "name q[a],q[b];"
void two(std::string& out, std::string_view name, uint64_t a, uint64_t b) {
  out.append(name).append(" ").append(qubit_ref(a)).append(",").append(qubit_ref(b)).append(";\n");
}
// "name q[a],q[b],q[c];"
void three(std::string& out, std::string_view name, uint64_t a, uint64_t b, uint64_t c) {
  out.append(name).append(" ").append(qubit_ref(a)).append(",").append(qubit_ref(b)).append(",");
  out.append(qubit_ref(c)).append(";\n");
}
// "name(p) q[a];" — also used with an already joined parameter list "p1,p2".
void param1(std::string& out, std::string_view name, std::string_view params, uint64_t a) {
  out.append(name).append("(").append(params).append(") ").append(qubit_ref(a)).append(";\n");
}
// "name(p) q[a],q[b];"
void two_param1(std::string& out, std::string_view name, std::string_view params, uint64_t a, uint64_t b) {
  out.append(name).append("(").append(params).append(") ").append(qubit_ref(a)).append(",");
  out.append(qubit_ref(b)).append(";\n");
}

// Angle k as written: the number, or the expression of a symbolic slot.
std::string param_text(const Gate& gate, const sim::GateAngleForms* forms, size_t k) {
  // A symbolic slot wins over the stored number; with forms null, as write_gate_call passes, every
  // angle is printed through fmt_param.
  if (forms != nullptr && forms->slots[k]) return sim::angle_form_text(*forms->slots[k]);
  return fmt_param(gate.params[k]);
}

// The first n parameters of the gate, comma-joined without blanks.
std::string joined_params(const Gate& gate, const sim::GateAngleForms* forms, size_t n) {
  std::string text;
  // Parameters a, b, c with n = 3 give "a,b,c"; n = 0 gives an empty string.
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    text += param_text(gate, forms, i);
  }
  return text;
}

// Declared ahead because BodyWriter calls it before its definition further down.
void write_gate_call_with_forms(std::string& out, const Gate& gate, const sim::IndexList& targets, bool use_v3,
                                const sim::GateAngleForms* forms);

// Conditions always compare the whole register c, so a condition is only
// faithful when its bits are c[0], c[1], ... in order.
bool contiguous_from_zero(const sim::IndexList& indices) {
  // {0, 1, 2} passes; {1, 2} fails at the first element; an empty list passes.
  for (size_t i = 0; i < indices.size(); ++i)
    if (indices[i] != i) return false;
  return true;
}

void close_block(std::string& out) { out += "}\n"; }

// The std::visit visitor for one instruction: each alternative needs a matching operator(), or
// write_body_slice does not compile. It holds `out` by reference and appends to it.
struct BodyWriter {
  std::string& out;
  uint64_t n_qubits;
  bool use_v3;

  void require_v3(std::string_view construct) const {
    if (!use_v3) panic(v2_unsupported_message(construct));
  }
  // Nested bodies recurse through write_body_slice, so block nesting depth sets recursion depth
  // and every nested instruction also gets an interrupt check.
  void list(const sim::InstructionList& body) const { write_body_slice(out, body, n_qubits, use_v3); }

  void operator()(const sim::ApplyGate& g) const {
    write_gate_call_with_forms(out, g.gate, g.targets, use_v3, g.forms.get());
  }
  void operator()(const sim::ApplyNoise& n) const {
    // Noise has no OpenQASM form; a comment keeps it visible to a reader.
    std::string on = qubit_ref(n.target);
    // A two-qubit channel also names its second target, e.g. "on q[0], q[1]".
    if (n.channel.width() == 2) on += ", " + qubit_ref(n.target2);
    out += "// velmora noise: " + noise_debug_text(n.channel) + " on " + on + "\n";
  }
  void operator()(const sim::Measure& m) const { write_measure(out, m.qubit, m.cbit, use_v3); }
  void operator()(const sim::MeasureAll&) const {
    // Qubit j is measured into cbit j for every qubit of the circuit width, whatever block this
    // sits in.
    for (uint64_t j = 0; j < n_qubits; ++j) write_measure(out, j, j, use_v3);
  }
  void operator()(const sim::Reset& r) const { out += "reset " + qubit_ref(r.qubit) + ";\n"; }
  // The single-statement if is valid in both versions, so there is no require_v3; it prints e.g.
  // "if (c == 3) x q[0];" and any body other than one gate is refused.
  void operator()(const sim::IfEq& i) const {
    if (!contiguous_from_zero(i.cbit_indices)) panic(if_eq_indices_message(i.cbit_indices));
    const auto* gate = std::get_if<sim::ApplyGate>(&i.body->v);
    if (gate == nullptr) panic(if_eq_body_message(*i.body));
    out += "if (c == " + std::to_string(i.value) + ") ";
    write_gate_call_with_forms(out, gate->gate, gate->targets, use_v3, gate->forms.get());
  }
  void operator()(const sim::IfElse& i) const {
    require_v3("block-form if/else");
    if (!contiguous_from_zero(i.cbit_indices)) panic(block_indices_message("IfElse", i.cbit_indices));
    out += "if (c == " + std::to_string(i.value) + ") {\n";
    list(i.then_body);
    close_block(out);
    // The else block is written only when an else body exists.
    if (i.else_body) {
      out += "else {\n";
      list(*i.else_body);
      close_block(out);
    }
  }
  void operator()(const sim::WhileLoop& w) const {
    require_v3("while loop");
    if (!contiguous_from_zero(w.cbit_indices)) panic(block_indices_message("WhileLoop", w.cbit_indices));
    // max_iters is an execution guard with no OpenQASM counterpart.
    out += "while (c == " + std::to_string(w.value) + ") {\n";
    list(w.body);
    close_block(out);
  }
  void operator()(const sim::ForLoop& f) const {
    require_v3("for loop");
    if (f.iterations == 0) return;  // the range [0:-1] would be empty anyway
    // The range is inclusive, so iterations 3 gives [0:2] and three passes.
    out += "for int _ in [0:" + std::to_string(f.iterations - 1) + "] {\n";
    list(f.body);
    close_block(out);
  }
  void operator()(const sim::Switch& s) const {
    require_v3("switch");
    if (!contiguous_from_zero(s.cbit_indices)) panic(block_indices_message("Switch", s.cbit_indices));
    out += "switch (c) {\n";
    for (const sim::SwitchCase& c : s.cases) {
      // A labelled case prints e.g. "case 2 {"; an unlabelled one prints "default {"; the
      // close_block after the loop ends the switch itself.
      out += c.label ? "case " + std::to_string(*c.label) + " {\n" : std::string("default {\n");
      list(c.body);
      close_block(out);
    }
    close_block(out);
  }
};

}  // namespace

std::string fmt_param(double value) { return format_plain_f64(value); }

// Version 3 writes "c[1] = measure q[0];", version 2 writes "measure q[0] -> c[1];".
void write_measure(std::string& out, uint64_t qubit, uint64_t cbit, bool use_v3) {
  const std::string c = "c[" + std::to_string(cbit) + "]";
  if (use_v3) {
    out += c + " = measure " + qubit_ref(qubit) + ";\n";
  } else {
    out += "measure " + qubit_ref(qubit) + " -> " + c + ";\n";
  }
}

void write_gate_call(std::string& out, const Gate& gate, const sim::IndexList& targets, bool use_v3) {
  write_gate_call_with_forms(out, gate, targets, use_v3, nullptr);
}

namespace {

void write_gate_call_with_forms(std::string& out, const Gate& gate, const sim::IndexList& targets, bool use_v3,
                                const sim::GateAngleForms* forms) {
  // Checked before any t[i] read below; extra targets beyond the arity are ignored.
  if (targets.size() < gate.arity()) panic(operand_count_message(gate, targets.size()));
  const auto& t = targets;
  // Built only by the cases that print an angle, so parameterless gates never read params.
  const auto p0 = [&] { return param_text(gate, forms, 0); };
  // Shadows the namespace-level joined_params so each case below passes forms implicitly; the
  // qualified name reaches the outer function.
  const auto joined_params = [forms](const Gate& g, size_t n) { return qasm::joined_params(g, forms, n); };
  switch (gate.kind) {
    case GateKind::H: return mono(out, "h", t[0]);
    case GateKind::X: return mono(out, "x", t[0]);
    case GateKind::Y: return mono(out, "y", t[0]);
    case GateKind::Z: return mono(out, "z", t[0]);
    case GateKind::S: return mono(out, "s", t[0]);
    case GateKind::Sdg: return mono(out, "sdg", t[0]);
    case GateKind::T: return mono(out, "t", t[0]);
    case GateKind::Tdg: return mono(out, "tdg", t[0]);
    case GateKind::Sx: return mono(out, "sx", t[0]);
    case GateKind::Sxdg: return mono(out, "sxdg", t[0]);
    case GateKind::Id: return mono(out, "id", t[0]);
    case GateKind::Rx: return param1(out, "rx", p0(), t[0]);
    case GateKind::Ry: return param1(out, "ry", p0(), t[0]);
    case GateKind::Rz: return param1(out, "rz", p0(), t[0]);
    // Version 2 uses the qelib1.inc name u1 for the phase gate; version 3 uses p, and cp versus
    // cu1 below follows the same rule.
    case GateKind::P: return param1(out, use_v3 ? "p" : "u1", p0(), t[0]);
    case GateKind::U2: return param1(out, "u2", joined_params(gate, 2), t[0]);
    case GateKind::U: return param1(out, "u3", joined_params(gate, 3), t[0]);
    case GateKind::CNOT: return two(out, "cx", t[0], t[1]);
    case GateKind::CZ: return two(out, "cz", t[0], t[1]);
    case GateKind::CY: return two(out, "cy", t[0], t[1]);
    case GateKind::CH: return two(out, "ch", t[0], t[1]);
    case GateKind::CRx: return two_param1(out, "crx", p0(), t[0], t[1]);
    case GateKind::CRy: return two_param1(out, "cry", p0(), t[0], t[1]);
    case GateKind::CRz: return two_param1(out, "crz", p0(), t[0], t[1]);
    case GateKind::CP: return two_param1(out, use_v3 ? "cp" : "cu1", p0(), t[0], t[1]);
    case GateKind::CU3:
      // stdgates.inc has no cu3; its four-parameter cu with gamma 0 is the same gate.
      if (use_v3) return two_param1(out, "cu", joined_params(gate, 3) + ",0", t[0], t[1]);
      return two_param1(out, "cu3", joined_params(gate, 3), t[0], t[1]);
    case GateKind::CU: return two_param1(out, "cu", joined_params(gate, 4), t[0], t[1]);
    case GateKind::SWAP: return two(out, "swap", t[0], t[1]);
    case GateKind::Toffoli: return three(out, "ccx", t[0], t[1], t[2]);
    case GateKind::Fredkin: return three(out, "cswap", t[0], t[1], t[2]);
  }
  // Every listed case returns, so this runs only for a kind value outside the enumerators handled
  // above.
  panic("QASM export: unknown gate tag " + std::to_string(static_cast<unsigned>(gate.kind)));
}

}  // namespace

void write_body_slice(std::string& out, const sim::InstructionList& instructions, uint64_t n_qubits, bool use_v3) {
  const BodyWriter writer{out, n_qubits, use_v3};
  for (const sim::Instruction& instruction : instructions) {
    // Polled before every instruction, so a long or deeply nested body can be stopped midway.
    check_interrupt();
    std::visit(writer, instruction.v);
  }
}

// Declarations come before the body; the c register is declared only when n_cbits > 0 and a phase
// line appears only for a nonzero global phase.
std::string circuit_to_qasm(const sim::Circuit& circuit, bool use_v3) {
  std::string out;
  if (use_v3) {
    out += "OPENQASM 3.0;\n";
    out += "include \"stdgates.inc\";\n";
    // Each circuit parameter is declared as an input before any gate can name it.
    for (const std::string& name : sim::circuit_parameters(circuit)) out += "input float[64] " + name + ";\n";
    out += "qubit[" + std::to_string(circuit.n_qubits) + "] q;\n";
    if (circuit.n_cbits > 0) out += "bit[" + std::to_string(circuit.n_cbits) + "] c;\n";
    if (circuit.global_phase != 0.0) out += "gphase(" + fmt_param(circuit.global_phase) + ");\n";
  } else {
    // Checked before any text is appended, so a parameterised circuit produces no version 2 output
    // at all.
    if (sim::has_parameters(circuit)) panic(v2_unsupported_message("input parameters"));
    out += "OPENQASM 2.0;\n";
    out += "include \"qelib1.inc\";\n";
    out += "qreg q[" + std::to_string(circuit.n_qubits) + "];\n";
    if (circuit.n_cbits > 0) out += "creg c[" + std::to_string(circuit.n_cbits) + "];\n";
    // OpenQASM 2.0 has no phase statement; the comment keeps the value visible.
    if (circuit.global_phase != 0.0) out += "// global_phase: " + fmt_param(circuit.global_phase) + "\n";
  }
  write_body_slice(out, circuit.instructions, circuit.n_qubits, use_v3);
  return out;
}

}  // namespace velmora::qasm
