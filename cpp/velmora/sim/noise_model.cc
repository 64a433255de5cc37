/*
 * Builds a noisy copy of a circuit. with_noise_model copies the header fields and hands the
 * instruction list to an Inserter, which walks the list once. The Inserter copies each instruction
 * and adds ApplyNoise entries around it from the matching rules: gates and resets get noise after
 * them, and measurements get it before. Control-flow bodies are rebuilt recursively through
 * list(), so noise stays inside the branch or loop that owns the instruction. The Inserter holds
 * the rules by reference, so it must not outlive the vector passed to with_noise_model.
 */
#include "velmora/sim/noise_model.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "velmora/core/panic.h"

namespace velmora::sim {
namespace {

enum class Site { Gate, Measure, Reset };

// Gate sites match by kind, so `gate` must be non-null there. Measure and reset sites pass null
// and ignore the rule's gate list.
bool rule_matches(const NoiseRule& rule, Site site, const Gate* gate) {
  switch (site) {
    case Site::Gate: return std::find(rule.gates.begin(), rule.gates.end(), gate->kind) != rule.gates.end();
    case Site::Measure: return rule.on_measure;
    case Site::Reset: return rule.on_reset;
  }
  return false;
}

class Inserter {
 public:
  Inserter(const std::vector<NoiseRule>& rules, uint64_t n_qubits) : rules_(rules), n_qubits_(n_qubits) {}

  InstructionList list(const InstructionList& in) const {
    InstructionList out;
    out.reserve(in.size());
    for (const auto& ins : in) append(ins, out);
    return out;
  }

 private:
  // The noise instructions for one site with operands `qubits`.
  void noise_for(Site site, const Gate* gate, const IndexList& qubits, InstructionList& out) const {
    // Local rules (with an exact operand list) and global rules (without qubits) are gathered
    // separately. If any local rule matches, only the local ones apply; otherwise all global ones
    // apply, each in rule order.
    std::vector<const NoiseRule*> local, global;
    for (const auto& rule : rules_) {
      if (!rule_matches(rule, site, gate)) continue;
      if (!rule.qubits) {
        global.push_back(&rule);
      } else if (*rule.qubits == qubits) {
        local.push_back(&rule);
      }
    }
    for (const NoiseRule* rule : local.empty() ? global : local) {
      const NoiseChannel& ch = rule->channel;
      // A one-qubit channel is emitted once per operand, in operand order. For example, a gate on
      // (2, 5) with a one-qubit rule gives noise on 2, then on 5.
      if (ch.width() == 1) {
        for (uint64_t q : qubits) out.emplace_back(ApplyNoise{ch, q, 0});
      } else if (ch.width() == 2 && qubits.size() == 2) {
        out.emplace_back(ApplyNoise{ch, qubits[0], qubits[1]});
      } else {
        panic("noise model: a " + std::to_string(ch.width()) + "-qubit channel cannot follow an instruction on " +
              index_list_text(qubits));
      }
    }
  }

  void append(const Instruction& ins, InstructionList& out) const {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, ApplyGate>) {
            out.push_back(ins);
            noise_for(Site::Gate, &op.gate, op.targets, out);
          } else if constexpr (std::is_same_v<Op, Measure>) {
            noise_for(Site::Measure, nullptr, {op.qubit}, out);
            out.push_back(ins);
          } else if constexpr (std::is_same_v<Op, MeasureAll>) {
            // MeasureAll is expanded into one measurement site per qubit, 0 to n_qubits-1. Each
            // site makes its own local-or-global choice, and all its noise comes before the
            // MeasureAll itself.
            for (uint64_t q = 0; q < n_qubits_; ++q) noise_for(Site::Measure, nullptr, {q}, out);
            out.push_back(ins);
          } else if constexpr (std::is_same_v<Op, Reset>) {
            out.push_back(ins);
            noise_for(Site::Reset, nullptr, {op.qubit}, out);
          } else if constexpr (std::is_same_v<Op, IfEq>) {
            // The conditional body is expanded into a scratch list. If noise was added, the result
            // no longer fits a single-instruction IfEq, so it becomes an IfElse with no else
            // branch under the same condition.
            InstructionList body;
            append(*op.body, body);
            if (body.size() == 1) {
              out.emplace_back(IfEq{op.cbit_indices, op.value, Box<Instruction>(std::move(body.front()))});
            } else {
              // The gate and its noise stay under the one condition.
              out.emplace_back(IfElse{op.cbit_indices, op.value, std::move(body), std::nullopt});
            }
          } else if constexpr (std::is_same_v<Op, IfElse>) {
            std::optional<InstructionList> else_body;
            if (op.else_body) else_body = list(*op.else_body);
            out.emplace_back(IfElse{op.cbit_indices, op.value, list(op.then_body), std::move(else_body)});
          } else if constexpr (std::is_same_v<Op, WhileLoop>) {
            out.emplace_back(WhileLoop{op.cbit_indices, op.value, list(op.body), op.max_iters});
          } else if constexpr (std::is_same_v<Op, ForLoop>) {
            out.emplace_back(ForLoop{op.iterations, list(op.body)});
          } else if constexpr (std::is_same_v<Op, Switch>) {
            std::vector<SwitchCase> cases;
            for (const auto& c : op.cases) cases.push_back(SwitchCase{c.label, list(c.body)});
            out.emplace_back(Switch{op.cbit_indices, std::move(cases)});
          } else {
            // An existing ApplyNoise is copied unchanged and gets no further noise. The
            // static_assert stops compilation if the variant gains an instruction kind without a
            // branch here.
            static_assert(std::is_same_v<Op, ApplyNoise>);
            out.push_back(ins);
          }
        },
        ins.v);
  }

 private:
  const std::vector<NoiseRule>& rules_;
  uint64_t n_qubits_;
};

}  // namespace

Circuit with_noise_model(const Circuit& circuit, const std::vector<NoiseRule>& rules) {
  const Inserter inserter(rules, circuit.n_qubits);
  Circuit out(circuit.n_qubits);
  out.n_cbits = circuit.n_cbits;
  out.global_phase = circuit.global_phase;
  out.instructions = inserter.list(circuit.instructions);
  return out;
}

}  // namespace velmora::sim
