// Slow, obvious reference for the MPS tests: full 2^n x 2^n operators built from Kronecker products.
#pragma once

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "velmora/core/complex.h"

namespace velmora::mps_testing {

using C = std::complex<double>;

// Converts between the library's Complex (fields re, im) and std::complex, so the reference math
// can use the standard operators and std::polar.
inline C to_std(Complex<double> z) { return {z.re, z.im}; }
inline Complex<double> from_std(C z) { return {z.real(), z.imag()}; }

// Row-major square matrix. A default-constructed Dense is the 1x1 matrix [1], which kron_chain
// uses as its neutral starting value.
struct Dense {
  size_t dim = 1;
  std::vector<C> a{C(1.0)};

  static Dense zeros(size_t d) { return Dense{d, std::vector<C>(d * d)}; }
  static Dense identity(size_t d) {
    Dense m = zeros(d);
    for (size_t i = 0; i < d; ++i) m.at(i, i) = 1.0;
    return m;
  }
  C& at(size_t i, size_t j) { return a[i * dim + j]; }
  const C& at(size_t i, size_t j) const { return a[i * dim + j]; }
};

// Places x(i,j) times all of y as the block at rows i*y.dim and columns j*y.dim. For example, with
// two 2x2 inputs, out(2+k, 0+l) = x(1,0) * y(k,l).
inline Dense kron(const Dense& x, const Dense& y) {
  Dense out = Dense::zeros(x.dim * y.dim);
  for (size_t i = 0; i < x.dim; ++i)
    for (size_t j = 0; j < x.dim; ++j)
      for (size_t k = 0; k < y.dim; ++k)
        for (size_t l = 0; l < y.dim; ++l) out.at(i * y.dim + k, j * y.dim + l) = x.at(i, j) * y.at(k, l);
  return out;
}

// x is taken by value, so the sum is built in that copy. y must be at least as large, because it
// is indexed over x's entries.
inline Dense add(Dense x, const Dense& y, C scale = 1.0) {
  for (size_t i = 0; i < x.a.size(); ++i) x.a[i] += scale * y.a[i];
  return x;
}

// The 2x2 operator |row><col|.
inline Dense unit(size_t row, size_t col) {
  Dense e = Dense::zeros(2);
  e.at(row, col) = 1.0;
  return e;
}

inline Dense from_mat2(const Mat2<double>& u) {
  Dense m = Dense::zeros(2);
  for (size_t i = 0; i < 4; ++i) m.a[i] = to_std(u[i]);
  return m;
}

// ops[q] acts on qubit q; qubit n-1 is the leftmost Kronecker factor, so qubit q is bit q of an index.
inline Dense kron_chain(const std::vector<Dense>& ops) {
  Dense out;
  // Counts q down, so ops[n-1] is folded in first and ends up as the leftmost factor. With an
  // empty list the 1x1 identity comes back.
  for (size_t q = ops.size(); q-- > 0;) out = kron(out, ops[q]);
  return out;
}

// Identities on every qubit except q, which gets u. q must be below n.
inline Dense one_qubit_operator(const Dense& u, uint64_t q, uint64_t n) {
  std::vector<Dense> ops(n, Dense::identity(2));
  ops[q] = u;
  return kron_chain(ops);
}

// A 4x4 matrix over k = b(q0) + 2 b(q1), expanded as sum g[k'][k] |b0'><b0| (q0) x |b1'><b1| (q1).
inline Dense two_qubit_operator(const Mat4<double>& g, uint64_t q0, uint64_t q1, uint64_t n) {
  // Built as a sum of one 2^n Kronecker chain per nonzero entry of g, so at most 16 chains.
  Dense out = Dense::zeros(size_t{1} << n);
  for (size_t kp = 0; kp < 4; ++kp)
    for (size_t k = 0; k < 4; ++k) {
      const C v = to_std(g[kp * 4 + k]);
      // A zero entry would add nothing, so skipping it only saves building a full chain.
      if (v == C(0.0)) continue;
      std::vector<Dense> ops(n, Dense::identity(2));
      // Bit 0 of kp and k belongs to q0 and bit 1 to q1. For example, g[2][3] adds |0><1| on q0
      // times |1><1| on q1.
      ops[q0] = unit(kp & 1, k & 1);
      ops[q1] = unit(kp >> 1, k >> 1);
      out = add(std::move(out), kron_chain(ops), v);
    }
  return out;
}

// |0><0| (c) x I + |1><1| (c) x u (t).
inline Dense controlled_operator(const Dense& u, uint64_t c, uint64_t t, uint64_t n) {
  // idle projects the control onto 0 and leaves identity elsewhere. active projects it onto 1 and
  // puts u on t.
  std::vector<Dense> idle(n, Dense::identity(2)), active(n, Dense::identity(2));
  idle[c] = unit(0, 0);
  active[c] = unit(1, 1);
  active[t] = u;
  return add(kron_chain(idle), kron_chain(active));
}

// Plain matrix-vector product. v must have m.dim entries.
inline std::vector<C> apply(const Dense& m, const std::vector<C>& v) {
  std::vector<C> out(v.size());
  for (size_t i = 0; i < m.dim; ++i)
    for (size_t j = 0; j < m.dim; ++j) out[i] += m.at(i, j) * v[j];
  return out;
}

// The basis state |0...0>, with 2^n amplitudes.
inline std::vector<C> zero_state(uint64_t n) {
  std::vector<C> v(size_t{1} << n);
  v[0] = 1.0;
  return v;
}

inline double max_abs_diff(const std::vector<C>& x, const std::vector<Complex<double>>& y) {
  // A size mismatch starts the worst case at 1e300, so any tolerance check fails. Only the common
  // prefix is compared.
  double worst = x.size() == y.size() ? 0.0 : 1e300;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) worst = std::max(worst, std::abs(x[i] - to_std(y[i])));
  return worst;
}

// A Haar-like random d x d unitary: Gram-Schmidt on a complex Gaussian matrix (rows orthonormalised).
inline std::vector<C> random_unitary(size_t d, std::mt19937_64& gen) {
  // The default normal distribution has mean 0 and standard deviation 1. It is drawn twice per
  // entry, once for the real part and once for the imaginary part.
  std::normal_distribution<double> normal;
  std::vector<C> m(d * d);
  for (C& z : m) z = C(normal(gen), normal(gen));
  for (size_t i = 0; i < d; ++i) {
    // Row i loses its projection onto each earlier, already normalised row j. Here dot = <row j,
    // row i>.
    for (size_t j = 0; j < i; ++j) {
      C dot = 0.0;
      for (size_t k = 0; k < d; ++k) dot += std::conj(m[j * d + k]) * m[i * d + k];
      for (size_t k = 0; k < d; ++k) m[i * d + k] -= dot * m[j * d + k];
    }
    double norm = 0.0;
    for (size_t k = 0; k < d; ++k) norm += std::norm(m[i * d + k]);
    // Divides by the row's length, so each finished row has unit norm before later rows project
    // against it.
    for (size_t k = 0; k < d; ++k) m[i * d + k] /= std::sqrt(norm);
  }
  return m;
}

inline Mat2<double> random_mat2(std::mt19937_64& gen) {
  const std::vector<C> u = random_unitary(2, gen);
  Mat2<double> m;
  // Copies the row-major entries in the same index order.
  for (size_t i = 0; i < 4; ++i) m[i] = from_std(u[i]);
  return m;
}

inline Mat4<double> random_mat4(std::mt19937_64& gen) {
  const std::vector<C> u = random_unitary(4, gen);
  Mat4<double> m;
  for (size_t i = 0; i < 16; ++i) m[i] = from_std(u[i]);
  return m;
}

}  // namespace velmora::mps_testing
