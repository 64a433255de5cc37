#include "velmora/sampling/measurement.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "velmora/core/interrupt.h"
#include "velmora/core/refusal.h"

namespace velmora::sim {
namespace {

// |a|^2 in the working precision; callers widen it before adding.
template <typename T>
inline T norm_sqr(Complex<T> a) {
  return a.re * a.re + a.im * a.im;
}

// Bit `bit` of `index`; positions beyond the word read as 0.
inline bool bit_of(uint64_t index, uint64_t bit) { return bit < 64 && ((index >> bit) & 1u) != 0; }

// 2^q, or 0 for a position no index can have (the shift would be undefined).
inline uint64_t bit_mask(size_t qubit) { return qubit < 64 ? uint64_t{1} << qubit : 0; }

// Projects qubit q onto an outcome drawn from its probability (one draw) and
// renormalises. Shared by measurement and reset. A qubit outside the state has
// p1 = 0, so it always reads 0 and nothing is touched out of range.
//
// Every sum adds its terms in ascending index order, as a sweep over the whole
// state would, but skips the terms that are exact +0 there: after the
// discarded half is zeroed, the norm is the sum over the kept half alone, and
// for outcome 1 that is p1 itself, added in the same order. So the state is
// read once for both halves' sums, and only the kept half is scaled.
template <typename T>
uint8_t collapse(std::span<Complex<T>> amps, size_t qubit, ChaCha12Rng& rng) {
  const uint64_t mask = bit_mask(qubit);
  const size_t n = amps.size();
  if (mask == 0 || mask >= n) {
    // No amplitude has the bit: p1 = 0, outcome 0, nothing zeroed.
    rng.uniform();
    double norm = 0.0;
    for (size_t i = 0; i < n; ++i) norm += static_cast<double>(norm_sqr(amps[i]));
    require_finite_probability(norm);
    if (norm > 0.0) {
      const T scale = static_cast<T>(1.0 / std::sqrt(norm));
      for (auto& a : amps) a = {a.re * scale, a.im * scale};
    }
    return 0;
  }

  // Blocks of 2 * mask amplitudes: the lower half has bit q = 0, the upper 1.
  double p0 = 0.0, p1 = 0.0;
  for (size_t block = 0; block < n; block += 2 * mask) {
    for (size_t j = block; j < block + mask; ++j) p0 += static_cast<double>(norm_sqr(amps[j]));
    for (size_t j = block + mask; j < block + 2 * mask; ++j) p1 += static_cast<double>(norm_sqr(amps[j]));
  }

  // The total, not just p1: NaN amplitudes may all lie on the outcome-0 side.
  require_finite_probability(p0 + p1);

  // u == p1 gives 0.
  const uint8_t outcome = rng.uniform() < p1 ? 1 : 0;
  const size_t kept = outcome ? mask : 0, dropped = outcome ? 0 : mask;
  const double norm = outcome ? p1 : p0;

  const Complex<T> zero{T(0), T(0)};
  const T scale = static_cast<T>(1.0 / std::sqrt(norm));
  for (size_t block = 0; block < n; block += 2 * mask) {
    std::fill(amps.begin() + static_cast<std::ptrdiff_t>(block + dropped),
              amps.begin() + static_cast<std::ptrdiff_t>(block + dropped + mask), zero);
    if (norm > 0.0)
      for (size_t j = block + kept; j < block + kept + mask; ++j) amps[j] = {amps[j].re * scale, amps[j].im * scale};
  }
  return outcome;
}

// Draws the indices of `shots` shots from a cumulative list and hands each
// distinct index with its number of shots to record(index, count), in
// ascending index order. Draws are taken in batches in their order, then
// sorted, so the searches walk the list forward and repeated outcomes are
// counted once; each draw still gets the index cdf_search gives it, and
// counts do not depend on the search order.
template <typename Record>
void sample_indices(std::span<const double> cdf, uint64_t shots, ChaCha12Rng& rng, Record&& record) {
  constexpr uint64_t kBatch = uint64_t{1} << 16;
  std::vector<double> draws;
  std::vector<std::pair<size_t, uint64_t>> runs;
  for (uint64_t done = 0; done < shots;) {
    check_interrupt();
    const size_t batch = static_cast<size_t>(std::min(kBatch, shots - done));
    draws.resize(batch);
    for (double& u : draws) u = rng.uniform();
    done += batch;
    std::sort(draws.begin(), draws.end());
    for (double u : draws) {
      const size_t i = cdf_search(cdf, u);
      if (runs.empty() || runs.back().first != i) runs.emplace_back(i, 0);
      ++runs.back().second;
    }
  }
  // Batches (and a list that is not monotone) can repeat an index.
  std::sort(runs.begin(), runs.end());
  for (size_t r = 0; r < runs.size();) {
    uint64_t count = 0;
    size_t next = r;
    for (; next < runs.size() && runs[next].first == runs[r].first; ++next) count += runs[next].second;
    record(runs[r].first, count);
    r = next;
  }
}

}  // namespace

std::string full_register_key(uint64_t index, uint64_t n_qubits) {
  std::string key(n_qubits, '0');
  // Character j from the left is bit n_qubits - 1 - j.
  for (uint64_t j = 0; j < n_qubits; ++j)
    if (bit_of(index, n_qubits - 1 - j)) key[j] = '1';
  return key;
}

std::string cbit_register_key(std::span<const uint8_t> register_bytes) {
  const size_t m = register_bytes.size();
  std::string key(m, '0');
  for (size_t j = 0; j < m; ++j)
    if (register_bytes[m - 1 - j] != 0) key[j] = '1';
  return key;
}

template <typename T>
std::vector<double> build_cdf(std::span<const Complex<T>> amps) {
  std::vector<double> cdf(amps.size());
  double acc = 0.0;
  for (size_t i = 0; i < amps.size(); ++i) {
    acc += static_cast<double>(norm_sqr(amps[i]));
    cdf[i] = acc;
  }
  require_finite_probability(acc);
  // Pinning the last entry keeps every draw u < 1 inside the table, whatever
  // rounding did to the total.
  if (!cdf.empty()) cdf.back() = 1.0;
  return cdf;
}

size_t cdf_search(std::span<const double> cdf, double u) {
  if (cdf.empty()) return 0;
  // Count of entries <= u: a tie u == c[j] moves on to j + 1, so a zero-probability
  // entry (equal to its predecessor) is never chosen.
  const size_t i = static_cast<size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  return std::min(i, cdf.size() - 1);
}

Counts sample_from_cdf(std::span<const double> cdf, uint64_t shots, uint64_t n_qubits, ChaCha12Rng& rng) {
  Counts counts;
  // Ascending indices give ascending keys: each one goes in at the end.
  sample_indices(cdf, shots, rng, [&](size_t i, uint64_t count) {
    counts.emplace_hint(counts.end(), full_register_key(i, n_qubits), count);
  });
  return counts;
}

Counts sample_from_cdf_with_cbit_map(std::span<const double> cdf, uint64_t shots,
                                     std::span<const std::pair<size_t, size_t>> qubit_to_cbit, size_t n_cbits,
                                     ChaCha12Rng& rng) {
  std::vector<std::pair<std::string, uint64_t>> keyed;
  std::vector<uint8_t> reg(n_cbits);
  sample_indices(cdf, shots, rng,
                 [&](size_t i, uint64_t count) { keyed.emplace_back(mapped_register_key(i, qubit_to_cbit, reg), count); });
  std::sort(keyed.begin(), keyed.end());
  Counts counts;
  for (auto& [key, count] : keyed) {
    if (!counts.empty() && std::prev(counts.end())->first == key) {
      std::prev(counts.end())->second += count;
    } else {
      counts.emplace_hint(counts.end(), std::move(key), count);
    }
  }
  return counts;
}

std::string mapped_register_key(uint64_t index, std::span<const std::pair<size_t, size_t>> qubit_to_cbit,
                                std::vector<uint8_t>& reg) {
  std::fill(reg.begin(), reg.end(), uint8_t{0});
  // Later pairs for the same cbit overwrite earlier ones; cbits outside the
  // register are skipped.
  for (const auto& [qubit, cbit] : qubit_to_cbit)
    if (cbit < reg.size()) reg[cbit] = bit_of(index, qubit) ? 1 : 0;
  return cbit_register_key(reg);
}

template <typename T>
Counts sample(const StateVector<T>& state, uint64_t shots, ChaCha12Rng& rng) {
  if (shots == 0) return {};
  return sample_from_cdf(build_cdf<T>(state.span()), shots, state.n_qubits, rng);
}

template <typename T>
Counts sample_with_cbit_map(const StateVector<T>& state, uint64_t shots,
                            std::span<const std::pair<size_t, size_t>> qubit_to_cbit, size_t n_cbits,
                            ChaCha12Rng& rng) {
  if (shots == 0) return {};
  return sample_from_cdf_with_cbit_map(build_cdf<T>(state.span()), shots, qubit_to_cbit, n_cbits, rng);
}

template <typename T>
std::string sample_once(const StateVector<T>& state, ChaCha12Rng& rng) {
  const std::vector<double> cdf = build_cdf<T>(state.span());
  return full_register_key(cdf_search(cdf, rng.uniform()), state.n_qubits);
}

template <typename T>
uint8_t measure_qubit_inplace(StateVector<T>& state, size_t qubit, ChaCha12Rng& rng) {
  return collapse<T>(state.span(), qubit, rng);
}

template <typename T>
uint64_t measure_all_inplace(StateVector<T>& state, ChaCha12Rng& rng) {
  auto amps = state.span();
  const size_t n = amps.size();
  uint64_t outcomes = 0;
  // After qubits 0 .. q-1 are measured, only the indices whose low q bits
  // spell their outcomes can be nonzero; every other amplitude is an exact +0
  // written by an earlier step (and scaling keeps it +0). The sweeps below
  // visit only the survivors, stride 2^q apart, in ascending order, so every
  // sum is the one measuring qubit by qubit over the whole state would form.
  for (size_t q = 0; q < state.n_qubits; ++q) {
    const size_t stride = size_t{1} << q;
    const size_t first = static_cast<size_t>(outcomes);
    double p0 = 0.0, p1 = 0.0;
    for (size_t i = first; i < n; i += 2 * stride) {
      p0 += static_cast<double>(norm_sqr(amps[i]));
      p1 += static_cast<double>(norm_sqr(amps[i + stride]));
    }
    // u == p1 gives 0.
    const uint8_t outcome = rng.uniform() < p1 ? 1 : 0;
    const double norm = outcome ? p1 : p0;
    const size_t kept = outcome ? stride : 0, dropped = outcome ? 0 : stride;
    const T scale = static_cast<T>(1.0 / std::sqrt(norm));
    for (size_t i = first; i < n; i += 2 * stride) {
      amps[i + dropped] = Complex<T>{T(0), T(0)};
      if (norm > 0.0) amps[i + kept] = {amps[i + kept].re * scale, amps[i + kept].im * scale};
    }
    outcomes |= uint64_t{outcome} << q;
  }
  return outcomes;
}

template <typename T>
void reset_qubit(StateVector<T>& state, size_t qubit, ChaCha12Rng& rng) {
  if (collapse<T>(state.span(), qubit, rng) == 0) return;
  // The qubit is now |1> (so 2^q lies inside the state): move every amplitude
  // i + 2^q down to i, block by block of 2^(q+1).
  const size_t mask = static_cast<size_t>(bit_mask(qubit));
  auto amps = state.span();
  for (size_t block = 0; block < amps.size(); block += 2 * mask)
    std::swap_ranges(amps.begin() + static_cast<std::ptrdiff_t>(block),
                     amps.begin() + static_cast<std::ptrdiff_t>(block + mask),
                     amps.begin() + static_cast<std::ptrdiff_t>(block + mask));
}

#define VELMORA_INSTANTIATE_MEASUREMENT(T)                                                               \
  template std::vector<double> build_cdf<T>(std::span<const Complex<T>>);                               \
  template Counts sample<T>(const StateVector<T>&, uint64_t, ChaCha12Rng&);                              \
  template Counts sample_with_cbit_map<T>(const StateVector<T>&, uint64_t,                               \
                                          std::span<const std::pair<size_t, size_t>>, size_t,           \
                                          ChaCha12Rng&);                                                  \
  template std::string sample_once<T>(const StateVector<T>&, ChaCha12Rng&);                              \
  template uint8_t measure_qubit_inplace<T>(StateVector<T>&, size_t, ChaCha12Rng&);                      \
  template uint64_t measure_all_inplace<T>(StateVector<T>&, ChaCha12Rng&);                                \
  template void reset_qubit<T>(StateVector<T>&, size_t, ChaCha12Rng&);

VELMORA_INSTANTIATE_MEASUREMENT(float)
VELMORA_INSTANTIATE_MEASUREMENT(double)

#undef VELMORA_INSTANTIATE_MEASUREMENT

}  // namespace velmora::sim
