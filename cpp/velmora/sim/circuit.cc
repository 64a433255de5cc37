#include "velmora/sim/circuit.h"

#include <algorithm>
#include <string>

#include "velmora/core/panic.h"

namespace velmora::sim {
namespace {

void include_max(std::optional<uint64_t>& acc, uint64_t v) {
  if (!acc || v > *acc) acc = v;
}

void include_indices(std::optional<uint64_t>& acc, const IndexList& indices) {
  for (uint64_t v : indices) include_max(acc, v);
}

void scan_into(const InstructionList& body, std::optional<uint64_t>& acc);

void scan_one(const Instruction& ins, std::optional<uint64_t>& acc) {
  if (const auto* m = std::get_if<Measure>(&ins.v)) {
    include_max(acc, m->cbit);
  } else if (const auto* i = std::get_if<IfEq>(&ins.v)) {
    include_indices(acc, i->cbit_indices);
    scan_one(*i->body, acc);
  } else if (const auto* ie = std::get_if<IfElse>(&ins.v)) {
    include_indices(acc, ie->cbit_indices);
    scan_into(ie->then_body, acc);
    if (ie->else_body) scan_into(*ie->else_body, acc);
  } else if (const auto* w = std::get_if<WhileLoop>(&ins.v)) {
    include_indices(acc, w->cbit_indices);
    scan_into(w->body, acc);
  } else if (const auto* f = std::get_if<ForLoop>(&ins.v)) {
    scan_into(f->body, acc);
  } else if (const auto* s = std::get_if<Switch>(&ins.v)) {
    include_indices(acc, s->cbit_indices);
    for (const auto& c : s->cases) scan_into(c.body, acc);
  }
}

void scan_into(const InstructionList& body, std::optional<uint64_t>& acc) {
  for (const auto& ins : body) scan_one(ins, acc);
}

bool any_measure(const InstructionList& body) {
  return std::any_of(body.begin(), body.end(), [](const Instruction& i) { return body_has_measure(i); });
}

}  // namespace

std::optional<uint64_t> scan_body_max_cbit(const InstructionList& body) {
  std::optional<uint64_t> acc;
  scan_into(body, acc);
  return acc;
}

bool body_has_measure(const Instruction& ins) {
  if (ins.is<Measure>()) return true;
  if (const auto* i = std::get_if<IfEq>(&ins.v)) return body_has_measure(*i->body);
  if (const auto* ie = std::get_if<IfElse>(&ins.v))
    return any_measure(ie->then_body) || (ie->else_body && any_measure(*ie->else_body));
  if (const auto* w = std::get_if<WhileLoop>(&ins.v)) return any_measure(w->body);
  if (const auto* f = std::get_if<ForLoop>(&ins.v)) return any_measure(f->body);
  if (const auto* s = std::get_if<Switch>(&ins.v))
    return std::any_of(s->cases.begin(), s->cases.end(), [](const SwitchCase& c) { return any_measure(c.body); });
  return false;
}

void Circuit::check_qubit(uint64_t q) const {
  if (q >= n_qubits)
    panic("큐비트 인덱스 " + std::to_string(q) + "가 범위를 벗어남 (n_qubits=" + std::to_string(n_qubits) + ")");
}

// Raises n_cbits past the largest index; n_cbits never shrinks here.
void Circuit::grow_cbits_from(const IndexList& indices) {
  if (indices.empty()) return;
  const uint64_t m = *std::max_element(indices.begin(), indices.end());
  if (m >= n_cbits) n_cbits = m + 1;
}

void Circuit::grow_cbits_from_body(const InstructionList& body) {
  if (auto m = scan_body_max_cbit(body); m && *m >= n_cbits) n_cbits = *m + 1;
}

void Circuit::add_gate(const Gate& gate, IndexList targets) {
  for (uint64_t q : targets) check_qubit(q);
  for (size_t i = 0; i < targets.size(); ++i)
    for (size_t j = i + 1; j < targets.size(); ++j)
      if (targets[i] == targets[j])
        panic("multi-qubit gate operands 중복: " + index_list_text(targets) + " (gate operands 는 distinct 해야 함)");
  instructions.emplace_back(ApplyGate{gate, std::move(targets)});
}

void Circuit::measure(uint64_t qubit, uint64_t cbit) {
  check_qubit(qubit);
  if (cbit >= n_cbits) n_cbits = cbit + 1;
  instructions.emplace_back(Measure{qubit, cbit});
}

void Circuit::measure_all() {
  n_cbits = n_qubits;
  instructions.emplace_back(MeasureAll{});
}

void Circuit::reset(uint64_t qubit) {
  check_qubit(qubit);
  instructions.emplace_back(Reset{qubit});
}

void Circuit::add_noise(const NoiseChannel& channel, uint64_t qubit) {
  check_qubit(qubit);
  if (channel.width() != 1) panic("add_noise: the channel acts on " + std::to_string(channel.width()) + " qubits");
  instructions.emplace_back(ApplyNoise{channel, qubit});
}

void Circuit::add_channel(const NoiseChannel& channel, const IndexList& qubits) {
  if (qubits.size() != channel.width())
    panic("add_channel: the channel acts on " + std::to_string(channel.width()) + " qubits, got " +
          index_list_text(qubits));
  for (uint64_t q : qubits) check_qubit(q);
  if (qubits.size() == 2 && qubits[0] == qubits[1]) panic("add_channel: qubits must differ, got " + index_list_text(qubits));
  instructions.emplace_back(ApplyNoise{channel, qubits[0], qubits.size() == 2 ? qubits[1] : 0});
}

void Circuit::c_if_last(IndexList cbit_indices, uint64_t value) {
  if (cbit_indices.empty()) panic("c_if_last: cbit_indices 가 비어 있을 수 없습니다");
  if (cbit_indices.size() > 64)
    panic("c_if_last: cbit_indices 길이가 64 를 초과 (" + std::to_string(cbit_indices.size()) +
          "). u64 packing 한계.");
  if (instructions.empty()) panic("c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");
  // The kind is checked in place, so a refusal leaves the list exactly as it was.
  if (!instructions.back().is<ApplyGate>())
    panic("c_if_last: 마지막 instruction 이 ApplyGate 가 아닙니다: " + instruction_text(instructions.back()));
  grow_cbits_from(cbit_indices);
  Instruction last = std::move(instructions.back());
  instructions.back() = IfEq{std::move(cbit_indices), value, Box<Instruction>(std::move(last))};
}

void Circuit::add_if_else(IndexList cbit_indices, uint64_t value, InstructionList then_body,
                          std::optional<InstructionList> else_body) {
  grow_cbits_from(cbit_indices);
  grow_cbits_from_body(then_body);
  if (else_body) grow_cbits_from_body(*else_body);
  instructions.emplace_back(IfElse{std::move(cbit_indices), value, std::move(then_body), std::move(else_body)});
}

void Circuit::add_while_loop(IndexList cbit_indices, uint64_t value, InstructionList body, uint64_t max_iters) {
  grow_cbits_from(cbit_indices);
  grow_cbits_from_body(body);
  instructions.emplace_back(WhileLoop{std::move(cbit_indices), value, std::move(body), max_iters});
}

void Circuit::add_for_loop(uint64_t iterations, InstructionList body) {
  grow_cbits_from_body(body);
  instructions.emplace_back(ForLoop{iterations, std::move(body)});
}

void Circuit::add_switch(IndexList cbit_indices, std::vector<SwitchCase> cases) {
  grow_cbits_from(cbit_indices);
  for (const auto& c : cases) grow_cbits_from_body(c.body);
  instructions.emplace_back(Switch{std::move(cbit_indices), std::move(cases)});
}

bool Circuit::has_dynamic() const {
  const size_t n = instructions.size();
  // A Measure is mid-circuit when anything other than a Measure comes after it.
  size_t last_non_measure = n;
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
    if (ins.is<Measure>() && last_non_measure != n && last_non_measure > i) return true;
    if (ins.is<MeasureAll>() && i + 1 != n) return true;
  }
  return false;
}

}  // namespace velmora::sim
