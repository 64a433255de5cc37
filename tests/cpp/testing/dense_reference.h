// Slow, obvious reference for tests: full 2^n x 2^n operators built from Kronecker products.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "velmora/core/gates.h"

namespace velmora::testing {

using cd = std::complex<double>;

struct Dense {
  size_t dim = 0;
  std::vector<cd> a;  // row-major
  explicit Dense(size_t d = 0) : dim(d), a(d * d) {}
  cd& operator()(size_t r, size_t c) { return a[r * dim + c]; }
  cd operator()(size_t r, size_t c) const { return a[r * dim + c]; }
};

inline Dense identity(size_t dim) {
  Dense m(dim);
  for (size_t i = 0; i < dim; ++i) m(i, i) = 1.0;
  return m;
}

inline Dense kron(const Dense& x, const Dense& y) {
  Dense out(x.dim * y.dim);
  for (size_t r1 = 0; r1 < x.dim; ++r1)
    for (size_t c1 = 0; c1 < x.dim; ++c1)
      for (size_t r2 = 0; r2 < y.dim; ++r2)
        for (size_t c2 = 0; c2 < y.dim; ++c2)
          out(r1 * y.dim + r2, c1 * y.dim + c2) = x(r1, c1) * y(r2, c2);
  return out;
}

inline Dense matmul(const Dense& x, const Dense& y) {
  Dense out(x.dim);
  for (size_t r = 0; r < x.dim; ++r)
    for (size_t k = 0; k < x.dim; ++k)
      for (size_t c = 0; c < x.dim; ++c) out(r, c) += x(r, k) * y(k, c);
  return out;
}

inline Dense dagger(const Dense& x) {
  Dense out(x.dim);
  for (size_t r = 0; r < x.dim; ++r)
    for (size_t c = 0; c < x.dim; ++c) out(c, r) = std::conj(x(r, c));
  return out;
}

// Lifts a local matrix on `targets` (local index sum_k b(targets[k]) 2^k) to n
// qubits: sum over local entries of the Kronecker product of |r_q><c_q| on the
// targets and I elsewhere, qubit n-1 leftmost.
inline Dense lift(const Dense& local, const std::vector<size_t>& targets, size_t n) {
  Dense full(size_t{1} << n);
  for (size_t r = 0; r < local.dim; ++r)
    for (size_t c = 0; c < local.dim; ++c) {
      if (local(r, c) == cd(0)) continue;
      Dense term = identity(1);
      for (size_t q = n; q-- > 0;) {
        Dense factor = identity(2);
        for (size_t k = 0; k < targets.size(); ++k)
          if (targets[k] == q) {
            factor = Dense(2);
            factor((r >> k) & 1, (c >> k) & 1) = 1.0;
          }
        term = kron(term, factor);
      }
      for (size_t i = 0; i < full.a.size(); ++i) full.a[i] += local(r, c) * term.a[i];
    }
  return full;
}

inline Dense from_mat2(const Mat2<double>& m) {
  Dense d(2);
  for (size_t i = 0; i < 4; ++i) d.a[i] = cd(m[i].re, m[i].im);
  return d;
}

// Local matrix of a gate over its operands, written out independently of the
// engine's gate-to-kernel table.
inline Dense local_gate_matrix(const Gate& g) {
  auto m2 = [](GateKind k, double a = 0, double b = 0, double c = 0) {
    return from_mat2(matrix_2x2<double>(Gate::make(k, a, b, c)));
  };
  auto controlled = [](const Dense& u) {  // operands (control, target): index b(c) + 2 b(t)
    Dense d(4);
    d(0, 0) = d(2, 2) = 1.0;
    for (size_t r = 0; r < 2; ++r)
      for (size_t c = 0; c < 2; ++c) d(1 + 2 * r, 1 + 2 * c) = u(r, c);
    return d;
  };
  const auto& p = g.params;
  switch (g.kind) {
    case GateKind::CNOT: return controlled(m2(GateKind::X));
    case GateKind::CY: return controlled(m2(GateKind::Y));
    case GateKind::CH: return controlled(m2(GateKind::H));
    case GateKind::CRx: return controlled(m2(GateKind::Rx, p[0]));
    case GateKind::CRy: return controlled(m2(GateKind::Ry, p[0]));
    case GateKind::CRz: return controlled(m2(GateKind::Rz, p[0]));
    case GateKind::CP: return controlled(m2(GateKind::P, p[0]));
    case GateKind::CU3: return controlled(m2(GateKind::U, p[0], p[1], p[2]));
    case GateKind::CU: {
      Dense u = m2(GateKind::U, p[0], p[1], p[2]);
      for (auto& e : u.a) e *= std::polar(1.0, p[3]);
      return controlled(u);
    }
    case GateKind::CZ: {
      Dense d = identity(4);
      d(3, 3) = -1.0;
      return d;
    }
    case GateKind::SWAP: {
      Dense d(4);
      d(0, 0) = d(1, 2) = d(2, 1) = d(3, 3) = 1.0;
      return d;
    }
    case GateKind::Toffoli: {
      Dense d = identity(8);
      d(3, 3) = d(7, 7) = 0.0;
      d(3, 7) = d(7, 3) = 1.0;  // both controls set: flip the target (bit 2)
      return d;
    }
    case GateKind::Fredkin: {
      Dense d = identity(8);
      d(3, 3) = d(5, 5) = 0.0;
      d(3, 5) = d(5, 3) = 1.0;  // control set: exchange the two swapped bits
      return d;
    }
    default: return from_mat2(matrix_2x2<double>(g));
  }
}

inline std::vector<cd> apply(const Dense& m, const std::vector<cd>& v) {
  std::vector<cd> out(v.size());
  for (size_t r = 0; r < m.dim; ++r)
    for (size_t c = 0; c < m.dim; ++c) out[r] += m(r, c) * v[c];
  return out;
}

}  // namespace velmora::testing
