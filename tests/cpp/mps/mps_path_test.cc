/*
 * Tests the MPS simulation path against dense references and against its own contract.
 * random_circuit builds a circuit together with a reference state made from full Kronecker-product
 * operators, and run_mps must reproduce it amplitude by amplitude. Other tests pin down the 4x4
 * layout of mps_two_qubit_matrix, the exact SWAP sequence used for distant operands, and dense
 * versus chain sampling on either side of 20 qubits. The failure tests check the exact refusal
 * messages and their precedence; QuietFatal silences the fatal reporter and fatal_message turns a
 * FatalError into its text.
 */
#include "velmora/sim/mps_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "mps/dense_reference.h"
#include "velmora/core/gates.h"
#include "velmora/core/noise.h"
#include "velmora/core/panic.h"
#include "velmora/sampling/measurement.h"

namespace velmora::sim {
namespace {

using mps_testing::C;
using mps_testing::Dense;

class QuietFatal : public ::testing::Test {
 protected:
  // Keeps the reporter that was installed before the test and puts it back afterwards, so tests
  // outside this fixture see the original one.
  void SetUp() override { previous_ = set_fatal_reporter([](const std::string&) {}); }
  void TearDown() override { set_fatal_reporter(previous_); }

 private:
  FatalReporter previous_;
};

// Returns "<no error>" when body finishes normally. Exceptions other than FatalError propagate to
// the caller.
std::string fatal_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const FatalError& e) {
    return e.message();
  }
  return "<no error>";
}

// Forces the MPS backend at F64, the precision run_mps accepts, as RefusalsInWalkOrder shows. chi
// is the bond limit.
ExecutionEngine mps_engine(uint64_t chi = 64, std::optional<uint64_t> seed = 7) {
  ExecutionEngine e;
  e.seed = seed;
  e.mps_bond_dim = chi;
  e.precision = Precision::F64;
  e.backend = BackendKind::Mps;
  return e;
}

// The full operator of one gate, built independently of the engine's 4x4 matrices.
Dense reference_operator(const Gate& gate, const IndexList& t, uint64_t n) {
  // Single-qubit gates use the library's 2x2 matrix. Only the embedding into n qubits is done
  // here.
  if (gate.is_single_qubit())
    return mps_testing::one_qubit_operator(mps_testing::from_mat2(matrix_2x2<double>(gate)), t[0], n);
  const size_t dim = size_t{1} << n;
  // CZ is diagonal, with -1 wherever both operand bits are 1.
  if (gate.kind == GateKind::CZ) {
    Dense d = Dense::identity(dim);
    for (size_t i = 0; i < dim; ++i)
      if ((i >> t[0] & 1) && (i >> t[1] & 1)) d.at(i, i) = -1.0;
    return d;
  }
  if (gate.kind == GateKind::SWAP) {
    Dense d = Dense::zeros(dim);
    for (size_t i = 0; i < dim; ++i) {
      const size_t b0 = i >> t[0] & 1, b1 = i >> t[1] & 1;
      // Exchanges the two operand bits of i to get j. For example, with t = {0, 2}, i = 0b001 maps
      // to j = 0b100.
      const size_t j = (i & ~(size_t{1} << t[0]) & ~(size_t{1} << t[1])) | b0 << t[1] | b1 << t[0];
      d.at(j, i) = 1.0;
    }
    return d;
  }
  // Every remaining two-qubit kind is built as a controlled gate, with t[0] as control and t[1] as
  // target.
  return mps_testing::controlled_operator(mps_testing::from_mat2(controlled_base_matrix<double>(gate)), t[0], t[1],
                                          n);
}

struct RandomCircuit {
  Circuit circuit;
  std::vector<C> reference;  // includes the global phase
};

// Every one- and two-qubit gate kind, operands in any order and at any distance.
RandomCircuit random_circuit(uint64_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  RandomCircuit out{Circuit(n), mps_testing::zero_state(n)};
  for (size_t g = 0; g < 5 * n; ++g) {
    // With one qubit only kinds below 17 are drawn, since a two-qubit kind would need a second
    // operand.
    const size_t n_kinds = n == 1 ? 17 : 28;
    // All four angles are drawn for every kind, so each gate advances the generator by the same
    // amount however many angles it uses.
    const Gate gate = Gate::make(static_cast<GateKind>(gen() % n_kinds), angle(gen), angle(gen), angle(gen),
                                 angle(gen));
    IndexList targets{gen() % n};
    if (gate.arity() == 2) {
      // Drawing from n-1 values and stepping past targets[0] gives a distinct second operand. Each
      // other qubit is equally likely.
      uint64_t other = gen() % (n - 1);
      if (other >= targets[0]) ++other;
      targets.push_back(other);
    }
    out.circuit.add_gate(gate, targets);
    // The reference advances gate by gate, applying the full 2^n operator to the previous state.
    out.reference = mps_testing::apply(reference_operator(gate, targets, n), out.reference);
  }
  out.circuit.global_phase = angle(gen);
  // The global phase is applied once at the end, as e^{i*phase} on every amplitude.
  for (C& a : out.reference) a *= std::polar(1.0, out.circuit.global_phase);
  return out;
}

TEST(MpsPath, RandomCircuitsMatchDenseReference) {
  for (uint64_t n = 1; n <= 8; ++n)
    for (uint64_t seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      const RandomCircuit rc = random_circuit(n, 1000 * n + seed);
      // A limit of 1024 is far above what 8 qubits can need, so nothing is truncated. shots = 0
      // gives no counts but a dense vector. max_bond_dim reports the configured limit.
      const MpsF64 r = run_mps(mps_engine(1024), rc.circuit, 0);
      ASSERT_TRUE(r.statevector.has_value());
      EXPECT_LT(mps_testing::max_abs_diff(rc.reference, *r.statevector), 1e-10);
      EXPECT_NEAR(r.final_norm_sq, 1.0, 1e-10);
      EXPECT_EQ(r.truncation_error_sum, 0.0);
      EXPECT_EQ(r.max_bond_dim, 1024u);
      EXPECT_EQ(r.n_qubits, n);
      EXPECT_TRUE(r.counts.empty());
    }
}

// Entries are indexed row*4+col. In k, bit 0 is the lower-numbered operand, whether it is the
// control or the target. For cx 3 1 the control is bit 1, so X exchanges k = 2 and 3: entries 11 =
// (2,3) and 14 = (3,2).
TEST(MpsPath, TwoQubitMatrixPlacesTheControlledBlock) {
  const Complex<double> one{1.0, 0.0};
  auto expect_matrix = [](const Mat4<double>& m, const std::vector<std::pair<size_t, Complex<double>>>& nonzero,
                          const char* what) {
    for (size_t i = 0; i < 16; ++i) {
      Complex<double> expected{0.0, 0.0};
      for (const auto& [at, v] : nonzero)
        if (at == i) expected = v;
      EXPECT_TRUE(m[i] == expected) << what << " entry (" << i / 4 << ", " << i % 4 << ")";
    }
  };
  const Gate cnot = Gate::make(GateKind::CNOT);
  // Control low: identity on k = 0, 2; X on the block k = 1, 3.
  expect_matrix(mps_two_qubit_matrix(cnot, 0, 1), {{0, one}, {10, one}, {7, one}, {13, one}}, "cx 0 1");
  // Control high: identity on k = 0, 1; X on the block k = 2, 3.
  expect_matrix(mps_two_qubit_matrix(cnot, 3, 1), {{0, one}, {5, one}, {11, one}, {14, one}}, "cx 3 1");

  // Arbitrary angles. The controlled block must copy u bit for bit, because entries are compared
  // with ==.
  const Gate cu = Gate::make(GateKind::CU, 0.3, 0.7, -1.1, 0.4);
  const Mat2<double> u = controlled_base_matrix<double>(cu);
  expect_matrix(mps_two_qubit_matrix(cu, 2, 0), {{0, one}, {5, one}, {10, u[0]}, {11, u[1]}, {14, u[2]}, {15, u[3]}},
                "cu 2 0");
  expect_matrix(mps_two_qubit_matrix(cu, 0, 2), {{0, one}, {10, one}, {5, u[0]}, {7, u[1]}, {13, u[2]}, {15, u[3]}},
                "cu 0 2");
  // CZ and SWAP are symmetric, so both operand orders must give the same matrix.
  for (auto [a, b] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 0}}) {
    expect_matrix(mps_two_qubit_matrix(Gate::make(GateKind::CZ), a, b),
                  {{0, one}, {5, one}, {10, one}, {15, Complex<double>{-1.0, 0.0}}}, "cz");
    expect_matrix(mps_two_qubit_matrix(Gate::make(GateKind::SWAP), a, b), {{0, one}, {6, one}, {9, one}, {15, one}},
                  "swap");
  }
}

// The chain is exactly: SWAPs from hi - 1 down to lo + 1, the gate at lo, SWAPs back up.
TEST(MpsPath, SwapChainOrderIsExact) {
  const Mat4<double> swap = two_qubit_matrix<double>(Gate::make(GateKind::SWAP));
  for (auto [lo, hi] : {std::pair<uint64_t, uint64_t>{0, 3}, {1, 3}, {1, 2}, {0, 4}}) {
    SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
    std::mt19937_64 gen(lo * 10 + hi);
    // Five sites with a bond limit of 2, so both runs truncate. Comparing truncation_error_sum and
    // the raw site data then catches any difference in gate order.
    mps::Mps chain(5, 2);
    for (int i = 0; i < 12; ++i) {
      chain.apply_one_qubit(mps_testing::random_mat2(gen), gen() % 5);
      chain.apply_two_qubit_adjacent(mps_testing::random_mat4(gen), gen() % 4);
    }
    // A copy of the prepared state. manual replays the expected sequence by hand.
    mps::Mps manual = chain;
    const Mat4<double> g = mps_testing::random_mat4(gen);
    apply_two_qubit_via_swap_chain(chain, g, lo, hi);
    // For {1, 2} the operands are adjacent, so both SWAP loops are empty and only the gate is
    // applied.
    for (uint64_t j = hi - 1; j > lo; --j) manual.apply_two_qubit_adjacent(swap, j);
    manual.apply_two_qubit_adjacent(g, lo);
    for (uint64_t j = lo + 1; j < hi; ++j) manual.apply_two_qubit_adjacent(swap, j);

    EXPECT_EQ(chain.truncation_error_sum, manual.truncation_error_sum);
    for (size_t q = 0; q < 5; ++q) {
      ASSERT_EQ(chain.sites[q].data.size(), manual.sites[q].data.size());
      for (size_t i = 0; i < chain.sites[q].data.size(); ++i)
        EXPECT_TRUE(chain.sites[q].data[i] == manual.sites[q].data[i]) << "site " << q;
    }
  }
}

TEST(MpsPath, DistantBellPairSamplesOnlyCorrelatedKeys) {
  Circuit c(6);
  c.h(0);
  c.cx(0, 5);
  c.measure_all();
  // Qubits 0 and 5 sit at the two ends of the keys, so only 000000 and 100001 can appear. With
  // 2000 shots each is expected near 1000, and 800 is a loose lower bound.
  const MpsF64 r = run_mps(mps_engine(64, 11), c, 2000);
  EXPECT_NEAR(r.final_norm_sq, 1.0, 1e-12);
  EXPECT_EQ(r.truncation_error_sum, 0.0);
  ASSERT_EQ(r.counts.size(), 2u);
  EXPECT_GT(r.counts.at("000000"), 800u);
  EXPECT_GT(r.counts.at("100001"), 800u);
  EXPECT_EQ(r.counts.at("000000") + r.counts.at("100001"), 2000u);
}

TEST(MpsPath, GhzWithBondOneLosesWeight) {
  Circuit c(4);
  c.h(0);
  c.cx(0, 1);
  c.cx(1, 2);
  c.cx(2, 3);
  c.measure_all();
  // A bond of 1 cannot hold the entanglement across any cut, so weight is dropped and the norm
  // falls below 1.
  const MpsF64 r = run_mps(mps_engine(1), c, 300);
  EXPECT_GT(r.truncation_error_sum, 0.0);
  EXPECT_LT(r.final_norm_sq, 1.0);
  EXPECT_EQ(r.max_bond_dim, 1u);
  // Shots follow the renormalised truncated state: one surviving branch, and
  // none of the dropped weight lands on another key.
  ASSERT_EQ(r.counts.size(), 1u);
  const std::string& key = r.counts.begin()->first;
  EXPECT_TRUE(key == "0000" || key == "1111") << key;
}

// A measure followed by more gates counts as a final measurement.
TEST(MpsPath, MidCircuitMeasureReadsTheFinalState) {
  Circuit c(2);
  c.h(1);
  c.measure(0, 0);
  c.x(0);
  // The final state has qubit 0 equal to 1, so all 100 shots read 1 in classical bit 0. Qubit 1 is
  // not measured.
  const MpsF64 r = run_mps(mps_engine(), c, 100);
  EXPECT_EQ(r.counts, (Counts{{"1", 100}}));
}

// Up to 20 qubits the counts are the dense samplers' draws from the phased vector.
TEST(MpsPath, DenseBranchSamplesLikeTheStaticPath) {
  const RandomCircuit rc = random_circuit(5, 99);
  Circuit all = rc.circuit;
  all.measure_all();
  Circuit mapped = rc.circuit;
  mapped.measure(3, 0);
  mapped.measure(0, 4);
  // The same seed must reproduce the library samplers' draws exactly. The generator is reseeded
  // before the mapped run so both runs start from the same stream.
  for (uint64_t seed : {1u, 2u}) {
    const MpsF64 r_all = run_mps(mps_engine(64, seed), all, 700);
    const MpsF64 r_mapped = run_mps(mps_engine(64, seed), mapped, 700);
    StateVector<double> sv;
    sv.n_qubits = 5;
    sv.amplitudes = *r_all.statevector;
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    EXPECT_EQ(r_all.counts, sample(sv, 700, rng));
    const std::vector<std::pair<size_t, size_t>> map{{3, 0}, {0, 4}};
    rng = ChaCha12Rng::seed_from_u64(seed);
    // The explicit width of 5 sets the key length, which the loop below checks.
    EXPECT_EQ(r_mapped.counts, sample_with_cbit_map(sv, 700, std::span<const std::pair<size_t, size_t>>(map), 5, rng));
    for (const auto& [key, count] : r_mapped.counts) EXPECT_EQ(key.size(), 5u);
  }
}

TEST(MpsPath, TwentyQubitsStillReturnTheDenseVector) {
  Circuit c(20);
  c.x(19);
  c.global_phase = std::numbers::pi / 2;
  // x(19) moves the amplitude to index 2^19, and the phase pi/2 turns it into i. The real part is
  // cos(pi/2), which is only near zero in double precision, while the imaginary part is exactly 1.
  const MpsF64 r = run_mps(mps_engine(), c, 0);
  ASSERT_TRUE(r.statevector.has_value());
  ASSERT_EQ(r.statevector->size(), size_t{1} << 20);
  const Complex<double> a = (*r.statevector)[size_t{1} << 19];
  EXPECT_NEAR(a.re, 0.0, 1e-15);
  EXPECT_EQ(a.im, 1.0);
}

// Above 20 qubits the counts come from the MPS sampler and no vector is formed.
TEST(MpsPath, LargeCircuitsSampleTheChain) {
  Circuit all(21);
  all.x(0);
  all.x(19);
  all.measure_all();
  const MpsF64 r = run_mps(mps_engine(), all, 50);
  EXPECT_FALSE(r.statevector.has_value());
  // The leftmost character is qubit 20. The set qubits 19 and 0 are the second and the last
  // characters.
  EXPECT_EQ(r.counts, (Counts{{"01" + std::string(18, '0') + "1", 50}}));

  // Mapped keys: cbit 3 <- qubit 0, cbit 1 <- qubit 2, cbit 0 <- qubit 19, cbit 2 unwritten.
  // Qubit 5 is random and unmeasured, so several outcomes share each key.
  Circuit mapped(21);
  mapped.h(2);
  mapped.cx(2, 19);
  mapped.h(5);
  mapped.measure(19, 0);
  mapped.measure(2, 1);
  mapped.measure(0, 3);
  // Qubits 2 and 19 are correlated, so cbits 0 and 1 agree. Cbits 3 and 2 stay 0, giving only 0000
  // and 0011. A rerun with the same seed must give identical counts.
  const MpsF64 m1 = run_mps(mps_engine(64, 3), mapped, 1000);
  ASSERT_EQ(m1.counts.size(), 2u);
  EXPECT_GT(m1.counts.at("0000"), 400u);
  EXPECT_GT(m1.counts.at("0011"), 400u);
  EXPECT_EQ(m1.counts.at("0000") + m1.counts.at("0011"), 1000u);
  EXPECT_NEAR(m1.final_norm_sq, 1.0, 1e-12);
  EXPECT_EQ(run_mps(mps_engine(64, 3), mapped, 1000).counts, m1.counts);

  Circuit none(21);
  none.h(0);
  // Without measurements no counts are produced, even when shots > 0.
  EXPECT_TRUE(run_mps(mps_engine(), none, 10).counts.empty());
}

using MpsPathFailure = QuietFatal;

// The last two cases hold two faults each. The one that comes first in the instruction list sets
// the message.
TEST_F(MpsPathFailure, RefusalsInWalkOrder) {
  const std::string f32 =
      "MPS backend (v0.6.0) supports only f64 precision; f32 generic refactor is deferred to v0.6.x";
  const std::string three =
      "MPS backend (v0.6.0) does not support 3-qubit gates (Toffoli/Fredkin); use method='statevector' or transpile "
      "to 1q + 2q";
  const std::string noise = "MPS backend does not support noise channels; use method='density_matrix' or 'statevector'";
  const std::string dynamic =
      "MPS backend does not support dynamic circuits (Reset/IfEq/IfElse/WhileLoop/ForLoop/Switch); use "
      "method='statevector'";
  const NoiseChannel flip{NoiseKind::BitFlip, 0.1};

  const struct {
    const char* what;
    std::function<void(Circuit&)> build;
    std::string message;
  } cases[] = {
      {"toffoli", [](Circuit& c) { c.ccx(0, 1, 2); }, three},
      {"fredkin", [](Circuit& c) { c.h(0); c.cswap(2, 0, 1); }, three},
      {"noise", [&](Circuit& c) { c.add_noise(flip, 1); }, noise},
      {"reset", [](Circuit& c) { c.reset(0); }, dynamic},
      {"if", [](Circuit& c) { c.x(0); c.c_if_last({0}, 1); }, dynamic},
      {"if-else", [](Circuit& c) { c.add_if_else({0}, 1, {}, std::nullopt); }, dynamic},
      {"while", [](Circuit& c) { c.add_while_loop({0}, 1, {}, 3); }, dynamic},
      {"for", [](Circuit& c) { c.add_for_loop(2, {}); }, dynamic},
      {"switch", [](Circuit& c) { c.add_switch({0}, {SwitchCase{1, {}}}); }, dynamic},
      {"noise before toffoli", [&](Circuit& c) { c.add_noise(flip, 0); c.ccx(0, 1, 2); }, noise},
      {"toffoli before reset", [](Circuit& c) { c.ccx(0, 1, 2); c.reset(0); }, three},
  };
  for (const auto& c : cases) {
    Circuit circuit(3);
    c.build(circuit);
    EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), circuit, 10); }), c.message) << c.what;
  }

  ExecutionEngine single = mps_engine();
  single.precision = Precision::F32;
  // Noise with zero qubits would fail other checks, so the F32 message shows that precision is
  // checked first.
  Circuit no_qubits(0);  // with noise: precision is checked before anything else
  no_qubits.instructions.push_back(ApplyNoise{flip, 0});
  EXPECT_EQ(fatal_message([&] { run_mps(single, no_qubits, 1); }), f32);

  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), Circuit(0), 1); }), "Mps::new requires n_qubits >= 1");
  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(0), Circuit(2), 1); }), "Mps::new requires max_bond_dim >= 1");
  // Above 20 qubits no dense vector is formed, so shots = 0 is refused.
  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), Circuit(21), 0); }),
            "MPS shots=0 requires n_qubits ≤ 20 for statevector contract; use shots > 0 for direct sampling at "
            "larger N");

  // Operands the circuit builders never produce: a missing one and a repeated one.
  Circuit broken(3);
  // CZ with one operand reaches index 1 of a one-element list.
  broken.instructions.push_back(ApplyGate{Gate::make(GateKind::CZ), {1}});
  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), broken, 0); }),
            "index out of bounds: the len is 1 but the index is 1");
  broken.instructions[0] = ApplyGate{Gate::make(GateKind::CZ), {1, 1}};
  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), broken, 0); }),
            "multi-qubit gate operands 중복: [1, 1] (gate operands 는 distinct 해야 함)");
}

// The generator is made once, only for shots > 0, and only after every gate went through.
TEST_F(MpsPathFailure, GeneratorIsCreatedOnlyForShotsAfterTheGates) {
  int made = 0;
  // Counts how many generators run_mps asks for.
  const RngFactory factory = [&made] {
    ++made;
    return ChaCha12Rng::seed_from_u64(4);
  };
  Circuit bell(3);
  bell.h(0);
  bell.cx(0, 2);
  bell.measure_all();

  // shots = 0 asks for no generator, and shots = 5 asks for exactly one.
  run_mps(mps_engine(), bell, 0, factory);
  EXPECT_EQ(made, 0);
  run_mps(mps_engine(), bell, 5, factory);
  EXPECT_EQ(made, 1);

  Circuit refused = bell;
  refused.add_noise(NoiseChannel{NoiseKind::PhaseFlip, 0.5}, 0);
  EXPECT_NE(fatal_message([&] { run_mps(mps_engine(), refused, 5, factory); }), "<no error>");
  Circuit bad_gate(2);
  // A NaN angle fails inside the gate's decomposition, so the run stops before any sampling.
  bad_gate.crx(1, 0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), bad_gate, 5, factory); }), "Singular value was NaN");
  // Only the first 14 characters are compared.
  EXPECT_EQ(fatal_message([&] { run_mps(mps_engine(), Circuit(21), 0, factory); }).substr(0, 14), "MPS shots=0 re");
  // None of the three failing runs asked for a generator, so the count is still 1.
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace velmora::sim
