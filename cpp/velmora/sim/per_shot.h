// The per-shot dispatch and driver, shared by every state kind: control flow here, state operations in PerShotOps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/sim/circuit.h"
#include "velmora/sim/measurement.h"
#include "velmora/sim/rng.h"

namespace velmora::sim {

// Specialised per state kind: width(state), apply_gate(state, ApplyGate),
// apply_noise(state, ApplyNoise, rng), measure(state, q, rng) -> bool and
// reset(state, q, rng). Qubit ranges of measure and reset are checked here.
template <typename State>
struct PerShotOps;

bool condition_equals(const IndexList& cbit_indices, const std::vector<uint8_t>& reg, uint64_t value);
void check_qubit_operand(uint64_t q, uint64_t n_qubits);

template <typename State>
void dispatch_list(const InstructionList& body, State& state, std::vector<uint8_t>& reg, ChaCha12Rng& rng);

// One instruction and its bodies against the shot's state, register and the run's generator.
template <typename State>
void dispatch(const Instruction& ins_in, State& state, std::vector<uint8_t>& reg, ChaCha12Rng& rng) {
  using Ops = PerShotOps<State>;
  const Instruction* ins = &ins_in;
  // IfEq is looked through: a body that is itself an IfEq is tested in turn.
  while (const auto* cond = std::get_if<IfEq>(&ins->v)) {
    if (!condition_equals(cond->cbit_indices, reg, cond->value)) return;
    ins = &*cond->body;
  }
  const uint64_t n_qubits = Ops::width(state);
  auto write_cbit = [&reg](uint64_t cbit, bool outcome) {
    if (cbit < reg.size()) reg[static_cast<size_t>(cbit)] = outcome ? 1 : 0;
  };
  auto measure = [&](uint64_t q) -> bool {
    check_qubit_operand(q, n_qubits);
    return Ops::measure(state, q, rng);
  };

  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ApplyGate>) {
          Ops::apply_gate(state, op);
        } else if constexpr (std::is_same_v<Op, ApplyNoise>) {
          Ops::apply_noise(state, op, rng);
        } else if constexpr (std::is_same_v<Op, Measure>) {
          write_cbit(op.cbit, measure(op.qubit));
        } else if constexpr (std::is_same_v<Op, MeasureAll>) {
          for (uint64_t q = 0; q < n_qubits; ++q) write_cbit(q, measure(q));
        } else if constexpr (std::is_same_v<Op, Reset>) {
          check_qubit_operand(op.qubit, n_qubits);
          Ops::reset(state, op.qubit, rng);
        } else if constexpr (std::is_same_v<Op, IfEq>) {
          // Unreachable: IfEq was unwrapped above.
        } else if constexpr (std::is_same_v<Op, IfElse>) {
          if (condition_equals(op.cbit_indices, reg, op.value)) {
            dispatch_list(op.then_body, state, reg, rng);
          } else if (op.else_body) {
            dispatch_list(*op.else_body, state, reg, rng);
          }
        } else if constexpr (std::is_same_v<Op, WhileLoop>) {
          for (uint64_t i = 0; i < op.max_iters; ++i) {
            if (!condition_equals(op.cbit_indices, reg, op.value)) break;
            dispatch_list(op.body, state, reg, rng);
          }
        } else if constexpr (std::is_same_v<Op, ForLoop>) {
          for (uint64_t i = 0; i < op.iterations; ++i) dispatch_list(op.body, state, reg, rng);
        } else if constexpr (std::is_same_v<Op, Switch>) {
          const InstructionList* taken = nullptr;
          const InstructionList* fallback = nullptr;
          for (const auto& c : op.cases) {
            if (!c.label) {
              fallback = &c.body;
            } else if (condition_equals(op.cbit_indices, reg, *c.label)) {
              taken = &c.body;
              break;
            }
          }
          if (!taken) taken = fallback;
          if (taken) dispatch_list(*taken, state, reg, rng);
        }
      },
      ins->v);
}

template <typename State>
void dispatch_list(const InstructionList& body, State& state, std::vector<uint8_t>& reg, ChaCha12Rng& rng) {
  for (const auto& ins : body) dispatch(ins, state, reg, rng);
}

// Counts are kept when there are shots and something measures.
inline bool should_record(const Circuit& circuit, uint64_t shots) {
  if (shots == 0) return false;
  return std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                     [](const Instruction& i) { return i.is<MeasureAll>() || body_has_measure(i); });
}

// Per-shot driver: max(shots, 1) fresh runs from make_state(), keys from the
// classical register, the last run's state kept.
template <typename State, typename MakeState, typename Finish>
std::pair<State, Counts> run_per_shot(const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng,
                                      MakeState&& make_state, Finish&& finish) {
  const bool record = should_record(circuit, shots);
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  Counts counts;
  std::optional<State> last;
  for (uint64_t r = 0; r < runs; ++r) {
    State state = make_state();
    std::vector<uint8_t> reg(static_cast<size_t>(circuit.n_cbits), 0);
    dispatch_list(circuit.instructions, state, reg, rng);
    finish(state);
    if (record) ++counts[cbit_register_key(reg)];
    last.reset();
    last.emplace(std::move(state));
  }
  return {std::move(*last), std::move(counts)};
}

}  // namespace velmora::sim
