/*
 * Runs a circuit's state-vector simulation across the ranks of a communicator and assembles what
 * each rank gets back. run_distributed checks the backend, the observable widths and the gather
 * memory, builds one generator in the same state on every rank, and picks the float or double
 * path. run_typed takes the static path (gates once, then sampling) when the circuit has no noise
 * and nothing dynamic, and the shared per-shot loop through PerShotOps otherwise. Both leave a
 * final state from which marginals, expectation values, the gathered state and exchange statistics
 * are read, while counts come from rank 0.
 */
#include "velmora/dist/dist_run.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

#include "velmora/core/kernels.h"
#include "velmora/core/panic.h"
#include "velmora/sim/per_shot.h"
#include "velmora/sim/static_path.h"

namespace velmora::sim {

// The distributed state in the shared per-shot dispatch.
template <typename T>
struct PerShotOps<dist::DistStateVector<T>> {
  using State = dist::DistStateVector<T>;
  static uint64_t width(const State& s) { return s.n_qubits(); }
  static void apply_gate(State& s, const ApplyGate& op) { s.apply_gate(op.gate, op.targets); }
  static void apply_noise(State& s, const ApplyNoise& op, ChaCha12Rng& rng) {
    // A width-1 channel goes to the single-qubit path; a channel of any other width is handed its
    // target list on the two-qubit path.
    if (op.channel.width() == 1) return s.apply_noise(op.channel, op.target, rng);
    const IndexList targets = op.targets();
    s.apply_noise_2q(op.channel, targets, rng);
  }
  static bool measure(State& s, uint64_t q, ChaCha12Rng& rng) { return s.measure(q, rng); }
  // Qubit by qubit: the same draws and sums as the single-process measure_all_inplace.
  static uint64_t measure_all(State& s, ChaCha12Rng& rng) {
    uint64_t outcomes = 0;
    for (uint64_t q = 0; q < s.n_qubits(); ++q)
      if (s.measure(q, rng)) outcomes |= uint64_t{1} << q;
    return outcomes;
  }
  static void reset(State& s, uint64_t q, ChaCha12Rng& rng) { s.reset(q, rng); }
};

}  // namespace velmora::sim

namespace velmora::dist {
namespace {

constexpr const char* kMsgBackend = "distributed run: only the statevector backend runs over ranks";
// The three {} are filled in order by check_gather: total bytes, the limit, then the rank that set
// it.
constexpr const char* kMsgGatherTooLarge =
    "distributed run: the whole state takes {} bytes, more than the {} bytes available on rank {} for the read-out; "
    "run with gather_state=False for counts and the probabilities of chosen qubits";

uint64_t available_memory_bytes() {
  // Gives 0 when either sysconf value is not positive, so with no explicit limit any gather is
  // refused.
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

// The ranks that receive the state (rank 0, or all of them) each state the
// memory they have for it; the smallest decides and every rank refuses
// alike, before anything is allocated.
void check_gather(const sim::Circuit& circuit, sim::Precision precision, Communicator& comm,
                  const DistributedOptions& options) {
  if (!options.gather_state) return;
  const uint64_t amp_bytes = precision == sim::Precision::F32 ? 8 : 16;
  // Example: 30 qubits at F64 need 2^30 * 16 = 17179869184 bytes. From 58 qubits the size is taken
  // as UINT64_MAX, which exceeds every smaller limit.
  const uint64_t bytes = circuit.n_qubits >= 58 ? UINT64_MAX : (uint64_t{1} << circuit.n_qubits) * amp_bytes;
  // Each rank writes only its own slot and leaves the rest 0, so the exact integer sum gives every
  // rank the same table.
  std::vector<uint64_t> limits(static_cast<size_t>(comm.size()), 0);
  if (comm.rank() == 0 || options.every_rank)
    limits[static_cast<size_t>(comm.rank())] =
        options.gather_limit_bytes != 0 ? options.gather_limit_bytes : available_memory_bytes();
  comm.sum_u64(limits.data(), limits.size());
  // Without every_rank only slot 0 counts, which keeps the zero slots of non-receiving ranks out
  // of the minimum.
  const size_t receivers = options.every_rank ? limits.size() : 1;
  const size_t smallest = static_cast<size_t>(std::min_element(limits.begin(), limits.begin() + receivers) -
                                              limits.begin());
  const uint64_t limit = limits[smallest];
  if (bytes > limit) {
    std::string msg = kMsgGatherTooLarge;
    msg.replace(msg.find("{}"), 2, bytes == UINT64_MAX ? std::string("more than 2^62") : std::to_string(bytes));
    msg.replace(msg.find("{}"), 2, std::to_string(limit));
    msg.replace(msg.find("{}"), 2, std::to_string(smallest));
    panic(msg);
  }
}

// Rank 0's counts on every rank: (key length, key, count) records.
void broadcast_counts(sim::Counts& counts, Communicator& comm) {
  // Each record is two raw uint64 fields (key length, count) followed by the key bytes; other
  // ranks start with an empty string.
  std::string bytes;
  if (comm.rank() == 0)
    for (const auto& [key, n] : counts) {
      const uint64_t fields[2] = {key.size(), n};
      bytes.append(reinterpret_cast<const char*>(fields), sizeof fields);
      bytes += key;
    }
  uint64_t size = bytes.size();
  // The length goes first so the other ranks can size their buffer before the payload arrives.
  comm.broadcast(&size, sizeof size, 0);
  bytes.resize(size);
  comm.broadcast(bytes.data(), size, 0);
  if (comm.rank() == 0) return;
  counts.clear();
  for (size_t at = 0; at < bytes.size();) {
    uint64_t fields[2];
    std::memcpy(fields, bytes.data() + at, sizeof fields);
    at += sizeof fields;
    // Example: key "01" with count 7 reads 16 bytes of fields, then 2 key bytes, so `at` moves on
    // by 18.
    counts[bytes.substr(at, fields[0])] = fields[1];
    at += fields[0];
  }
}

// One generator per rank, all in the same state: from the seed, or from 32
// bytes of rank 0's entropy (the first words of its own generator).
sim::ChaCha12Rng make_shared_rng(const std::optional<uint64_t>& seed, Communicator& comm) {
  // A seeded engine needs no messages: every rank expands the same seed to the same key.
  if (seed) return sim::ChaCha12Rng::seed_from_u64(*seed);
  std::array<uint8_t, 32> bytes{};
  if (comm.rank() == 0) {
    sim::ChaCha12Rng local = sim::make_run_rng(std::nullopt);
    // Four next_u64 words, each written low byte first, fill the 32 bytes that are then broadcast.
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t w = local.next_u64();
      for (size_t b = 0; b < 8; ++b) bytes[i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
  }
  comm.broadcast(bytes.data(), bytes.size(), 0);
  return sim::ChaCha12Rng::from_seed(bytes);
}

// float maps to StatevectorF32; every other T maps to StatevectorF64.
template <typename T>
using ResultOf = std::conditional_t<std::is_same_v<T, float>, sim::StatevectorF32, sim::StatevectorF64>;

// The counts of the static path: every gate once, then shots from the final state.
template <typename T>
sim::Counts run_static(const sim::Circuit& circuit, uint64_t shots, DistStateVector<T>& state,
                       sim::ChaCha12Rng& rng) {
  const sim::StaticReadout readout =
      sim::walk_static(circuit, [&](const sim::ApplyGate& g) { state.apply_gate(g.gate, g.targets); });
  // The global phase is applied once, after every gate has been walked.
  state.apply_global_phase(circuit.global_phase);
  if (shots == 0) return {};
  // A full measurement samples every qubit; a measure map writes only its classical bits; with
  // neither, no counts are produced.
  if (readout.measure_all) return state.sample(shots, rng);
  if (!readout.measure_map.empty())
    return state.sample_with_cbit_map(shots, readout.measure_map, static_cast<size_t>(circuit.n_cbits), rng);
  return {};
}

template <typename T>
DistributedOutcome run_typed(const sim::Circuit& circuit, uint64_t shots, sim::ChaCha12Rng& rng,
                             Communicator& comm, const DistributedOptions& options,
                             std::span<const observables::Observable> observables) {
  const bool noisy = std::any_of(circuit.instructions.begin(), circuit.instructions.end(),
                                 [](const sim::Instruction& i) { return i.is<sim::ApplyNoise>(); });
  auto make_state = [&] { return DistStateVector<T>(circuit.n_qubits, comm, options.chunk_amplitudes); };
  DistributedOutcome out;
  std::optional<DistStateVector<T>> state;
  // Only a circuit with no noise and nothing dynamic takes the static path; everything else is
  // simulated shot by shot.
  if (!noisy && !circuit.has_dynamic()) {
    state.emplace(make_state());
    out.counts = run_static(circuit, shots, *state, rng);
  } else {
    auto [last, counts] = sim::run_per_shot<DistStateVector<T>>(
        circuit, shots, rng, make_state,
        [&](DistStateVector<T>& s) { s.apply_global_phase(circuit.global_phase); });
    // The last shot's state becomes the final state that the marginals, expectation values and
    // gather below read.
    state.emplace(std::move(last));
    // Every rank counted the same keys; rank 0 reports them.
    if (comm.rank() == 0) out.counts = std::move(counts);
  }
  // Every rank makes these calls, in the same order, on its share of the state.
  if (!options.marginal_qubits.empty()) out.marginal = state->marginal_probabilities(options.marginal_qubits);
  if (!observables.empty()) out.expectation_values = state->expectation_values(observables);
  if (options.every_rank) {
    broadcast_counts(out.counts, comm);
  } else if (comm.rank() != 0) {
    out.counts.clear();
  }
  if (options.gather_state) {
    std::optional<StateVector<T>> full;
    if (options.every_rank) {
      full = state->gather_all();
    } else {
      full = state->gather(0);
    }
    // A result is built only on a rank that received the gathered state, and it carries that
    // rank's counts.
    if (full) out.result = ResultOf<T>{std::move(*full), out.counts};
  }
  out.stats = state->stats();
  return out;
}

}  // namespace

DistributedOutcome run_distributed(const sim::ExecutionEngine& engine, const sim::Circuit& circuit, uint64_t shots,
                                   Communicator& comm, const DistributedOptions& options,
                                   std::span<const observables::Observable> observables) {
  // The checks below all run before the generator or any state is set up.
  if (engine.backend != sim::BackendKind::Statevector) panic(kMsgBackend);
  observables::check_observable_width(observables, circuit.n_qubits);
  check_gather(circuit, engine.precision, comm, options);
  sim::ChaCha12Rng rng = make_shared_rng(engine.seed, comm);
  // As in one process: a non-finite angle keeps the whole run on the reference kernels.
  std::optional<ScopedReferenceKernels> reference_only;
  // The guard lives in the optional until the function returns, covering the whole typed run.
  if (sim::has_nonfinite_angle(circuit.instructions)) reference_only.emplace();
  if (engine.precision == sim::Precision::F32)
    return run_typed<float>(circuit, shots, rng, comm, options, observables);
  return run_typed<double>(circuit, shots, rng, comm, options, observables);
}

}  // namespace velmora::dist
