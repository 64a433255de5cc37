// The faster gate walks behind KernelTable: runs of groups at consecutive indices in packed loops, and
// dedicated walks for matrices that only move amplitudes or multiply them by phases.
//
// Included by each per-instruction-set file after its target options are set; the unnamed namespace gives
// every file its own copy (see kernel_arith.h). Each amplitude goes through the same operations as in the
// reference kernels of operations.cc: the walks only change which groups sit next to each other in a loop.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/core/kernel_arith.h"
#include "velmora/core/kernels.h"

namespace velmora {
namespace {

// Group counter k with a zero bit inserted at each of the ascending positions in `bits`.
template <size_t B>
inline uint64_t insert_zero_bits(uint64_t k, const std::array<unsigned, B>& bits) {
  if constexpr (B == 1) {
    const uint64_t low = (uint64_t{1} << bits[0]) - 1;
    return (k & low) | ((k & ~low) << 1);
  } else if constexpr (B == 2) {
    return insert_two_zero_bits(k, bits[0], bits[1]);
  } else {
    return insert_three_zero_bits(k, bits[0], bits[1], bits[2]);
  }
}

// The 2^n / 2^B groups of a kernel with B operand bits are numbered by a
// counter k; the group's base index (every operand bit 0) is k with zero bits
// inserted at the operand positions. Counters that differ only in their low
// bits[0] bits give bases at consecutive indices. Calls body(base, count) for
// every run of `run` consecutive counters (run a power of two dividing the
// number of groups), on the pool from kParallelThreshold amplitudes up. Every
// group is written by exactly one call, so any split gives the same result.
//
// The body is copied once per range and should capture by value: the copy is
// a local nothing else can reach, so the compiler keeps the matrix entries it
// holds in registers instead of reloading them after every amplitude store.
template <size_t B, typename Body>
void for_each_run(size_t len, const std::array<unsigned, B>& bits, size_t run, const Body& body) {
  const size_t n_runs = (len >> B) / run;
  auto walk = [&bits, run](Body worker, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) worker(insert_zero_bits<B>(uint64_t{r} * run, bits), run);
  };
  if (len < kParallelThreshold) {
    walk(body, 0, n_runs);
    return;
  }
  const size_t grain = std::max<size_t>(1, kRangeAmplitudes / (run << B));
  parallel_ranges(n_runs, grain, [&](size_t begin, size_t end) { walk(body, begin, end); });
}

template <size_t B>
std::array<unsigned, B> sorted_bits(std::array<size_t, B> q) {
  std::sort(q.begin(), q.end());
  std::array<unsigned, B> out{};
  for (size_t i = 0; i < B; ++i) out[i] = static_cast<unsigned>(q[i]);
  return out;
}

// ------------------------------------------------------------- moving and phase-only matrices

// A matrix with exactly one nonzero entry in each row and column (an entry
// equal to 0, of either sign, counts as zero), all entries finite: row r
// takes column src[r] times factor[r]. On finite amplitudes the general
// kernel adds zero products to that one product, which changes a value at
// most in the sign of a zero, so the walks below give == equal amplitudes.
// A factor of exactly 1 copies (1*a + 0 equals a the same way), and a row
// that keeps its own amplitude with factor 1 is not touched at all.
template <typename T, size_t N>
struct Monomial {
  bool valid = false;
  bool diagonal = true;
  bool all_one = true;
  std::array<uint8_t, N> src{};
  std::array<Complex<T>, N> factor{};
  std::array<bool, N> one{};

  explicit Monomial(const std::array<Complex<T>, N * N>& m) {
    std::array<bool, N> column_used{};
    for (size_t r = 0; r < N; ++r) {
      size_t nonzero = 0;
      for (size_t k = 0; k < N; ++k) {
        const Complex<T> z = m[r * N + k];
        if (!std::isfinite(z.re) || !std::isfinite(z.im)) return;
        if (z.re == T(0) && z.im == T(0)) continue;
        ++nonzero;
        src[r] = static_cast<uint8_t>(k);
      }
      if (nonzero != 1 || column_used[src[r]]) return;
      column_used[src[r]] = true;
      factor[r] = m[r * N + src[r]];
      one[r] = factor[r].re == T(1) && factor[r].im == T(0);
      diagonal = diagonal && src[r] == r;
      all_one = all_one && one[r];
    }
    valid = true;
  }
};

// f * a in the general kernel's form: (fr ar + (-fi) ai, fr ai + fi ar).
template <typename T>
struct Factor {
  T re, im, neg_im;
  explicit Factor(Complex<T> f) : re(f.re), im(f.im), neg_im(-f.im) {}
  Complex<T> times(Complex<T> a) const { return {re * a.re + neg_im * a.im, re * a.im + im * a.re}; }
};

template <typename T>
inline void scale_run(Complex<T>* __restrict x, size_t count, const Factor<T> f) {
#pragma GCC unroll 1
  for (size_t j = 0; j < count; ++j) {
    const Complex<T> out = f.times(x[j]);
    store(x[j], out);
  }
}

// Members r of one run of groups at ptr[r][0 .. count).
template <typename T, size_t N>
void monomial_run(const std::array<Complex<T>*, N>& ptr, size_t count, const Monomial<T, N>& mono) {
  if (mono.diagonal) {
    for (size_t r = 0; r < N; ++r)
      if (!mono.one[r]) scale_run(ptr[r], count, Factor<T>(mono.factor[r]));
    return;
  }
  bool involution = true;
  for (size_t r = 0; r < N; ++r) involution = involution && mono.src[mono.src[r]] == r;
  if (mono.all_one && involution) {
    // Pure exchanges: whole rows of amplitudes swapped, no arithmetic.
    for (size_t r = 0; r < N; ++r)
      if (mono.src[r] > r) std::swap_ranges(ptr[r], ptr[r] + count, ptr[mono.src[r]]);
    return;
  }
  std::array<Factor<T>, N> f = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<Factor<T>, N>{Factor<T>(mono.factor[I])...};
  }(std::make_index_sequence<N>{});
  for (size_t j = 0; j < count; ++j) {
    std::array<Complex<T>, N> v;
    for (size_t k = 0; k < N; ++k) v[k] = ptr[k][j];
    for (size_t r = 0; r < N; ++r) store(ptr[r][j], f[r].times(v[mono.src[r]]));
  }
}

// ------------------------------------------------------------- the five kernels

// Runs of 2^t pairs: two halves of a block for the general matrix (the
// reference block walk), the dedicated walk for moving and phase-only ones.
template <typename T>
void fast_single(std::span<Complex<T>> amps, const Mat2<T>& m, size_t target) {
  const size_t len = amps.size();
  Complex<T>* p = amps.data();
  const size_t h = size_t{1} << target;
  const Monomial<T, 2> mono(m);
  if (mono.valid && h >= 2) {
    for_each_run<1>(len, {static_cast<unsigned>(target)}, h, [=](uint64_t base, size_t count) {
      monomial_run<T, 2>({p + base, p + base + h}, count, mono);
    });
  } else if (len >= kParallelThreshold) {
    single_parallel(amps, m, h);
  } else {
    walk_blocks(p, len, h, Mat2Entries<T>(m));
  }
}

// Pairs (base | set, base | set | 2^target) of the groups over the sorted
// operand bits; `set` holds the control bits.
template <typename T, size_t B>
void pair_walk(std::span<Complex<T>> amps, const Mat2<T>& m, const std::array<unsigned, B>& bits, uint64_t set,
               size_t target) {
  const size_t len = amps.size();
  Complex<T>* p = amps.data();
  const uint64_t tb = uint64_t{1} << target;
  const size_t run = size_t{1} << bits[0];
  const Mat2Entries<T> e(m);
  if (run >= 2) {
    const Monomial<T, 2> mono(m);
    if (mono.valid) {
      for_each_run<B>(len, bits, run, [=](uint64_t base, size_t count) {
        monomial_run<T, 2>({p + (base | set), p + (base | set | tb)}, count, mono);
      });
    } else {
      for_each_run<B>(len, bits, run, [=](uint64_t base, size_t count) {
        transform_pairs(p + (base | set), p + (base | set | tb), count, e);
      });
    }
  } else if (target == 0) {
    // The target is qubit 0: counters that differ below the next operand bit
    // give adjacent pairs, 2^(bits[1] - 1) of them in a row.
    const size_t pairs = size_t{1} << (bits[1] - 1);
    for_each_run<B>(len, bits, pairs, [=](uint64_t base, size_t count) {
      transform_adjacent_pairs(p + (base | set), count, e);
    });
  } else {
    for_each_run<B>(len, bits, 1, [=](uint64_t base, size_t) {
      transform_pair(p[base | set], p[base | set | tb], e);
    });
  }
}

template <typename T>
void fast_controlled(std::span<Complex<T>> amps, const Mat2<T>& m, size_t control, size_t target) {
  pair_walk<T, 2>(amps, m, sorted_bits<2>({control, target}), uint64_t{1} << control, target);
}

template <typename T>
void fast_doubly(std::span<Complex<T>> amps, const Mat2<T>& m, size_t c1, size_t c2, size_t target) {
  pair_walk<T, 3>(amps, m, sorted_bits<3>({c1, c2, target}), (uint64_t{1} << c1) | (uint64_t{1} << c2), target);
}

// Row r of transform_quad written out: the product with v0, then those with
// v1, v2, v3 added to it in that order, each in the folded form.
template <typename T>
inline Complex<T> quad_row(const Mat4Entries<T>& e, size_t r, Complex<T> v0, Complex<T> v1, Complex<T> v2,
                           Complex<T> v3) {
  const T* re = e.re + 4 * r;
  const T* im = e.im + 4 * r;
  const T* ni = e.neg_im + 4 * r;
  return {(((re[0] * v0.re + ni[0] * v0.im) + (re[1] * v1.re + ni[1] * v1.im)) + (re[2] * v2.re + ni[2] * v2.im)) +
              (re[3] * v3.re + ni[3] * v3.im),
          (((re[0] * v0.im + im[0] * v0.re) + (re[1] * v1.im + im[1] * v1.re)) + (re[2] * v2.im + im[2] * v2.re)) +
              (re[3] * v3.im + im[3] * v3.re)};
}

// Quadruples (x0[j], x1[j], x2[j], x3[j]) through the 4x4 matrix. The four
// rows never overlap and the entries are a local copy, so the loop becomes
// packed code: every lane computes transform_quad's formula.
template <typename T>
inline void transform_quads(Complex<T>* __restrict x0, Complex<T>* __restrict x1, Complex<T>* __restrict x2,
                            Complex<T>* __restrict x3, size_t count, const Mat4Entries<T> e) {
#pragma GCC unroll 1
  for (size_t j = 0; j < count; ++j) {
    const Complex<T> v0 = x0[j], v1 = x1[j], v2 = x2[j], v3 = x3[j];
    store(x0[j], quad_row(e, 0, v0, v1, v2, v3));
    store(x1[j], quad_row(e, 1, v0, v1, v2, v3));
    store(x2[j], quad_row(e, 2, v0, v1, v2, v3));
    store(x3[j], quad_row(e, 3, v0, v1, v2, v3));
  }
}

// Quadruples of a 4x4 whose lower operand is qubit 0 (R = 1) or 1 (R = 2).
// `a` starts `stretches` stretches of 2R amplitudes with the higher operand's
// bit 0 and `b` the same stretches with it 1; in a stretch, amplitudes i and
// i + R differ in the lower operand's bit. Q0Low says which operand is the
// lower one, which fixes the quadruple's order (bit of q0 first). Written over
// whole stretches so the loop becomes packed code; each quadruple takes
// transform_quad's formula.
template <typename T, size_t R, bool Q0Low>
inline void transform_low_quads(Complex<T>* __restrict a, Complex<T>* __restrict b, size_t stretches,
                                const Mat4Entries<T> e) {
#pragma GCC unroll 1
  for (size_t m = 0; m < stretches; ++m) {
#pragma GCC unroll 2
    for (size_t i = 0; i < R; ++i) {
      const size_t j = 2 * R * m + i;
      Complex<T>& x0 = a[j];
      Complex<T>& x1 = Q0Low ? a[j + R] : b[j];
      Complex<T>& x2 = Q0Low ? b[j] : a[j + R];
      Complex<T>& x3 = b[j + R];
      const Complex<T> v0 = x0, v1 = x1, v2 = x2, v3 = x3;
      store(x0, quad_row(e, 0, v0, v1, v2, v3));
      store(x1, quad_row(e, 1, v0, v1, v2, v3));
      store(x2, quad_row(e, 2, v0, v1, v2, v3));
      store(x3, quad_row(e, 3, v0, v1, v2, v3));
    }
  }
}

// The general 4x4 with its lower operand at qubit 0 or 1: segments of 2H
// amplitudes (H = 2^higher operand), the first half against the second, cut
// into stretches of 2R; work ranges are runs of stretches, split where a
// segment ends.
template <typename T, size_t R, bool Q0Low>
void low_two(Complex<T>* p, size_t len, size_t high_bit, const Mat4Entries<T>& e) {
  const size_t h = size_t{1} << high_bit;
  const size_t per_segment = h / (2 * R);
  auto walk = [p, h, per_segment, e](size_t begin, size_t end) {
    while (begin < end) {
      const size_t segment = begin / per_segment, first = begin % per_segment;
      const size_t count = std::min(end - begin, per_segment - first);
      Complex<T>* a = p + segment * 2 * h + first * 2 * R;
      transform_low_quads<T, R, Q0Low>(a, a + h, count, e);
      begin += count;
    }
  };
  const size_t total = len / (4 * R);
  if (len < kParallelThreshold) {
    walk(0, total);
  } else {
    parallel_ranges(total, std::max<size_t>(1, kRangeAmplitudes / (4 * R)), walk);
  }
}

template <typename T>
void fast_two(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1) {
  const size_t len = amps.size();
  Complex<T>* p = amps.data();
  const auto bits = sorted_bits<2>({q0, q1});
  const uint64_t b0 = uint64_t{1} << q0, b1 = uint64_t{1} << q1;
  const size_t run = size_t{1} << bits[0];
  const Monomial<T, 4> mono(m);
  if (mono.valid && run >= 2) {
    for_each_run<2>(len, bits, run, [=](uint64_t base, size_t count) {
      monomial_run<T, 4>({p + base, p + (base | b0), p + (base | b1), p + (base | b0 | b1)}, count, mono);
    });
    return;
  }
  const Mat4Entries<T> e(m);
  if (run < 4) {
    // Runs this short cost more to start than they save: whole stretches
    // around the lower operand instead.
    const bool q0_low = q0 < q1;
    if (run == 1) {
      q0_low ? low_two<T, 1, true>(p, len, bits[1], e) : low_two<T, 1, false>(p, len, bits[1], e);
    } else {
      q0_low ? low_two<T, 2, true>(p, len, bits[1], e) : low_two<T, 2, false>(p, len, bits[1], e);
    }
    return;
  }
  for_each_run<2>(len, bits, run, [=](uint64_t base, size_t count) {
    transform_quads(p + base, p + (base | b0), p + (base | b1), p + (base | b0 | b1), count, e);
  });
}

template <typename T>
void fast_cswap(std::span<Complex<T>> amps, size_t control, size_t a, size_t b) {
  Complex<T>* p = amps.data();
  const auto bits = sorted_bits<3>({control, a, b});
  const uint64_t cb = uint64_t{1} << control, ab = uint64_t{1} << a, bb = uint64_t{1} << b;
  for_each_run<3>(amps.size(), bits, size_t{1} << bits[0], [=](uint64_t base, size_t count) {
    std::swap_ranges(p + (base | cb | bb), p + (base | cb | bb) + count, p + (base | cb | ab));
  });
}

template <typename T>
const KernelTable<T>& fast_table() {
  static const KernelTable<T> table{fast_single<T>, fast_two<T>, fast_controlled<T>, fast_doubly<T>,
                                    fast_cswap<T>};
  return table;
}

}  // namespace
}  // namespace velmora
