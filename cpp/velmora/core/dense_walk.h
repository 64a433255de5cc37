// The dense k-qubit walk behind DenseKernel: groups gathered a tile at a time into plain arrays, multiplied
// by the matrix in packed loops, and written back.
//
// Included by each per-instruction-set file after its target options are set; the unnamed namespace gives
// every file its own copy (as kernel_walks.h does).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "velmora/core/complex.h"
#include "velmora/core/kernel_arith.h"
#include "velmora/core/panic.h"

namespace velmora {
namespace {

// Group counter g with a zero bit inserted at each ascending position q[i]:
// the index of the group's member whose operand bits are all 0.
template <size_t K>
inline uint64_t dense_group_base(uint64_t g, const std::array<unsigned, K>& q) {
  for (size_t i = 0; i < K; ++i) {
    const uint64_t low = (uint64_t{1} << q[i]) - 1;
    g = (g & low) | ((g & ~low) << 1);
  }
  return g;
}

// J amplitudes (J = 64 bytes / sizeof(T)) are two vectors in memory,
// (re0, im0, re1, im1, ...); split() turns them into a vector of real parts
// and one of imaginary parts, join() back. Constant shuffles, which every
// instruction set compiles to a few permutes. The 64-byte vectors cross no
// call boundary the rest of the program sees (everything here has internal
// linkage), so the including files silence GCC's ABI note about them.
template <typename T>
struct DenseVecOf;
template <>
struct DenseVecOf<float> {
  typedef float type __attribute__((vector_size(64)));
  typedef int32_t mask __attribute__((vector_size(64)));
  static type even(type a, type b) {
    return __builtin_shuffle(a, b, mask{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
  }
  static type odd(type a, type b) {
    return __builtin_shuffle(a, b, mask{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31});
  }
  static type low(type re, type im) {
    return __builtin_shuffle(re, im, mask{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
  }
  static type high(type re, type im) {
    return __builtin_shuffle(re, im, mask{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
  }
};
template <>
struct DenseVecOf<double> {
  typedef double type __attribute__((vector_size(64)));
  typedef int64_t mask __attribute__((vector_size(64)));
  static type even(type a, type b) { return __builtin_shuffle(a, b, mask{0, 2, 4, 6, 8, 10, 12, 14}); }
  static type odd(type a, type b) { return __builtin_shuffle(a, b, mask{1, 3, 5, 7, 9, 11, 13, 15}); }
  static type low(type re, type im) { return __builtin_shuffle(re, im, mask{0, 8, 1, 9, 2, 10, 3, 11}); }
  static type high(type re, type im) { return __builtin_shuffle(re, im, mask{4, 12, 5, 13, 6, 14, 7, 15}); }
};

// A tile is kDenseTile<T> groups: each member's real and imaginary parts sit
// in one vector each, so every product below is one packed multiply or add
// per vector (GCC vector types, split by the compiler into the registers the
// instruction set has; each lane computes the same scalar formula).
template <typename T>
inline constexpr size_t kDenseTile = 64 / sizeof(T);

template <typename T, size_t K>
struct DenseMatrix {
  static constexpr size_t D = size_t{1} << K;
  T re[D * D];
  T im[D * D];
  DenseMatrix(std::span<const Complex<T>> m) {
    for (size_t i = 0; i < D * D; ++i) {
      re[i] = m[i].re;
      im[i] = m[i].im;
    }
  }
};

// Tiles [begin, end) of the state: gather, two rows of the product at a time
// (each tile vector is loaded once for both), scatter.
template <typename T, size_t K>
void dense_tiles(Complex<T>* p, const DenseMatrix<T, K>& m, const std::array<unsigned, K>& q, size_t begin,
                 size_t end) {
  using Ops = DenseVecOf<T>;
  using V = typename Ops::type;
  constexpr size_t D = size_t{1} << K;
  constexpr size_t J = kDenseTile<T>;
  static_assert(sizeof(V) == J * sizeof(T) && sizeof(Complex<T>) == 2 * sizeof(T));
  std::array<uint64_t, D> off{};
  for (size_t c = 0; c < D; ++c)
    for (size_t i = 0; i < K; ++i)
      if ((c >> i) & 1) off[c] |= uint64_t{1} << q[i];
  // From J consecutive groups up the groups of a tile are consecutive indices.
  const bool contiguous = (size_t{1} << q[0]) >= J;
  V xr[D] = {}, xi[D] = {};
  uint64_t base[J] = {};
  for (size_t t = begin; t < end; ++t) {
    const uint64_t b = dense_group_base<K>(uint64_t{t} * J, q);
    if (contiguous) {
      for (size_t c = 0; c < D; ++c) {
        V lo, hi;
        std::memcpy(&lo, p + (b + off[c]), sizeof(V));
        std::memcpy(&hi, p + (b + off[c] + J / 2), sizeof(V));
        xr[c] = Ops::even(lo, hi);
        xi[c] = Ops::odd(lo, hi);
      }
    } else {
      for (size_t j = 0; j < J; ++j) base[j] = dense_group_base<K>(uint64_t{t} * J + j, q);
      for (size_t c = 0; c < D; ++c)
        for (size_t j = 0; j < J; ++j) {
          const Complex<T> a = p[base[j] | off[c]];
          xr[c][j] = a.re;
          xi[c][j] = a.im;
        }
    }
    for (size_t r = 0; r < D; r += 2) {
      V r0{}, i0{}, r1{}, i1{};
      for (size_t c = 0; c < D; ++c) {
        const T a_re = m.re[r * D + c], a_im = m.im[r * D + c];
        const T b_re = m.re[(r + 1) * D + c], b_im = m.im[(r + 1) * D + c];
        r0 += a_re * xr[c] - a_im * xi[c];
        i0 += a_re * xi[c] + a_im * xr[c];
        r1 += b_re * xr[c] - b_im * xi[c];
        i1 += b_re * xi[c] + b_im * xr[c];
      }
      if (contiguous) {
        const V out[4] = {Ops::low(r0, i0), Ops::high(r0, i0), Ops::low(r1, i1), Ops::high(r1, i1)};
        std::memcpy(p + (b + off[r]), &out[0], 2 * sizeof(V));
        std::memcpy(p + (b + off[r + 1]), &out[2], 2 * sizeof(V));
      } else {
        for (size_t j = 0; j < J; ++j) {
          p[base[j] | off[r]] = Complex<T>{r0[j], i0[j]};
          p[base[j] | off[r + 1]] = Complex<T>{r1[j], i1[j]};
        }
      }
    }
  }
}

// States with fewer groups than a tile: one group at a time.
template <typename T, size_t K>
void dense_groups(Complex<T>* p, size_t n_groups, std::span<const Complex<T>> m, const std::array<unsigned, K>& q) {
  constexpr size_t D = size_t{1} << K;
  for (size_t g = 0; g < n_groups; ++g) {
    const uint64_t b = dense_group_base<K>(g, q);
    std::array<uint64_t, D> idx{};
    std::array<Complex<T>, D> v{};
    for (size_t c = 0; c < D; ++c) {
      for (size_t i = 0; i < K; ++i)
        if ((c >> i) & 1) idx[c] |= uint64_t{1} << q[i];
      idx[c] |= b;
      v[c] = p[idx[c]];
    }
    for (size_t r = 0; r < D; ++r) {
      Complex<T> acc{T(0), T(0)};
      for (size_t c = 0; c < D; ++c) {
        // x + (-y) * z is x - y * z exactly; written so, the compiler does not
        // blend the two lines into a fused multiply-add-subtract.
        const Complex<T> a = m[r * D + c];
        const T neg_im = -a.im;
        acc.re += a.re * v[c].re + neg_im * v[c].im;
        acc.im += a.re * v[c].im + a.im * v[c].re;
      }
      p[idx[r]] = acc;
    }
  }
}

template <typename T, size_t K>
void dense_apply(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits) {
  std::array<unsigned, K> q{};
  std::copy_n(qubits.begin(), K, q.begin());
  const size_t n_groups = amps.size() >> K;
  Complex<T>* p = amps.data();
  constexpr size_t J = kDenseTile<T>;
  if (n_groups < J) {
    dense_groups<T, K>(p, n_groups, matrix, q);
    return;
  }
  const size_t n_tiles = n_groups / J;
  const DenseMatrix<T, K> m(matrix);
  if (amps.size() < kParallelThreshold) {
    dense_tiles<T, K>(p, m, q, 0, n_tiles);
    return;
  }
  const size_t grain = std::max<size_t>(1, kRangeAmplitudes / (J << K));
  parallel_ranges(n_tiles, grain, [&](size_t begin, size_t end) { dense_tiles<T, K>(p, m, q, begin, end); });
}

template <typename T>
void dense_dispatch(std::span<Complex<T>> amps, std::span<const Complex<T>> matrix, std::span<const unsigned> qubits) {
  switch (qubits.size()) {
    case 1: return dense_apply<T, 1>(amps, matrix, qubits);
    case 2: return dense_apply<T, 2>(amps, matrix, qubits);
    case 3: return dense_apply<T, 3>(amps, matrix, qubits);
    case 4: return dense_apply<T, 4>(amps, matrix, qubits);
    case 5: return dense_apply<T, 5>(amps, matrix, qubits);
    default: break;
  }
  panic("dense kernel: " + std::to_string(qubits.size()) + " operands (1 to 5 expected)");
}

}  // namespace
}  // namespace velmora
