// The pair and quadruple arithmetic every state-vector kernel shares, and the single-qubit block walk.
//
// Everything here sits in an unnamed namespace on purpose: the reference kernels and each per-instruction-set
// kernel file include this header and get their own copy, compiled for their own instruction set, so no
// wide-vector code can be shared with (and picked by the linker for) the baseline build.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "velmora/core/complex.h"
#include "velmora/core/parallel.h"

namespace velmora {
namespace {

// Amplitudes one parallel work range covers at least. Ranges only group
// consecutive work items; every item still touches its own amplitudes, so the
// grouping never changes a result bit.
constexpr size_t kRangeAmplitudes = 4096;

// Runs body(begin, end) over [0, n) cut into consecutive ranges of `grain` items.
template <typename Body>
void parallel_ranges(size_t n, size_t grain, Body&& body) {
  grain = std::max<size_t>(grain, 1);
  const size_t n_ranges = (n + grain - 1) / grain;
  parallel_for(n_ranges, [&](size_t r) {
    const size_t begin = r * grain;
    body(begin, std::min(n, begin + grain));
  });
}

// The matrix entries as plain locals: loaded once per call or per work range,
// never per amplitude, and kept in registers because nothing can alias them.
// Each imaginary part is also held negated, for the real part of a product.
template <typename T>
struct Mat2Entries {
  T m00r, m00i, n00i, m01r, m01i, n01i, m10r, m10i, n10i, m11r, m11i, n11i;
  explicit Mat2Entries(const Mat2<T>& m)
      : m00r(m[0].re), m00i(m[0].im), n00i(-m[0].im), m01r(m[1].re), m01i(m[1].im), n01i(-m[1].im),
        m10r(m[2].re), m10i(m[2].im), n10i(-m[2].im), m11r(m[3].re), m11i(m[3].im), n11i(-m[3].im) {}
};

// The two new amplitudes of a pair.
template <typename T>
struct PairOut {
  Complex<T> x0, x1;
};

// a0' = m00 a0 + m01 a1 and a1' = m10 a0 + m11 a1 with every product taken
// componentwise (re = mr ar - mi ai, im = mr ai + mi ar) and the two products
// then added. The subtraction mr ar - mi ai is written mr ar + (-mi) ai: the
// negation is exact and x + (-y) is x - y in IEEE arithmetic, so every finite
// or infinite result is the same bits as the plain formula (only the sign of
// a NaN may differ). With one operation per lane and no blend of a subtract
// into an add, the compiler turns the pair loops below into packed code that
// handles several pairs per step. Every kernel uses this one formula, so the
// vector body, its scalar tail and both paths agree bit for bit.
template <typename T>
inline PairOut<T> transform_values(Complex<T> a0, Complex<T> a1, const Mat2Entries<T>& e) {
  return {{(e.m00r * a0.re + e.n00i * a0.im) + (e.m01r * a1.re + e.n01i * a1.im),
           (e.m00r * a0.im + e.m00i * a0.re) + (e.m01r * a1.im + e.m01i * a1.re)},
          {(e.m10r * a0.re + e.n10i * a0.im) + (e.m11r * a1.re + e.n11i * a1.im),
           (e.m10r * a0.im + e.m10i * a0.re) + (e.m11r * a1.im + e.m11i * a1.re)}};
}

// Field by field, so the compiler keeps the results in registers.
template <typename T>
inline void store(Complex<T>& dst, const Complex<T>& v) {
  dst.re = v.re;
  dst.im = v.im;
}

// (lo[j], hi[j]) <- M * (lo[j], hi[j]) for j < count. The halves never
// overlap, which lets the loop process several pairs per step.
template <typename T>
inline void transform_pairs(Complex<T>* __restrict lo, Complex<T>* __restrict hi, size_t count,
                            const Mat2Entries<T> e) {
  // Not unrolled: a short constant count (one prefetch tile) must still
  // become a packed loop rather than scalar straight-line code.
#pragma GCC unroll 1
  for (size_t j = 0; j < count; ++j) {
    const PairOut<T> out = transform_values(lo[j], hi[j], e);
    store(lo[j], out.x0);
    store(hi[j], out.x1);
  }
}

// Adjacent pairs (p[2j], p[2j+1]) for j < count: qubit 0, where a block is a
// single pair and the generic block loop would run one iteration per block.
template <typename T>
inline void transform_adjacent_pairs(Complex<T>* __restrict p, size_t count, const Mat2Entries<T> e) {
#pragma GCC unroll 1
  for (size_t j = 0; j < count; ++j) {
    const PairOut<T> out = transform_values(p[2 * j], p[2 * j + 1], e);
    store(p[2 * j], out.x0);
    store(p[2 * j + 1], out.x1);
  }
}

// One pair through the matrix, for the scattered pairs of the controlled kernels.
template <typename T>
inline void transform_pair(Complex<T>& x0, Complex<T>& x1, const Mat2Entries<T>& e) {
  const PairOut<T> out = transform_values(x0, x1, e);
  store(x0, out.x0);
  store(x1, out.x1);
}

// The single-qubit kernel streams the state through once, reading and
// writing every line, and on its own the hardware prefetcher keeps too few
// lines in flight for that: measured on large states, asking for the lines
// 2 KiB ahead while a 128-byte tile is computed lifts the bandwidth by about
// half. A prefetch never faults, so the address may lie past the array; it is
// formed as an integer because it is never a valid pointer.
constexpr size_t kPrefetchTileBytes = 128;
constexpr size_t kPrefetchDistanceBytes = 2048;
constexpr size_t kCacheLineBytes = 64;

inline void prefetch_tile_ahead(const void* tile) {
  const uintptr_t ahead = reinterpret_cast<uintptr_t>(tile) + kPrefetchDistanceBytes;
  for (size_t offset = 0; offset < kPrefetchTileBytes; offset += kCacheLineBytes)
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + offset), 1);
}

// transform_pairs over two long halves, one tile of each at a time with the
// lines ahead of both requested first.
template <typename T>
void transform_halves(Complex<T>* lo, Complex<T>* hi, size_t count, const Mat2Entries<T>& e) {
  constexpr size_t tile = kPrefetchTileBytes / sizeof(Complex<T>);
  size_t j = 0;
  for (; j + tile <= count; j += tile) {
    prefetch_tile_ahead(lo + j);
    prefetch_tile_ahead(hi + j);
    transform_pairs(lo + j, hi + j, tile, e);
  }
  transform_pairs(lo + j, hi + j, count - j, e);
}

// Walks `len` amplitudes starting at `p` in blocks of 2h and transforms the
// pairs (j, j + h) of each block. `len` must be a whole number of blocks.
template <typename T>
void walk_blocks(Complex<T>* p, size_t len, size_t h, const Mat2Entries<T>& e) {
  constexpr size_t tile = kPrefetchTileBytes / sizeof(Complex<T>);
  if (2 * h > tile) {
    // Each half of a block is a whole number of tiles (both are powers of two).
    for (size_t block = 0; block < len; block += 2 * h) transform_halves(p + block, p + block + h, h, e);
    return;
  }
  // Small blocks: a tile holds whole blocks, and the walk goes tile by tile.
  for (size_t start = 0; start < len; start += tile) {
    const size_t end = std::min(len, start + tile);
    prefetch_tile_ahead(p + start);
    if (h == 1) {
      transform_adjacent_pairs(p + start, (end - start) / 2, e);
    } else {
      for (size_t block = start; block < end; block += 2 * h) transform_pairs(p + block, p + block + h, h, e);
    }
  }
}

// The 4x4 matrix as plain locals, imaginary parts also negated (see Mat2Entries).
template <typename T>
struct Mat4Entries {
  T re[16], im[16], neg_im[16];
  explicit Mat4Entries(const Mat4<T>& m) {
    for (size_t i = 0; i < 16; ++i) {
      re[i] = m[i].re;
      im[i] = m[i].im;
      neg_im[i] = -m[i].im;
    }
  }
};

// v'[r] = sum_k M[r][k] v[k]: the product for k = 0 first, then the products
// for k = 1, 2, 3 added to it in that order, each formed componentwise in the
// same folded form as transform_values.
template <typename T>
inline void transform_quad(Complex<T>& x0, Complex<T>& x1, Complex<T>& x2, Complex<T>& x3,
                           const Mat4Entries<T>& e) {
  const Complex<T> v[4] = {x0, x1, x2, x3};
  T out_re[4], out_im[4];
  for (size_t r = 0; r < 4; ++r) {
    T acc_re = e.re[4 * r] * v[0].re + e.neg_im[4 * r] * v[0].im;
    T acc_im = e.re[4 * r] * v[0].im + e.im[4 * r] * v[0].re;
    for (size_t k = 1; k < 4; ++k) {
      acc_re = acc_re + (e.re[4 * r + k] * v[k].re + e.neg_im[4 * r + k] * v[k].im);
      acc_im = acc_im + (e.re[4 * r + k] * v[k].im + e.im[4 * r + k] * v[k].re);
    }
    out_re[r] = acc_re;
    out_im[r] = acc_im;
  }
  x0.re = out_re[0], x0.im = out_im[0];
  x1.re = out_re[1], x1.im = out_im[1];
  x2.re = out_re[2], x2.im = out_im[2];
  x3.re = out_re[3], x3.im = out_im[3];
}

inline void sort3(size_t& a, size_t& b, size_t& c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
}

// The single-qubit data-parallel walk: whole blocks per work range, or the two halves when the target is
// the highest qubit.
template <typename T>
void single_parallel(std::span<Complex<T>> amps, const Mat2<T>& m, size_t h) {
  const size_t len = amps.size();
  Complex<T>* p = amps.data();
  const size_t n_chunks = len / (2 * h);
  if (n_chunks > 1) {
    // Whole chunks of 2h amplitudes per work item, several consecutive chunks
    // per range so small targets still run long contiguous loops.
    const size_t chunks_per_range = std::max<size_t>(1, kRangeAmplitudes / (2 * h));
    parallel_ranges(n_chunks, chunks_per_range, [&](size_t begin, size_t end) {
      const Mat2Entries<T> e(m);
      walk_blocks(p + begin * 2 * h, (end - begin) * 2 * h, h, e);
    });
  } else {
    // The highest qubit: one block, split at h; pairs (lower[j], upper[j]).
    Complex<T>* upper = p + h;
    parallel_ranges(h, kRangeAmplitudes / 2, [&](size_t begin, size_t end) {
      const Mat2Entries<T> e(m);
      transform_halves(p + begin, upper + begin, end - begin, e);
    });
  }
}

}  // namespace
}  // namespace velmora
