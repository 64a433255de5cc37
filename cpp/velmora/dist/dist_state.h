// A state vector split over 2^k ranks: the top k qubits select the rank, the rest index its local part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/core/noise.h"
#include "velmora/observables/expectation.h"
#include "velmora/core/statevector.h"
#include "velmora/dist/communicator.h"
#include "velmora/sim/instruction.h"
#include "velmora/sampling/measurement.h"
#include "velmora/core/rng.h"

namespace velmora::dist {

// Amplitudes one exchange message carries at most: the only memory a rank
// holds beyond its part is two buffers of this many amplitudes.
inline constexpr size_t kDefaultChunkAmplitudes = size_t{1} << 16;

// Traffic and time spent moving amplitudes between ranks, for benchmarks.
struct ExchangeStats {
  uint64_t bytes_sent = 0;
  uint64_t swaps = 0;
  double seconds = 0.0;
};

// Rank r holds the global indices [r * 2^l, (r + 1) * 2^l), l = n_qubits - k.
// Gates run through the single-process kernels on the local part. A gate that
// names a global qubit first swaps it with a local one (a pure exchange of
// half of the part with the partner rank, in bounded chunks) and the layout
// remembers where every qubit lives; anything that reads the amplitudes in
// index order (sampling, measurement, reset, noise, read-out) first puts every
// qubit back in its own place. Sums run in single-process index order: each
// rank adds its part to the running total of the ranks below it. Every rank
// holds an identical copy of the run's generator and draws in lockstep, so
// every random decision is the one the single-process run makes.
template <typename T>
class DistStateVector {
 public:
  // |0...0>. Fatal when the rank count is not a power of two or leaves fewer
  // than three local qubits (a three-qubit gate needs three local places).
  DistStateVector(uint64_t n_qubits, Communicator& comm, size_t chunk_amplitudes = kDefaultChunkAmplitudes);

  uint64_t n_qubits() const { return n_qubits_; }
  uint64_t n_local() const { return n_local_; }
  const ExchangeStats& stats() const { return stats_; }
  // The local part in the current layout (identity after any read-out).
  const StateVector<T>& local() const { return local_; }

  void apply_gate(const Gate& gate, const sim::IndexList& targets);
  void apply_global_phase(double phase);
  // The per-shot operations, bit for bit those of a single-process state.
  bool measure(uint64_t qubit, sim::ChaCha12Rng& rng);
  void reset(uint64_t qubit, sim::ChaCha12Rng& rng);
  void apply_noise(const NoiseChannel& channel, uint64_t qubit, sim::ChaCha12Rng& rng);
  // A two-qubit channel: each operator is weighed on a copy of the part (as
  // the single process weighs it on a copy of the state), so the per-shot
  // path briefly holds the part twice more.
  void apply_noise_2q(const NoiseChannel& channel, std::span<const uint64_t> targets, sim::ChaCha12Rng& rng);

  // Shots drawn as sim::sample / sim::sample_with_cbit_map draw them; the
  // counts are complete on rank 0 and empty elsewhere.
  sim::Counts sample(uint64_t shots, sim::ChaCha12Rng& rng);
  sim::Counts sample_with_cbit_map(uint64_t shots, std::span<const std::pair<size_t, size_t>> qubit_to_cbit,
                                   size_t n_cbits, sim::ChaCha12Rng& rng);

  // The whole state on `root` (nothing elsewhere).
  std::optional<StateVector<T>> gather(int root);
  // The whole state on every rank.
  StateVector<T> gather_all();
  // <psi|O|psi> of each observable on every rank, bit for bit what
  // observables::expectation_values gives on the whole state: the same
  // blocks, summed in the same order.
  std::vector<double> expectation_values(std::span<const observables::Observable> observables);
  // Probabilities of the 2^m outcomes of `qubits` (entry j: bit i of j is
  // qubits[i]), each summed in index order; on every rank.
  std::vector<double> marginal_probabilities(std::span<const uint64_t> qubits);

  // Puts every qubit back in its own place.
  void restore_layout();

 private:
  void swap_global_with_local(size_t global_pos, size_t local_pos);
  void swap_local_positions(size_t a, size_t b);
  // The places of `targets` once every global one has been swapped with a
  // local place the others do not use.
  sim::IndexList local_places(const sim::IndexList& targets);
  // Divides by the norm, summed in index order (as renormalise does).
  void renormalise();
  void exchange_with_partner(int partner, size_t local_bit, uint64_t keep_value);
  // Each rank adds its part onto the totals of the ranks below it (in rank
  // order, so every sum runs in index order); returns the totals entering
  // this rank and the grand totals (on every rank).
  template <typename Totals, typename AddLocal>
  std::pair<Totals, Totals> chained_totals(Totals totals, AddLocal&& add_local);
  template <typename AddLocal>
  std::pair<double, double> chained_sum(AddLocal&& add_local, double start = 0.0);
  std::vector<uint64_t> local_counts_of_draws(std::span<const double> draws, double start);
  std::vector<uint64_t> sampled_indices(uint64_t shots, sim::ChaCha12Rng& rng);

  Communicator* comm_;
  uint64_t n_qubits_;
  uint64_t n_local_;
  size_t chunk_;
  StateVector<T> local_;
  // logical_at_[p]: the qubit living at place p; place_of_[q] its inverse.
  std::vector<uint64_t> logical_at_, place_of_;
  std::vector<Complex<T>> out_buf_, in_buf_;
  ExchangeStats stats_;
};

}  // namespace velmora::dist
