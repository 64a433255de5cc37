// The per-shot dispatch and driver, shared by every state kind: control flow here, state operations in PerShotOps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/interrupt.h"
#include "velmora/sim/circuit.h"
#include "velmora/sampling/measurement.h"
#include "velmora/core/rng.h"
#include "velmora/sim/shot_observer.h"

namespace velmora::sim {

// Specialised per state kind: width(state), apply_gate(state, ApplyGate),
// optionally apply_gates(state, body, count) for the leading `count` gates,
// apply_noise(state, ApplyNoise, rng), measure(state, q, rng) -> bool,
// measure_all(state, rng) -> outcomes (bit q for qubit q) and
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
  check_interrupt();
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
          const uint64_t outcomes = Ops::measure_all(state, rng);
          for (uint64_t q = 0; q < n_qubits; ++q) write_cbit(q, ((outcomes >> q) & 1) != 0);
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
            check_interrupt();
            if (!condition_equals(op.cbit_indices, reg, op.value)) break;
            dispatch_list(op.body, state, reg, rng);
          }
        } else if constexpr (std::is_same_v<Op, ForLoop>) {
          for (uint64_t i = 0; i < op.iterations; ++i) {
            check_interrupt();
            dispatch_list(op.body, state, reg, rng);
          }
        } else if constexpr (std::is_same_v<Op, Switch>) {
          const InstructionList* taken = nullptr;
          const InstructionList* fallback = nullptr;
          for (const auto& c : op.cases) {
            if (!c.label) {
              fallback = &c.body.list();
            } else if (condition_equals(op.cbit_indices, reg, *c.label)) {
              taken = &c.body.list();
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

// Per-shot driver: max(shots, 1) runs from make_state(), keys from the
// classical register, the last run's state kept, the current ShotObserver
// told of every shot. The gates before the first instruction that measures,
// resets, adds noise or branches draw nothing and read no classical bit, so
// every run starts with the same state after them: they run once and each run
// starts from a copy (into the same buffer, so runs allocate nothing).
template <typename State, typename MakeState, typename Finish>
std::pair<State, Counts> run_per_shot(const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng,
                                      MakeState&& make_state, Finish&& finish) {
  const bool record = should_record(circuit, shots);
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  Counts counts;
  ShotObserver* const observer = current_shot_observer();
  std::vector<uint8_t> reg(static_cast<size_t>(circuit.n_cbits), 0);
  const InstructionList& body = circuit.instructions;
  const auto first_shot_dependent =
      std::find_if(body.begin(), body.end(), [](const Instruction& i) { return !i.is<ApplyGate>(); });
  State prefix = make_state();
  if constexpr (requires { PerShotOps<State>::apply_gates(prefix, body, size_t{0}); }) {
    PerShotOps<State>::apply_gates(prefix, body, static_cast<size_t>(first_shot_dependent - body.begin()));
  } else {
    for (auto it = body.begin(); it != first_shot_dependent; ++it) dispatch(*it, prefix, reg, rng);
  }
  State state = prefix;
  for (uint64_t r = 0; r < runs; ++r) {
    check_interrupt();
    if (r > 0) {
      state = prefix;
      std::fill(reg.begin(), reg.end(), uint8_t{0});
    }
    for (auto it = first_shot_dependent; it != body.end(); ++it) dispatch(*it, state, reg, rng);
    finish(state);
    if (record) {
      const std::string key = cbit_register_key(reg);
      ++counts[key];
      if (observer) observer->on_shot(&key);
    } else if (observer) {
      observer->on_shot(nullptr);
    }
  }
  return {std::move(state), std::move(counts)};
}

}  // namespace velmora::sim
