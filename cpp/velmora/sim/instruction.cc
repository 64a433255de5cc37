#include "velmora/sim/instruction.h"

namespace velmora::sim {

std::string index_list_text(const IndexList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(list[i]);
  }
  return out + "]";
}

std::string instruction_list_text(const InstructionList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += instruction_text(list[i]);
  }
  return out + "]";
}

namespace {

struct TextVisitor {
  std::string operator()(const ApplyGate& g) const {
    return "ApplyGate { gate: " + gate_debug_text(g.gate) + ", targets: " + index_list_text(g.targets) + " }";
  }
  std::string operator()(const ApplyNoise& n) const {
    const std::string second = n.channel.width() == 2 ? ", target2: " + std::to_string(n.target2) : "";
    return "ApplyNoise { channel: " + noise_debug_text(n.channel) + ", target: " + std::to_string(n.target) +
           second + " }";
  }
  std::string operator()(const Measure& m) const {
    return "Measure { qubit: " + std::to_string(m.qubit) + ", cbit: " + std::to_string(m.cbit) + " }";
  }
  std::string operator()(const MeasureAll&) const { return "MeasureAll"; }
  std::string operator()(const Reset& r) const { return "Reset { qubit: " + std::to_string(r.qubit) + " }"; }
  std::string operator()(const IfEq& i) const {
    return "IfEq { cbit_indices: " + index_list_text(i.cbit_indices) + ", value: " + std::to_string(i.value) +
           ", body: " + instruction_text(*i.body) + " }";
  }
  std::string operator()(const IfElse& i) const {
    std::string else_text = i.else_body ? "Some(" + instruction_list_text(*i.else_body) + ")" : "None";
    return "IfElse { cbit_indices: " + index_list_text(i.cbit_indices) + ", value: " + std::to_string(i.value) +
           ", then_body: " + instruction_list_text(i.then_body) + ", else_body: " + else_text + " }";
  }
  std::string operator()(const WhileLoop& w) const {
    return "WhileLoop { cbit_indices: " + index_list_text(w.cbit_indices) + ", value: " + std::to_string(w.value) +
           ", body: " + instruction_list_text(w.body) + ", max_iters: " + std::to_string(w.max_iters) + " }";
  }
  std::string operator()(const ForLoop& f) const {
    return "ForLoop { iterations: " + std::to_string(f.iterations) + ", body: " + instruction_list_text(f.body) +
           " }";
  }
  std::string operator()(const Switch& s) const {
    std::string cases = "[";
    for (size_t i = 0; i < s.cases.size(); ++i) {
      if (i) cases += ", ";
      const auto& c = s.cases[i];
      cases += "(" + (c.label ? "Some(" + std::to_string(*c.label) + ")" : std::string("None")) + ", " +
               instruction_list_text(c.body) + ")";
    }
    cases += "]";
    return "Switch { cbit_indices: " + index_list_text(s.cbit_indices) + ", cases: " + cases + " }";
  }
};

}  // namespace

std::string instruction_text(const Instruction& instruction) { return std::visit(TextVisitor{}, instruction.v); }

}  // namespace velmora::sim
