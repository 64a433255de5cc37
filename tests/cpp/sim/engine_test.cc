/*
 * Tests the execution engine against dense references and fixed expected outcomes. The typed
 * fixture runs each typed test in float and double, reaching the statevector and density-matrix
 * backends through run with a seeded engine built by engine_for. Typed supplies the precision, the
 * result alternatives and the tolerance for each scalar type, and std::get on the result variant
 * picks the expected alternative. fatal_text turns a thrown FatalError into its message so tests
 * can compare exact texts. The reporter test swaps the process-wide fatal reporter and puts the
 * default back at its end.
 */
#include "velmora/sim/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "testing/dense_reference.h"
#include "testing/random_circuit.h"
#include "velmora/core/panic.h"

namespace velmora::sim {
namespace {

using testing::cd;
using testing::Dense;

// Returns the FatalError message, or a marker text when f returns normally, so a missing failure
// shows up as an unequal string instead of passing.
template <typename F>
std::string fatal_text(F&& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

// Only seed, precision and backend are set; a nullopt seed asks for an unseeded run, as the seeds
// test does after reset.
ExecutionEngine engine_for(BackendKind backend, Precision precision, std::optional<uint64_t> seed = 7) {
  ExecutionEngine e;
  e.seed = seed;
  e.precision = precision;
  e.backend = backend;
  return e;
}

// Declared but specialised only for float and double, so any other TypeParam fails to compile.
template <typename T>
struct Typed;
template <>
struct Typed<float> {
  static constexpr Precision kPrecision = Precision::F32;
  using Sv = StatevectorF32;
  using Dm = DensityF32;
  // Float tolerance; the tests widen it tenfold for amplitudes and twentyfold for density entries.
  static constexpr double kTol = 2e-5;
};
template <>
struct Typed<double> {
  static constexpr Precision kPrecision = Precision::F64;
  using Sv = StatevectorF64;
  using Dm = DensityF64;
  static constexpr double kTol = 1e-12;
};

template <typename T>
class EngineTypedTest : public ::testing::Test {
 protected:
  using Info = Typed<T>;
  // std::get throws bad_variant_access if the engine returns a different alternative, which fails
  // the test.
  typename Info::Sv run_sv(const Circuit& c, uint64_t shots, std::optional<uint64_t> seed = 7) {
    return std::get<typename Info::Sv>(run(engine_for(BackendKind::Statevector, Info::kPrecision, seed), c, shots));
  }
  typename Info::Dm run_dm(const Circuit& c, uint64_t shots, std::optional<uint64_t> seed = 7) {
    return std::get<typename Info::Dm>(
        run(engine_for(BackendKind::DensityMatrix, Info::kPrecision, seed), c, shots));
  }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(EngineTypedTest, Precisions);

using testing::random_circuit;

// Starts from |0...0>, lifts each gate's local matrix to the full 2^n space at its targets and
// multiplies; every instruction is read as an ApplyGate, so the circuit must hold gates only.
std::vector<cd> reference_state(const Circuit& c) {
  // One amplitude per basis state: n_qubits 3 gives 8 entries.
  std::vector<cd> psi(size_t{1} << c.n_qubits);
  psi[0] = 1.0;
  for (const auto& ins : c.instructions) {
    const auto& g = ins.as<ApplyGate>();
    std::vector<size_t> t(g.targets.begin(), g.targets.end());
    psi = testing::apply(testing::lift(testing::local_gate_matrix(g.gate), t, c.n_qubits), psi);
  }
  return psi;
}

// Every gate of the catalogue, on random operands, against full dense matrices.
TYPED_TEST(EngineTypedTest, RandomCircuitsMatchDenseReference) {
  using T = TypeParam;
  // Fixed seed, so every run checks the same circuits.
  std::mt19937_64 gen(1234);
  for (size_t n = 1; n <= 8; ++n) {
    for (int trial = 0; trial < 3; ++trial) {
      // Gate count grows with width: n = 8 gives 6 + 24 = 30 gates.
      const Circuit c = random_circuit(n, 6 + 3 * n, gen);
      const auto want = reference_state(c);
      // Zero shots returns the final state without sampling.
      const auto sv = this->run_sv(c, 0);
      ASSERT_EQ(sv.state.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(sv.state.amplitudes[i].re, want[i].real(), Typed<T>::kTol * 10) << "n=" << n << " i=" << i;
        EXPECT_NEAR(sv.state.amplitudes[i].im, want[i].imag(), Typed<T>::kTol * 10) << "n=" << n << " i=" << i;
      }
      if (n > 6) continue;  // 4^n density entries: keep the density check small
      const auto dm = this->run_dm(c, 0);
      for (size_t r = 0; r < want.size(); ++r)
        for (size_t col = 0; col < want.size(); ++col) {
          // For a pure state rho = psi psi-dagger, so entry (r, col) is psi[r] times
          // conj(psi[col]).
          const cd e = want[r] * std::conj(want[col]);
          const auto got = dm.density.at(r, col);
          EXPECT_NEAR(got.re, e.real(), Typed<T>::kTol * 20);
          EXPECT_NEAR(got.im, e.imag(), Typed<T>::kTol * 20);
        }
    }
  }
}

TYPED_TEST(EngineTypedTest, StaticBellRun) {
  Circuit c(2);
  c.h(0);
  c.cx(0, 1);
  c.measure_all();
  // The same seed twice must give identical counts.
  const auto a = this->run_sv(c, 1000, 7);
  const auto b = this->run_sv(c, 1000, 7);
  EXPECT_EQ(a.counts, b.counts);
  uint64_t total = 0;
  for (const auto& [key, n] : a.counts) {
    EXPECT_TRUE(key == "00" || key == "11") << key;
    total += n;
  }
  EXPECT_EQ(total, 1000u);
  // Each Bell outcome expects about 500 of 1000 shots; 400 is a loose lower bound.
  EXPECT_GT(a.counts.at("00"), 400u);
  // Measurement does not collapse the returned state on this path.
  const TypeParam r = static_cast<TypeParam>(0.7071067811865476);
  EXPECT_NEAR(a.state.amplitudes[0].re, r, 1e-6);
  EXPECT_NEAR(a.state.amplitudes[3].re, r, 1e-6);
  // Zero shots samples nothing, so the counts are empty.
  EXPECT_EQ(this->run_sv(c, 0).counts.size(), 0u);
}

TYPED_TEST(EngineTypedTest, KeyFormsAndWidths) {
  Circuit c(2);
  c.x(0);
  // The key "100" shows cbit 2 as the leftmost character: the highest cbit index is written first.
  c.measure(0, 2);  // n_cbits = 3, cbits 0 and 1 never written
  auto counts = this->run_sv(c, 50).counts;
  EXPECT_EQ(counts, (Counts{{"100", 50}}));
  EXPECT_EQ(this->run_dm(c, 50).counts, (Counts{{"100", 50}}));
  // MeasureAll takes precedence over Measure pairs and uses n_qubits characters.
  Circuit d(3);
  d.x(1);
  d.measure(1, 0);
  d.measure_all();
  // Only qubit 1 is set, so the three-character key has its middle character at 1.
  EXPECT_EQ(this->run_sv(d, 10).counts, (Counts{{"010", 10}}));  // dynamic: Measure before MeasureAll
  Circuit e(3);
  e.x(1);
  e.measure_all();
  EXPECT_EQ(this->run_sv(e, 10).counts, (Counts{{"010", 10}}));
  EXPECT_EQ(this->run_dm(e, 10).counts, (Counts{{"010", 10}}));
}

TYPED_TEST(EngineTypedTest, GlobalPhase) {
  Circuit c(1);
  c.global_phase = 0.5;
  const auto sv = this->run_sv(c, 0);
  // Exact equality: the amplitude must be exactly cos(0.5) + i sin(0.5), about 0.8776 + 0.4794i,
  // cast to the precision.
  EXPECT_EQ(sv.state.amplitudes[0].re, static_cast<TypeParam>(std::cos(0.5)));
  EXPECT_EQ(sv.state.amplitudes[0].im, static_cast<TypeParam>(std::sin(0.5)));
  const auto dm = this->run_dm(c, 0);
  EXPECT_EQ(dm.density.at(0, 0).re, 1);  // no phase on rho
  EXPECT_EQ(dm.density.at(0, 0).im, 0);
}

// Known outcomes of the control-flow variants, on both per-shot paths.
TYPED_TEST(EngineTypedTest, ControlFlowSemantics) {
  // Each case pairs a circuit with the counts both backends must give for 20 shots.
  struct Case {
    const char* name;
    Circuit circuit;
    Counts expected;
  };
  std::vector<Case> cases;
  {
    Circuit c(2);
    c.x(0);
    c.measure(0, 0);
    c.x(1);
    c.c_if_last({0}, 1);
    c.measure(1, 1);
    cases.push_back({"c_if_last takes", c, {{"11", 20}}});
  }
  {
    Circuit c(2);
    c.x(1);
    c.measure(1, 1);
    c.x(0);
    // Value 2 is binary 10 with cbit 0 as least significant bit: cbit 1 is 1 and cbit 0 is still
    // 0, so the X runs and the key is "11".
    c.c_if_last({0, 1}, 2);  // first index is the least significant bit
    c.measure(0, 0);
    cases.push_back({"multi-bit condition", c, {{"11", 20}}});
  }
  {
    Circuit c(2);
    c.measure(0, 0);
    c.measure(1, 1);
    // Built directly: c_if_last would widen the register to cover cbit 5.
    c.instructions.emplace_back(IfEq{{5}, 0, Box<Instruction>(ApplyGate{Gate::make(GateKind::X), {0}})});
    c.measure(0, 0);
    cases.push_back({"out-of-register bit", c, {{"01", 20}}});
  }
  {
    Circuit then_b(1), else_b(1);
    then_b.x(0);
    else_b.measure(0, 0);
    Circuit c(1);
    c.measure(0, 0);
    // Cbit 0 is 0, so the else branch runs and measures 0 again; then X and a measure into cbit 1
    // give "10".
    c.add_if_else({0}, 1, then_b.instructions, else_b.instructions);
    c.x(0);
    c.measure(0, 1);
    cases.push_back({"if-else takes else", c, {{"10", 20}}});
  }
  {
    Circuit body(1);
    body.x(0);
    Circuit c(1);
    // Three X flips leave qubit 0 at 1.
    c.add_for_loop(3, body.instructions);
    c.measure(0, 0);
    cases.push_back({"for loop x3", c, {{"1", 20}}});
  }
  {
    Circuit body(1);
    body.x(0);
    Circuit c(1);
    c.add_while_loop({0}, 0, body.instructions, 0);  // max_iters 0 never runs
    c.measure(0, 0);
    cases.push_back({"while max_iters 0", c, {{"0", 20}}});
  }
  {
    Circuit body(1);
    body.h(0);
    body.measure(0, 0);
    Circuit c(1);
    // Each iteration gives a 1 with probability 1/2, so 1000 failures in a row has chance 2^-1000.
    c.add_while_loop({0}, 0, body.instructions, 1000);  // repeat until a 1 is measured
    cases.push_back({"repeat until success", c, {{"1", 20}}});
  }
  {
    // Cases (1 -> A), (none -> B), (1 -> C), (none -> D): v = 1 runs A, else D.
    auto branch = [](uint64_t cbit) {
      // Each branch flips qubit 1 and measures it into its own cbit, so the key shows which branch
      // ran: v = 1 sets cbits 0 and 1 ("00011"), v = 0 sets only cbit 4 ("10000").
      Circuit b(2);
      b.x(1);
      b.measure(1, cbit);
      return b.instructions;
    };
    for (int v = 0; v < 2; ++v) {
      Circuit c(2);
      if (v) c.x(0);
      c.measure(0, 0);
      c.add_switch({0}, {SwitchCase{1, branch(1)}, SwitchCase{std::nullopt, branch(2)}, SwitchCase{1, branch(3)},
                         SwitchCase{std::nullopt, branch(4)}});
      cases.push_back({"switch", c, {{v ? "00011" : "10000", 20}}});
    }
  }
  {
    Circuit c(2);
    c.measure(0, 0);
    c.add_switch({0}, {SwitchCase{1, {}}});  // no match, no default: nothing runs
    c.x(1);
    c.measure(1, 1);
    // Only the X on qubit 1 shows, in cbit 1, giving "10".
    cases.push_back({"switch without match", c, {{"10", 20}}});
  }
  {
    Circuit c(1);
    c.x(0);
    c.reset(0);
    c.measure(0, 0);
    // Reset returns qubit 0 to 0 after the X.
    cases.push_back({"reset", c, {{"0", 20}}});
  }
  // Both per-shot paths must give the same counts for every case.
  for (const auto& k : cases) {
    EXPECT_EQ(this->run_sv(k.circuit, 20).counts, k.expected) << k.name;
    EXPECT_EQ(this->run_dm(k.circuit, 20).counts, k.expected) << k.name << " (density)";
  }
}

TYPED_TEST(EngineTypedTest, PerShotRecordingAndLastState) {
  // Gates and a Reset with no measurement: no counts even with shots.
  Circuit c(1);
  c.x(0);
  c.reset(0);
  // With no measurement there are no keys to count.
  EXPECT_TRUE(this->run_sv(c, 10).counts.empty());
  // Noise without measurement: trajectories run, no counts, last state kept.
  Circuit n(1);
  // Bit flip with probability 1 always flips, so the final state is |1>.
  n.add_noise(NoiseChannel{NoiseKind::BitFlip, 1.0}, 0);
  const auto sv = this->run_sv(n, 100);
  EXPECT_TRUE(sv.counts.empty());
  EXPECT_EQ(sv.state.amplitudes[1].re, 1);
  // shots = 0 still makes one run and keeps its collapsed state.
  Circuit m(1);
  m.x(0);
  m.measure(0, 0);
  m.x(0);
  // The single run collapses to |1> at the measure, then the X takes it to |0>.
  const auto zero = this->run_sv(m, 0);
  EXPECT_TRUE(zero.counts.empty());
  EXPECT_EQ(zero.state.amplitudes[0].re, 1);
}

// Noise trajectories on the state vector follow the exact density-matrix
// probabilities; the density path's static noise gives the same rho for any seed.
TYPED_TEST(EngineTypedTest, NoiseTrajectoriesMatchDensity) {
  Circuit c(2);
  c.h(0);
  c.add_noise(NoiseChannel{NoiseKind::AmplitudeDamping, 0.3}, 0);
  c.cx(0, 1);
  c.add_noise(NoiseChannel{NoiseKind::Depolarizing, 0.2}, 1);
  c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 0);
  c.measure_all();
  const uint64_t shots = 20000;
  const auto dm1 = this->run_dm(c, shots, 1);
  const auto dm2 = this->run_dm(c, shots, 2);
  const auto e1 = dm1.density.data(), e2 = dm2.density.data();
  // Bitwise equal entries across seeds 1 and 2: the density path's noise uses no random draws.
  ASSERT_TRUE(std::equal(e1.begin(), e1.end(), e2.begin(), e2.end()));
  const auto probs = dm1.density.diagonal_probabilities();
  const auto sv = this->run_sv(c, shots, 3);
  for (size_t i = 0; i < 4; ++i) {
    const std::string key = full_register_key(i, 2);
    const double got = sv.counts.count(key) ? static_cast<double>(sv.counts.at(key)) : 0.0;
    // Binomial standard deviation: p = 0.25 with 20000 shots gives sqrt(3750), about 61; the +1
    // keeps zero-probability cells from needing exactly zero hits.
    const double sigma = std::sqrt(shots * probs[i] * (1 - probs[i]));
    EXPECT_NEAR(got, shots * probs[i], 5 * sigma + 1) << key;
  }
}

TYPED_TEST(EngineTypedTest, BodyQubitOutsideStateIsRefused) {
  // The loop accepts a body that touches qubit 3; only the run checks it against the two-qubit
  // state.
  Circuit wide(4);
  wide.x(3);
  Circuit c(2);
  c.add_for_loop(1, wide.instructions);
  EXPECT_EQ(fatal_text([&] { this->run_sv(c, 1); }), "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=2)");
  EXPECT_EQ(fatal_text([&] { this->run_dm(c, 1); }), "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=2)");
  Circuit m(4);
  m.measure(3, 0);
  Circuit d(2);
  // No else branch; the out-of-range qubit lies in the then branch.
  d.add_if_else({0}, 0, m.instructions, std::nullopt);
  EXPECT_EQ(fatal_text([&] { this->run_sv(d, 1); }), "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=2)");
  // A zero-qubit circuit fails when run, with its own message.
  EXPECT_EQ(fatal_text([&] { this->run_sv(Circuit(0), 1); }), "qubit 수는 1 이상이어야 합니다");
}

TEST(EngineTest, WideConditionsAreNotFolded) {
  std::vector<uint8_t> reg(70, 0);
  IndexList wide(66);
  std::iota(wide.begin(), wide.end(), 0);
  reg[0] = 1;
  EXPECT_TRUE(condition_equals(wide, reg, 1));
  // With 66 selector bits, folding into 64 bits would drop bit 64 and wrongly match 1 here.
  reg[64] = 1;  // bit 64 set: the wide value is 2^64 + 1, equal to no 64-bit value
  EXPECT_FALSE(condition_equals(wide, reg, 1));
  EXPECT_FALSE(condition_equals(wide, reg, 0));
  reg[64] = 0;
  reg[65] = 0;
  IndexList beyond = wide;
  beyond.push_back(500);  // entry past the register reads 0
  EXPECT_TRUE(condition_equals(beyond, reg, 1));

  // A switch over 65 cbits with bit 64 set takes the default, not label 0.
  Circuit c(1);
  c.x(0);
  // Measuring into cbit 64 widens the register to 65 cbits.
  c.measure(0, 64);
  Circuit hit(1);
  hit.measure(0, 0);  // writes 1 into cbit 0
  IndexList sel(65);
  std::iota(sel.begin(), sel.end(), 0);
  // The selector value is 2^64 (cbit 64 set, cbit 0 clear); a 64-bit fold would read 0 and take
  // the empty case 0, while the default writes 1 into cbit 0.
  c.add_switch(sel, {SwitchCase{0, {}}, SwitchCase{std::nullopt, hit.instructions}});
  const auto sv = std::get<StatevectorF64>(run(engine_for(BackendKind::Statevector, Precision::F64), c, 3));
  // The first character is cbit 64 and the last is cbit 0; both at 1 shows the default ran.
  EXPECT_EQ(sv.counts.begin()->first.front(), '1');
  EXPECT_EQ(sv.counts.begin()->first.back(), '1');
}

TEST(EngineTest, SeedsReproduceAndEntropyRuns) {
  Circuit c(3);
  for (uint64_t q = 0; q < 3; ++q) c.h(q);
  c.add_noise(NoiseChannel{NoiseKind::Depolarizing, 0.5}, 1);
  c.measure_all();
  // Seed 0 is a real seed, so two runs must match.
  auto e = engine_for(BackendKind::Statevector, Precision::F64, 0);
  EXPECT_EQ(std::get<StatevectorF64>(run(e, c, 500)).counts, std::get<StatevectorF64>(run(e, c, 500)).counts);
  // Unseeded runs vary, so only the shot total is checked.
  e.seed.reset();
  uint64_t total = 0;
  const auto unseeded = std::get<StatevectorF64>(run(e, c, 200));
  for (const auto& [k, v] : unseeded.counts) total += v;
  EXPECT_EQ(total, 200u);
  // A bond dimension of 0 is refused; 5 is stored as given.
  EXPECT_EQ(fatal_text([&] { e.with_mps_bond_dim(0); }), "max_bond_dim must be >= 1");
  EXPECT_EQ(e.with_mps_bond_dim(5).mps_bond_dim, 5u);
}

// A 20-qubit static run: 100 000 shots follow the probabilities (chi-square).
TEST(EngineTest, LargeStaticRunFollowsProbabilities) {
  Circuit c(20);
  std::mt19937_64 gen(99);
  std::uniform_real_distribution<double> angle(0.0, 3.0);
  // The seeded generator keeps the angles, and so the expected distribution, the same on every
  // run.
  for (uint64_t q = 0; q < 20; ++q) c.ry(q, angle(gen));
  for (uint64_t q = 0; q + 1 < 20; ++q) c.cx(q, q + 1);
  // Keys over the low 3 qubits only, so each cell has a large expected count.
  c.measure(0, 0);
  c.measure(1, 1);
  c.measure(2, 2);
  const uint64_t shots = 100000;
  const auto sv = std::get<StatevectorF64>(run(engine_for(BackendKind::Statevector, Precision::F64), c, shots));
  std::vector<double> p(8, 0.0);
  for (size_t i = 0; i < sv.state.size(); ++i) {
    const auto a = sv.state.amplitudes[i];
    // Marginal over the low three qubits: index 13 (binary 1101) adds to p[5].
    p[i & 7] += a.re * a.re + a.im * a.im;
  }
  double chi2 = 0;
  for (size_t k = 0; k < 8; ++k) {
    const double expected = shots * p[k];
    const std::string key = full_register_key(k, 3);
    const double got = sv.counts.count(key) ? static_cast<double>(sv.counts.at(key)) : 0.0;
    // Cells with zero expected count are skipped to avoid dividing by zero.
    if (expected > 0) chi2 += (got - expected) * (got - expected) / expected;
  }
  EXPECT_LT(chi2, 30.0);  // 7 degrees of freedom; p < 1e-4 beyond 30
}

TEST(EngineTest, CheckedEntry) {
  Circuit c(1);
  c.h(0);
  // In this build a CUDA run comes back as a GpuError value instead of throwing.
  auto f64 = run_checked(engine_for(BackendKind::Cuda, Precision::F64), c, 1);
  ASSERT_TRUE(std::holds_alternative<gpu::GpuError>(f64));
  EXPECT_EQ(std::get<gpu::GpuError>(f64).display(),
            "지원되지 않음: cuda statevector f64: velmora 이 'gpu-cuda' feature 없이 빌드됨");
  auto f32 = run_checked(engine_for(BackendKind::Cuda, Precision::F32), c, 1);
  // rfind with position 0 is a prefix test: the f32 message may carry more text after this part.
  EXPECT_EQ(std::get<gpu::GpuError>(f32).display().rfind(
                "지원되지 않음: cuda statevector: velmora 이 'gpu-cuda' feature 없이 빌드됨.", 0),
            0u);
  // A CPU backend returns an ordinary result through the same checked entry.
  EXPECT_TRUE(std::holds_alternative<SimulationResult>(run_checked(engine_for(BackendKind::Statevector, Precision::F32), c, 1)));
}

// Reports are silenced on a thread only while it is inside a run, and the
// switch is cleared while a failure unwinds.
TEST(EngineTest, CheckedEntrySuppressesReportsPerThread) {
  // Static so the reporter lambda can reach them without a capture.
  static std::mutex mu;
  static std::vector<std::string> reports;
  set_fatal_reporter([](const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(m);
  });
  install_velmora_fatal_hook();
  Circuit bad(0);
  // The zero-qubit run throws inside the checked entry; afterwards suppression must be off again
  // on this thread.
  auto failing_run = [&] {
    EXPECT_THROW(run_checked(engine_for(BackendKind::Statevector, Precision::F64), bad, 1), FatalError);
    EXPECT_FALSE(fatal_output_suppressed());
  };
  std::atomic<bool> go{false};
  // Both threads spin until go is set, so their failures overlap in time.
  std::thread a([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) failing_run();
  });
  std::thread b([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      Circuit c(1);
      EXPECT_THROW(c.x(3), FatalError);  // a builder error outside any run is reported
    }
  });
  go = true;
  a.join();
  b.join();
  failing_run();
  Circuit c(1);
  EXPECT_THROW(c.x(3), FatalError);
  std::lock_guard<std::mutex> lock(mu);
  // 21 reports: 20 builder errors on thread b and one on the main thread; none of the 21 failed
  // runs reports.
  EXPECT_EQ(reports.size(), 21u);
  // Each report is the builder's message for qubit 3 in a one-qubit circuit.
  for (const auto& r : reports) EXPECT_EQ(r, "큐비트 인덱스 3가 범위를 벗어남 (n_qubits=1)");
  // Restores the default reporter so later tests report normally.
  set_fatal_reporter(default_fatal_reporter);
}

}  // namespace
}  // namespace velmora::sim
