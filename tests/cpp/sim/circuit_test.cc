/*
 * Exercises the Circuit builders: the exact fatal messages for bad qubit operands, how n_cbits
 * grows from measurements (including those inside if, switch and while bodies), wrapping the last
 * gate with c_if_last, the has_dynamic table, body scans and text rendering, deep copies of nested
 * bodies, IndexList, and refusals for nesting that is too deep. expect_fatal runs one builder call
 * and requires a FatalError with an exact message. Several tests also confirm that a refused call
 * leaves instructions and n_cbits as they were.
 */
#include "velmora/sim/circuit.h"

#include "velmora/core/limits.h"
#include "velmora/core/refusal.h"

#include <gtest/gtest.h>

#include <string>

#include "velmora/core/panic.h"

namespace velmora::sim {
namespace {

// Runs f, expecting a fatal error with exactly this text.
template <typename F>
void expect_fatal(F&& f, const std::string& message) {
  // If f returns normally the test fails; an exception other than FatalError propagates out of the
  // test.
  try {
    f();
    ADD_FAILURE() << "expected fatal error: " << message;
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(CircuitTest, QubitChecksAndMessages) {
  Circuit c(3);
  // The same qubit twice in one gate is a duplicate error.
  expect_fatal([&] { c.cx(0, 0); }, "multi-qubit gate operands 중복: [0, 0] (gate operands 는 distinct 해야 함)");
  // Range is checked for every operand before any duplicate test.
  expect_fatal([&] { c.ccx(0, 0, 5); }, "큐비트 인덱스 5가 범위를 벗어남 (n_qubits=3)");
  expect_fatal([&] { c.measure(3, 0); }, "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=3)");
  expect_fatal([&] { c.reset(7); }, "큐비트 인덱스 7가 범위를 벗어남 (n_qubits=3)");
  expect_fatal([&] { c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 4); },
               "큐비트 인덱스 4가 범위를 벗어남 (n_qubits=3)");
  expect_fatal([&] { c.add_gate(Gate::make(GateKind::Toffoli), {0, 1, 0}); },
               "multi-qubit gate operands 중복: [0, 1, 0] (gate operands 는 distinct 해야 함)");
  // None of the refused calls added an instruction or counted a cbit.
  EXPECT_TRUE(c.instructions.empty());
  EXPECT_EQ(c.n_cbits, 0u);
}

TEST(CircuitTest, CbitGrowth) {
  Circuit c(2);
  // n_cbits becomes the highest cbit index plus 1: cbit 7 gives 8, and the lower cbit 3 leaves it
  // at 8.
  c.measure(0, 7);
  EXPECT_EQ(c.n_cbits, 8u);
  c.measure(1, 3);
  EXPECT_EQ(c.n_cbits, 8u);
  c.measure_all();  // exactly n_qubits, even when it was larger
  EXPECT_EQ(c.n_cbits, 2u);

  Circuit then_body(2);
  then_body.measure(0, 9);
  Circuit d(2);
  // Cbits inside a nested body count too: the then body measures into cbit 9, which gives 10.
  d.add_if_else({1}, 1, then_body.instructions, std::nullopt);
  EXPECT_EQ(d.n_cbits, 10u);

  Circuit only_measure_all(2);
  only_measure_all.measure_all();
  Circuit e(2);
  // A body whose only measurement is measure_all adds no cbit here, so n_cbits stays 0.
  e.add_for_loop(3, only_measure_all.instructions);
  EXPECT_EQ(e.n_cbits, 0u);

  Circuit f(2);
  f.add_switch({4}, {SwitchCase{1, {}}, SwitchCase{std::nullopt, then_body.instructions}});
  // The default case's measurement into cbit 9 gives 10, which is above the condition's cbit 4.
  EXPECT_EQ(f.n_cbits, 10u);
  // A while condition on cbit 12 raises the count to 13.
  f.add_while_loop({12}, 0, {}, 5);
  EXPECT_EQ(f.n_cbits, 13u);
}

TEST(CircuitTest, CIfLast) {
  Circuit c(2);
  c.x(0);
  // The last gate is replaced by an IfEq that holds it, and condition cbits 0 and 5 raise n_cbits
  // to 6.
  c.c_if_last({0, 5}, 3);
  ASSERT_EQ(c.instructions.size(), 1u);
  ASSERT_TRUE(c.instructions[0].is<IfEq>());
  EXPECT_EQ(c.n_cbits, 6u);
  EXPECT_EQ(instruction_text(c.instructions[0]),
            "IfEq { cbit_indices: [0, 5], value: 3, body: ApplyGate { gate: X, targets: [0] } }");

  IndexList wide(64);
  for (size_t i = 0; i < 64; ++i) wide[i] = i;
  c.x(1);
  // 64 condition cbits is the limit and is accepted; the x before each call gives c_if_last a gate
  // to wrap.
  c.c_if_last(wide, 1);
  wide.push_back(64);
  c.x(1);
  expect_fatal([&] { c.c_if_last(wide, 1); }, "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계.");
  expect_fatal([&] { c.c_if_last({}, 1); }, "c_if_last: cbit_indices 가 비어 있을 수 없습니다");

  Circuit empty(1);
  expect_fatal([&] { empty.c_if_last({0}, 1); }, "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다");

  Circuit m(1);
  m.measure(0, 0);
  expect_fatal([&] { m.c_if_last({0}, 1); },
               "c_if_last: 마지막 instruction 이 ApplyGate 가 아닙니다: Measure { qubit: 0, cbit: 0 }");
  // The refused instruction stays where it was.
  ASSERT_EQ(m.instructions.size(), 1u);
  EXPECT_TRUE(m.instructions[0].is<Measure>());
}

TEST(CircuitTest, HasDynamicTable) {
  struct Case {
    const char* name;
    void (*build)(Circuit&);
    bool dynamic;
  };
  // Measures followed by a gate or another measure count as dynamic, and so do reset and loops.
  // Trailing measures, a lone final measure_all, noise, and an empty circuit do not.
  const Case cases[] = {
      {"gates then measures", [](Circuit& c) { c.h(0), c.cx(0, 1), c.measure(0, 0), c.measure(1, 1); }, false},
      {"mid-circuit measure", [](Circuit& c) { c.h(0), c.measure(0, 0), c.h(0); }, true},
      {"final measure_all", [](Circuit& c) { c.measure_all(); }, false},
      {"measure after measure_all", [](Circuit& c) { c.measure_all(), c.measure(0, 0); }, true},
      {"measure then measure_all", [](Circuit& c) { c.measure(0, 0), c.measure_all(); }, true},
      {"noise is not dynamic", [](Circuit& c) { c.x(0), c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 0); }, false},
      {"reset", [](Circuit& c) { c.reset(0); }, true},
      {"for loop", [](Circuit& c) { c.add_for_loop(1, {}); }, true},
      {"empty", [](Circuit&) {}, false},
  };
  for (const auto& k : cases) {
    Circuit c(2);
    k.build(c);
    EXPECT_EQ(c.has_dynamic(), k.dynamic) << k.name;
  }
}

TEST(CircuitTest, ScansAndRendering) {
  Circuit inner(2);
  inner.measure(1, 4);
  Circuit c(2);
  c.add_if_else({0}, 1, {}, inner.instructions);
  c.add_switch({2}, {SwitchCase{1, inner.instructions}, SwitchCase{std::nullopt, {}}});
  // Both the else body and the switch case measure into cbit 4, found through the nested bodies.
  EXPECT_EQ(scan_body_max_cbit(c.instructions), 4u);
  EXPECT_TRUE(body_has_measure(c.instructions[0]));
  Circuit all(2);
  all.measure_all();
  // measure_all counts neither as a measure nor as a cbit in these scans.
  EXPECT_FALSE(body_has_measure(Instruction(ForLoop{2, all.instructions})));
  EXPECT_FALSE(scan_body_max_cbit(all.instructions).has_value());
  EXPECT_EQ(instruction_text(c.instructions[0]),
            "IfElse { cbit_indices: [0], value: 1, then_body: [], else_body: Some([Measure { qubit: 1, cbit: 4 }]) }");
  EXPECT_EQ(instruction_text(c.instructions[1]),
            "Switch { cbit_indices: [2], cases: [(Some(1), [Measure { qubit: 1, cbit: 4 }]), (None, [])] }");
  EXPECT_EQ(instruction_text(Instruction(ApplyNoise{NoiseChannel{NoiseKind::AmplitudeDamping, 0.25}, 1})),
            "ApplyNoise { channel: AmplitudeDamping { gamma: 0.25 }, target: 1 }");
  EXPECT_EQ(instruction_text(Instruction(WhileLoop{{0}, 0, {Instruction(Reset{1})}, 10})),
            "WhileLoop { cbit_indices: [0], value: 0, body: [Reset { qubit: 1 }], max_iters: 10 }");
}

TEST(CircuitTest, CopiesAreDeep) {
  Circuit body(2);
  body.x(0);
  body.c_if_last({0}, 1);
  Circuit c(2);
  c.add_if_else({0}, 1, body.instructions, body.instructions);
  c.add_switch({0}, {SwitchCase{0, body.instructions}});
  // The copy is taken before any of the mutations below.
  Circuit copy = c;
  // Mutate the original's nested bodies; the copy must not see it.
  auto& ifelse = c.instructions[0].as<IfElse>();
  // edit changes the original's nested body through a callback; the copy's target must still read
  // 0.
  ifelse.then_body.edit([](InstructionList& l) { l[0].as<IfEq>().body->as<ApplyGate>().targets[0] = 1; });
  ifelse.else_body->edit([](InstructionList& l) { l.clear(); });
  c.instructions[1].as<Switch>().cases[0].body.edit([](InstructionList& l) { l.clear(); });
  const auto& copied = copy.instructions[0].as<IfElse>();
  EXPECT_EQ(copied.then_body[0].as<IfEq>().body->as<ApplyGate>().targets[0], 0u);
  EXPECT_EQ(copied.else_body->size(), 1u);
  EXPECT_EQ(copy.instructions[1].as<Switch>().cases[0].body.size(), 1u);
}

TEST(IndexListTest, BehavesLikeAVectorInlineAndOnTheHeap) {
  IndexList small{4, 5};
  IndexList grown = small;
  // 100 pushes go beyond the inline capacity, so the list moves to the heap.
  for (uint64_t v = 0; v < 100; ++v) grown.push_back(v);  // leaves the inline storage
  EXPECT_EQ(small, (IndexList{4, 5}));
  EXPECT_EQ(grown.size(), 102u);
  EXPECT_EQ(grown[0], 4u);
  EXPECT_EQ(grown.back(), 99u);
  IndexList moved = std::move(grown);
  EXPECT_EQ(moved.size(), 102u);
  EXPECT_TRUE(grown.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  moved = small;
  EXPECT_EQ(moved, small);
  IndexList zeros(5);
  EXPECT_EQ(zeros, (IndexList{0, 0, 0, 0, 0}));
  EXPECT_EQ(IndexList(std::vector<uint64_t>{7, 8, 9, 10}), (IndexList{7, 8, 9, 10}));
}

TEST(CircuitTest, BuildersRefuseTooDeepNestingAndWideIndices) {
  Circuit level(1);
  level.x(0);
  // Wrapping the x in kMaxBodyDepth for loops leaves the outermost body at depth kMaxBodyDepth -
  // 1, one short of the limit.
  for (uint64_t depth = 1; depth <= kMaxBodyDepth; ++depth) {
    Circuit outer(1);
    outer.add_for_loop(1, level.instructions);
    level = std::move(outer);
  }
  EXPECT_EQ(level.instructions[0].as<ForLoop>().body.depth(), kMaxBodyDepth - 1);
  Circuit too_deep(1);
  try {
    // One more level would pass the limit, so the call is refused as a Value refusal and the
    // circuit is left unchanged.
    too_deep.add_while_loop({0}, 0, level.instructions, 1);
    ADD_FAILURE() << "expected a refusal";
  } catch (const Refusal& e) {
    EXPECT_EQ(e.kind(), Refusal::Kind::Value);
    EXPECT_EQ(e.message(), "add_while_loop: control-flow bodies would nest 1001 levels deep; the limit is 1000");
  }
  EXPECT_TRUE(too_deep.instructions.empty());
  EXPECT_EQ(too_deep.n_cbits, 0u);
  // Cbit 2^64 - 1 would need an n_cbits of 2^64, which does not fit in 64 bits; the measure is
  // refused and n_cbits stays 0.
  EXPECT_THROW(too_deep.measure(0, ~uint64_t{0}), Refusal);
  EXPECT_EQ(too_deep.n_cbits, 0u);
}

}  // namespace
}  // namespace velmora::sim
