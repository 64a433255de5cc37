/*
 * Computes Pauli-sum expectation values on dense state vectors, density matrices and matrix
 * product states, plus a transition amplitude and the action of an observable on a vector. The
 * dense paths group terms by X mask, so one pass of accumulate_groups over the indices serves
 * every term sharing that mask; each term reads Re or Im of a pair product, with a Z parity sign.
 * Every dense sum is split into kExpectationBlock-sized blocks whose partial sums are added in
 * block order, so parallel and serial runs agree exactly. The MPS path builds left and right
 * environments once and contracts each term only across its own span of sites.
 */
#include "velmora/observables/expectation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "velmora/core/panic.h"
#include "velmora/core/parallel.h"

namespace velmora::observables {

void check_observable_width(std::span<const Observable> observables, uint64_t n_qubits) {
  for (const Observable& o : observables) {
    const uint64_t width = observable_width(o);
    // width is one past the highest qubit any factor names, so width == n_qubits passes, and
    // identity-only observables (width 0) pass for any state.
    if (width > n_qubits) {
      panic("observable acts on qubit " + std::to_string(width - 1) + " of a " + std::to_string(n_qubits) +
            "-qubit state");
    }
  }
}

std::map<uint64_t, std::vector<GroupTerm>> group_by_x_mask(std::span<const Observable> observables) {
  std::map<uint64_t, std::vector<GroupTerm>> groups;
  for (size_t o = 0; o < observables.size(); ++o) {
    for (const PauliTerm& term : observables[o].terms) {
      const PauliMasks m = pauli_masks(term);
      // k counts the Y factors, the power of i in i^k X^x Z^z; for example, three Ys give k = 3,
      // which takes Im S with sign +1.
      const unsigned k = static_cast<unsigned>(std::popcount(m.x & m.z)) % 4;
      // Re(i^k S): k=0 -> Re S, 1 -> -Im S, 2 -> -Re S, 3 -> Im S.
      const double sign = (k == 1 || k == 2) ? -1.0 : 1.0;
      // Keying by x puts every term with the same X/Y positions, from any observable, into one
      // group; std::map visits the keys in ascending x, which fixes the order of additions into
      // out.
      groups[m.x].push_back(GroupTerm{m.z, (k % 2) == 1, sign * term.coeff, o});
    }
  }
  return groups;
}

namespace {

using C64 = Complex<double>;

// pair(i) is the 64-bit product conj(a[i^x]) a[i] (or its density analogue).
template <typename Pair>
void accumulate_groups(size_t size, std::span<const Observable> observables, std::vector<double>& out,
                       Pair&& pair) {
  for (const auto& [x, terms] : group_by_x_mask(observables)) {
    const size_t n_terms = terms.size();
    // Ceiling division: size 10000 gives 3 blocks of 4096, 4096 and 1808 indices.
    const size_t n_blocks = (size + kExpectationBlock - 1) / kExpectationBlock;
    // Each block owns its own row of n_terms sums, so no two blocks write the same slot.
    std::vector<double> partial(n_blocks * n_terms, 0.0);
    // The init-capture copies the structured binding x into the closure.
    auto block = [&, x = x](size_t b) {
      double* acc = partial.data() + b * n_terms;
      const size_t end = std::min(size, (b + 1) * kExpectationBlock);
      for (size_t i = b * kExpectationBlock; i < end; ++i) {
        add_group_terms(acc, terms, i, pair(i, x));
      }
    };
    // Both branches fill the same slots from the same blocks, so the choice changes only speed,
    // not the result.
    if (use_parallel(size, ExecPolicy::Auto)) {
      parallel_for(n_blocks, block);
    } else {
      for (size_t b = 0; b < n_blocks; ++b) block(b);
    }
    // Block sums are added in block index order, whatever the thread count, then scaled by the
    // term's weight into its observable.
    for (size_t t = 0; t < n_terms; ++t) {
      double sum = 0.0;
      for (size_t b = 0; b < n_blocks; ++b) sum += partial[b * n_terms + t];
      out[terms[t].target] += terms[t].weight * sum;
    }
  }
}

template <typename T>
C64 widen(Complex<T> a) {
  // Float amplitudes are widened before the product, so float states also accumulate in 64-bit.
  return C64{static_cast<double>(a.re), static_cast<double>(a.im)};
}

}  // namespace

template <typename T>
std::vector<double> expectation_values(const StateVector<T>& state, std::span<const Observable> observables) {
  check_observable_width(observables, state.n_qubits);
  std::vector<double> out(observables.size(), 0.0);
  const Complex<T>* a = state.amplitudes.data();
  // pair(i, x) is the summand of S before the Z sign; add_group_terms applies the sign per term.
  accumulate_groups(state.size(), observables, out,
                    [a](size_t i, uint64_t x) { return cmul(conj(widen(a[i ^ x])), widen(a[i])); });
  return out;
}

template <typename T>
std::vector<double> expectation_values(const DensityMatrix<T>& rho, std::span<const Observable> observables) {
  check_observable_width(observables, rho.n_qubits());
  std::vector<double> out(observables.size(), 0.0);
  // tr(rho P) = sum_i (rho P)(i, i) = i^k sum_i rho(i, i^x) (-1)^|i & z|.
  accumulate_groups(rho.dim(), observables, out, [&rho](size_t i, uint64_t x) { return widen(rho.at(i, i ^ x)); });
  return out;
}

template std::vector<double> expectation_values(const StateVector<float>&, std::span<const Observable>);
template std::vector<double> expectation_values(const StateVector<double>&, std::span<const Observable>);
template std::vector<double> expectation_values(const DensityMatrix<float>&, std::span<const Observable>);
template std::vector<double> expectation_values(const DensityMatrix<double>&, std::span<const Observable>);

// b[i ^ m.x] is read without a bounds check, so m.x must stay within the index range and bra must
// be at least as large as ket.
Complex<double> pauli_transition(const StateVector<double>& bra, const StateVector<double>& ket, PauliMasks m) {
  const size_t size = ket.size();
  const size_t n_blocks = (size + kExpectationBlock - 1) / kExpectationBlock;
  std::vector<C64> partial(n_blocks, C64{0.0, 0.0});
  const C64* b = bra.amplitudes.data();
  const C64* k = ket.amplitudes.data();
  // (P ket)[i^x] = i^n (-1)^|i & z| ket[i], so <bra|P|ket> = i^n sum_i conj(bra[i^x]) (-1)^|i & z| ket[i].
  auto block = [&](size_t blk) {
    C64 acc{0.0, 0.0};
    const size_t end = std::min(size, (blk + 1) * kExpectationBlock);
    for (size_t i = blk * kExpectationBlock; i < end; ++i) {
      const C64 p = cmul(conj(b[i ^ m.x]), k[i]);
      // An odd popcount of i & z subtracts the product, which gives the (-1)^|i & z| factor.
      acc = (std::popcount(i & m.z) & 1) ? C64{acc.re - p.re, acc.im - p.im} : cadd(acc, p);
    }
    partial[blk] = acc;
  };
  if (use_parallel(size, ExecPolicy::Auto)) {
    parallel_for(n_blocks, block);
  } else {
    for (size_t blk = 0; blk < n_blocks; ++blk) block(blk);
  }
  C64 sum{0.0, 0.0};
  for (const C64& p : partial) sum = cadd(sum, p);
  // Multiplying by i maps (re, im) to (-im, re); cases 2 and 3 apply that map twice and three
  // times. Example: n = 1 with sum (2, 3) returns (-3, 2).
  switch (std::popcount(m.x & m.z) % 4) {
    case 1: return C64{-sum.im, sum.re};
    case 2: return C64{-sum.re, -sum.im};
    case 3: return C64{sum.im, -sum.re};
    default: return sum;
  }
}

StateVector<double> apply_observable(const StateVector<double>& state, const Observable& observable) {
  check_observable_width(std::span(&observable, 1), state.n_qubits);
  // Copying the input and then zeroing it keeps its qubit count and size, while the accumulator
  // starts at zero.
  StateVector<double> out = state;
  std::fill(out.amplitudes.begin(), out.amplitudes.end(), C64{0.0, 0.0});
  const size_t size = state.size();
  const C64* in = state.amplitudes.data();
  C64* o = out.amplitudes.data();
  // Terms are applied one after another, and each pass adds into every output entry, so the result
  // is the sum over terms of coeff P|psi>.
  for (const PauliTerm& term : observable.terms) {
    const PauliMasks m = pauli_masks(term);
    // coeff * i^n as one complex factor.
    const unsigned n = static_cast<unsigned>(std::popcount(m.x & m.z)) % 4;
    // The powers of i, indexed by n: 1, i, -1, -i.
    const C64 phase = n == 0 ? C64{1, 0} : n == 1 ? C64{0, 1} : n == 2 ? C64{-1, 0} : C64{0, -1};
    const C64 f{phase.re * term.coeff, phase.im * term.coeff};
    // Output index j = i^x reads input i; every j is written by one i, so any split is safe.
    auto body = [&](size_t j) {
      // Example: X on qubit 0 with coeff 2 gives x = 1, z = 0 and f = 2, so o[j] += 2 in[j ^ 1].
      const size_t i = j ^ m.x;
      const C64 v = cmul(f, in[i]);
      o[j] = (std::popcount(i & m.z) & 1) ? C64{o[j].re - v.re, o[j].im - v.im} : cadd(o[j], v);
    };
    if (use_parallel(size, ExecPolicy::Auto)) {
      parallel_for(size, body);
    } else {
      for (size_t j = 0; j < size; ++j) body(j);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// MPS. An environment E[a][b] pairs the ket bond a with the bra bond b.

namespace {

using mps::Environment;
using mps::Tensor3;

// The site with one Pauli applied on its physical index: B[l, s, r] = sum_t P[s][t] A[l, t, r].
Tensor3 apply_pauli(const Tensor3& site, PauliLetter letter) {
  Tensor3 out = site;
  for (size_t l = 0; l < site.left; ++l)
    for (size_t r = 0; r < site.right; ++r) {
      const C64 a0 = site.at(l, 0, r), a1 = site.at(l, 1, r);
      switch (letter) {
        case PauliLetter::I: break;
        case PauliLetter::X: out.at(l, 0, r) = a1; out.at(l, 1, r) = a0; break;
        // Y = [[0, -i], [i, 0]], so out0 = -i a1 and out1 = i a0, written out on the real and
        // imaginary parts.
        case PauliLetter::Y: out.at(l, 0, r) = C64{a1.im, -a1.re}; out.at(l, 1, r) = C64{-a0.im, a0.re}; break;
        case PauliLetter::Z: out.at(l, 1, r) = C64{-a1.re, -a1.im}; break;
      }
    }
  return out;
}

// E'[r][r'] = sum_s sum_{l,l'} ket[l, s, r] E[l][l'] conj(bra[l', s, r']).
Environment left_step(const Environment& env, const Tensor3& ket, const Tensor3& bra) {
  const size_t left = ket.left, right = ket.right;
  Environment out;
  out.dim = right;
  out.data.assign(right * right, C64{0.0, 0.0});
  // t holds A_s^T E (right x left) for one s, so each s costs left^2 right + left right^2
  // multiplies; env must be left x left.
  std::vector<C64> t(right * left);
  for (size_t s = 0; s < 2; ++s) {
    for (size_t r = 0; r < right; ++r)
      for (size_t lp = 0; lp < left; ++lp) {
        C64 acc{0.0, 0.0};
        for (size_t l = 0; l < left; ++l) acc = cadd(acc, cmul(ket.at(l, s, r), env.at(l, lp)));
        t[r * left + lp] = acc;
      }
    for (size_t r = 0; r < right; ++r)
      for (size_t rp = 0; rp < right; ++rp) {
        C64 acc{0.0, 0.0};
        for (size_t lp = 0; lp < left; ++lp) acc = cadd(acc, cmul(t[r * left + lp], conj(bra.at(lp, s, rp))));
        // Both values of s add into out, which starts at zero.
        out.at(r, rp) = cadd(out.at(r, rp), acc);
      }
  }
  return out;
}

// R[l][l'] = sum_s sum_{r,r'} A[l, s, r] R'[r][r'] conj(A[l', s, r']).
Environment right_step(const Environment& env, const Tensor3& site) {
  // env must be right x right for this site; the empty environment [1] fits only a site whose
  // right bond is 1.
  const size_t left = site.left, right = site.right;
  Environment out;
  out.dim = left;
  out.data.assign(left * left, C64{0.0, 0.0});
  std::vector<C64> t(left * right);
  for (size_t s = 0; s < 2; ++s) {
    for (size_t l = 0; l < left; ++l)
      for (size_t rp = 0; rp < right; ++rp) {
        C64 acc{0.0, 0.0};
        for (size_t r = 0; r < right; ++r) acc = cadd(acc, cmul(site.at(l, s, r), env.at(r, rp)));
        t[l * right + rp] = acc;
      }
    for (size_t l = 0; l < left; ++l)
      for (size_t lp = 0; lp < left; ++lp) {
        C64 acc{0.0, 0.0};
        for (size_t rp = 0; rp < right; ++rp) acc = cadd(acc, cmul(t[l * right + rp], conj(site.at(lp, s, rp))));
        out.at(l, lp) = cadd(out.at(l, lp), acc);
      }
  }
  return out;
}

}  // namespace

std::vector<double> expectation_values(const mps::Mps& state, std::span<const Observable> observables) {
  check_observable_width(observables, state.n_qubits);
  const size_t n = state.sites.size();
  // left[q]: sites 0..q-1 contracted with themselves; right[q]: sites q..n-1.
  std::vector<Environment> left(n + 1), right(n + 1);
  // left[0] is the empty environment [1]; both physical values are summed at each site, which
  // gives <psi|psi> pieces.
  for (size_t q = 0; q < n; ++q) left[q + 1] = mps::update_left_env(left[q], state.sites[q], std::nullopt);
  // right[n] is the empty [1]; q-- > 0 counts q from n - 1 down to 0 without unsigned wrap-around.
  for (size_t q = n; q-- > 0;) right[q] = right_step(right[q + 1], state.sites[q]);
  // This (0, 0) entry is <psi|psi> when the last right bond is 1; with no sites it is 1.
  const double norm_sq = left[n].at(0, 0).re;

  std::vector<double> out(observables.size(), 0.0);
  for (size_t o = 0; o < observables.size(); ++o) {
    double value = 0.0;
    for (const PauliTerm& term : observables[o].terms) {
      // A term with no factors is coeff times the identity, whose value before the division is the
      // norm itself.
      if (term.factors.empty()) {
        value += term.coeff * norm_sq;
        continue;
      }
      // The walk matches factors[next] against q in order, so it relies on factors sorted by
      // ascending qubit with no qubit repeated; sites outside first..last come from the cached
      // environments.
      const size_t first = term.factors.front().qubit, last = term.factors.back().qubit;
      Environment env = left[first];
      size_t next = 0;
      for (size_t q = first; q <= last; ++q) {
        const Tensor3& site = state.sites[q];
        if (next < term.factors.size() && term.factors[next].qubit == q) {
          // The ket side gets the Pauli while the bra side keeps the plain site, which gives the
          // <psi|P|psi> pairing.
          env = left_step(env, apply_pauli(site, term.factors[next].letter), site);
          ++next;
        } else {
          env = mps::update_left_env(env, site, std::nullopt);
        }
      }
      const Environment& closing = right[last + 1];
      C64 total{0.0, 0.0};
      // Both environments index [ket][bra] at bond last + 1, so summing their elementwise product
      // closes the contraction.
      for (size_t i = 0; i < env.data.size(); ++i) total = cadd(total, cmul(env.data[i], closing.data[i]));
      value += term.coeff * total.re;
    }
    // Dividing by the norm normalises the value; a norm_sq of zero, a negative norm_sq or a NaN
    // norm_sq gives NaN.
    out[o] = norm_sq > 0.0 ? value / norm_sq : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

}  // namespace velmora::observables
