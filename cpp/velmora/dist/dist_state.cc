#include "velmora/dist/dist_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string>

#include "velmora/core/channels.h"
#include "velmora/core/operations.h"
#include "velmora/core/panic.h"
#include "velmora/core/refusal.h"
#include "velmora/sim/engine.h"

namespace velmora::dist {
namespace {

constexpr const char* kMsgRanks = "distributed state vector: the number of ranks ({}) must be a power of two";
constexpr const char* kMsgTooFewQubits =
    "distributed state vector: {} qubits over {} ranks leave {} local qubits; at least 3 are needed";
constexpr const char* kMsgTooManyMarginal = "marginal probabilities: at most 30 qubits can be chosen, got {}";

// Local qubits a three-qubit gate needs once its global operands are swapped in.
constexpr uint64_t kMinLocalQubits = 3;
// Shots whose draws are broadcast and searched at once.
constexpr uint64_t kShotBatch = uint64_t{1} << 16;

std::string fill(std::string text, std::initializer_list<std::string> values) {
  for (const auto& v : values) text.replace(text.find("{}"), 2, v);
  return text;
}

template <typename T>
inline double norm_sq(const Complex<T>& a) {
  return static_cast<double>(a.re * a.re + a.im * a.im);
}

// k with a zero bit inserted at `pos`, then that bit set to `value`.
inline uint64_t with_bit(uint64_t k, size_t pos, uint64_t value) {
  const uint64_t low = k & ((uint64_t{1} << pos) - 1);
  return ((k >> pos) << (pos + 1)) | (value << pos) | low;
}

uint64_t log2_exact(int size) {
  const auto n = static_cast<uint64_t>(size);
  if (size <= 0 || (n & (n - 1)) != 0) panic(fill(kMsgRanks, {std::to_string(size)}));
  uint64_t k = 0;
  while ((uint64_t{1} << k) < n) ++k;
  return k;
}

template <typename T>
StateVector<T> make_local_part(uint64_t n_qubits, int size, int rank) {
  const uint64_t k = log2_exact(size);
  if (n_qubits == 0) return StateVector<T>(0);  // the single-process refusal
  if (n_qubits < k + kMinLocalQubits)
    panic(fill(kMsgTooFewQubits, {std::to_string(n_qubits), std::to_string(size),
                                  std::to_string(n_qubits > k ? n_qubits - k : 0)}));
  StateVector<T> part(n_qubits - k);
  if (rank != 0) part.amplitudes[0] = {T(0), T(0)};
  return part;
}

}  // namespace

template <typename T>
DistStateVector<T>::DistStateVector(uint64_t n_qubits, Communicator& comm, size_t chunk_amplitudes)
    : comm_(&comm),
      n_qubits_(n_qubits),
      n_local_(0),
      chunk_(std::max<size_t>(chunk_amplitudes, 1)),
      local_(make_local_part<T>(n_qubits, comm.size(), comm.rank())),
      logical_at_(n_qubits),
      place_of_(n_qubits) {
  n_local_ = local_.n_qubits;
  std::iota(logical_at_.begin(), logical_at_.end(), uint64_t{0});
  std::iota(place_of_.begin(), place_of_.end(), uint64_t{0});
}

template <typename T>
void DistStateVector<T>::exchange_with_partner(int partner, size_t local_bit, uint64_t keep_value) {
  // The local indices whose bit `local_bit` differs from `keep_value` travel;
  // they arrive at the same local indices. local_bit == n_local_ sends all.
  const auto t0 = std::chrono::steady_clock::now();
  const bool all = local_bit >= n_local_;
  const uint64_t count = all ? local_.size() : local_.size() / 2;
  const uint64_t sent_value = 1 - keep_value;
  auto index = [&](uint64_t k) { return all ? k : with_bit(k, local_bit, sent_value); };
  Complex<T>* amps = local_.amplitudes.data();
  out_buf_.resize(std::min<uint64_t>(chunk_, count));
  in_buf_.resize(out_buf_.size());
  for (uint64_t begin = 0; begin < count; begin += chunk_) {
    const uint64_t end = std::min<uint64_t>(count, begin + chunk_);
    for (uint64_t k = begin; k < end; ++k) out_buf_[k - begin] = amps[index(k)];
    const size_t bytes = (end - begin) * sizeof(Complex<T>);
    comm_->exchange(partner, out_buf_.data(), in_buf_.data(), bytes);
    for (uint64_t k = begin; k < end; ++k) amps[index(k)] = in_buf_[k - begin];
    stats_.bytes_sent += bytes;
  }
  stats_.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename T>
void DistStateVector<T>::swap_global_with_local(size_t global_pos, size_t local_pos) {
  // Exchanging place g (a rank bit) with place l: a rank whose bit g is b
  // keeps the amplitudes with local bit l = b and trades the others with the
  // partner rank, whose bit g is 1 - b. A pure move: no arithmetic.
  const size_t g = global_pos - n_local_;
  const uint64_t my_bit = (static_cast<uint64_t>(comm_->rank()) >> g) & 1;
  exchange_with_partner(comm_->rank() ^ (1 << g), local_pos, my_bit);
  ++stats_.swaps;
  std::swap(logical_at_[global_pos], logical_at_[local_pos]);
  place_of_[logical_at_[global_pos]] = global_pos;
  place_of_[logical_at_[local_pos]] = local_pos;
}

template <typename T>
void DistStateVector<T>::swap_local_positions(size_t a, size_t b) {
  const uint64_t ba = uint64_t{1} << a, bb = uint64_t{1} << b;
  auto& amps = local_.amplitudes;
  for (uint64_t i = 0; i < amps.size(); ++i)
    if ((i & ba) != 0 && (i & bb) == 0) std::swap(amps[i], amps[i ^ (ba | bb)]);
  std::swap(logical_at_[a], logical_at_[b]);
  place_of_[logical_at_[a]] = a;
  place_of_[logical_at_[b]] = b;
}

template <typename T>
void DistStateVector<T>::restore_layout() {
  for (size_t p = n_local_; p < n_qubits_; ++p) {
    if (logical_at_[p] == p) continue;
    size_t where = place_of_[p];
    if (where >= n_local_) {
      // Qubit p sits at another rank bit: bring it to a local place first.
      swap_global_with_local(where, n_local_ - 1);
      where = n_local_ - 1;
    }
    swap_global_with_local(p, where);
  }
  for (size_t p = 0; p < n_local_; ++p)
    if (logical_at_[p] != p) swap_local_positions(p, place_of_[p]);
}

template <typename T>
sim::IndexList DistStateVector<T>::local_places(const sim::IndexList& targets) {
  sim::IndexList places(targets.size());
  for (size_t i = 0; i < places.size(); ++i) places[i] = place_of_[targets[i]];
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i] < n_local_) continue;
    // The highest local place the operation does not use takes the global operand.
    size_t victim = n_local_;
    while (std::find(places.begin(), places.end(), victim - 1) != places.end()) --victim;
    swap_global_with_local(places[i], victim - 1);
    places[i] = victim - 1;
  }
  return places;
}

template <typename T>
void DistStateVector<T>::apply_gate(const Gate& gate, const sim::IndexList& targets) {
  sim::check_gate_operands(gate, targets, n_qubits_);
  sim::apply_gate_typed(local_, gate, local_places(targets));
}

template <typename T>
void DistStateVector<T>::apply_global_phase(double phase) {
  sim::apply_global_phase(local_, phase);
}

template <typename T>
template <typename Totals, typename AddLocal>
std::pair<Totals, Totals> DistStateVector<T>::chained_totals(Totals totals, AddLocal&& add_local) {
  const int rank = comm_->rank(), size = comm_->size();
  const size_t bytes = totals.size() * sizeof(double);
  if (rank > 0) comm_->recv(rank - 1, totals.data(), bytes);
  Totals in = totals;
  add_local(totals);
  if (rank + 1 < size) comm_->send(rank + 1, totals.data(), bytes);
  comm_->broadcast(totals.data(), bytes, size - 1);
  return {std::move(in), std::move(totals)};
}

template <typename T>
template <typename AddLocal>
std::pair<double, double> DistStateVector<T>::chained_sum(AddLocal&& add_local, double start) {
  auto [in, total] = chained_totals(std::array<double, 1>{start}, [&](std::array<double, 1>& t) { t[0] = add_local(t[0]); });
  return {in[0], total[0]};
}

template <typename T>
bool DistStateVector<T>::measure(uint64_t qubit, sim::ChaCha12Rng& rng) {
  sim::check_qubit_operand(qubit, n_qubits_);
  restore_layout();
  auto& amps = local_.amplitudes;
  // The single-process collapse sums p1 over the amplitudes with the bit set,
  // then the norm over all of them after zeroing the others; the zeros add
  // nothing, so that norm is the in-order sum over the kept side. One pass
  // sums both sides: {outcome 0, outcome 1}.
  const bool global = qubit >= n_local_;
  const uint64_t mask = global ? 0 : uint64_t{1} << qubit;
  const uint64_t my_side = global ? (static_cast<uint64_t>(comm_->rank()) >> (qubit - n_local_)) & 1 : 0;
  const auto sides = chained_totals(std::array<double, 2>{0.0, 0.0}, [&](std::array<double, 2>& t) {
    for (uint64_t i = 0; i < amps.size(); ++i) {
      const uint64_t side = global ? my_side : ((i & mask) != 0 ? 1 : 0);
      t[side] += norm_sq(amps[i]);
    }
  }).second;
  // Refused as the single-process collapse refuses it (NaN may sit on either side).
  require_finite_probability(sides[0] + sides[1]);
  // u == p1 gives 0, as in the single-process collapse.
  const bool outcome = rng.uniform() < sides[1];
  const Complex<T> zero{T(0), T(0)};
  if (!global) {
    const uint64_t keep = outcome ? mask : 0;
    for (uint64_t i = 0; i < amps.size(); ++i)
      if ((i & mask) != keep) amps[i] = zero;
  } else if ((my_side != 0) != outcome) {
    std::fill(amps.begin(), amps.end(), zero);
  }
  const double norm = sides[outcome ? 1 : 0];
  if (norm > 0.0) {
    const T scale = static_cast<T>(1.0 / std::sqrt(norm));
    for (auto& a : amps) a = {a.re * scale, a.im * scale};
  }
  return outcome;
}

template <typename T>
void DistStateVector<T>::reset(uint64_t qubit, sim::ChaCha12Rng& rng) {
  if (!measure(qubit, rng)) return;
  // The qubit is |1>: every amplitude i + 2^q moves down to i (and the zeros up).
  if (qubit < n_local_) {
    const uint64_t mask = uint64_t{1} << qubit;
    auto& amps = local_.amplitudes;
    for (uint64_t i = 0; i < amps.size(); ++i)
      if ((i & mask) == 0) std::swap(amps[i], amps[i + mask]);
  } else {
    exchange_with_partner(comm_->rank() ^ (1 << (qubit - n_local_)), n_local_, 0);
  }
}

template <typename T>
void DistStateVector<T>::apply_noise(const NoiseChannel& channel, uint64_t qubit, sim::ChaCha12Rng& rng) {
  check_noise_target(qubit, n_qubits_);
  if (channel.kind != NoiseKind::AmplitudeDamping && channel.kind != NoiseKind::Kraus) {
    if (const auto pauli = draw_pauli(channel, rng)) apply_gate(Gate::make(*pauli), {qubit});
    return;
  }
  restore_layout();
  const std::vector<Mat2<T>> kraus = kraus_operators<T>(channel);
  const auto& amps = local_.amplitudes;
  // Each operator's weight summed over the pairs (j, j + 2^q) in increasing
  // j, all operators in one pass. For a global q the pair's halves live on
  // partner ranks: the upper rank streams its part to the lower one, which
  // adds the pair terms; upper ranks add nothing to the running totals.
  const bool global = qubit >= n_local_;
  const int partner = global ? comm_->rank() ^ (1 << (qubit - n_local_)) : comm_->rank();
  const bool upper = global && ((comm_->rank() >> (qubit - n_local_)) & 1) != 0;
  if (upper) {
    for (uint64_t begin = 0; begin < amps.size(); begin += chunk_) {
      const uint64_t end = std::min<uint64_t>(amps.size(), begin + chunk_);
      comm_->send(partner, amps.data() + begin, (end - begin) * sizeof(Complex<T>));
      stats_.bytes_sent += (end - begin) * sizeof(Complex<T>);
    }
  }
  const std::vector<double> weights =
      chained_totals(std::vector<double>(kraus.size(), 0.0), [&](std::vector<double>& w) {
        if (!global) {
          for (size_t k = 0; k < kraus.size(); ++k)
            w[k] = kraus_norm_sq<T>(local_.span(), kraus[k], static_cast<size_t>(qubit), w[k]);
          return;
        }
        if (upper) return;
        in_buf_.resize(std::min<uint64_t>(chunk_, amps.size()));
        for (uint64_t begin = 0; begin < amps.size(); begin += chunk_) {
          const uint64_t end = std::min<uint64_t>(amps.size(), begin + chunk_);
          comm_->recv(partner, in_buf_.data(), (end - begin) * sizeof(Complex<T>));
          const std::span<const Complex<T>> lo(amps.data() + begin, end - begin), hi(in_buf_.data(), end - begin);
          for (size_t k = 0; k < kraus.size(); ++k) w[k] = kraus_pair_norm_sq<T>(lo, hi, kraus[k], w[k]);
        }
      }).second;
  std::vector<double> cumulative(kraus.size());
  double acc = 0.0;
  for (size_t k = 0; k < kraus.size(); ++k) {
    acc += weights[k];
    cumulative[k] = acc;
  }
  const Mat2<T>& chosen = kraus[choose_kraus(cumulative, rng.uniform())];
  // The chosen operator goes through the same kernel as a gate would.
  size_t place = static_cast<size_t>(qubit);
  if (place >= n_local_) {
    swap_global_with_local(place, n_local_ - 1);
    place = n_local_ - 1;
  }
  apply_single_qubit_gate<T>(local_.span(), chosen, place);
  renormalise();
}

template <typename T>
void DistStateVector<T>::renormalise() {
  restore_layout();
  const double norm = chained_sum([&](double in) { return state_norm_sq<T>(local_.span(), in); }).second;
  if (norm > 0.0) {
    const T scale = static_cast<T>(1.0 / std::sqrt(norm));
    for (auto& a : local_.amplitudes) a = {a.re * scale, a.im * scale};
  }
}

template <typename T>
void DistStateVector<T>::apply_noise_2q(const NoiseChannel& channel, std::span<const uint64_t> targets,
                                        sim::ChaCha12Rng& rng) {
  check_channel_targets(channel, targets, n_qubits_);
  const std::vector<Mat4<T>> kraus = kraus_operators_2q<T>(channel);
  const sim::IndexList operands{targets[0], targets[1]};
  // Weights ||K psi||^2 in list order, one running total over all operators
  // and all indices, each operator applied to a copy of the state in its own
  // place and then summed in index order.
  restore_layout();
  std::vector<double> cumulative(kraus.size());
  double acc = 0.0;
  for (size_t k = 0; k < kraus.size(); ++k) {
    DistStateVector<T> scratch = *this;
    const sim::IndexList places = scratch.local_places(operands);
    apply_two_qubit_gate<T>(scratch.local_.span(), kraus[k], places[0], places[1]);
    scratch.restore_layout();
    acc = chained_sum([&](double in) {
      for (const auto& a : scratch.local_.amplitudes) in += norm_sq(a);
      return in;
    }, acc).second;
    cumulative[k] = acc;
    stats_ = scratch.stats_;
  }
  const size_t chosen = choose_kraus_operator(cumulative, rng);
  const sim::IndexList places = local_places(operands);
  apply_two_qubit_gate<T>(local_.span(), kraus[chosen], places[0], places[1]);
  renormalise();
}

template <typename T>
std::vector<uint64_t> DistStateVector<T>::local_counts_of_draws(std::span<const double> draws, double start) {
  // For each draw u, how many of this rank's cumulative entries are <= u.
  // The entries are those of build_cdf: running sums in index order,
  // continued from the total of the ranks below, with the very last entry of
  // the state pinned to 1.0 (above every draw, so never counted). The draws
  // are visited in increasing order, so one pass over the part serves them all.
  const auto& amps = local_.amplitudes;
  const bool last_rank = comm_->rank() + 1 == comm_->size();
  const uint64_t countable = last_rank ? amps.size() - 1 : amps.size();
  std::vector<uint64_t> order(draws.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return draws[a] < draws[b]; });
  std::vector<uint64_t> counts(draws.size());
  uint64_t j = 0;
  double acc = start;
  for (uint64_t s : order) {
    const double u = draws[s];
    while (j < countable) {
      const double next = acc + norm_sq(amps[j]);
      if (!(next <= u)) break;
      acc = next;
      ++j;
    }
    counts[s] = j;
  }
  return counts;
}

template <typename T>
std::vector<uint64_t> DistStateVector<T>::sampled_indices(uint64_t shots, sim::ChaCha12Rng& rng) {
  restore_layout();
  // The running total entering this rank, summed exactly as build_cdf sums.
  const auto [start, total] = chained_sum([&](double acc) {
    for (const auto& a : local_.amplitudes) acc += norm_sq(a);
    return acc;
  });
  // Refused on every rank, as the single-process table refuses it.
  require_finite_probability(total);
  const uint64_t last_index = (uint64_t{1} << n_qubits_) - 1;
  std::vector<uint64_t> indices;
  if (comm_->rank() == 0) indices.reserve(shots);
  std::vector<double> draws;
  for (uint64_t done = 0; done < shots; done += kShotBatch) {
    const uint64_t batch = std::min(kShotBatch, shots - done);
    draws.resize(batch);
    for (auto& u : draws) u = rng.uniform();
    std::vector<uint64_t> counts = local_counts_of_draws(draws, start);
    comm_->sum_u64(counts.data(), counts.size());
    if (comm_->rank() == 0)
      for (uint64_t c : counts) indices.push_back(std::min(c, last_index));
  }
  return indices;
}

template <typename T>
sim::Counts DistStateVector<T>::sample(uint64_t shots, sim::ChaCha12Rng& rng) {
  sim::Counts counts;
  if (shots == 0) return counts;
  for (uint64_t i : sampled_indices(shots, rng)) ++counts[sim::full_register_key(i, n_qubits_)];
  return counts;
}

template <typename T>
sim::Counts DistStateVector<T>::sample_with_cbit_map(uint64_t shots,
                                                     std::span<const std::pair<size_t, size_t>> qubit_to_cbit,
                                                     size_t n_cbits, sim::ChaCha12Rng& rng) {
  sim::Counts counts;
  if (shots == 0) return counts;
  std::vector<uint8_t> reg(n_cbits);
  for (uint64_t i : sampled_indices(shots, rng)) ++counts[sim::mapped_register_key(i, qubit_to_cbit, reg)];
  return counts;
}

template <typename T>
std::optional<StateVector<T>> DistStateVector<T>::gather(int root) {
  restore_layout();
  const int rank = comm_->rank(), size = comm_->size();
  const uint64_t part = local_.size();
  auto send_part = [&](int to, const Complex<T>* data) {
    for (uint64_t begin = 0; begin < part; begin += chunk_)
      comm_->send(to, data + begin, (std::min<uint64_t>(part, begin + chunk_) - begin) * sizeof(Complex<T>));
  };
  if (rank != root) {
    send_part(root, local_.amplitudes.data());
    return std::nullopt;
  }
  StateVector<T> full;
  full.n_qubits = n_qubits_;
  full.amplitudes.resize(part * static_cast<uint64_t>(size));
  for (int r = 0; r < size; ++r) {
    Complex<T>* dst = full.amplitudes.data() + part * static_cast<uint64_t>(r);
    if (r == rank) {
      std::copy(local_.amplitudes.begin(), local_.amplitudes.end(), dst);
      continue;
    }
    for (uint64_t begin = 0; begin < part; begin += chunk_)
      comm_->recv(r, dst + begin, (std::min<uint64_t>(part, begin + chunk_) - begin) * sizeof(Complex<T>));
  }
  return full;
}

template <typename T>
StateVector<T> DistStateVector<T>::gather_all() {
  restore_layout();
  const uint64_t part = local_.size();
  StateVector<T> full;
  full.n_qubits = n_qubits_;
  full.amplitudes.resize(part * static_cast<uint64_t>(comm_->size()));
  Complex<T>* mine = full.amplitudes.data() + part * static_cast<uint64_t>(comm_->rank());
  std::copy(local_.amplitudes.begin(), local_.amplitudes.end(), mine);
  // Each rank in turn broadcasts its part, straight into its place.
  for (int r = 0; r < comm_->size(); ++r) {
    Complex<T>* dst = full.amplitudes.data() + part * static_cast<uint64_t>(r);
    for (uint64_t begin = 0; begin < part; begin += chunk_)
      comm_->broadcast(dst + begin, (std::min<uint64_t>(part, begin + chunk_) - begin) * sizeof(Complex<T>), r);
  }
  return full;
}

template <typename T>
std::vector<double> DistStateVector<T>::expectation_values(std::span<const observables::Observable> list) {
  using observables::kExpectationBlock;
  using C64 = Complex<double>;
  observables::check_observable_width(list, n_qubits_);
  std::vector<double> out(list.size(), 0.0);
  if (list.empty()) return out;
  restore_layout();
  const uint64_t part = local_.size();
  const uint64_t base = static_cast<uint64_t>(comm_->rank()) << n_local_;
  const uint64_t last_index = (uint64_t{1} << n_qubits_) - 1;
  const Complex<T>* amps = local_.amplitudes.data();
  auto widen = [](const Complex<T>& a) { return C64{static_cast<double>(a.re), static_cast<double>(a.im)}; };
  for (const auto& group : observables::group_by_x_mask(list)) {
    const uint64_t x = group.first;
    const std::vector<observables::GroupTerm>& terms = group.second;
    const size_t n_terms = terms.size();
    // a[i ^ x] lives on the rank that differs from this one in x's global
    // bits, at local index i ^ xl.
    const uint64_t xl = x & (part - 1);
    const int partner = comm_->rank() ^ static_cast<int>(x >> n_local_);
    std::vector<double> sums;
    if (part >= kExpectationBlock) {
      // Whole blocks on every rank: each rank sums its own blocks (streaming
      // the partner's amplitudes in aligned chunks, which both ranks need at
      // the same step), then the block sums are added in block order rank
      // after rank.
      std::vector<double> partial(part / kExpectationBlock * n_terms, 0.0);
      uint64_t chunk = 1;
      while (chunk * 2 <= std::min<uint64_t>(chunk_, part)) chunk *= 2;
      if (partner != comm_->rank()) {
        out_buf_.resize(chunk);
        in_buf_.resize(chunk);
      }
      const auto t0 = std::chrono::steady_clock::now();
      for (uint64_t begin = 0; begin < part; begin += chunk) {
        const uint64_t other = begin ^ (xl & ~(chunk - 1));
        const Complex<T>* pairs = amps;
        uint64_t offset = 0;
        if (partner != comm_->rank()) {
          std::copy(amps + other, amps + other + chunk, out_buf_.begin());
          comm_->exchange(partner, out_buf_.data(), in_buf_.data(), chunk * sizeof(Complex<T>));
          stats_.bytes_sent += chunk * sizeof(Complex<T>);
          pairs = in_buf_.data();
          offset = other;
        }
        for (uint64_t i = begin; i < begin + chunk; ++i) {
          const C64 p = cmul(conj(widen(pairs[(i ^ xl) - offset])), widen(amps[i]));
          observables::add_group_terms(partial.data() + i / kExpectationBlock * n_terms, terms, base | i, p);
        }
      }
      if (partner != comm_->rank())
        stats_.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      sums = chained_totals(std::vector<double>(n_terms, 0.0), [&](std::vector<double>& total) {
        for (size_t b = 0; b < partial.size(); b += n_terms)
          for (size_t t = 0; t < n_terms; ++t) total[t] += partial[b + t];
      }).second;
    } else {
      // A block spans ranks: the partner's whole (small) part comes over
      // first, then each term's block sum and total pass rank to rank:
      // entries [0, n) the totals, [n, 2n) the open block's sums.
      const Complex<T>* pairs = amps;
      if (partner != comm_->rank()) {
        in_buf_.resize(part);
        comm_->exchange(partner, amps, in_buf_.data(), part * sizeof(Complex<T>));
        stats_.bytes_sent += part * sizeof(Complex<T>);
        pairs = in_buf_.data();
      }
      std::vector<double> running = chained_totals(std::vector<double>(2 * n_terms, 0.0), [&](std::vector<double>& t) {
        for (uint64_t i = 0; i < part; ++i) {
          const uint64_t index = base | i;
          observables::add_group_terms(t.data() + n_terms, terms, index, cmul(conj(widen(pairs[i ^ xl])), widen(amps[i])));
          if ((index + 1) % kExpectationBlock == 0 || index == last_index) {
            for (size_t k = 0; k < n_terms; ++k) {
              t[k] += t[n_terms + k];
              t[n_terms + k] = 0.0;
            }
          }
        }
      }).second;
      running.resize(n_terms);
      sums = std::move(running);
    }
    for (size_t t = 0; t < n_terms; ++t) out[terms[t].target] += terms[t].weight * sums[t];
  }
  return out;
}

template <typename T>
std::vector<double> DistStateVector<T>::marginal_probabilities(std::span<const uint64_t> qubits) {
  if (qubits.size() > 30) panic(fill(kMsgTooManyMarginal, {std::to_string(qubits.size())}));
  for (uint64_t q : qubits) sim::check_qubit_operand(q, n_qubits_);
  restore_layout();
  // Every entry is a running sum passed rank to rank, so each is added in
  // index order whatever the number of ranks.
  const uint64_t base = static_cast<uint64_t>(comm_->rank()) << n_local_;
  return chained_totals(std::vector<double>(size_t{1} << qubits.size(), 0.0), [&](std::vector<double>& sums) {
    for (uint64_t i = 0; i < local_.size(); ++i) {
      const uint64_t index = base | i;
      size_t outcome = 0;
      for (size_t b = 0; b < qubits.size(); ++b) outcome |= static_cast<size_t>((index >> qubits[b]) & 1) << b;
      sums[outcome] += norm_sq(local_.amplitudes[i]);
    }
  }).second;
}

template class DistStateVector<float>;
template class DistStateVector<double>;

}  // namespace velmora::dist
