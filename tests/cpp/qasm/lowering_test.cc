/*
 * Tests parse_qasm, which turns OpenQASM source into a sim::Circuit. Table rows compare each
 * lowered instruction's text, the qubit and cbit totals and the recorded global phase, and refused
 * programs compare the QasmError's full text and numeric kind tag. Other tests change the
 * process-wide Limits and put them back, silence the fatal reporter around builder failures, and
 * feed long or deeply nested input that must still lower. Every built-in gate name is then
 * simulated on random states against matrices written here. Last, the corpus files must lower, or
 * fail exactly as listed, and each transpiled twin must reach the same state up to phase.
 */
#include "testing/qasm_corpus.h"
#include "velmora/qasm/lowering.h"

#include "velmora/core/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/dense_reference.h"
#include "velmora/core/panic.h"
#include "velmora/qasm/gates_lib.h"
#include "velmora/qasm/qasm.h"
#include "velmora/sim/engine.h"

namespace velmora::qasm {
namespace {

constexpr double kPi = 3.141592653589793;

// Sources in the tables start on line 2, after this header.
std::string src(const std::string& body) { return "OPENQASM 2.0;\n" + body; }

// Instruction texts in order, so a mismatch prints both lists whole.
std::vector<std::string> texts(const sim::InstructionList& list) {
  std::vector<std::string> out;
  for (const sim::Instruction& ins : list) out.push_back(sim::instruction_text(ins));
  return out;
}

// The error parse_qasm throws for `source` (a failed expectation if none).
QasmError error_of(const std::string& source) {
  try {
    parse_qasm(source);
  } catch (const QasmError& e) {
    return e;
  }
  // Reached only when the source lowered. The failure is recorded, and a placeholder Lower error
  // is returned, so the caller's text and tag comparisons also fail instead of the test stopping.
  ADD_FAILURE() << "accepted: " << source;
  return QasmError(QasmError::Lower{"<accepted>"});
}

// ---- Accepted programs: the instructions they lower to ----

struct Lowered {
  // Used as the test-name suffix, so it must stay a valid identifier of letters, digits and
  // underscores.
  std::string name;
  std::string body;  // after the header line
  std::vector<std::string> instructions;
  // n_cbits is one past the highest cbit an instruction touches, not the sum of declared
  // registers. An unused c[4] leaves it at 0, and measure into b[1] after a[2] makes it 4.
  uint64_t n_qubits;
  uint64_t n_cbits;
  // Compared with EXPECT_DOUBLE_EQ, so a sum of phases only has to agree to within a few ulps.
  double global_phase = 0.0;
};

void PrintTo(const Lowered& c, std::ostream* os) { *os << c.name; }

class LoweringAccepts : public ::testing::TestWithParam<Lowered> {};

TEST_P(LoweringAccepts, AppendsTheseInstructions) {
  const Lowered& c = GetParam();
  const sim::Circuit circuit = parse_qasm(src(c.body));
  EXPECT_EQ(texts(circuit.instructions), c.instructions);
  EXPECT_EQ(circuit.n_qubits, c.n_qubits);
  EXPECT_EQ(circuit.n_cbits, c.n_cbits);
  EXPECT_DOUBLE_EQ(circuit.global_phase, c.global_phase);
}

// X on qubit 0, the result of many rows below.
const std::string kX0 = "ApplyGate { gate: X, targets: [0] }";

// Each map flattens its registers in declaration order. In the second row q[2] takes qubits 0 and
// 1 and r[3] takes 2 to 4, so r[0] is 2 and r[2] is 4. Likewise a[2] and b[3] give b[1] cbit 3.
// Names resolve even when used before their declaration or definition. A barrier emits nothing,
// and measure, reset and barrier over a size-0 register emit nothing either.
INSTANTIATE_TEST_SUITE_P(
    Registers, LoweringAccepts,
    ::testing::Values(
        Lowered{"bell",
                "include \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q -> c;",
                {"ApplyGate { gate: H, targets: [0] }", "ApplyGate { gate: CNOT, targets: [0, 1] }",
                 "Measure { qubit: 0, cbit: 0 }", "Measure { qubit: 1, cbit: 1 }"},
                2, 2},
        // Each map numbers its own registers in declaration order.
        Lowered{"flattened_in_declaration_order",
                "qreg q[2]; creg a[2]; qreg r[3]; creg b[3]; x r[0]; measure r[2] -> b[1];",
                {"ApplyGate { gate: X, targets: [2] }", "Measure { qubit: 4, cbit: 3 }"}, 5, 4},
        Lowered{"cregs_alone_add_no_bits", "qreg q[1]; creg c[4]; x q[0];", {kX0}, 1, 0},
        Lowered{"quantum_and_classical_share_a_name", "qreg q[1]; creg q[1]; measure q -> q;",
                {"Measure { qubit: 0, cbit: 0 }"}, 1, 1},
        Lowered{"assignment_forms_of_measure", "qubit[2] q; bit[2] c; c[1] = measure q[0]; c = measure q;",
                {"Measure { qubit: 0, cbit: 1 }", "Measure { qubit: 0, cbit: 0 }", "Measure { qubit: 1, cbit: 1 }"},
                2, 2},
        Lowered{"used_before_declared", "g q[0];\nqreg q[1];\ngate g a { x a; }", {kX0}, 1, 0},
        Lowered{"empty_registers_declare_and_measure_nothing",
                "qreg e[0]; creg d[0]; qreg q[1]; measure e -> d; reset e; barrier e; x q[0];", {kX0}, 1, 0},
        Lowered{"reset_and_barrier", "qreg q[2]; reset q; barrier q, q[1]; barrier; reset q[1];",
                {"Reset { qubit: 0 }", "Reset { qubit: 1 }", "Reset { qubit: 1 }"}, 2, 0}),
    [](const auto& info) { return info.param.name; });

// A register operand repeats the statement once per element. Two registers pair element by
// element, and a single qubit is reused each time, so cx q, r[1] gives CNOTs from 0 and 1 onto
// flattened qubit 3. A gate that decomposes, such as cy into Sdg, CNOT, S, is emitted whole for
// each element before the next begins.
INSTANTIATE_TEST_SUITE_P(
    Broadcast, LoweringAccepts,
    ::testing::Values(
        Lowered{"register_against_one_qubit", "qreg q[2]; qreg r[3]; cx q, r[1];",
                {"ApplyGate { gate: CNOT, targets: [0, 3] }", "ApplyGate { gate: CNOT, targets: [1, 3] }"}, 5, 0},
        Lowered{"two_registers_pairwise", "qreg q[2]; qreg r[2]; swap q, r; h q;",
                {"ApplyGate { gate: SWAP, targets: [0, 2] }", "ApplyGate { gate: SWAP, targets: [1, 3] }",
                 "ApplyGate { gate: H, targets: [0] }", "ApplyGate { gate: H, targets: [1] }"},
                4, 0},
        Lowered{"decomposition_repeated_per_element", "qreg c[1]; qreg t[2]; cy c[0], t;",
                {"ApplyGate { gate: Sdg, targets: [1] }", "ApplyGate { gate: CNOT, targets: [0, 1] }",
                 "ApplyGate { gate: S, targets: [1] }", "ApplyGate { gate: Sdg, targets: [2] }",
                 "ApplyGate { gate: CNOT, targets: [0, 2] }", "ApplyGate { gate: S, targets: [2] }"},
                3, 0},
        Lowered{"user_gate_over_a_register", "gate g a, b { cx a, b; } qreg q[2]; qreg r[1]; g q, r[0];",
                {"ApplyGate { gate: CNOT, targets: [0, 2] }", "ApplyGate { gate: CNOT, targets: [1, 2] }"}, 3, 0}),
    [](const auto& info) { return info.param.name; });

// Each sx adds π/4 to the circuit's global phase and sxdg subtracts π/4, so sx, sx, sxdg and
// gphase(0.25) total π/4 + 0.25. For cu(θ=1, φ=2, λ=3, γ=4) with control q[1], the control gets
// phases γ = 4 and (λ+φ)/2 = 2.5, and the target gets (λ−φ)/2 = 0.5, then U(−0.5, 0, −2.5) and
// U(0.5, 2, 0) around two CNOTs. In expressions, − is left-associative (1−2−3 = −4) and ^ is
// right-associative (2^3^2 = 512). Unary minus binds tighter than ^ ((−2)^2 = 4), and 1/0 gives
// inf.
INSTANTIATE_TEST_SUITE_P(
    GateLibrary, LoweringAccepts,
    ::testing::Values(
        Lowered{"fixed_gates_ignore_parameters", "qreg q[1]; h(0.5) q[0]; id q[0]; u0(2) q[0]; tdg q[0];",
                {"ApplyGate { gate: H, targets: [0] }", "ApplyGate { gate: Id, targets: [0] }",
                 "ApplyGate { gate: Id, targets: [0] }", "ApplyGate { gate: Tdg, targets: [0] }"},
                1, 0},
        Lowered{"phase_and_u_aliases",
                "qreg q[1]; u2(0, pi) q[0]; p(pi/4) q[0]; u1(1) q[0]; phase(2) q[0]; U(1,2,3) q[0]; "
                "u(1,2,3) q[0]; u3(1,2,3) q[0];",
                {"ApplyGate { gate: U(1.5707963267948966, 0.0, 3.141592653589793), targets: [0] }",
                 "ApplyGate { gate: U(0.0, 0.0, 0.7853981633974483), targets: [0] }",
                 "ApplyGate { gate: U(0.0, 0.0, 1.0), targets: [0] }",
                 "ApplyGate { gate: U(0.0, 0.0, 2.0), targets: [0] }",
                 "ApplyGate { gate: U(1.0, 2.0, 3.0), targets: [0] }",
                 "ApplyGate { gate: U(1.0, 2.0, 3.0), targets: [0] }",
                 "ApplyGate { gate: U(1.0, 2.0, 3.0), targets: [0] }"},
                1, 0},
        Lowered{"sx_family_records_its_phase", "qreg q[1]; sx q[0]; sx q[0]; sxdg q[0]; gphase(0.25);",
                {"ApplyGate { gate: Rx(1.5707963267948966), targets: [0] }",
                 "ApplyGate { gate: Rx(1.5707963267948966), targets: [0] }",
                 "ApplyGate { gate: Rx(-1.5707963267948966), targets: [0] }"},
                1, 0, kPi / 4 + 0.25},
        Lowered{"cu_puts_its_phase_on_the_control", "qreg q[2]; cu(1, 2, 3, 4) q[1], q[0];",
                {"ApplyGate { gate: U(0.0, 0.0, 4.0), targets: [1] }",
                 "ApplyGate { gate: U(0.0, 0.0, 2.5), targets: [1] }",
                 "ApplyGate { gate: U(0.0, 0.0, 0.5), targets: [0] }", "ApplyGate { gate: CNOT, targets: [1, 0] }",
                 "ApplyGate { gate: U(-0.5, 0.0, -2.5), targets: [0] }",
                 "ApplyGate { gate: CNOT, targets: [1, 0] }", "ApplyGate { gate: U(0.5, 2.0, 0.0), targets: [0] }"},
                2, 0},
        Lowered{"three_qubit_names", "qreg q[3]; ccx q[2], q[0], q[1]; toffoli q[0], q[1], q[2]; "
                "cswap q[1], q[2], q[0]; fredkin q[0], q[1], q[2]; CX q[2], q[1];",
                {"ApplyGate { gate: Toffoli, targets: [2, 0, 1] }", "ApplyGate { gate: Toffoli, targets: [0, 1, 2] }",
                 "ApplyGate { gate: Fredkin, targets: [1, 2, 0] }", "ApplyGate { gate: Fredkin, targets: [0, 1, 2] }",
                 "ApplyGate { gate: CNOT, targets: [2, 1] }"},
                3, 0},
        Lowered{"expressions",
                "qreg q[1]; rx(1 - 2 - 3) q[0]; rx(2^3^2) q[0]; rx(-2^2) q[0]; "
                "rx(sqrt(4) + ln(1) + exp(0) * cos(0) - tan(0) - sin(0)) q[0]; rx(1/0) q[0]; rx(-pi/2) q[0];",
                {"ApplyGate { gate: Rx(-4.0), targets: [0] }", "ApplyGate { gate: Rx(512.0), targets: [0] }",
                 "ApplyGate { gate: Rx(4.0), targets: [0] }", "ApplyGate { gate: Rx(3.0), targets: [0] }",
                 "ApplyGate { gate: Rx(inf), targets: [0] }",
                 "ApplyGate { gate: Rx(-1.5707963267948966), targets: [0] }"},
                1, 0}),
    [](const auto& info) { return info.param.name; });

// Arguments bind by position: g(pi) q[1], q[0] puts rx(π/2) on qubit 1 and cx from 1 to 0.
// Parameter names and qubit names are kept apart, so a can be both. A built-in name ignores a user
// definition, but the qelib1 extras such as rzz yield to one even when it follows the call.
// Without a definition, rzz lowers to CNOT, Rz, CNOT. Global phase from an sx inside an expanded
// gate still reaches the circuit.
INSTANTIATE_TEST_SUITE_P(
    UserGates, LoweringAccepts,
    ::testing::Values(
        Lowered{"parameters_and_qubits_bound", "gate g(t) a, b { rx(t/2) a; cx a, b; } qreg q[2]; g(pi) q[1], q[0];",
                {"ApplyGate { gate: Rx(1.5707963267948966), targets: [1] }",
                 "ApplyGate { gate: CNOT, targets: [1, 0] }"},
                2, 0},
        Lowered{"parameter_and_qubit_names_apart", "gate g(a) a { rx(a) a; } qreg q[1]; g(0.5) q[0];",
                {"ApplyGate { gate: Rx(0.5), targets: [0] }"}, 1, 0},
        // Names that are not the gate's own qubits reach the global registers.
        Lowered{"body_reaches_global_registers", "qreg q[2]; qreg anc[1]; gate k a { cx a, anc[0]; h q; } k q[1];",
                {"ApplyGate { gate: CNOT, targets: [1, 2] }", "ApplyGate { gate: H, targets: [0] }",
                 "ApplyGate { gate: H, targets: [1] }"},
                3, 0},
        Lowered{"builtin_name_beats_definition", "gate h a { x a; } qreg q[1]; h q[0];",
                {"ApplyGate { gate: H, targets: [0] }"}, 1, 0},
        // The gates taken over from Qiskit's qelib1.inc give way to a
        // definition, wherever in the file it stands; without one they are built in.
        Lowered{"definition_beats_qelib1_extra", "qreg q[2]; rzz(0.5) q[0], q[1]; gate rzz(t) a, b { rz(t) b; }",
                {"ApplyGate { gate: Rz(0.5), targets: [1] }"}, 2, 0},
        Lowered{"qelib1_extra_without_definition", "qreg q[2]; rzz(0.5) q[1], q[0];",
                {"ApplyGate { gate: CNOT, targets: [1, 0] }", "ApplyGate { gate: Rz(0.5), targets: [0] }",
                 "ApplyGate { gate: CNOT, targets: [1, 0] }"},
                2, 0},
        Lowered{"phase_of_an_expanded_sx_is_kept", "gate r a { sx a; } qreg q[1]; r q[0];",
                {"ApplyGate { gate: Rx(1.5707963267948966), targets: [0] }"}, 1, 0, kPi / 4}),
    [](const auto& info) { return info.param.name; });

// A single-statement if becomes IfEq over all of the register's flattened cbits, so c after a[1]
// is [1, 2]. Block bodies become nested lists, and their sx and gphase phases are lost. Ranges
// include both ends, with step 1 by default: [2:4] runs 3 times and [0:2:10] 6 times. An empty
// range emits no instruction, so [4:2] vanishes, as do [0:-1:5] and [5:1:0]. Steps of ±(2^63−1)
// give 2 iterations without overflow. A switch keeps its cases in order, duplicate defaults
// included, with None marking a default.
INSTANTIATE_TEST_SUITE_P(
    ControlFlow, LoweringAccepts,
    ::testing::Values(
        Lowered{"if_single_over_whole_register", "qreg q[2]; creg c[2]; if (c == 3) x q[0];",
                {"IfEq { cbit_indices: [0, 1], value: 3, body: " + kX0 + " }"}, 2, 2},
        Lowered{"if_single_keeps_sx_phase", "qreg q[2]; creg a[1]; creg c[2]; if (c == 2) sx q[1];",
                {"IfEq { cbit_indices: [1, 2], value: 2, body: ApplyGate { gate: Rx(1.5707963267948966), "
                 "targets: [1] } }"},
                2, 3, kPi / 4},
        Lowered{"if_single_over_64_bits", "qreg q[1]; creg c[64]; if (c == 9223372036854775807) x q[0];",
                {"IfEq { cbit_indices: [" + [] {
                   // Builds the list 0, 1, …, 63 for the 64 cbits of c. The value, the largest
                   // signed 64-bit integer, passes the range check for a register this wide.
                   std::string s;
                   for (int i = 0; i < 64; ++i) s += (i ? ", " : "") + std::to_string(i);
                   return s;
                 }() + "], value: 9223372036854775807, body: " + kX0 + " }"},
                1, 64},
        // Block bodies lower into their own circuit: the phase of sx and gphase is dropped.
        Lowered{"if_else_blocks",
                "qreg q[1]; creg c[1]; if (c == 1) { x q[0]; measure q[0] -> c[0]; } else { sx q[0]; gphase(1); }",
                {"IfElse { cbit_indices: [0], value: 1, then_body: [" + kX0 +
                 ", Measure { qubit: 0, cbit: 0 }], else_body: Some([ApplyGate { gate: Rx(1.5707963267948966), "
                 "targets: [0] }]) }"},
                1, 1},
        Lowered{"if_block_without_else", "qreg q[1]; creg c[1]; if (c == 0) { }",
                {"IfElse { cbit_indices: [0], value: 0, then_body: [], else_body: None }"}, 1, 1},
        Lowered{"else_with_one_statement", "qreg q[1]; creg c[1]; if (c == 0) { } else x q[0];",
                {"IfElse { cbit_indices: [0], value: 0, then_body: [], else_body: Some([" + kX0 + "]) }"}, 1, 1},
        Lowered{"block_if_over_empty_register", "qreg q[1]; creg e[0]; if (e == 0) { x q[0]; }",
                {"IfElse { cbit_indices: [], value: 0, then_body: [" + kX0 + "], else_body: None }"}, 1, 0},
        // The while value is not compared with the register's range.
        Lowered{"while_loop", "qreg q[1]; creg c[1]; while (c == 5) { x q[0]; }",
                {"WhileLoop { cbit_indices: [0], value: 5, body: [" + kX0 + "], max_iters: 256 }"}, 1, 1},
        Lowered{"for_loops", "qreg q[1]; for i in [2:4] { x q[0]; } for int j in [4:2] { y q[0]; } "
                "for k in [0:2:10] { }",
                {"ForLoop { iterations: 3, body: [" + kX0 + "] }", "ForLoop { iterations: 6, body: [] }"}, 1, 0},
        // A step counts a, a+s, ... up to b, or down to b when negative; a range
        // the step walks away from is empty.
        Lowered{"for_loop_steps",
                "qreg q[1]; for i in [0:2:6] { } for i in [6:-2:0] { } for i in [0:3:7] { } "
                "for i in [0:-1:5] { x q[0]; } for i in [5:1:0] { x q[0]; } "
                "for i in [0:9223372036854775807:9223372036854775807] { } "
                "for i in [9223372036854775807:-9223372036854775807:0] { }",
                {"ForLoop { iterations: 4, body: [] }", "ForLoop { iterations: 4, body: [] }",
                 "ForLoop { iterations: 3, body: [] }", "ForLoop { iterations: 2, body: [] }",
                 "ForLoop { iterations: 2, body: [] }"},
                1, 0},
        Lowered{"switch_cases_as_written",
                "qreg q[1]; creg c[2]; switch (c) { case 0 { x q[0]; } case 7 { } default { y q[0]; } default { } }",
                {"Switch { cbit_indices: [0, 1], cases: [(Some(0), [" + kX0 +
                 "]), (Some(7), []), (None, [ApplyGate { gate: Y, targets: [0] }]), (None, [])] }"},
                1, 2},
        Lowered{"nested_block_measure_raises_cbits",
                "qreg q[1]; creg a[1]; creg c[3]; if (a == 0) { for i in [0:1] { measure q[0] -> c[2]; } }",
                {"IfElse { cbit_indices: [0], value: 0, then_body: [ForLoop { iterations: 2, body: "
                 "[Measure { qubit: 0, cbit: 3 }] }], else_body: None }"},
                1, 4},
        // Declarations, definitions, includes and opaque inside a block are ignored.
        Lowered{"declarations_inside_blocks_ignored",
                "qreg q[1]; creg c[1]; if (c == 0) { qreg z[3]; creg y[2]; gate g a { x a; } include \"other.inc\"; "
                "opaque o q; barrier q; }",
                {"IfElse { cbit_indices: [0], value: 0, then_body: [], else_body: None }"}, 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST(LoweringUserGates, NestSixteenLevelsAndNoDeeper) {
  // g1 calls g2 ... g_n calls x: the x call sits at depth n.
  const auto chain = [](int n) {
    std::string s = "qreg q[1];\n";
    for (int i = 1; i <= n; ++i) {
      // The innermost gate calls the built-in x, so a chain that lowers yields exactly one X.
      const std::string callee = i < n ? std::string("g").append(std::to_string(i + 1)) : "x";
      s += "gate g" + std::to_string(i) + " a { " + callee + " a; }\n";
    }
    return src(s + "g1 q[0];");
  };
  // Sixteen levels of user gates reach x and lower. At seventeen the error names x, the call that
  // went past the limit, not g1.
  EXPECT_EQ(texts(parse_qasm(chain(16)).instructions), std::vector<std::string>{kX0});
  const QasmError e = error_of(chain(17));
  EXPECT_EQ(e.text(), "qasm gate 'x' inline expansion exceeded recursion limit 16");
}

TEST(LoweringIf, RefusedBodyLeavesNothingBehind) {
  // The failed body's gates are taken back before the error leaves.
  const sim::Circuit ok = parse_qasm(src("qreg q[2]; creg c[1]; h q[0]; if (c == 1) cx q[0], q[1];"));
  EXPECT_EQ(ok.instructions.size(), 2u);
  const QasmError e = error_of(src("qreg q[2]; creg c[1]; h q[0];\nif (c == 1) cy q[0], q[1];"));
  EXPECT_EQ(e.text(), "qasm 'if (c == N) ...' at line 3:1: body must lower to exactly one gate (got 3)");
}

// ---- Errors: every kind with its full text ----

struct Refused {
  std::string name;
  std::string body;
  // The numbered kind of the error. EveryKind gives one source per number from 0 (lex) to 12
  // (duplicate operands), and every plain lower error shares 2.
  size_t tag;
  std::string text;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class LoweringRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(LoweringRefuses, WithThisText) {
  const Refused& c = GetParam();
  // The text and the tag are checked separately, so the right message under the wrong kind still
  // fails.
  const QasmError e = error_of(src(c.body));
  EXPECT_EQ(e.text(), c.text);
  EXPECT_EQ(e.tag(), c.tag) << e.text();
}

// Index errors give the index within its own register and that register's size. h q[2] after a[3]
// reports index 2 and n_qubits=2, not the flattened 4 and 5. A 2-bit register holds at most 3, so
// c == 4 is refused. A measure is not a gate, so an if over one counts 0 gates.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, LoweringRefuses,
    ::testing::Values(
        Refused{"lex", "qreg q[1];\nh q[0] ?;", 0, "qasm lex error at line 3:8: unexpected character '?'"},
        Refused{"parse", "qreg q;", 1, "qasm parse error at line 2:7: expected '[', got Semicolon"},
        Refused{"lower", "h q[0];", 2, "qasm lower error: undefined qreg/qubit register \"q\""},
        Refused{"unsupported", "qreg q[1];\ninclude \"foo.inc\";", 3,
                "qasm unsupported feature: include of \"foo.inc\" at line 3:1 not supported "
                "(only qelib1.inc / stdgates.inc) (planned for v0.4+)"},
        Refused{"unknown_gate", "qreg q[1];\n  foo q[0];", 4, "qasm unknown gate 'foo' at line 3:3"},
        Refused{"qubit_count_at_the_call", "qreg q[2];\ncx q[0];", 5,
                "qasm gate 'cx' at line 3:1 expected 2 qubits, got 1"},
        Refused{"qubit_index", "qreg a[3]; qreg q[2];\nh q[2];", 6, "qasm qubit index 2 out of range (n_qubits=2)"},
        Refused{"bit_index", "qreg q[1]; creg c[2];\nmeasure q[0] -> c[2];", 7,
                "qasm cbit index 2 out of range (n_cbits=2)"},
        Refused{"recursion", "gate g a { g a; }\nqreg q[1];\ng q[0];", 8,
                "qasm gate 'g' inline expansion exceeded recursion limit 16"},
        Refused{"undefined_condition_register", "qreg q[1];\nif (d == 1) x q[0];", 9,
                "qasm 'if (d == ...)' at line 3:1: classical register 'd' is not defined"},
        Refused{"condition_value", "qreg q[1]; creg c[2];\nif (c == 4) x q[0];", 10,
                "qasm 'if (c == 4)' at line 3:1: value out of range (creg max=3)"},
        Refused{"condition_body", "qreg q[1]; creg c[1];\nif (c == 1) measure q[0] -> c[0];", 11,
                "qasm 'if (c == N) ...' at line 3:1: body must lower to exactly one gate (got 0)"},
        Refused{"duplicate_operands", "qreg q[2];\ncx q[0], q[0];", 12,
                "qasm gate 'cx' at line 3:1: duplicate qubit operand(s) [0, 0] — multi-qubit gate operands must be "
                "distinct"}),
    [](const auto& info) { return info.param.name; });

// Parameter counts are checked before qubit counts, so sx(1) with two operands reports the
// parameter count. Each enclosing for loop prefixes its own "at line", outermost first. Inside a
// gate body the position is the body statement's own (3:12), not the call's. The register limit is
// 16777216, so a[16777217] is one past it, and the huge bit[...] declaration fails the same check.
INSTANTIATE_TEST_SUITE_P(
    LowerMessages, LoweringRefuses,
    ::testing::Values(
        Refused{"duplicate_qreg", "qreg q[1];\nqubit q;", 2, "qasm lower error: duplicate qreg/qubit declaration \"q\""},
        Refused{"duplicate_creg", "creg c[1];\nbit c;", 2, "qasm lower error: duplicate creg/bit declaration \"c\""},
        Refused{"duplicate_gate", "gate g a { }\ngate g b { x b; }", 2,
                "qasm lower error: duplicate gate definition \"g\""},
        Refused{"indexed_gate_qubit", "gate g a { x a[0]; }\nqreg q[1];\ng q[0];", 2,
                "qasm lower error: indexed qubit 'a[0]' inside gate body not allowed"},
        Refused{"undefined_parameter", "qreg q[1];\nrx(theta) q[0];", 2,
                "qasm lower error: undefined parameter \"theta\" in expression"},
        Refused{"measure_undefined_creg", "qreg q[1];\nmeasure q[0] -> c[0];", 2,
                "qasm lower error: at line 3:1: undefined creg/bit register \"c\""},
        Refused{"measure_assignment_position", "qreg q[1];\n  c = measure q;", 2,
                "qasm lower error: at line 3:3: undefined creg/bit register \"c\""},
        Refused{"reset_undefined_qreg", "reset r;", 2,
                "qasm lower error: at line 2:1: undefined qreg/qubit register \"r\""},
        Refused{"measure_mismatch", "qreg q[2]; creg c[4];\nmeasure q -> c;", 2,
                "qasm lower error: measure at line 3:1: qubit/cbit broadcast size mismatch (2 vs 4)"},
        Refused{"broadcast_mismatch", "qreg q[2]; qreg r[3];\ncx q, r;", 2,
                "qasm lower error: gate 'cx' at line 3:1: broadcast size mismatch (2 vs 3)"},
        Refused{"user_parameter_count", "gate g(a, b) q { }\nqreg r[1];\ng(1) r[0];", 2,
                "qasm lower error: gate \"g\" expected 2 parameters, got 1"},
        Refused{"builtin_parameter_count", "qreg q[1];\nrx q[0];", 2,
                "qasm lower error: qasm gate 'rx' at line 3:1 expected 1 parameters, got 0"},
        Refused{"parameters_checked_before_qubits", "qreg q[2];\nsx(1) q[0], q[1];", 2,
                "qasm lower error: qasm gate 'sx' at line 3:1 expected 0 parameters, got 1"},
        // The loop variable is not bound; each enclosing for adds its position.
        Refused{"for_body_error_located", "qreg q[1];\nfor i in [0:1] {\n  for j in [0:1] { rx(i) q[0]; } }", 2,
                "qasm lower error: at line 3:1: at line 4:3: undefined parameter \"i\" in expression"},
        Refused{"for_zero_step", "qreg q[1];\nfor i in [0:0:5] { x q[0]; }", 2,
                "qasm lower error: for loop at line 3:1: range step must not be 0"},
        Refused{"empty_register_operand", "qreg e[0]; qreg q[1];\ncx q[0], e;", 2,
                "qasm lower error: gate 'cx' at line 3:1: register \"e\" has size 0 and cannot be a gate operand"},
        Refused{"empty_register_in_gate_body", "qreg e[0];\ngate g a { h e; }\nqreg q[1];\ng q[0];", 2,
                "qasm lower error: gate 'h' at line 3:12: register \"e\" has size 0 and cannot be a gate operand"},
        // Registers past the size limit are refused before anything is made.
        Refused{"qreg_past_register_limit", "qreg a[16777217];", 2,
                "qasm lower error: qreg/qubit declaration \"a\" of 16777217 qubits is larger than the register "
                "size limit (16777216; velmora.set_limits(max_register_size=...) raises it)"},
        Refused{"creg_past_register_limit", "qreg q[1]; bit[9223372036854775807] c;", 2,
                "qasm lower error: creg/bit declaration \"c\" of 9223372036854775807 bits is larger than the "
                "register size limit (16777216; velmora.set_limits(max_register_size=...) raises it)"}),
    [](const auto& info) { return info.param.name; });

// With the register limit lifted, totals that pass 2^64 are still refused.
TEST(LoweringLimits, TotalOverflowWithTheRegisterLimitLifted) {
  const Limits saved = current_limits();
  // Limits is built as {max_instructions, max_register_size}. Raising the second to all ones
  // leaves only the total check. Two registers of 2^63−1 make 2^64−2, and c[2] pushes the total
  // past 2^64, so the error names c.
  set_limits(Limits{saved.max_instructions, ~uint64_t{0}});
  const QasmError qubits = error_of(src("qreg a[9223372036854775807]; qreg b[9223372036854775807]; qreg c[2];"));
  const QasmError bits = error_of(src("creg a[9223372036854775807]; creg b[9223372036854775807]; bit[2] c;"));
  // set_limits changes what every later parse_qasm sees, so the saved limits go back before the
  // test ends.
  set_limits(saved);
  EXPECT_EQ(qubits.text(), "qasm lower error: qreg/qubit declaration \"c\" makes the total qubit count overflow");
  EXPECT_EQ(bits.text(), "qasm lower error: creg/bit declaration \"c\" makes the total bit count overflow");
}

// A program is priced before it is expanded: 4^13 gates from a few hundred
// bytes stop at the instruction limit without being made.
TEST(LoweringLimits, ExpansionPastTheInstructionLimitIsRefusedUpFront) {
  // g0 is one x, and each g_i calls g_(i−1) four times, so g13 stands for 4^13 = 67108864 gates
  // against the default limit of 10000000.
  std::string text = "qreg q[1];\ngate g0 a { x a; }\n";
  for (int i = 1; i <= 13; ++i) {
    const std::string prev = "g" + std::to_string(i - 1);
    text += "gate g" + std::to_string(i) + " a { " + prev + " a; " + prev + " a; " + prev + " a; " + prev + " a; }\n";
  }
  text += "g13 q[0];";
  const std::string limit_text =
      "qasm lower error: the program expands to more than 10000000 instructions (the instruction limit; "
      "velmora.set_limits(max_instructions=...) raises it)";
  EXPECT_EQ(error_of(src(text)).text(), limit_text);
  // Broadcasts and repeated statements add up the same way.
  EXPECT_EQ(error_of(src("qreg q[16000000]; h q;")).text(), limit_text);
  const Limits saved = current_limits();
  // With room for 5 instructions, three H broadcasts over two qubits need 6 and are refused. The
  // second program needs exactly 2 + 1 + 1 + 1 = 5 and lowers, so reaching the limit itself is
  // allowed.
  set_limits(Limits{5, saved.max_register_size});
  const QasmError five = error_of(src("qreg q[2]; h q; h q; h q;"));
  const sim::Circuit fits = parse_qasm(src("qreg q[2]; creg c[1]; h q; h q[0]; x q[1]; measure q[0] -> c[0];"));
  set_limits(saved);
  EXPECT_EQ(five.text(), "qasm lower error: the program expands to more than 5 instructions (the instruction limit; "
                         "velmora.set_limits(max_instructions=...) raises it)");
  EXPECT_EQ(fits.instructions.size(), 5u);
}

// A qubit-count mismatch with a user gate points at its definition (2:1), not at the call. while
// and switch reuse the if wording for an undefined register. A nested single if lowers to a
// conditional, not a gate, and gphase only to phase, so both count 0 gates. x over a two-qubit
// register counts 2.
INSTANTIATE_TEST_SUITE_P(
    OtherKinds, LoweringRefuses,
    ::testing::Values(
        Refused{"opaque", "opaque magic(a) q;", 3,
                "qasm unsupported feature: opaque gate declaration \"magic\" at line 2:1 not supported "
                "(planned for v0.5)"},
        Refused{"box", "qreg q[1];\nbox { h q[0]; }", 3,
                "qasm unsupported feature: OpenQASM 3.0 'box' (dynamic circuits) at line 3:1 (planned for v0.5)"},
        Refused{"def_inside_a_block", "qreg q[1]; creg c[1];\nif (c == 0) {\n  def f() { } }", 3,
                "qasm unsupported feature: OpenQASM 3.0 'def' (dynamic circuits) at line 4:3 (planned for v0.5)"},
        Refused{"else_after_single_if", "qreg q[1];\ncreg c[1];\nif (c == 1) x q[0];\nelse y q[0];", 3,
                "qasm unsupported feature: OpenQASM 3.0 'else' (dynamic circuits) at line 5:1 (planned for v0.5)"},
        Refused{"qubit_count_at_the_definition", "gate bell a, b { h a; cx a, b; }\nqreg q[1];\nbell q[0];", 5,
                "qasm gate 'bell' at line 2:1 expected 2 qubits, got 1"},
        Refused{"gphase_takes_no_qubit", "qreg q[1];\ngphase(1) q[0];", 5,
                "qasm gate 'gphase' at line 3:1 expected 0 qubits, got 1"},
        Refused{"measure_qubit_index_not_prefixed", "qreg q[2]; creg c[1];\nmeasure q[5] -> c[0];", 6,
                "qasm qubit index 5 out of range (n_qubits=2)"},
        Refused{"while_undefined_register", "qreg q[1];\nwhile (c == 1) { }", 9,
                "qasm 'if (c == ...)' at line 3:1: classical register 'c' is not defined"},
        Refused{"switch_undefined_register", "switch (s) { }", 9,
                "qasm 'if (s == ...)' at line 2:1: classical register 's' is not defined"},
        Refused{"if_block_value", "qreg q[1]; creg c[1];\nif (c == 2) { }", 10,
                "qasm 'if (c == 2)' at line 3:1: value out of range (creg max=1)"},
        Refused{"if_over_nested_if", "qreg q[1]; creg c[1];\nif (c == 1) if (c == 1) x q[0];", 11,
                "qasm 'if (c == N) ...' at line 3:1: body must lower to exactly one gate (got 0)"},
        Refused{"if_over_broadcast", "qreg q[2]; creg c[1];\nif (c == 1) x q;", 11,
                "qasm 'if (c == N) ...' at line 3:1: body must lower to exactly one gate (got 2)"},
        Refused{"if_over_gphase", "creg c[1];\nif (c == 1) gphase(1);", 11,
                "qasm 'if (c == N) ...' at line 3:1: body must lower to exactly one gate (got 0)"},
        // Repeated operands are refused before the name is looked at.
        Refused{"duplicate_operands_of_unknown_gate", "qreg q[3];\nfoo q[2], q[1], q[2];", 12,
                "qasm gate 'foo' at line 3:1: duplicate qubit operand(s) [2, 1, 2] — multi-qubit gate operands "
                "must be distinct"}),
    [](const auto& info) { return info.param.name; });

// A block if accepts a size-0 register with cbit_indices [], but a single-statement if packs the
// register into one value. Here it fails in the builder with a FatalError rather than a QasmError;
// 65 bits is one past what fits.
TEST(LoweringRefuses, ConditionOverUnpackableRegisterIsFatal) {
  // The builder refuses to pack 0 or more than 64 bits into one value.
  const auto fatal_text = [](const std::string& source) -> std::string {
    try {
      parse_qasm(source);
    } catch (const FatalError& e) {
      return e.message();
    }
    return "<no fatal error>";
  };
  // A no-op reporter replaces the current one while these expected failures run, and the previous
  // one is put back after.
  const FatalReporter previous = set_fatal_reporter([](const std::string&) {});
  EXPECT_EQ(fatal_text(src("qreg q[1]; creg e[0]; if (e == 0) x q[0];")),
            "c_if_last: cbit_indices 가 비어 있을 수 없습니다");
  EXPECT_EQ(fatal_text(src("qreg q[1]; creg c[65]; if (c == 0) x q[0];")),
            "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계.");
  set_fatal_reporter(previous);
}

// ---- Deep input stays off the call stack ----

TEST(LoweringDepth, LongFlatExpressionsEvaluate) {
  // A flat sum is a left-deep chain as deep as it is long.
  const int terms = 200000;
  // After 200000 "+1" terms the sum is 200000. The product alternates /2 (even i, first) and *2,
  // and with an even count it ends back at 1.
  std::string sum = "0";
  std::string product = "1";
  for (int i = 0; i < terms; ++i) {
    sum += "+1";
    product += i % 2 ? "*2" : "/2";
  }
  const sim::Circuit c = parse_qasm(src("qreg q[1]; rx(" + sum + ") q[0]; ry(" + product + ") q[0];"));
  EXPECT_EQ(texts(c.instructions), (std::vector<std::string>{"ApplyGate { gate: Rx(200000.0), targets: [0] }",
                                                             "ApplyGate { gate: Ry(1.0), targets: [0] }"}));
}

TEST(LoweringDepth, NestedBlocksUpToTheParserLimit) {
  const int depth = 250;
  std::string body = "qreg q[1]; creg c[1];\n";
  // Even levels are ifs and odd levels are for loops over [0:0], which run once. Reusing the name
  // i at every level is accepted.
  for (int i = 0; i < depth; ++i) body += i % 2 ? "for i in [0:0] { " : "if (c == 0) { ";
  body += "x q[0];";
  for (int i = 0; i < depth; ++i) body += " }";
  const sim::Circuit c = parse_qasm(src(body));
  const sim::InstructionList* list = &c.instructions;
  int levels = 0;
  // Descends while the list holds one instruction that is not a gate, following then_body of an
  // IfElse or body of a ForLoop. The count must equal the nesting depth, with the X at the bottom.
  while (list->size() == 1 && !(*list)[0].is<sim::ApplyGate>()) {
    const sim::Instruction& ins = (*list)[0];
    list = ins.is<sim::IfElse>() ? &ins.as<sim::IfElse>().then_body.list() : &ins.as<sim::ForLoop>().body.list();
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(sim::instruction_text((*list)[0]), kX0);
}

// ---- The gate library against independent matrices ----

using testing::cd;
using testing::Dense;

// Row-major 2×2: a and b on the first row, c and d on the second.
Dense mat2(cd a, cd b, cd c, cd d) {
  Dense m(2);
  m(0, 0) = a;
  m(0, 1) = b;
  m(1, 0) = c;
  m(1, 1) = d;
  return m;
}

// U(θ, φ, λ) of OpenQASM.
Dense u3(double th, double ph, double la) {
  // Half-angle cosine and sine, with phases e^{iλ}, e^{iφ} and e^{i(φ+λ)} on the off-diagonal and
  // lower-right entries.
  const double c = std::cos(th / 2), s = std::sin(th / 2);
  return mat2(c, -std::polar(1.0, la) * s, std::polar(1.0, ph) * s, std::polar(1.0, ph + la) * c);
}
Dense phase(double la) { return mat2(1, 0, 0, std::polar(1.0, la)); }
Dense rx(double th) {
  const cd i(0, 1);
  return mat2(std::cos(th / 2), -i * std::sin(th / 2), -i * std::sin(th / 2), std::cos(th / 2));
}
Dense ry(double th) { return mat2(std::cos(th / 2), -std::sin(th / 2), std::sin(th / 2), std::cos(th / 2)); }
// Differs from phase(θ) only by the global factor e^{−iθ/2}, which the recorded phase must account
// for.
Dense rz(double th) { return mat2(std::polar(1.0, -th / 2), 0, 0, std::polar(1.0, th / 2)); }
Dense scaled(Dense m, cd k) {
  for (cd& e : m.a) e *= k;
  return m;
}
// Operands (control, target): local index b(control) + 2 b(target).
Dense controlled(const Dense& u) {
  Dense d(4);
  // States 0 and 2, with the control bit clear, stay put. States 1 and 3, with it set, get u
  // indexed by the target bit, so u(r, c) lands at (1 + 2r, 1 + 2c).
  d(0, 0) = d(2, 2) = 1.0;
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 2; ++c) d(1 + 2 * r, 1 + 2 * c) = u(r, c);
  return d;
}
// A permutation of basis states given as out[k] = index the k-th state moves to.
Dense permutation(const std::vector<size_t>& to) {
  Dense d(to.size());
  // Column k holds its single 1 in row to[k]. For swap {0, 2, 1, 3}, state 1 (only a set) goes to
  // 2 (only b set).
  for (size_t k = 0; k < to.size(); ++k) d(to[k], k) = 1.0;
  return d;
}

// A permutation with phases: basis state k moves to to[k], times phases[k].
Dense monomial(const std::vector<size_t>& to, const std::vector<cd>& phases) {
  Dense d(to.size());
  // Like permutation, but the entry in column k is phases[k], not 1.
  for (size_t k = 0; k < to.size(); ++k) d(to[k], k) = phases[k];
  return d;
}
// The identity with `u` in the rows and columns of states k0 and k1.
Dense two_level(size_t dim, size_t k0, size_t k1, const Dense& u) {
  Dense d = testing::identity(dim);
  d(k0, k0) = u(0, 0);
  d(k0, k1) = u(0, 1);
  d(k1, k0) = u(1, 0);
  d(k1, k1) = u(1, 1);
  return d;
}

struct LibraryGate {
  // Counts used to write the call. matrix maps the parameters to the gate's matrix over its
  // operands in local-index order.
  size_t n_params;
  size_t n_qubits;
  std::function<Dense(const std::vector<double>&)> matrix;
};

// What each name means in OpenQASM (rz as the rotation of OpenQASM 3), written
// from the definitions rather than from the gate catalogue.
const std::map<std::string, LibraryGate>& library_reference() {
  using P = const std::vector<double>&;
  // The lambdas copy i and r, so the static table stays valid after this first call returns.
  const cd i(0, 1);
  const double r = 1 / std::sqrt(2.0);
  // Built on first use and shared by both library tests. For ccx, states 3 (a and b set) and 7
  // (all set) swap, so a and b control c. cswap swaps 3 and 5, exchanging b and c while a is set.
  // gphase acts on no qubit, so its matrix is 1×1.
  static const std::map<std::string, LibraryGate> table = {
      {"h", {0, 1, [=](P) { return mat2(r, r, r, -r); }}},
      {"x", {0, 1, [](P) { return mat2(0, 1, 1, 0); }}},
      {"y", {0, 1, [=](P) { return mat2(0, -i, i, 0); }}},
      {"z", {0, 1, [](P) { return mat2(1, 0, 0, -1); }}},
      {"s", {0, 1, [=](P) { return mat2(1, 0, 0, i); }}},
      {"sdg", {0, 1, [=](P) { return mat2(1, 0, 0, -i); }}},
      {"t", {0, 1, [](P) { return phase(kPi / 4); }}},
      {"tdg", {0, 1, [](P) { return phase(-kPi / 4); }}},
      {"id", {0, 1, [](P) { return mat2(1, 0, 0, 1); }}},
      {"u0", {0, 1, [](P) { return mat2(1, 0, 0, 1); }}},
      {"U", {3, 1, [](P p) { return u3(p[0], p[1], p[2]); }}},
      {"u", {3, 1, [](P p) { return u3(p[0], p[1], p[2]); }}},
      {"u3", {3, 1, [](P p) { return u3(p[0], p[1], p[2]); }}},
      {"p", {1, 1, [](P p) { return phase(p[0]); }}},
      {"u1", {1, 1, [](P p) { return phase(p[0]); }}},
      {"phase", {1, 1, [](P p) { return phase(p[0]); }}},
      {"u2", {2, 1, [=](P p) { return scaled(mat2(1, -std::polar(1.0, p[1]), std::polar(1.0, p[0]),
                                                  std::polar(1.0, p[0] + p[1])), r); }}},
      {"rx", {1, 1, [](P p) { return rx(p[0]); }}},
      {"ry", {1, 1, [](P p) { return ry(p[0]); }}},
      {"rz", {1, 1, [](P p) { return rz(p[0]); }}},
      {"sx", {0, 1, [=](P) { return scaled(mat2(1.0 + i, 1.0 - i, 1.0 - i, 1.0 + i), 0.5); }}},
      {"sxdg", {0, 1, [=](P) { return scaled(mat2(1.0 - i, 1.0 + i, 1.0 + i, 1.0 - i), 0.5); }}},
      {"gphase", {1, 0, [](P p) { return scaled(testing::identity(1), std::polar(1.0, p[0])); }}},
      {"cx", {0, 2, [](P) { return controlled(mat2(0, 1, 1, 0)); }}},
      {"CX", {0, 2, [](P) { return controlled(mat2(0, 1, 1, 0)); }}},
      {"cz", {0, 2, [](P) { return controlled(mat2(1, 0, 0, -1)); }}},
      {"cy", {0, 2, [=](P) { return controlled(mat2(0, -i, i, 0)); }}},
      {"ch", {0, 2, [=](P) { return controlled(mat2(r, r, r, -r)); }}},
      {"cp", {1, 2, [](P p) { return controlled(phase(p[0])); }}},
      {"cu1", {1, 2, [](P p) { return controlled(phase(p[0])); }}},
      {"crx", {1, 2, [](P p) { return controlled(rx(p[0])); }}},
      {"cry", {1, 2, [](P p) { return controlled(ry(p[0])); }}},
      {"crz", {1, 2, [](P p) { return controlled(rz(p[0])); }}},
      {"cu3", {3, 2, [](P p) { return controlled(u3(p[0], p[1], p[2])); }}},
      {"cu", {4, 2, [](P p) { return controlled(scaled(u3(p[0], p[1], p[2]), std::polar(1.0, p[3]))); }}},
      // Local index b(a) + 2 b(b) (+ 4 b(c)).
      {"swap", {0, 2, [](P) { return permutation({0, 2, 1, 3}); }}},
      {"ccx", {0, 3, [](P) { return permutation({0, 1, 2, 7, 4, 5, 6, 3}); }}},
      {"toffoli", {0, 3, [](P) { return permutation({0, 1, 2, 7, 4, 5, 6, 3}); }}},
      {"cswap", {0, 3, [](P) { return permutation({0, 1, 2, 5, 4, 3, 6, 7}); }}},
      {"fredkin", {0, 3, [](P) { return permutation({0, 1, 2, 5, 4, 3, 6, 7}); }}},
      // The gates of Qiskit's qelib1.inc beyond the standard ones, with
      // Qiskit's matrices (relative phases of rccx and rc3x included).
      {"csx", {0, 2, [=](P) { return controlled(scaled(mat2(1.0 + i, 1.0 - i, 1.0 - i, 1.0 + i), 0.5)); }}},
      {"rxx", {1, 2, [=](P p) {
         // cos(θ/2) on the diagonal and −i·sin(θ/2) on the anti-diagonal, pairing state k with 3 −
         // k.
         Dense d = scaled(testing::identity(4), std::cos(p[0] / 2));
         for (size_t k = 0; k < 4; ++k) d(k, 3 - k) = -i * std::sin(p[0] / 2);
         return d;
       }}},
      {"rzz", {1, 2, [](P p) {
         // Even-parity states 0 and 3 get e^{−iθ/2}, and odd states 1 and 2 get e^{iθ/2}. No state
         // moves.
         const cd even = std::polar(1.0, -p[0] / 2), odd = std::polar(1.0, p[0] / 2);
         return monomial({0, 1, 2, 3}, {even, odd, odd, even});
       }}},
      {"rccx", {0, 3, [=](P) { return monomial({0, 1, 2, 7, 4, 5, 6, 3}, {1, 1, 1, i, 1, -1, 1, -i}); }}},
      {"rc3x", {0, 4, [=](P) {
         // Identity except that states 7 and 15 swap. Source states 3, 7 and 11 carry phases i, −1
         // and −i.
         std::vector<size_t> to(16);
         std::iota(to.begin(), to.end(), 0);
         std::swap(to[7], to[15]);
         std::vector<cd> ph(16, 1.0);
         ph[3] = i;
         ph[7] = -1.0;
         ph[11] = -i;
         return monomial(to, ph);
       }}},
      {"c3x", {0, 4, [](P) { return two_level(16, 7, 15, mat2(0, 1, 1, 0)); }}},
      {"c3sqrtx", {0, 4, [=](P) { return two_level(16, 7, 15, scaled(mat2(1.0 + i, 1.0 - i, 1.0 - i, 1.0 + i), 0.5)); }}},
      {"c4x", {0, 5, [](P) { return two_level(32, 15, 31, mat2(0, 1, 1, 0)); }}},
  };
  return table;
}

// A built-in without a reference entry, or a reference name the library lacks, makes the sets
// differ.
TEST(GateLibrary, ReferenceCoversExactlyTheBuiltinNames) {
  std::set<std::string> builtin;
  for (std::string_view name : builtin_gate_names()) builtin.insert(std::string(name));
  std::set<std::string> reference;
  for (const auto& [name, gate] : library_reference()) reference.insert(name);
  EXPECT_EQ(builtin, reference);
}

// Each name, lowered and applied through the engine's gate table to random
// states, then scaled by the recorded global phase, equals its definition.
TEST(GateLibrary, EveryNameSimulatesToItsDefinition) {
  constexpr size_t kQubits = 5;
  // The fixed seed keeps the angles, operand choices and states the same on every run.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
  std::normal_distribution<double> normal;

  for (const auto& [name, gate] : library_reference()) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<double> params;
      std::string param_text;
      char buf[40];
      for (size_t k = 0; k < gate.n_params; ++k) {
        params.push_back(angle(rng));
        // 17 significant digits let a double read back unchanged, so the lowered angle equals
        // params[k] exactly.
        std::snprintf(buf, sizeof buf, "%.17g", params.back());
        param_text += (k ? ", " : "") + std::string(buf);
      }
      std::vector<size_t> order(kQubits);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      // The first n_qubits of a shuffled 0…4 are distinct operands in random order. There are none
      // for gphase.
      const std::vector<size_t> operands(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(gate.n_qubits));
      std::string operand_text;
      for (size_t k = 0; k < operands.size(); ++k) operand_text += (k ? ", q[" : " q[") + std::to_string(operands[k]) + "]";

      const std::string source = "OPENQASM 3.0;\nqubit[" + std::to_string(kQubits) + "] q;\n" + name +
                                 (params.empty() ? "" : "(" + param_text + ")") + operand_text + ";";
      SCOPED_TRACE(source);
      const sim::Circuit circuit = parse_qasm(source);

      StateVector<double> state(kQubits);
      std::vector<cd> psi(state.size());
      double norm = 0;
      // Complex Gaussian amplitudes, divided by the norm below, give a random unit state.
      for (cd& a : psi) {
        a = cd(normal(rng), normal(rng));
        norm += std::norm(a);
      }
      for (size_t k = 0; k < psi.size(); ++k) {
        psi[k] /= std::sqrt(norm);
        state.amplitudes[k] = {psi[k].real(), psi[k].imag()};
      }
      // Every lowered instruction must be a plain gate. The gates are applied in order to the
      // engine state.
      for (const sim::Instruction& ins : circuit.instructions) {
        ASSERT_TRUE(ins.is<sim::ApplyGate>()) << sim::instruction_text(ins);
        sim::apply_gate_typed(state, ins.as<sim::ApplyGate>().gate, ins.as<sim::ApplyGate>().targets);
      }
      // The engine state times e^{i·global_phase} must match the reference matrix, lifted onto the
      // chosen operands, amplitude by amplitude within 1e-12. This checks the phase that the sx
      // family records.
      const cd global = std::polar(1.0, circuit.global_phase);
      const std::vector<cd> expected = testing::apply(testing::lift(gate.matrix(params), operands, kQubits), psi);
      for (size_t k = 0; k < psi.size(); ++k) {
        const cd got = global * cd(state.amplitudes[k].re, state.amplitudes[k].im);
        EXPECT_NEAR(std::abs(got - expected[k]), 0.0, 1e-12) << "amplitude " << k;
      }
    }
  }
}

// ---- The OpenQASM corpus ----

using velmora::qasm_corpus::corpus_dir;

using velmora::qasm_corpus::read_file;

// Files the reader refuses, with the reason as the user sees it.
const std::map<std::string, std::string> kRefusedCorpusFiles = {
    // An include file has no header of its own.
    {"qelib1.inc", "qasm parse error at line 7:1: expected 'OPENQASM', got Gate"},
    // Starts without the mandatory header.
    {"medium/sat_n11/sat_n11.qasm", "qasm parse error at line 3:1: expected 'OPENQASM', got Include"},
    // Declare qreg reg / creg c but measure q -> c: a register that does not exist.
    {"small/vqe_uccsd_n4/vqe_uccsd_n4.qasm", "qasm lower error: at line 225:1: undefined qreg/qubit register \"q\""},
    {"small/vqe_uccsd_n4/vqe_uccsd_n4_transpiled.qasm",
     "qasm lower error: at line 242:1: undefined qreg/qubit register \"q\""},
    {"small/vqe_uccsd_n8/vqe_uccsd_n8.qasm",
     "qasm lower error: at line 10813:1: undefined qreg/qubit register \"q\""},
    {"small/vqe_uccsd_n8/vqe_uccsd_n8_transpiled.qasm",
     "qasm lower error: at line 9680:1: undefined qreg/qubit register \"q\""},
};

// Runs the circuit on a fresh engine with seed 1 and returns the amplitudes as complex numbers.
// std::get throws if the result is not an f64 state vector.
std::vector<cd> final_state(const sim::Circuit& circuit) {
  sim::ExecutionEngine engine;
  engine.seed = 1;
  const sim::SimulationResult result = sim::run(engine, circuit, 0);
  const auto& sv = std::get<sim::StatevectorF64>(result).state;
  std::vector<cd> out;
  for (const auto& a : sv.amplitudes) out.emplace_back(a.re, a.im);
  return out;
}

TEST(LoweringCorpus, EveryFileLowersOrIsRefusedAsListed) {
  const std::filesystem::path dir = corpus_dir();
  // A missing corpus skips the test instead of failing it.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no OpenQASM corpus at " << dir;

  std::map<std::string, sim::Circuit> lowered;
  std::set<std::string> refused;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::filesystem::path& path = entry.path();
    const std::string ext = path.extension().string();
    if (!entry.is_regular_file() || (ext != ".qasm" && ext != ".inc")) continue;
    // Forward-slash paths relative to the corpus, matching the keys of kRefusedCorpusFiles.
    const std::string name = std::filesystem::relative(path, dir).generic_string();
    SCOPED_TRACE(name);
    const std::string text = read_file(path);
    try {
      sim::Circuit circuit = parse_qasm(text);
      EXPECT_EQ(kRefusedCorpusFiles.count(name), 0u) << "lowered a file listed as refused";
      // Every benchmark directory is named for its qubit count: small/adder_n10/...
      const std::string parent = path.parent_path().filename().string();
      // rfind takes the last "_n", so adder_n10 gives "10", which must equal n_qubits.
      const size_t suffix = parent.rfind("_n");
      ASSERT_NE(suffix, std::string::npos) << parent;
      EXPECT_EQ(std::to_string(circuit.n_qubits), parent.substr(suffix + 2));
      lowered.emplace(name, std::move(circuit));
    } catch (const QasmError& e) {
      const auto listed = kRefusedCorpusFiles.find(name);
      // An unlisted refusal stops the test with its message. A listed one must carry exactly the
      // listed text.
      ASSERT_NE(listed, kRefusedCorpusFiles.end()) << e.text();
      EXPECT_EQ(e.text(), listed->second);
      refused.insert(name);
    }
  }
  // Only listed names reach refused, so equal sizes mean each listed file was found and refused.
  EXPECT_EQ(refused.size(), kRefusedCorpusFiles.size());
  // Lower bounds that catch a corpus walk that found too few files.
  EXPECT_GT(lowered.size(), 40u);

  // The transpiled twin of a file (rz/sx/cx in place of u1/u3/ccx/user gates)
  // must reach the same state up to a global phase, which the files drop.
  size_t compared = 0;
  for (const auto& [name, circuit] : lowered) {
    const std::string stem = ".qasm";
    // Only names ending in .qasm pair up: x.qasm looks for x_transpiled.qasm. A transpiled file
    // looks for a name that no file has, so it is skipped.
    if (name.size() < stem.size() || name.compare(name.size() - stem.size(), stem.size(), stem) != 0) continue;
    const auto twin = lowered.find(name.substr(0, name.size() - stem.size()) + "_transpiled.qasm");
    if (twin == lowered.end()) continue;
    // Circuits with dynamic parts, and those above 12 qubits, stay out of the state comparison.
    if (circuit.has_dynamic() || twin->second.has_dynamic() || circuit.n_qubits > 12) continue;
    SCOPED_TRACE(name);
    const std::vector<cd> a = final_state(circuit);
    const std::vector<cd> b = final_state(twin->second);
    // For unit states |⟨a|b⟩| equals 1 exactly when they differ by a global phase, so the phase
    // the files drop does not matter.
    cd overlap = 0;
    for (size_t k = 0; k < a.size(); ++k) overlap += std::conj(a[k]) * b[k];
    EXPECT_NEAR(std::abs(overlap), 1.0, 1e-9);
    ++compared;
  }
  // More than 10 pairs must actually be compared, so a pairing that matches almost nothing fails.
  EXPECT_GT(compared, 10u);
}

TEST(LoweringCorpus, StandardHeaderGatesAreStoredNotRun) {
  const std::filesystem::path path = corpus_dir() / "qelib1.inc";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no qelib1.inc at " << path;
  // With a header the include file is a program of definitions only.
  const sim::Circuit circuit = parse_qasm("OPENQASM 2.0;\n" + read_file(path));
  // Gate definitions are stored without emitting instructions or adding qubits.
  EXPECT_TRUE(circuit.instructions.empty());
  EXPECT_EQ(circuit.n_qubits, 0u);
}

}  // namespace
}  // namespace velmora::qasm
