/*
 * Implements the Circuit builders and the helpers they share. Each builder checks its arguments
 * (qubit range, distinct operands, channel width, classical-index limit, nesting depth) before it
 * appends or rewrites an instruction, so a failed check leaves `instructions` and `n_cbits` as
 * they were. The classical width only grows, through cbits_for, which takes the largest index
 * named by a builder's indices and bodies. Malformed calls panic, while breaches of the nesting or
 * register limits go through refuse with a Value or Overflow kind. has_dynamic then sorts a
 * finished circuit into "apply once and sample" or not.
 */
#include "velmora/sim/circuit.h"

#include <algorithm>
#include <string>

#include "velmora/core/limits.h"
#include "velmora/core/panic.h"
#include "velmora/core/refusal.h"

namespace velmora::sim {
namespace {

// Builds the refusal text for a nesting depth past kMaxBodyDepth; `builder` names the caller.
std::string depth_message(const char* builder, uint64_t depth) {
  return std::string(builder) + ": control-flow bodies would nest " + std::to_string(depth) +
         " levels deep; the limit is " + std::to_string(kMaxBodyDepth);
}

// The depth an instruction with these bodies would have.
uint64_t depth_over(std::initializer_list<const InstructionList*> bodies) {
  // Starts at zero, so an empty or absent body still gives depth 1: the new instruction sits one
  // level above the deepest instruction of any of its bodies.
  uint64_t depth = 0;
  for (const InstructionList* body : bodies) {
    // A null entry stands for an absent else body.
    if (body == nullptr) continue;
    for (const Instruction& ins : *body) depth = std::max(depth, instruction_depth(ins));
  }
  return depth + 1;
}

void check_depth(const char* builder, uint64_t depth) {
  // Only a depth strictly above kMaxBodyDepth is refused, so a depth equal to the limit is
  // accepted.
  if (depth > kMaxBodyDepth) refuse(Refusal::Kind::Value, depth_message(builder, depth));
}

}  // namespace

std::optional<uint64_t> scan_body_max_cbit(const InstructionList& body) { return list_max_cbit(body); }

bool body_has_measure(const Instruction& ins) { return instruction_has_measure(ins); }

void check_cbit_index(const char* builder, uint64_t cbit) {
  // The limit is read on every call, so a change to current_limits applies to later builders. With
  // a limit of 64, index 63 passes and index 64 is refused, because an index needs a register of
  // index + 1 bits.
  const uint64_t limit = current_limits().max_register_size;
  if (cbit >= limit)
    refuse(Refusal::Kind::Overflow, std::string(builder) + ": classical bit index " + std::to_string(cbit) +
                                        " is past the limit of " + std::to_string(limit) + " classical bits");
}

void Circuit::check_qubit(uint64_t q) const {
  // Valid qubits are 0 to n_qubits - 1, so a 0-qubit circuit rejects every qubit.
  if (q >= n_qubits)
    panic("큐비트 인덱스 " + std::to_string(q) + "가 범위를 벗어남 (n_qubits=" + std::to_string(n_qubits) + ")");
}

// The width n_cbits must have for the largest classical index of `indices`
// and of `bodies` (n_cbits never shrinks here), checked against the limit.
uint64_t Circuit::cbits_for(const char* builder, const IndexList& indices,
                            std::initializer_list<const InstructionList*> bodies) const {
  // Example: indices {2, 5}, a body whose largest index is 7, and n_cbits 3 give m = 7; it passes
  // the limit check and the result is max(3, 8) = 8.
  std::optional<uint64_t> m;
  if (!indices.empty()) m = *std::max_element(indices.begin(), indices.end());
  for (const InstructionList* body : bodies) {
    if (body == nullptr) continue;
    if (auto b = list_max_cbit(*body); b && (!m || *b > *m)) m = b;
  }
  // When no index is named anywhere, the width stays as it is and no limit check runs.
  if (!m) return n_cbits;
  check_cbit_index(builder, *m);
  return std::max(n_cbits, *m + 1);
}

void Circuit::add_gate(const Gate& gate, IndexList targets) {
  for (uint64_t q : targets) check_qubit(q);
  // Every pair of operands is compared before emplace_back, so a duplicate panics while the list
  // is still untouched.
  for (size_t i = 0; i < targets.size(); ++i)
    for (size_t j = i + 1; j < targets.size(); ++j)
      if (targets[i] == targets[j])
        panic("multi-qubit gate operands 중복: " + index_list_text(targets) + " (gate operands 는 distinct 해야 함)");
  instructions.emplace_back(ApplyGate{gate, std::move(targets)});
}

void Circuit::measure(uint64_t qubit, uint64_t cbit) {
  check_qubit(qubit);
  check_cbit_index("measure", cbit);
  // The width is widened only: measuring into cbit 2 of a 5-bit register keeps n_cbits at 5.
  if (cbit >= n_cbits) n_cbits = cbit + 1;
  instructions.emplace_back(Measure{qubit, cbit});
}

void Circuit::measure_all() {
  // One classical bit per qubit; the width is set to the qubit count.
  n_cbits = n_qubits;
  instructions.emplace_back(MeasureAll{});
}

void Circuit::reset(uint64_t qubit) {
  check_qubit(qubit);
  instructions.emplace_back(Reset{qubit});
}

void Circuit::add_noise(const NoiseChannel& channel, uint64_t qubit) {
  check_qubit(qubit);
  // Only one-qubit channels are accepted here; wider channels go through add_channel.
  if (channel.width() != 1) panic("add_noise: the channel acts on " + std::to_string(channel.width()) + " qubits");
  instructions.emplace_back(ApplyNoise{channel, qubit});
}

void Circuit::add_channel(const NoiseChannel& channel, const IndexList& qubits) {
  if (qubits.size() != channel.width())
    panic("add_channel: the channel acts on " + std::to_string(channel.width()) + " qubits, got " +
          index_list_text(qubits));
  for (uint64_t q : qubits) check_qubit(q);
  // The distinctness check applies only to two-qubit channels; a single qubit has nothing to clash
  // with.
  if (qubits.size() == 2 && qubits[0] == qubits[1]) panic("add_channel: qubits must differ, got " + index_list_text(qubits));
  // A one-qubit channel stores 0 as its second target.
  instructions.emplace_back(ApplyNoise{channel, qubits[0], qubits.size() == 2 ? qubits[1] : 0});
}

void Circuit::c_if_last(IndexList cbit_indices, uint64_t value) {
  if (cbit_indices.empty()) panic("c_if_last: cbit_indices 가 비어 있을 수 없습니다");
  // Each index gives one bit of the 64-bit value compared against `value`, so more than 64 indices
  // cannot be packed.
  if (cbit_indices.size() > 64)
    panic("c_if_last: cbit_indices 길이가 64 를 초과 (" + std::to_string(cbit_indices.size()) +
          "). u64 packing 한계.");
  if (instructions.empty()) panic("c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");
  // The kind is checked in place, so a refusal leaves the list exactly as it was.
  if (!instructions.back().is<ApplyGate>())
    panic("c_if_last: 마지막 instruction 이 ApplyGate 가 아닙니다: " + instruction_text(instructions.back()));
  // The width is computed, and may be refused, before the gate is moved out, so a refusal leaves
  // the last instruction in place.
  n_cbits = cbits_for("c_if_last", cbit_indices, {});
  // The gate is moved out and the same slot is overwritten with the IfEq that wraps it, so the
  // conditional keeps the gate's position in the list.
  Instruction last = std::move(instructions.back());
  instructions.back() = IfEq{std::move(cbit_indices), value, Box<Instruction>(std::move(last))};
}

void Circuit::add_if_else(IndexList cbit_indices, uint64_t value, InstructionList then_body,
                          std::optional<InstructionList> else_body) {
  const InstructionList* else_list = else_body ? &*else_body : nullptr;
  // Depth and width are checked before else_body is moved into else_shared, so a refusal leaves
  // the caller's bodies intact.
  check_depth("add_if_else", depth_over({&then_body, else_list}));
  n_cbits = cbits_for("add_if_else", cbit_indices, {&then_body, else_list});
  std::optional<Body> else_shared;
  if (else_body) else_shared.emplace(std::move(*else_body));
  instructions.emplace_back(IfElse{std::move(cbit_indices), value, Body(std::move(then_body)), std::move(else_shared)});
}

void Circuit::add_while_loop(IndexList cbit_indices, uint64_t value, InstructionList body, uint64_t max_iters) {
  check_depth("add_while_loop", depth_over({&body}));
  n_cbits = cbits_for("add_while_loop", cbit_indices, {&body});
  instructions.emplace_back(WhileLoop{std::move(cbit_indices), value, Body(std::move(body)), max_iters});
}

void Circuit::add_for_loop(uint64_t iterations, InstructionList body) {
  check_depth("add_for_loop", depth_over({&body}));
  n_cbits = cbits_for("add_for_loop", {}, {&body});
  instructions.emplace_back(ForLoop{iterations, Body(std::move(body))});
}

void Circuit::add_switch(IndexList cbit_indices, std::vector<SwitchCase> cases) {
  uint64_t depth = 1;
  std::optional<uint64_t> m;
  for (const auto& c : cases) {
    // Cases hold Body values rather than InstructionList, so depth and largest index come from
    // Body's own methods instead of depth_over and cbits_for. An empty case list leaves the depth
    // at 1.
    depth = std::max(depth, c.body.depth() + 1);
    if (auto b = c.body.max_cbit(); b && (!m || *b > *m)) m = b;
  }
  check_depth("add_switch", depth);
  uint64_t width = cbits_for("add_switch", cbit_indices, {});
  // The case bodies' largest index is checked and merged separately from the switch's own indices:
  // for example, indices {1} and a case body naming cbit 9 give width max(n_cbits, 2, 10).
  if (m) {
    check_cbit_index("add_switch", *m);
    width = std::max(width, *m + 1);
  }
  n_cbits = width;
  instructions.emplace_back(Switch{std::move(cbit_indices), std::move(cases)});
}

bool Circuit::has_dynamic() const {
  const size_t n = instructions.size();
  // A Measure is mid-circuit when anything other than a Measure comes after it.
  size_t last_non_measure = n;
  // Scans backward for the last non-Measure; if every instruction is a Measure, last_non_measure
  // stays n and no Measure counts as mid-circuit.
  for (size_t i = n; i-- > 0;)
    if (!instructions[i].is<Measure>()) {
      last_non_measure = i;
      break;
    }
  for (size_t i = 0; i < n; ++i) {
    const Instruction& ins = instructions[i];
    if (ins.is<Reset>() || ins.is<IfEq>() || ins.is<IfElse>() || ins.is<WhileLoop>() || ins.is<ForLoop>() ||
        ins.is<Switch>())
      return true;
    // Example: [H, Measure, X, Measure] has last_non_measure 2; the Measure at index 1 lies before
    // it, so the circuit is dynamic. [H, Measure, Measure] has last_non_measure 0, so neither
    // Measure is.
    if (ins.is<Measure>() && last_non_measure != n && last_non_measure > i) return true;
    // A MeasureAll counts as dynamic unless it is the final instruction.
    if (ins.is<MeasureAll>() && i + 1 != n) return true;
  }
  return false;
}

}  // namespace velmora::sim
