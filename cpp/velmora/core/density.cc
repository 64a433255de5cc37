#include "velmora/core/density.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "velmora/core/panic.h"
#include "velmora/core/parallel.h"
#include "velmora/core/refusal.h"

namespace velmora {
namespace {

// Refusal texts; the operand checks run before anything is touched.
constexpr const char* kMsgNoQubits = "qubit 수는 1 이상이어야 합니다";
constexpr const char* kMsgCapacity = "capacity overflow";
constexpr const char* kMsgUnitary2q = "assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1";
constexpr const char* kMsgControlled1q =
    "assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits";
constexpr const char* kMsgDoublyDistinct = "assertion failed: c1 != c2 && c1 != tgt && c2 != tgt";
constexpr const char* kMsgDoublyRange =
    "assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits";
constexpr const char* kMsgSwapDistinct = "assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2";
constexpr const char* kMsgSwapRange =
    "assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits";
constexpr const char* kMsgKrausEmpty = "apply_kraus_1q: kraus 가 비었음";
constexpr const char* kMsgQubitRange = "assertion failed: q < self.n_qubits";

std::string target_out_of_range(const char* op, uint64_t target, uint64_t n_qubits) {
  return std::string(op) + ": target " + std::to_string(target) + " 가 범위 벗어남 (n_qubits=" +
         std::to_string(n_qubits) + ")";
}

// (a, b) <- M (a, b), both outputs from the old values.
template <typename T>
inline void mix_pair(const Mat2<T>& m, Complex<T>& a, Complex<T>& b) {
  const Complex<T> x = a;
  const Complex<T> y = b;
  a = cadd(cmul(m[0], x), cmul(m[1], y));
  b = cadd(cmul(m[2], x), cmul(m[3], y));
}

// Row r of the result: sum over k = 0..3 of m[r][k] * v[k], in that order.
template <typename T>
inline void mix_quad(const Mat4<T>& m, Complex<T>& a0, Complex<T>& a1, Complex<T>& a2, Complex<T>& a3) {
  const Complex<T> v[4] = {a0, a1, a2, a3};
  Complex<T> out[4];
  for (size_t r = 0; r < 4; ++r) {
    Complex<T> acc = cmul(m[4 * r], v[0]);
    acc = cadd(acc, cmul(m[4 * r + 1], v[1]));
    acc = cadd(acc, cmul(m[4 * r + 2], v[2]));
    acc = cadd(acc, cmul(m[4 * r + 3], v[3]));
    out[r] = acc;
  }
  a0 = out[0];
  a1 = out[1];
  a2 = out[2];
  a3 = out[3];
}

// The bits of a two-qubit operation's operands: b0, b1 index a quadruple's
// members (k = b(q0) + 2 b(q1)); lo < hi are where insert_two_zero_bits opens them.
struct QuadBits {
  uint64_t b0, b1;
  unsigned lo, hi;
  QuadBits(size_t q0, size_t q1)
      : b0(uint64_t{1} << q0), b1(uint64_t{1} << q1), lo(static_cast<unsigned>(std::min(q0, q1))),
        hi(static_cast<unsigned>(std::max(q0, q1))) {}
};

// The entry-wise conjugate: right multiplication by U^dagger applies
// conj(U) to each column pair of a row, (x, y) -> conj(U) (x, y).
template <typename T, size_t N>
std::array<Complex<T>, N> conj_entries(const std::array<Complex<T>, N>& m) {
  std::array<Complex<T>, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = conj(m[i]);
  return out;
}

// rho -> C rho C^dagger where C applies M on bit `tgt` of every index i with
// (i & cond_mask) == cond_value (cond_value holds the control bits, bit tgt 0).
// Both sweeps scan their indices in ascending order.
template <typename T>
void apply_conditioned_pair(std::vector<Complex<T>>& e, uint64_t dim, const Mat2<T>& u, uint64_t tgt_bit,
                            uint64_t cond_mask, uint64_t cond_value) {
  // Sweep 1, rho <- C rho: pairs of rows, walked element-wise along both rows.
  Complex<T>* base = e.data();
  density_for_each(e.size(), dim, [&](size_t r) {
    if ((r & cond_mask) != cond_value) return;
    Complex<T>* row0 = base + r * dim;
    Complex<T>* row1 = base + (r | tgt_bit) * dim;
    for (uint64_t j = 0; j < dim; ++j) mix_pair(u, row0[j], row1[j]);
  });
  // Sweep 2, rho <- rho C^dagger: pairs of columns within every row.
  const Mat2<T> uc = conj_entries(u);
  density_for_each(e.size(), dim, [&](size_t i) {
    Complex<T>* row = base + i * dim;
    for (uint64_t c = 0; c < dim; ++c) {
      if ((c & cond_mask) != cond_value) continue;
      mix_pair(uc, row[c], row[c | tgt_bit]);
    }
  });
}

}  // namespace

template <typename T>
DensityMatrix<T>::DensityMatrix(uint64_t n_qubits) {
  if (n_qubits == 0) panic(kMsgNoQubits);
  // 4^n elements: refuse before allocating when the count or the byte size
  // exceeds the largest signed 64-bit count. n >= 32 already gives 4^n >= 2^64.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (n_qubits >= 32 || (uint64_t{1} << (2 * n_qubits)) > kMax / sizeof(Complex<T>)) panic(kMsgCapacity);
  const uint64_t dim = uint64_t{1} << n_qubits;
  elements_.assign(static_cast<size_t>(dim * dim), Complex<T>{T(0), T(0)});
  elements_[0] = {T(1), T(0)};
  n_qubits_ = n_qubits;
  dim_ = dim;
}

template <typename T>
void DensityMatrix<T>::apply_unitary_1q(const Mat2<T>& u, size_t target) {
  if (target >= n_qubits_) panic(target_out_of_range("apply_unitary_1q", target, n_qubits_));
  const uint64_t dim = dim_;
  const uint64_t h = uint64_t{1} << target;
  Complex<T>* e = elements_.data();
  // Sweep 1, rho <- U rho: row pairs (r, r + h); each pair is walked along
  // its two rows so memory access stays contiguous.
  density_for_each(elements_.size(), dim / 2, [&](size_t pair) {
    const uint64_t r = ((pair >> target) << (target + 1)) | (pair & (h - 1));
    Complex<T>* row0 = e + r * dim;
    Complex<T>* row1 = e + (r + h) * dim;
    for (uint64_t j = 0; j < dim; ++j) mix_pair(u, row0[j], row1[j]);
  });
  // Sweep 2, rho <- rho U^dagger: column pairs (c, c + h) within each row.
  const Mat2<T> uc = conj_entries(u);
  density_for_each(elements_.size(), dim, [&](size_t i) {
    Complex<T>* row = e + i * dim;
    for (uint64_t block = 0; block < dim; block += 2 * h) {
      for (uint64_t c = block; c < block + h; ++c) mix_pair(uc, row[c], row[c + h]);
    }
  });
}

template <typename T>
void DensityMatrix<T>::apply_unitary_2q(const Mat4<T>& u, size_t q0, size_t q1) {
  if (!(q0 < n_qubits_ && q1 < n_qubits_ && q0 != q1)) panic(kMsgUnitary2q);
  const uint64_t dim = dim_;
  const QuadBits bits(q0, q1);
  const uint64_t b0 = bits.b0, b1 = bits.b1;
  const unsigned lo = bits.lo, hi = bits.hi;
  const uint64_t groups = dim / 4;
  Complex<T>* e = elements_.data();
  // Sweep 1, rho <- U rho: row quadruples, walked along their four rows.
  density_for_each(elements_.size(), groups, [&](size_t k) {
    const uint64_t base = insert_two_zero_bits(k, lo, hi);
    Complex<T>* r0 = e + base * dim;
    Complex<T>* r1 = e + (base | b0) * dim;
    Complex<T>* r2 = e + (base | b1) * dim;
    Complex<T>* r3 = e + (base | b0 | b1) * dim;
    for (uint64_t j = 0; j < dim; ++j) mix_quad(u, r0[j], r1[j], r2[j], r3[j]);
  });
  // Sweep 2, rho <- rho U^dagger: column quadruples within each row.
  const Mat4<T> uc = conj_entries(u);
  density_for_each(elements_.size(), dim, [&](size_t i) {
    Complex<T>* row = e + i * dim;
    for (uint64_t k = 0; k < groups; ++k) {
      const uint64_t base = insert_two_zero_bits(k, lo, hi);
      mix_quad(uc, row[base], row[base | b0], row[base | b1], row[base | b0 | b1]);
    }
  });
}

template <typename T>
void DensityMatrix<T>::apply_kraus_2q(std::span<const Mat4<T>> kraus, size_t q0, size_t q1) {
  if (!(q0 < n_qubits_ && q1 < n_qubits_ && q0 != q1)) panic(kMsgUnitary2q);
  const uint64_t dim = dim_;
  const QuadBits bits(q0, q1);
  const uint64_t b0 = bits.b0, b1 = bits.b1;
  const unsigned lo = bits.lo, hi = bits.hi;
  const uint64_t groups = dim / 4;
  std::vector<Mat4<T>> conjugated;
  for (const auto& k : kraus) conjugated.push_back(conj_entries(k));
  Complex<T>* e = elements_.data();
  // An entry of K rho K^dagger depends only on the 4x4 block of rho whose rows
  // and columns share its index outside bits q0, q1: sweep 1 of
  // apply_unitary_2q mixes the four rows of a block column by column, sweep 2
  // the four columns of a block row by row. Each block is therefore read once,
  // every term formed on a local copy in those two steps, and the sum (from
  // zero, terms in list order) written back.
  density_for_each(elements_.size(), groups, [&](size_t row_group) {
    const uint64_t rbase = insert_two_zero_bits(row_group, lo, hi);
    Complex<T>* rows[4] = {e + rbase * dim, e + (rbase | b0) * dim, e + (rbase | b1) * dim,
                           e + (rbase | b0 | b1) * dim};
    for (uint64_t col_group = 0; col_group < groups; ++col_group) {
      const uint64_t cbase = insert_two_zero_bits(col_group, lo, hi);
      const uint64_t cols[4] = {cbase, cbase | b0, cbase | b1, cbase | b0 | b1};
      Complex<T> original[4][4];
      Complex<T> sum[4][4];
      for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) {
          original[r][c] = rows[r][cols[c]];
          sum[r][c] = {T(0), T(0)};
        }
      for (size_t k = 0; k < kraus.size(); ++k) {
        Complex<T> t[4][4];
        for (size_t r = 0; r < 4; ++r)
          for (size_t c = 0; c < 4; ++c) t[r][c] = original[r][c];
        for (size_t c = 0; c < 4; ++c) mix_quad(kraus[k], t[0][c], t[1][c], t[2][c], t[3][c]);
        for (size_t r = 0; r < 4; ++r) mix_quad(conjugated[k], t[r][0], t[r][1], t[r][2], t[r][3]);
        for (size_t r = 0; r < 4; ++r)
          for (size_t c = 0; c < 4; ++c) sum[r][c] = cadd(sum[r][c], t[r][c]);
      }
      for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c) rows[r][cols[c]] = sum[r][c];
    }
  });
}

template <typename T>
void DensityMatrix<T>::apply_controlled_1q(const Mat2<T>& u, size_t ctrl, size_t tgt) {
  if (!(ctrl != tgt && ctrl < n_qubits_ && tgt < n_qubits_)) panic(kMsgControlled1q);
  const uint64_t c_bit = uint64_t{1} << ctrl;
  const uint64_t t_bit = uint64_t{1} << tgt;
  apply_conditioned_pair(elements_, dim_, u, t_bit, c_bit | t_bit, c_bit);
}

template <typename T>
void DensityMatrix<T>::apply_doubly_controlled_1q(const Mat2<T>& u, size_t c1, size_t c2, size_t tgt) {
  if (!(c1 != c2 && c1 != tgt && c2 != tgt)) panic(kMsgDoublyDistinct);
  if (!(c1 < n_qubits_ && c2 < n_qubits_ && tgt < n_qubits_)) panic(kMsgDoublyRange);
  const uint64_t c_bits = (uint64_t{1} << c1) | (uint64_t{1} << c2);
  const uint64_t t_bit = uint64_t{1} << tgt;
  apply_conditioned_pair(elements_, dim_, u, t_bit, c_bits | t_bit, c_bits);
}

template <typename T>
void DensityMatrix<T>::apply_controlled_swap(size_t ctrl, size_t t1, size_t t2) {
  if (!(ctrl != t1 && ctrl != t2 && t1 != t2)) panic(kMsgSwapDistinct);
  if (!(ctrl < n_qubits_ && t1 < n_qubits_ && t2 < n_qubits_)) panic(kMsgSwapRange);
  const uint64_t dim = dim_;
  const uint64_t c_bit = uint64_t{1} << ctrl;
  const uint64_t a_bit = uint64_t{1} << t1;
  const uint64_t b_bit = uint64_t{1} << t2;
  const uint64_t mask = c_bit | a_bit | b_bit;
  const uint64_t value = c_bit | b_bit;  // control 1, t1 0, t2 1
  Complex<T>* e = elements_.data();
  // Sweep 1: exchange whole rows r and (r | 2^t1) & ~2^t2.
  density_for_each(elements_.size(), dim, [&](size_t r) {
    if ((r & mask) != value) return;
    const uint64_t partner = (r | a_bit) & ~b_bit;
    std::swap_ranges(e + r * dim, e + (r + 1) * dim, e + partner * dim);
  });
  // Sweep 2: the same exchange on the columns of every row.
  density_for_each(elements_.size(), dim, [&](size_t i) {
    Complex<T>* row = e + i * dim;
    for (uint64_t c = 0; c < dim; ++c) {
      if ((c & mask) != value) continue;
      std::swap(row[c], row[(c | a_bit) & ~b_bit]);
    }
  });
}

template <typename T>
void DensityMatrix<T>::apply_kraus_1q(std::span<const Mat2<T>> kraus, size_t target) {
  if (target >= n_qubits_) panic(target_out_of_range("apply_kraus_1q", target, n_qubits_));
  if (kraus.empty()) panic(kMsgKrausEmpty);
  const Complex<T> zero{T(0), T(0)};
  for_each_block(target, [&](Complex<T>& x00, Complex<T>& x01, Complex<T>& x10, Complex<T>& x11) {
    // The whole old block is read before any of it is written.
    const Complex<T> b00 = x00, b01 = x01, b10 = x10, b11 = x11;
    Complex<T> a00 = zero, a01 = zero, a10 = zero, a11 = zero;
    for (const Mat2<T>& k : kraus) {
      // K B first, then (K B) K^dagger, then added to the running sum.
      const Complex<T> kb00 = cadd(cmul(k[0], b00), cmul(k[1], b10));
      const Complex<T> kb01 = cadd(cmul(k[0], b01), cmul(k[1], b11));
      const Complex<T> kb10 = cadd(cmul(k[2], b00), cmul(k[3], b10));
      const Complex<T> kb11 = cadd(cmul(k[2], b01), cmul(k[3], b11));
      const Complex<T> d00 = conj(k[0]), d01 = conj(k[1]), d10 = conj(k[2]), d11 = conj(k[3]);
      a00 = cadd(a00, cadd(cmul(kb00, d00), cmul(kb01, d01)));
      a01 = cadd(a01, cadd(cmul(kb00, d10), cmul(kb01, d11)));
      a10 = cadd(a10, cadd(cmul(kb10, d00), cmul(kb11, d01)));
      a11 = cadd(a11, cadd(cmul(kb10, d10), cmul(kb11, d11)));
    }
    x00 = a00;
    x01 = a01;
    x10 = a10;
    x11 = a11;
  });
}

template <typename T>
bool DensityMatrix<T>::measure_collapse(size_t q, sim::ChaCha12Rng& rng) {
  if (q >= n_qubits_) panic(kMsgQubitRange);
  const uint64_t dim = dim_;
  const uint64_t q_bit = uint64_t{1} << q;
  Complex<T>* e = elements_.data();

  double p0 = 0.0;
  for (uint64_t i = 0; i < dim; ++i) {
    if ((i & q_bit) == 0) p0 += static_cast<double>(e[i * dim + i].re);
  }
  double total = p0;
  for (uint64_t i = 0; i < dim; ++i) {
    if ((i & q_bit) != 0) total += static_cast<double>(e[i * dim + i].re);
  }
  require_finite_probability(total);
  if (p0 < 0.0) p0 = 0.0;
  if (p0 > 1.0) p0 = 1.0;

  // One draw, compared with the probability of outcome 0 (a NaN p0 gives 1).
  const double u = rng.uniform();
  const bool outcome_one = !(u < p0);
  const double p = outcome_one ? 1.0 - p0 : p0;
  const uint64_t keep = outcome_one ? q_bit : 0;
  const bool rescale = p > 0.0;
  // The reciprocal is formed in 64-bit and rounded once to the working precision.
  const T scale = rescale ? static_cast<T>(1.0 / p) : T(1);
  const Complex<T> zero{T(0), T(0)};

  density_for_each(elements_.size(), dim, [&](size_t i) {
    Complex<T>* row = e + i * dim;
    if ((i & q_bit) != keep) {
      std::fill(row, row + dim, zero);
      return;
    }
    for (uint64_t j = 0; j < dim; ++j) {
      if ((j & q_bit) != keep) {
        row[j] = zero;
      } else if (rescale) {
        // Only the kept block is scaled: a zeroed entry must stay 0 even when
        // 1/p overflows to infinity for a vanishing p.
        row[j] = {row[j].re * scale, row[j].im * scale};
      }
    }
  });
  return outcome_one;
}

template <typename T>
void DensityMatrix<T>::reset_qubit(size_t q) {
  if (q >= n_qubits_) panic(kMsgQubitRange);
  const Complex<T> zero{T(0), T(0)};
  for_each_block(q, [&](Complex<T>& x00, Complex<T>& x01, Complex<T>& x10, Complex<T>& x11) {
    x00 = cadd(x00, x11);
    x01 = zero;
    x10 = zero;
    x11 = zero;
  });
}

template <typename T>
std::vector<double> DensityMatrix<T>::diagonal_probabilities() const {
  std::vector<double> probs(static_cast<size_t>(dim_));
  for (uint64_t i = 0; i < dim_; ++i) {
    const double v = static_cast<double>(elements_[i * dim_ + i].re);
    probs[i] = v > 0.0 ? v : 0.0;  // negative (rounding) and NaN read as 0
  }
  return probs;
}

template class DensityMatrix<float>;
template class DensityMatrix<double>;

}  // namespace velmora
