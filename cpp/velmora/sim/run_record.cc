/*
 * Runs a circuit with options and records its keys, seed, sampling plan and elapsed time.
 * run_with_options applies the noise model and runs under a RecordingObserver, then obtains keys
 * in one of two ways. For a replayable plan, it re-samples the final result with a generator
 * rebuilt from the run's seed and checks the tally against the run's counts. Otherwise, it takes
 * the keys the observer collected shot by shot. Readout errors are then applied to the keys from a
 * separate generator stream, the counts are rebuilt from the flipped keys, and the keys are kept
 * as memory when requested.
 */
#include "velmora/sim/run_record.h"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "velmora/core/panic.h"
#include "velmora/sampling/measurement.h"
#include "velmora/sim/mps_path.h"
#include "velmora/sim/shot_observer.h"

namespace velmora::sim {
namespace {

// User-visible texts.
constexpr const char* kNotReplayable =
    "the run took the per-shot path (noise or mid-circuit measurement), so its final state is a single "
    "trajectory; run again with more shots instead";
constexpr const char* kNoChain =
    "this MPS result keeps no chain to sample from (results saved by an older velmora carry none); run again "
    "with more shots instead";
constexpr const char* kNoState = "this result keeps no state to sample from";
constexpr const char* kReplayMismatch =
    "internal error: per-shot memory replayed from the final state disagrees with the run's counts";

// The generator of readout draws: its own stream, derived from the run's seed.
constexpr uint64_t kReadoutStream = 0x726561646f757421ULL;

// Merges the lambdas passed to std::visit in replay_keys into one callable.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Looks only at the top-level instruction list, not into bodies.
bool top_level_noise(const Circuit& c) {
  return std::any_of(c.instructions.begin(), c.instructions.end(),
                     [](const Instruction& i) { return i.is<ApplyNoise>(); });
}

// One uniform draw per shot picks a basis index from the cumulative distribution. With
// measure_all, the key is the full register over n_qubits. Otherwise, each (qubit, cbit) pair
// copies bit `qubit` of the index into the register. For example, index 5 (binary 101) with the
// map {(0,0),(1,1)} gives cbit0=1 and cbit1=0. If nothing is measured, there are no keys and no
// draws.
std::vector<std::string> keys_from_cdf(const std::vector<double>& cdf, const SamplingPlan& plan, uint64_t shots,
                                       ChaCha12Rng& rng) {
  std::vector<std::string> keys;
  if (!plan.measure_all && plan.measure_map.empty()) return keys;
  keys.reserve(static_cast<size_t>(shots));
  std::vector<uint8_t> reg(static_cast<size_t>(plan.n_cbits));
  for (uint64_t s = 0; s < shots; ++s) {
    const size_t i = cdf_search(cdf, rng.uniform());
    if (plan.measure_all) {
      keys.push_back(full_register_key(i, plan.n_qubits));
      continue;
    }
    std::fill(reg.begin(), reg.end(), uint8_t{0});
    for (const auto& [qubit, cbit] : plan.measure_map)
      if (cbit < reg.size()) reg[cbit] = (qubit < 64 && ((i >> qubit) & 1u) != 0) ? 1 : 0;
    keys.push_back(cbit_register_key(reg));
  }
  return keys;
}

// Qubit whose measurement last writes each classical bit (by bit position),
// walking bodies too; -1 where no measurement writes the bit.
void scan_writers(const InstructionList& list, uint64_t n_qubits, std::vector<int64_t>& writer) {
  // note grows writer on demand, filling new positions with -1. A later measurement into the same
  // cbit overwrites the earlier qubit, so the last writer in text order wins, whichever branch
  // actually runs.
  auto note = [&](uint64_t cbit, uint64_t qubit) {
    if (cbit >= writer.size()) writer.resize(static_cast<size_t>(cbit) + 1, -1);
    writer[static_cast<size_t>(cbit)] = static_cast<int64_t>(qubit);
  };
  for (const auto& ins : list) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, Measure>) {
            note(op.cbit, op.qubit);
          } else if constexpr (std::is_same_v<Op, MeasureAll>) {
            for (uint64_t q = 0; q < n_qubits; ++q) note(q, q);
          } else if constexpr (std::is_same_v<Op, IfEq>) {
            // The single IfEq body is copied into a temporary list so the same scan handles it.
            scan_writers(InstructionList{*op.body}, n_qubits, writer);
          } else if constexpr (std::is_same_v<Op, IfElse>) {
            scan_writers(op.then_body, n_qubits, writer);
            if (op.else_body) scan_writers(*op.else_body, n_qubits, writer);
          } else if constexpr (std::is_same_v<Op, WhileLoop> || std::is_same_v<Op, ForLoop>) {
            scan_writers(op.body, n_qubits, writer);
          } else if constexpr (std::is_same_v<Op, Switch>) {
            for (const auto& c : op.cases) scan_writers(c.body, n_qubits, writer);
          }
        },
        ins.v);
  }
}

// Flips each recorded bit whose qubit has a readout error: one draw per bit
// and shot, bits from position 0 (the key's last character) upwards.
void apply_readout(std::vector<std::string>& keys, const Circuit& circuit, const SamplingPlan& plan,
                   const std::vector<std::optional<ReadoutError>>& readout, uint64_t seed) {
  std::vector<int64_t> writer;
  // A replayable measure_all plan maps bit q to qubit q directly. Every other plan scans the
  // instructions for the qubit that writes each bit.
  if (plan.replayable && plan.measure_all) {
    for (uint64_t q = 0; q < circuit.n_qubits; ++q) writer.push_back(static_cast<int64_t>(q));
  } else {
    scan_writers(circuit.instructions, circuit.n_qubits, writer);
  }
  // The seed is xor-ed with a fixed stream constant, so the same run seed always gives the same
  // flips, drawn from a generator separate from the run's own.
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed ^ kReadoutStream);
  for (std::string& key : keys) {
    const size_t len = key.size();
    // Bit b is the key character counted from the end. Bits past the key, bits without a writer,
    // and bits whose qubit has no readout entry take no draw. Example: for key "10" with errors on
    // both qubits, b=0 tests '0' against p1_given_0, then b=1 tests '1' against p0_given_1.
    for (size_t b = 0; b < len && b < writer.size(); ++b) {
      const int64_t q = writer[b];
      if (q < 0 || static_cast<size_t>(q) >= readout.size() || !readout[static_cast<size_t>(q)]) continue;
      const ReadoutError& e = *readout[static_cast<size_t>(q)];
      char& c = key[len - 1 - b];
      // A single draw serves both directions: it is compared only with the probability for the
      // bit's current value.
      const double u = rng.uniform();
      if (c == '1' && u < e.p0_given_1) {
        c = '0';
      } else if (c == '0' && u < e.p1_given_0) {
        c = '1';
      }
    }
  }
}

// Keeps keys only when `keep` is set, and advances the shared progress counter on every shot.
// reported_ counts the shots seen, so finish can top up the counter without counting any shot
// twice.
class RecordingObserver final : public ShotObserver {
 public:
  RecordingObserver(bool keep, std::atomic<uint64_t>* done, uint64_t shots) : keep_(keep), done_(done) {
    if (keep_) keys_.reserve(static_cast<size_t>(shots));
  }
  void on_shot(const std::string* key) override {
    if (keep_ && key) keys_.push_back(*key);
    if (done_) done_->fetch_add(1, std::memory_order_relaxed);
    ++reported_;
  }
  std::vector<std::string>& keys() { return keys_; }
  // Brings the counter's share of this run to `runs` (static runs report no single shots).
  void finish(uint64_t runs) {
    // Example: with runs=1000, a static run that reported no shots adds 1000 here, while a
    // per-shot run that already reported 1000 adds nothing.
    if (done_ && reported_ < runs) done_->fetch_add(runs - reported_, std::memory_order_relaxed);
    reported_ = std::max(reported_, runs);
  }

 private:
  bool keep_;
  std::atomic<uint64_t>* done_;
  uint64_t reported_ = 0;
  std::vector<std::string> keys_;
};

// Each result kind has a counts field. This returns a reference to it so counts can be compared or
// overwritten in place.
Counts& counts_of(SimulationResult& r) {
  return std::visit([](auto& v) -> Counts& { return v.counts; }, r);
}

}  // namespace

SamplingPlan sampling_plan(const ExecutionEngine& engine, const Circuit& circuit) {
  SamplingPlan plan;
  plan.n_qubits = circuit.n_qubits;
  plan.n_cbits = circuit.n_cbits;
  for (const auto& ins : circuit.instructions) {
    if (ins.is<MeasureAll>()) plan.measure_all = true;
    if (const auto* m = std::get_if<Measure>(&ins.v))
      plan.measure_map.emplace_back(static_cast<size_t>(m->qubit), static_cast<size_t>(m->cbit));
  }
  switch (engine.backend) {
    case BackendKind::Statevector:
    // Noise or dynamic control on these backends sends the run down the per-shot path, so the
    // final state is a single trajectory. A density matrix carries noise in its state, so only
    // dynamic control stops it from being replayed.
    case BackendKind::Wgpu: plan.replayable = !top_level_noise(circuit) && !circuit.has_dynamic(); break;
    case BackendKind::DensityMatrix: plan.replayable = !circuit.has_dynamic(); break;
    case BackendKind::WgpuDensityMatrix:
    case BackendKind::Mps: plan.replayable = true; break;
    case BackendKind::Cuda: plan.replayable = false; break;
  }
  return plan;
}

std::variant<std::vector<std::string>, std::string> replay_keys(const SimulationResult& result,
                                                                const SamplingPlan& plan, uint64_t shots,
                                                                ChaCha12Rng& rng) {
  using Out = std::variant<std::vector<std::string>, std::string>;
  if (!plan.replayable) return Out{std::string(kNotReplayable)};
  // Zero shots give no keys and take no draws from rng.
  if (shots == 0) return Out{std::vector<std::string>{}};
  return std::visit(
      Overloaded{
          [&](const StatevectorF32& r) { return Out{keys_from_cdf(build_cdf<float>(r.state.span()), plan, shots, rng)}; },
          [&](const StatevectorF64& r) {
            return Out{keys_from_cdf(build_cdf<double>(r.state.span()), plan, shots, rng)};
          },
          [&](const DensityF32& r) {
            // A density result of dimension 0 holds no matrix to sample.
            if (r.density.dim() == 0) return Out{std::string(kNoState)};
            return Out{keys_from_cdf(density_cdf(r.density.diagonal_probabilities()), plan, shots, rng)};
          },
          [&](const DensityF64& r) {
            if (r.density.dim() == 0) return Out{std::string(kNoState)};
            return Out{keys_from_cdf(density_cdf(r.density.diagonal_probabilities()), plan, shots, rng)};
          },
          [&](const MpsF64& r) {
            if (!r.statevector) {
              // Past the dense limit the run drew from its right-canonical
              // chain, which the result keeps; the same draws repeat here.
              if (!r.state) return Out{std::string(kNoChain)};
              std::vector<std::string> keys;
              if (!plan.measure_all && plan.measure_map.empty()) return Out{std::move(keys)};
              keys.reserve(static_cast<size_t>(shots));
              for (const mps::Outcome& bits : r.state->sample_outcomes(shots, rng))
                keys.push_back(mps_shot_key(bits, plan.measure_all, plan.measure_map, plan.n_cbits));
              return Out{std::move(keys)};
            }
            StateVector<double> dense;
            dense.n_qubits = r.n_qubits;
            dense.amplitudes = *r.statevector;
            // The run sampled a truncated vector through its renormalised copy.
            if (r.truncation_error_sum > 0.0) dense = renormalised_copy(dense);
            return Out{keys_from_cdf(build_cdf<double>(dense.span()), plan, shots, rng)};
          },
      },
      result);
}

Counts tally(const std::vector<std::string>& keys) {
  Counts counts;
  for (const auto& k : keys) ++counts[k];
  return counts;
}

OptionsOutcome run_with_options(ExecutionEngine engine, const Circuit& circuit, uint64_t shots,
                                const RunOptions& options) {
  // A missing seed is filled from entropy before anything else, so the run, record.seed, the
  // replay generator and the readout generator all see one value.
  if (!engine.seed) engine.seed = ChaCha12Rng::from_entropy().next_u64();
  // noisy stays empty when there are no rules, and run_circuit refers to whichever circuit
  // actually runs. noisy must stay alive through the plan, the run and the readout.
  const Circuit noisy = options.noise_rules.empty() ? Circuit() : with_noise_model(circuit, options.noise_rules);
  const Circuit& run_circuit = options.noise_rules.empty() ? circuit : noisy;

  const bool has_readout =
      std::any_of(options.readout.begin(), options.readout.end(), [](const auto& e) { return e.has_value(); });
  // Keys are needed for memory and also for readout, because readout flips individual keys and the
  // counts are rebuilt from them.
  const bool want_keys = options.memory || has_readout;
  RunRecord record;
  record.shots = shots;
  record.seed = engine.seed;
  record.plan = sampling_plan(engine, run_circuit);

  // The observer stores keys only when they cannot be replayed afterwards. A replayable run gets
  // its keys from the final result, so nothing is stored during the run.
  RecordingObserver observer(want_keys && !record.plan.replayable, options.shots_done, shots);
  const auto start = std::chrono::steady_clock::now();
  CheckedOutcome outcome = [&] {
    // The observer is installed only for the duration of run_checked, where the per-shot driver
    // finds it through current_shot_observer.
    const ScopedShotObserver scope(&observer);
    return run_checked(engine, run_circuit, shots);
  }();
  // A GPU error returns before any keys or timing are recorded, and without topping up the
  // progress counter.
  if (auto* error = std::get_if<gpu::GpuError>(&outcome)) return *error;
  SimulationResult result = std::move(std::get<SimulationResult>(outcome));

  if (want_keys) {
    std::vector<std::string> keys;
    if (record.plan.replayable) {
      // A static run draws nothing before sampling, so a fresh generator from
      // the same seed repeats its draws shot by shot.
      ChaCha12Rng rng = make_run_rng(engine.seed);
      auto replayed = replay_keys(result, record.plan, shots, rng);
      if (auto* text = std::get_if<std::string>(&replayed)) panic(*text);
      keys = std::move(std::get<std::vector<std::string>>(replayed));
      // The replayed keys must tally exactly to the run's counts. A difference panics rather than
      // returning memory that disagrees with the counts.
      if (tally(keys) != counts_of(result)) panic(kReplayMismatch);
    } else {
      keys = std::move(observer.keys());
    }
    if (has_readout) {
      // Readout is seeded from the run's seed, not from rng, so its flips do not depend on how
      // many draws the replay consumed.
      apply_readout(keys, run_circuit, record.plan, options.readout, *engine.seed);
      counts_of(result) = tally(keys);
    }
    if (options.memory) record.memory = std::move(keys);
  }
  // The elapsed time covers the run plus any replay and readout.
  record.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Zero shots still count as one run for progress, matching the per-shot driver's max(shots, 1)
  // runs.
  observer.finish(std::max<uint64_t>(shots, 1));
  return RunOutput{std::move(result), std::move(record)};
}

}  // namespace velmora::sim
