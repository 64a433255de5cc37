// Noisy shots walked as a shared tree against the per-shot walk: same counts, same per-shot keys, same last state.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/random_circuit.h"
#include "velmora/core/channels.h"
#include "velmora/core/kernels.h"
#include "velmora/core/noise.h"
#include "velmora/core/threads.h"
#include "velmora/sampling/measurement.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/shot_observer.h"
#include "velmora/sim/trajectory_tree.h"

namespace velmora::sim {
namespace {

// Records the key passed to each shot in call order. A null key is logged as "-", so shots without
// a key still take a slot and the two walks' key lists line up position by position.
class KeyLog : public ShotObserver {
 public:
  void on_shot(const std::string* key) override { keys.push_back(key ? *key : "-"); }
  std::vector<std::string> keys;
};

struct Outcome {
  SimulationResult result;
  std::vector<std::string> keys;
};

// Runs the circuit once through the engine with the given thread count, precision and seed, and
// returns the result with every shot key in order. When per_shot_walk is set, the
// ScopedPerShotWalk object is built before the run and destroyed only on return, so it spans the
// whole run; otherwise the optional stays empty. The observer guard also spans the run.
// set_num_threads changes a global setting, which the fixture's TearDown puts back.
Outcome run_with(const Circuit& c, uint64_t shots, uint64_t seed, Precision precision, bool per_shot_walk,
                 size_t threads = 1) {
  set_num_threads(threads);
  KeyLog log;
  ScopedShotObserver observe(&log);
  std::optional<ScopedPerShotWalk> reference;
  if (per_shot_walk) reference.emplace();
  ExecutionEngine e;
  e.seed = seed;
  e.precision = precision;
  Outcome out{run(e, c, shots), {}};
  // The log is filled while run executes, so the keys can only be moved out after it returns.
  out.keys = std::move(log.keys);
  return out;
}

// Sv selects the variant alternative, and std::get throws if a result holds the other precision.
// Amplitudes are compared with exact ==. Mismatches are counted rather than asserted one by one,
// so a failure reports how many amplitudes differ.
template <typename Sv>
void expect_same(const Outcome& ref, const Outcome& got, const std::string& what) {
  const auto& a = std::get<Sv>(ref.result);
  const auto& b = std::get<Sv>(got.result);
  EXPECT_EQ(a.counts, b.counts) << what;
  EXPECT_EQ(ref.keys, got.keys) << what;
  // ASSERT stops the comparison before indexing if the two states have different sizes.
  ASSERT_EQ(a.state.size(), b.state.size()) << what;
  size_t differing = 0;
  for (size_t i = 0; i < a.state.size(); ++i) differing += a.state.amplitudes[i] == b.state.amplitudes[i] ? 0 : 1;
  EXPECT_EQ(differing, 0u) << what;
}

// Both walks get the same seed and thread count at each precision. Only the walk choice differs
// between ref and got.
void compare(const Circuit& c, uint64_t shots, uint64_t seed, const std::string& name, size_t threads = 1) {
  for (Precision precision : {Precision::F32, Precision::F64}) {
    const Outcome ref = run_with(c, shots, seed, precision, true, threads);
    const Outcome got = run_with(c, shots, seed, precision, false, threads);
    const std::string what = name + (precision == Precision::F32 ? " f32" : " f64");
    if (precision == Precision::F32) {
      expect_same<StatevectorF32>(ref, got, what);
    } else {
      expect_same<StatevectorF64>(ref, got, what);
    }
  }
}

// Calls a channel factory and dereferences its result; the error text is discarded.
NoiseChannel channel(std::optional<NoiseChannel> (*make)(double, std::string*), double p) {
  std::string error;
  return *make(p, &error);
}

// Random gates with a Pauli channel after each, on each of the gate's qubits.
void add_noisy_layer(Circuit& c, size_t n_gates, const std::vector<NoiseChannel>& noise, std::mt19937_64& gen) {
  // For each gate, add_random_gates fills a scratch circuit with one gate, which is then copied
  // into c. The gate is followed by one noise channel per operand, chosen by gen() modulo the list
  // size. Everything draws from the one generator, so the seed alone fixes the circuit.
  for (size_t g = 0; g < n_gates; ++g) {
    Circuit one(c.n_qubits);
    testing::add_random_gates(one, 1, gen, std::uniform_real_distribution<double>(-4.0, 4.0));
    // The scratch circuit holds exactly one instruction, which is an ApplyGate.
    const auto& gate = std::get<ApplyGate>(one.instructions.front().v);
    c.add_gate(gate.gate, gate.targets);
    for (size_t i = 0; i < gate.gate.arity(); ++i) c.add_noise(noise[gen() % noise.size()], gate.targets[i]);
  }
}

class TrajectoryTreeTest : public ::testing::Test {
 protected:
  // threads_ is read when the fixture is built, before any test changes the count, and is restored
  // after each test.
  void TearDown() override { set_num_threads(threads_); }
  const size_t threads_ = num_threads();
};

// What follows the noisy stretch varies: a final measure_all, a subset
// measured into a wider register, mid-circuit measurement and reset with
// amplitude damping and two-qubit depolarizing after them, or nothing measured.
TEST_F(TrajectoryTreeTest, TreeEqualsPerShotWalk) {
  const std::vector<NoiseChannel> pauli = {channel(NoiseChannel::depolarizing, 0.2),
                                           channel(NoiseChannel::bit_flip, 0.1),
                                           channel(NoiseChannel::phase_flip, 0.15)};
  std::string error;
  const NoiseChannel damp = channel(NoiseChannel::amplitude_damping, 0.3);
  const NoiseChannel dep2 = *NoiseChannel::two_qubit_depolarizing(0.2, &error);
  using Tail = std::function<void(Circuit&, std::mt19937_64&)>;
  // Each tail appends the part of the circuit that follows the noisy stretch.
  const std::vector<std::pair<std::string, Tail>> tails = {
      {"measure_all", [](Circuit& c, std::mt19937_64&) { c.measure_all(); }},
      {"subset", [](Circuit& c, std::mt19937_64&) {
         c.measure(1, 3);
         c.measure(0, 0);
       }},
      {"mid-circuit", [&](Circuit& c, std::mt19937_64& gen) {
         c.measure(0, 1);
         c.reset(1);
         c.add_noise(damp, 0);
         c.add_channel(dep2, {0, 1});
         testing::add_random_gates(c, 4, gen, std::uniform_real_distribution<double>(-4.0, 4.0));
         c.measure_all();
       }},
      {"unmeasured", [](Circuit&, std::mt19937_64&) {}},
  };
  // A single generator serves all sizes and tails, so each circuit differs from the others while
  // the whole test stays reproducible.
  std::mt19937_64 gen(5);
  for (size_t n : {2, 4, 7, 13}) {
    for (const auto& [name, tail] : tails) {
      Circuit c(n);
      if (name == "subset") c.n_cbits = 5;
      testing::add_random_gates(c, 3, gen, std::uniform_real_distribution<double>(-4.0, 4.0));
      // The 13-qubit circuits get 12 noisy gates instead of 25.
      add_noisy_layer(c, n >= 13 ? 12 : 25, pauli, gen);
      tail(c, gen);
      for (uint64_t shots : {0, 1, 150}) {
        // At n=13, shot counts above 1 are capped at 40, so 150 runs as 40 while the label still
        // reads shots=150. The seed is 3+n, for example 10 at n=7.
        compare(c, n >= 13 && shots > 1 ? 40 : shots, 3 + n,
                name + " n=" + std::to_string(n) + " shots=" + std::to_string(shots));
      }
    }
  }
}

// Past the parallel threshold with 2 threads, and more shots than one batch holds.
TEST_F(TrajectoryTreeTest, ThreadsAndBatchesChangeNothing) {
  const std::vector<NoiseChannel> pauli = {channel(NoiseChannel::depolarizing, 0.1)};
  std::mt19937_64 gen(9);
  Circuit wide(14);
  add_noisy_layer(wide, 16, pauli, gen);
  wide.measure_all();
  // Both walks run with 2 threads on 14 qubits.
  compare(wide, 12, 4, "14 qubits, 2 threads", 2);
  // Only the tree walk is run here, with 1 and 2 threads, so the comparison checks that the thread
  // count alone leaves counts, keys and state unchanged.
  const Outcome one = run_with(wide, 12, 4, Precision::F64, false, 1);
  const Outcome two = run_with(wide, 12, 4, Precision::F64, false, 2);
  expect_same<StatevectorF64>(one, two, "1 vs 2 threads");

  Circuit small(3);
  add_noisy_layer(small, 10, {channel(NoiseChannel::depolarizing, 0.3)}, gen);
  small.measure_all();
  compare(small, 9000, 12, "9000 shots");
}

// The shots one by one from |0...0>, instruction by instruction: counts, the
// last state and the generator afterwards.
struct FreshRuns {
  // Keyed by cbit_register_key of each shot's final register.
  Counts counts;
  StateVector<double> state;
  // Holds the generator after every shot, to check how much the tree walk consumed.
  ChaCha12Rng rng;
};
// Builds the reference without the engine: each shot restarts from a fresh state and a zeroed
// register and dispatches every instruction with one shared generator. With zero shots, one pass
// still runs, so the state and generator advance while counts stay empty.
FreshRuns fresh_runs(const Circuit& c, uint64_t shots, uint64_t seed) {
  FreshRuns out{{}, {}, ChaCha12Rng::seed_from_u64(seed)};
  for (uint64_t r = 0; r < std::max<uint64_t>(shots, 1); ++r) {
    out.state = StateVector<double>(c.n_qubits);
    std::vector<uint8_t> reg(c.n_cbits, 0);
    for (const auto& ins : c.instructions) dispatch_instruction(ins, out.state, reg, out.rng);
    if (shots > 0) ++out.counts[cbit_register_key(reg)];
  }
  return out;
}

// With room for only a few branch states, shots past it run on their own
// from the start; the results do not change, and the generator ends where
// the per-shot walk leaves it.
TEST_F(TrajectoryTreeTest, NarrowBranchBudgetGivesTheSameShots) {
  std::mt19937_64 gen(21);
  Circuit c(6);
  add_noisy_layer(c, 30, {channel(NoiseChannel::depolarizing, 0.3), channel(NoiseChannel::bit_flip, 0.2)}, gen);
  c.measure(2, 0);
  c.measure_all();
  const FreshRuns ref = fresh_runs(c, 500, 2);
  // 2^6 = 64 amplitudes times the size of one amplitude, which is one branch state's bytes.
  const uint64_t state_bytes = (uint64_t{1} << c.n_qubits) * sizeof(Complex<double>);
  // Budgets of 1 to 3 states force shots past the branch room; 1000 states leaves ample room.
  for (uint64_t branches : {1, 2, 3, 1000}) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
    // Calls the tree directly with 500 shots and a byte budget; the result pairs the final state
    // with the counts.
    const auto got = run_shared_trajectories_statevector<double>(c, 500, rng, branches * state_bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, ref.counts) << branches;
    EXPECT_TRUE(got->first.amplitudes == ref.state.amplitudes) << branches;
    // Equal next draws show that both walks consumed the same amount of randomness. ref.rng is
    // copied because ref is const and uniform advances the generator.
    EXPECT_EQ(rng.uniform(), ChaCha12Rng(ref.rng).uniform()) << branches;
  }
}

// The tree is taken only where it can reproduce the per-shot walk; elsewhere
// it declines before drawing anything.
TEST_F(TrajectoryTreeTest, DeclinesWithoutDrawing) {
  const NoiseChannel dep = channel(NoiseChannel::depolarizing, 0.1);
  const NoiseChannel damp = channel(NoiseChannel::amplitude_damping, 0.1);
  // Here a gate and a measurement come before the first noise channel.
  Circuit no_stretch(3);
  no_stretch.h(0);
  no_stretch.measure(0, 0);
  no_stretch.add_noise(dep, 1);
  // Here amplitude damping comes before the depolarizing channel.
  Circuit damping_first(3);
  damping_first.add_noise(damp, 0);
  damping_first.add_noise(dep, 1);
  Circuit control_flow(3);
  control_flow.add_noise(dep, 1);
  control_flow.measure(1, 0);
  // The if-else body reuses no_stretch's instructions.
  control_flow.add_if_else({0}, 1, no_stretch.instructions, std::nullopt);
  Circuit bad_operand(3);
  bad_operand.add_noise(dep, 1);
  bad_operand.instructions.emplace_back(Measure{7, 0});  // past the state: the per-shot walk refuses it
  Circuit ok(3);
  ok.add_noise(dep, 1);
  ok.measure_all();
  // Each circuit starts from a generator with the same seed, and 10 shots are run under the
  // default budget.
  for (const Circuit* c : {&no_stretch, &damping_first, &control_flow, &bad_operand, &ok}) {
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
    const bool taken = run_shared_trajectories_statevector<double>(*c, 10, rng).has_value();
    // Only the last circuit is expected to be accepted.
    EXPECT_EQ(taken, c == &ok);
    if (!taken) {
      // A declined call must leave the generator untouched, so its next draw matches the first
      // draw of a newly seeded one.
      EXPECT_EQ(rng.uniform(), ChaCha12Rng::seed_from_u64(1).uniform());
    }
  }
}

}  // namespace
}  // namespace velmora::sim
