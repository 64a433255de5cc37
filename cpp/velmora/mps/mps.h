// Matrix product state of qubits with a bond limit: gates, truncating SVD updates, sampling and dense read-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/rng.h"

namespace velmora::mps {

using C64 = Complex<double>;

// One site: a left x 2 x right tensor. Element (l, s, r) is stored at
// (l * 2 + s) * right + r; data.size() == left * 2 * right.
struct Tensor3 {
  std::vector<C64> data;
  uint64_t left = 1;
  uint64_t right = 1;

  C64& at(size_t l, size_t s, size_t r) { return data[(l * 2 + s) * right + r]; }
  const C64& at(size_t l, size_t s, size_t r) const { return data[(l * 2 + s) * right + r]; }
};

// Thin SVD M = U diag(sigma) V^dagger of a rows x cols matrix, k = min(rows, cols).
// All matrices are row-major: u is rows x k, vt is k x cols. sigma is descending.
struct ThinSvd {
  size_t rows = 0;
  size_t cols = 0;
  size_t k = 0;
  std::vector<C64> u;
  std::vector<double> sigma;
  std::vector<C64> vt;
};

// Decomposes a row-major rows x cols matrix (LAPACK zgesdd). A NaN singular
// value (from non-finite input) is the fatal error "Singular value was NaN".
ThinSvd thin_svd(std::span<const C64> matrix, size_t rows, size_t cols);

// Dense square complex matrix used as a left environment.
struct Environment {
  size_t dim = 1;
  std::vector<C64> data{C64{1.0, 0.0}};  // the empty environment [1]

  C64& at(size_t i, size_t j) { return data[i * dim + j]; }
  const C64& at(size_t i, size_t j) const { return data[i * dim + j]; }
};

// E' = sum over s of A_s^T E conj(A_s), formed as (A_s^T E) conj(A_s), for s in
// {0, 1} or only `physical`. E must be left x left of the site; E' is right x right.
Environment update_left_env(const Environment& env, const Tensor3& site, std::optional<uint8_t> physical);

// One sampled shot: byte q is the bit measured for qubit q.
using Outcome = std::vector<uint8_t>;
using SampleCounts = std::map<Outcome, uint64_t>;

// How shots are drawn from a right-canonical chain. Both walk the sites in
// order and set bit q to 1 when the shot's q-th draw reaches p0 / (p0 + p1),
// the weights of the two bits given the bits before. Reference rebuilds left
// environments per shot (shots x n x chi^3). Fast keeps one left vector per
// distinct prefix of bits instead, the environment being its outer product
// (at most n x chi^2 per shot), with the shots' draws taken in advance and the
// prefixes spread over the thread pool. The two thresholds agree to rounding,
// so both give the same outcome unless a draw falls within that rounding of
// its threshold; Fast gives the same result for any thread count.
enum class SamplerKind { Fast, Reference };

// The state sum over s of A_0[s_0] ... A_{n-1}[s_{n-1}] |s_{n-1} ... s_0>; qubit q
// is bit q of a basis index. Never renormalised: truncation lowers the norm.
struct Mps {
  std::vector<Tensor3> sites;
  uint64_t n_qubits = 0;
  uint64_t max_bond_dim = 1;
  double truncation_error_sum = 0.0;

  // The product state |0...0>: every site 1 x 2 x 1 holding [1, 0].
  Mps(uint64_t n_qubits, uint64_t max_bond_dim);

  // a0' = u00 a0 + u01 a1, a1' = u10 a0 + u11 a1 on every (l, r) of site q.
  void apply_one_qubit(const Mat2<double>& u, uint64_t q);
  // 4x4 gate over k = b(q0) + 2 b(q0 + 1); the shared bond is cut back to at
  // most max_bond_dim and the dropped weight added to truncation_error_sum.
  void apply_two_qubit_adjacent(const Mat4<double>& g, uint64_t q0);
  // Sites 1..n-1 become right-orthonormal; nothing is truncated.
  void right_canonicalize();

  double norm_squared() const;
  // Sequential conditional sampling; needs the form right_canonicalize leaves.
  // Each shot draws n_qubits uniforms, qubit 0 first.
  SampleCounts sample(uint64_t shots, sim::ChaCha12Rng& rng, SamplerKind kind = SamplerKind::Fast) const;
  // The shots of `sample`, in the order of their draws.
  std::vector<Outcome> sample_outcomes(uint64_t shots, sim::ChaCha12Rng& rng,
                                       SamplerKind kind = SamplerKind::Fast) const;
  // One shot of the reference sampler; shots in a row repeat sample's sequence.
  Outcome sample_shot(sim::ChaCha12Rng& rng) const;
  // The threshold p0 / (p0 + p1) (0.5 when both weights are 0) that each site's
  // draw meets on the way to `path`, as `kind` computes it.
  std::vector<double> bit_thresholds(const Outcome& path, SamplerKind kind) const;
  // The 2^n amplitudes (n <= 20), not renormalised and without global phase.
  std::vector<C64> statevector() const;
};

}  // namespace velmora::mps
