/*
 * Checks the OpenQASM exporter for versions 2.0 and 3.0, with false selecting 2.0 and true
 * selecting 3.0. It covers per-gate spellings, parameter formatting, headers and register
 * declarations, the global phase line, measure, reset and noise lines, single-gate conditions, and
 * version-3 blocks. It also covers the fatal refusals and checks that export leaves the circuit
 * unchanged. Outputs are compared as whole strings, so any change of spacing, order or spelling
 * fails.
 */
#include "velmora/qasm/exporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/panic.h"

namespace velmora::qasm {
namespace {

using sim::Circuit;
using sim::InstructionList;

constexpr const char* kHeader2 = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
constexpr const char* kHeader3 = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n";

// Fails the test if f returns, otherwise compares what() exactly; exceptions other than FatalError
// pass through.
template <typename F>
void expect_fatal(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected fatal error: " << message;
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The instruction list a builder callback produces on a fresh circuit.
template <typename F>
InstructionList body(uint64_t n_qubits, F&& build) {
  // Only the instructions are kept, so a body can be built against a different qubit count than
  // the circuit it is placed in.
  Circuit c(n_qubits);
  build(c);
  return c.instructions;
}

// A gate with its targets and the exact lines expected in version 2.0 and version 3.0.
struct GateCase {
  Gate gate;
  sim::IndexList targets;
  const char* v2;
  const char* v3;
};

// The versions differ only for P (u1 against p), CP (cu1 against cp) and CU3 (cu3 against cu with
// a fourth parameter of 0).
TEST(ExporterTest, EveryGateSpelling) {
  using K = GateKind;
  const std::vector<GateCase> cases = {
      {Gate::make(K::H), {0}, "h q[0];\n", "h q[0];\n"},
      {Gate::make(K::X), {1}, "x q[1];\n", "x q[1];\n"},
      {Gate::make(K::Y), {2}, "y q[2];\n", "y q[2];\n"},
      {Gate::make(K::Z), {0}, "z q[0];\n", "z q[0];\n"},
      {Gate::make(K::S), {0}, "s q[0];\n", "s q[0];\n"},
      {Gate::make(K::Sdg), {0}, "sdg q[0];\n", "sdg q[0];\n"},
      {Gate::make(K::T), {0}, "t q[0];\n", "t q[0];\n"},
      {Gate::make(K::Tdg), {0}, "tdg q[0];\n", "tdg q[0];\n"},
      {Gate::make(K::Sx), {0}, "sx q[0];\n", "sx q[0];\n"},
      {Gate::make(K::Sxdg), {0}, "sxdg q[0];\n", "sxdg q[0];\n"},
      {Gate::make(K::Id), {3}, "id q[3];\n", "id q[3];\n"},
      {Gate::make(K::Rx, std::numbers::pi / 2), {0}, "rx(1.5707963267948966) q[0];\n",
       "rx(1.5707963267948966) q[0];\n"},
      {Gate::make(K::Ry, 2.0), {1}, "ry(2) q[1];\n", "ry(2) q[1];\n"},
      {Gate::make(K::Rz, -0.25), {0}, "rz(-0.25) q[0];\n", "rz(-0.25) q[0];\n"},
      {Gate::make(K::P, 0.25), {0}, "u1(0.25) q[0];\n", "p(0.25) q[0];\n"},
      {Gate::make(K::U2, 0.0, std::numbers::pi), {0}, "u2(0,3.141592653589793) q[0];\n",
       "u2(0,3.141592653589793) q[0];\n"},
      {Gate::make(K::U, 1, 2, 3), {2}, "u3(1,2,3) q[2];\n", "u3(1,2,3) q[2];\n"},
      {Gate::make(K::CNOT), {0, 1}, "cx q[0],q[1];\n", "cx q[0],q[1];\n"},
      {Gate::make(K::CZ), {1, 0}, "cz q[1],q[0];\n", "cz q[1],q[0];\n"},
      {Gate::make(K::CY), {0, 2}, "cy q[0],q[2];\n", "cy q[0],q[2];\n"},
      {Gate::make(K::CH), {2, 1}, "ch q[2],q[1];\n", "ch q[2],q[1];\n"},
      {Gate::make(K::CRx, 0.5), {0, 1}, "crx(0.5) q[0],q[1];\n", "crx(0.5) q[0],q[1];\n"},
      {Gate::make(K::CRy, 1e-7), {0, 1}, "cry(0.0000001) q[0],q[1];\n", "cry(0.0000001) q[0],q[1];\n"},
      {Gate::make(K::CRz, 1e20), {0, 1}, "crz(100000000000000000000) q[0],q[1];\n",
       "crz(100000000000000000000) q[0],q[1];\n"},
      {Gate::make(K::CP, 0.25), {1, 0}, "cu1(0.25) q[1],q[0];\n", "cp(0.25) q[1],q[0];\n"},
      {Gate::make(K::CU3, 1, 2, 3), {0, 1}, "cu3(1,2,3) q[0],q[1];\n", "cu(1,2,3,0) q[0],q[1];\n"},
      {Gate::make(K::CU, 1, 2, 3, 0.5), {0, 1}, "cu(1,2,3,0.5) q[0],q[1];\n", "cu(1,2,3,0.5) q[0],q[1];\n"},
      {Gate::make(K::SWAP), {2, 0}, "swap q[2],q[0];\n", "swap q[2],q[0];\n"},
      {Gate::make(K::Toffoli), {0, 1, 2}, "ccx q[0],q[1],q[2];\n", "ccx q[0],q[1],q[2];\n"},
      {Gate::make(K::Fredkin), {2, 0, 1}, "cswap q[2],q[0],q[1];\n", "cswap q[2],q[0],q[1];\n"},
  };
  // Indexed by GateKind, so a kind added without a case here fails the final loop.
  bool seen[kGateKindCount] = {};
  for (const GateCase& c : cases) {
    seen[static_cast<size_t>(c.gate.kind)] = true;
    std::string v2, v3;
    write_gate_call(v2, c.gate, c.targets, false);
    write_gate_call(v3, c.gate, c.targets, true);
    EXPECT_EQ(v2, c.v2) << gate_debug_text(c.gate);
    EXPECT_EQ(v3, c.v3) << gate_debug_text(c.gate);
  }
  for (size_t k = 0; k < kGateKindCount; ++k) EXPECT_TRUE(seen[k]) << "no case for " << gate_info(GateKind(k)).name;
}

// Numbers are written in plain decimal with no exponent, so 1e-7 becomes 0.0000001 and 1e16
// becomes seventeen digits. Negative zero keeps its sign, and NaN and the infinities have fixed
// spellings.
TEST(ExporterTest, ParameterNumberForm) {
  const std::vector<std::pair<double, const char*>> cases = {
      {2.0, "2"},         {-0.0, "-0"},         {1e-7, "0.0000001"}, {std::numbers::pi, "3.141592653589793"},
      {0.1, "0.1"},       {-1.5, "-1.5"},       {NAN, "NaN"},        {INFINITY, "inf"},
      {-INFINITY, "-inf"}, {1e16, "10000000000000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fmt_param(value), text) << value;
}

// A zero-qubit circuit still gets its declaration. The classical register appears only once there
// are classical bits, as after measure_all.
TEST(ExporterTest, HeaderAndDeclarations) {
  Circuit empty(2);
  EXPECT_EQ(circuit_to_qasm(empty, false), std::string(kHeader2) + "qreg q[2];\n");
  EXPECT_EQ(circuit_to_qasm(empty, true), std::string(kHeader3) + "qubit[2] q;\n");

  Circuit none(0);
  EXPECT_EQ(circuit_to_qasm(none, true), std::string(kHeader3) + "qubit[0] q;\n");

  Circuit bell(2);
  bell.h(0);
  bell.cx(0, 1);
  bell.measure_all();
  EXPECT_EQ(circuit_to_qasm(bell, false),
            "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\n"
            "measure q[0] -> c[0];\nmeasure q[1] -> c[1];\n");
  EXPECT_EQ(circuit_to_qasm(bell, true),
            "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nbit[2] c;\nh q[0];\ncx q[0],q[1];\n"
            "c[0] = measure q[0];\nc[1] = measure q[1];\n");
}

// Measuring into bit 4 makes the register 5 wide. A phase of zero of either sign writes no line. A
// nonzero phase becomes a comment in 2.0 and a gphase call in 3.0.
TEST(ExporterTest, GlobalPhaseLine) {
  Circuit c(1);
  c.measure(0, 4);
  const std::string decl2 = std::string(kHeader2) + "qreg q[1];\ncreg c[5];\n";
  const std::string decl3 = std::string(kHeader3) + "qubit[1] q;\nbit[5] c;\n";
  for (double zero : {0.0, -0.0}) {
    c.global_phase = zero;
    EXPECT_EQ(circuit_to_qasm(c, false), decl2 + "measure q[0] -> c[4];\n");
    EXPECT_EQ(circuit_to_qasm(c, true), decl3 + "c[4] = measure q[0];\n");
  }
  c.global_phase = 0.5;
  EXPECT_EQ(circuit_to_qasm(c, false), decl2 + "// global_phase: 0.5\nmeasure q[0] -> c[4];\n");
  EXPECT_EQ(circuit_to_qasm(c, true), decl3 + "gphase(0.5);\nc[4] = measure q[0];\n");
  c.global_phase = -3e-8;
  EXPECT_EQ(circuit_to_qasm(c, true), decl3 + "gphase(-0.00000003);\nc[4] = measure q[0];\n");
}

// Noise becomes a comment line in both versions, and the later measure_all keeps the register 3
// wide.
TEST(ExporterTest, MeasureResetNoiseLines) {
  Circuit c(3);
  c.reset(2);
  c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 1);
  c.add_noise(NoiseChannel{NoiseKind::AmplitudeDamping, 0.25}, 0);
  c.measure(2, 0);
  c.measure_all();
  EXPECT_EQ(circuit_to_qasm(c, false),
            std::string(kHeader2) +
                "qreg q[3];\ncreg c[3];\nreset q[2];\n// velmora noise: BitFlip { p: 0.1 } on q[1]\n"
                "// velmora noise: AmplitudeDamping { gamma: 0.25 } on q[0]\nmeasure q[2] -> c[0];\n"
                "measure q[0] -> c[0];\nmeasure q[1] -> c[1];\nmeasure q[2] -> c[2];\n");
  EXPECT_EQ(circuit_to_qasm(c, true),
            std::string(kHeader3) +
                "qubit[3] q;\nbit[3] c;\nreset q[2];\n// velmora noise: BitFlip { p: 0.1 } on q[1]\n"
                "// velmora noise: AmplitudeDamping { gamma: 0.25 } on q[0]\nc[0] = measure q[2];\n"
                "c[0] = measure q[0];\nc[1] = measure q[1];\nc[2] = measure q[2];\n");
}

// c_if_last wraps the last instruction, and the condition is written against the whole register c
// even though c is 4 bits wide.
TEST(ExporterTest, IfEqConditionInBothVersions) {
  Circuit c(2);
  c.measure(0, 0);
  c.measure(1, 1);
  c.x(1);
  c.c_if_last({0, 1}, 2);
  c.cu3(0, 1, 1, 2, 3);
  c.c_if_last({0}, 1);
  c.measure(0, 3);  // the register is wider than the conditions' bits
  EXPECT_EQ(circuit_to_qasm(c, false), std::string(kHeader2) +
                                           "qreg q[2];\ncreg c[4];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\n"
                                           "if (c == 2) x q[1];\nif (c == 1) cu3(1,2,3) q[0],q[1];\n"
                                           "measure q[0] -> c[3];\n");
  EXPECT_EQ(circuit_to_qasm(c, true), std::string(kHeader3) +
                                          "qubit[2] q;\nbit[4] c;\nc[0] = measure q[0];\nc[1] = measure q[1];\n"
                                          "if (c == 2) x q[1];\nif (c == 1) cu(1,2,3,0) q[0],q[1];\n"
                                          "c[3] = measure q[0];\n");
}

// The nested measure_all expands to all 3 qubits of the outer circuit. The while loop's 99 is not
// written. A for loop of 0 writes nothing, while 3 becomes [0:2]. A case with no value is written
// as default.
TEST(ExporterTest, BlocksInVersion3) {
  const InstructionList then_body = body(2, [](Circuit& c) {
    c.x(0);
    c.measure_all();  // a nested MeasureAll still spans the whole circuit
  });
  const InstructionList else_body = body(2, [](Circuit& c) { c.rz(1, 0.5); });
  Circuit c(3);
  c.measure(0, 0);
  c.add_if_else({0}, 1, then_body, else_body);
  c.add_if_else({0, 1}, 3, else_body, std::nullopt);
  c.add_if_else({0}, 0, {}, InstructionList{});  // present-but-empty else still writes its block
  c.add_while_loop({0}, 1, body(3, [](Circuit& b) { b.h(2); }), 99);
  c.add_for_loop(0, body(3, [](Circuit& b) { b.x(0); }));
  c.add_for_loop(3, body(3, [](Circuit& b) { b.y(0); }));
  c.add_switch({0, 1}, {sim::SwitchCase{1, body(3, [](Circuit& b) { b.z(0); })},
                        sim::SwitchCase{std::nullopt, body(3, [](Circuit& b) { b.s(1); })},
                        sim::SwitchCase{2, {}}});
  EXPECT_EQ(circuit_to_qasm(c, true), std::string(kHeader3) +
                                          "qubit[3] q;\nbit[2] c;\nc[0] = measure q[0];\n"
                                          "if (c == 1) {\nx q[0];\n"
                                          "c[0] = measure q[0];\nc[1] = measure q[1];\nc[2] = measure q[2];\n"
                                          "}\nelse {\nrz(0.5) q[1];\n}\n"
                                          "if (c == 3) {\nrz(0.5) q[1];\n}\n"
                                          "if (c == 0) {\n}\nelse {\n}\n"
                                          "while (c == 1) {\nh q[2];\n}\n"
                                          "for int _ in [0:2] {\ny q[0];\n}\n"
                                          "switch (c) {\ncase 1 {\nz q[0];\n}\ndefault {\ns q[1];\n}\n"
                                          "case 2 {\n}\n}\n");
}

// Nested blocks are written flat: the one-gate condition inside the for loop inside the while loop
// gets no indentation.
TEST(ExporterTest, NestedBlocksHaveNoIndentation) {
  Circuit inner(1);
  inner.x(0);
  inner.c_if_last({0}, 1);
  Circuit loop(1);
  loop.add_for_loop(2, inner.instructions);
  Circuit c(1);
  c.measure(0, 0);
  c.add_while_loop({0}, 0, loop.instructions, 5);
  EXPECT_EQ(circuit_to_qasm(c, true), std::string(kHeader3) +
                                          "qubit[1] q;\nbit[1] c;\nc[0] = measure q[0];\nwhile (c == 0) {\n"
                                          "for int _ in [0:1] {\nif (c == 1) x q[0];\n}\n}\n");
}

// One instruction to append, the version to export with, and the exact fatal text expected.
struct RefusalCase {
  const char* name;
  sim::Instruction instruction;
  bool use_v3;
  const char* message;
};

// Each case appends its instruction after h(0) on a 2-qubit circuit. Conditions must use bits 0 to
// k-1 in order, and an IfEq body must be a single ApplyGate.
TEST(ExporterTest, Refusals) {
  using sim::Instruction;
  const Instruction x0 = sim::ApplyGate{Gate::make(GateKind::X), {0}};
  const std::vector<RefusalCase> cases = {
      {"if/else in 2.0", sim::IfElse{{0}, 1, {x0}, std::nullopt}, false,
       "QASM 2.0 doesn't support block-form if/else; use to_qasm(\"3.0\")"},
      {"while in 2.0", sim::WhileLoop{{0}, 1, {x0}, 10}, false,
       "QASM 2.0 doesn't support while loop; use to_qasm(\"3.0\")"},
      {"for in 2.0", sim::ForLoop{3, {x0}}, false, "QASM 2.0 doesn't support for loop; use to_qasm(\"3.0\")"},
      {"empty for in 2.0", sim::ForLoop{0, {}}, false,
       "QASM 2.0 doesn't support for loop; use to_qasm(\"3.0\")"},
      {"switch in 2.0", sim::Switch{{0}, {}}, false, "QASM 2.0 doesn't support switch; use to_qasm(\"3.0\")"},
      // The version is checked before the indices.
      {"bad if/else in 2.0", sim::IfElse{{1}, 1, {}, std::nullopt}, false,
       "QASM 2.0 doesn't support block-form if/else; use to_qasm(\"3.0\")"},
      {"IfEq not from zero", sim::IfEq{{1}, 1, sim::Box<Instruction>(x0)}, true,
       "QASM export: IfEq cbit_indices [1] 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)"},
      {"IfEq out of order", sim::IfEq{{1, 0}, 1, sim::Box<Instruction>(x0)}, false,
       "QASM export: IfEq cbit_indices [1, 0] 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)"},
      {"IfEq with gap", sim::IfEq{{0, 2}, 1, sim::Box<Instruction>(x0)}, true,
       "QASM export: IfEq cbit_indices [0, 2] 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)"},
      {"IfEq around a measure", sim::IfEq{{0}, 1, sim::Box<Instruction>(sim::Measure{0, 1})}, false,
       "QASM export: IfEq.body 는 단일 ApplyGate 이어야 합니다 (got Measure { qubit: 0, cbit: 1 })"},
      {"if/else indices", sim::IfElse{{0, 2}, 1, {}, std::nullopt}, true,
       "QASM export: IfElse cbit_indices [0, 2] not contiguous-from-zero"},
      {"while indices", sim::WhileLoop{{3}, 1, {}, 4}, true,
       "QASM export: WhileLoop cbit_indices [3] not contiguous-from-zero"},
      {"switch indices", sim::Switch{{1, 0}, {}}, true, "QASM export: Switch cbit_indices [1, 0] not contiguous-from-zero"},
      // Refusals inside bodies surface from any depth.
      {"nested IfEq", sim::ForLoop{2, {sim::IfEq{{2}, 1, sim::Box<Instruction>(x0)}}}, true,
       "QASM export: IfEq cbit_indices [2] 가 contiguous-from-zero 가 아님 (V2/V3 표현 한계)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Circuit circuit(2);
    circuit.h(0);
    circuit.instructions.push_back(c.instruction);
    expect_fatal([&] { circuit_to_qasm(circuit, c.use_v3); }, c.message);
  }
}

// A refused 2.0 export followed by a 3.0 export must leave both the instruction text and n_cbits
// as they were.
TEST(ExporterTest, ExportDoesNotChangeTheCircuit) {
  Circuit c(2);
  c.h(0);
  c.measure(0, 0);
  c.add_while_loop({0}, 1, body(2, [](Circuit& b) { b.x(1); }), 3);
  const std::string before = sim::instruction_list_text(c.instructions);
  EXPECT_THROW(circuit_to_qasm(c, false), FatalError);
  circuit_to_qasm(c, true);
  EXPECT_EQ(sim::instruction_list_text(c.instructions), before);
  EXPECT_EQ(c.n_cbits, 1u);
}

}  // namespace
}  // namespace velmora::qasm
