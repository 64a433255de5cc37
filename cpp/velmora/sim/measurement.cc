#include "velmora/sim/measurement.h"

#include <algorithm>
#include <cmath>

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
template <typename T>
uint8_t collapse(std::span<Complex<T>> amps, size_t qubit, ChaCha12Rng& rng) {
  const uint64_t mask = bit_mask(qubit);
  const size_t n = amps.size();

  double p1 = 0.0;
  for (size_t i = 0; i < n; ++i)
    if ((i & mask) != 0) p1 += static_cast<double>(norm_sqr(amps[i]));

  // u == p1 gives 0.
  const uint8_t outcome = rng.uniform() < p1 ? 1 : 0;
  const uint64_t keep = outcome ? mask : 0;

  const Complex<T> zero{T(0), T(0)};
  for (size_t i = 0; i < n; ++i)
    if ((i & mask) != keep) amps[i] = zero;

  double norm = 0.0;
  for (size_t i = 0; i < n; ++i) norm += static_cast<double>(norm_sqr(amps[i]));
  if (norm > 0.0) {
    const T scale = static_cast<T>(1.0 / std::sqrt(norm));
    for (auto& a : amps) a = {a.re * scale, a.im * scale};
  }
  return outcome;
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
  for (uint64_t s = 0; s < shots; ++s) ++counts[full_register_key(cdf_search(cdf, rng.uniform()), n_qubits)];
  return counts;
}

Counts sample_from_cdf_with_cbit_map(std::span<const double> cdf, uint64_t shots,
                                     std::span<const std::pair<size_t, size_t>> qubit_to_cbit, size_t n_cbits,
                                     ChaCha12Rng& rng) {
  Counts counts;
  std::vector<uint8_t> reg(n_cbits);
  for (uint64_t s = 0; s < shots; ++s) ++counts[mapped_register_key(cdf_search(cdf, rng.uniform()), qubit_to_cbit, reg)];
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
void reset_qubit(StateVector<T>& state, size_t qubit, ChaCha12Rng& rng) {
  if (collapse<T>(state.span(), qubit, rng) == 0) return;
  // The qubit is now |1> (so 2^q lies inside the state): move every amplitude
  // i + 2^q down to i.
  const uint64_t mask = bit_mask(qubit);
  auto amps = state.span();
  for (size_t i = 0; i < amps.size(); ++i)
    if ((i & mask) == 0) std::swap(amps[i], amps[i + mask]);
}

#define VELMORA_INSTANTIATE_MEASUREMENT(T)                                                               \
  template std::vector<double> build_cdf<T>(std::span<const Complex<T>>);                               \
  template Counts sample<T>(const StateVector<T>&, uint64_t, ChaCha12Rng&);                              \
  template Counts sample_with_cbit_map<T>(const StateVector<T>&, uint64_t,                               \
                                          std::span<const std::pair<size_t, size_t>>, size_t,           \
                                          ChaCha12Rng&);                                                  \
  template std::string sample_once<T>(const StateVector<T>&, ChaCha12Rng&);                              \
  template uint8_t measure_qubit_inplace<T>(StateVector<T>&, size_t, ChaCha12Rng&);                      \
  template void reset_qubit<T>(StateVector<T>&, size_t, ChaCha12Rng&);

VELMORA_INSTANTIATE_MEASUREMENT(float)
VELMORA_INSTANTIATE_MEASUREMENT(double)

#undef VELMORA_INSTANTIATE_MEASUREMENT

}  // namespace velmora::sim
