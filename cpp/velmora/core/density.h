// The dense density matrix: rho as 2^n x 2^n complex entries, row-major, evolved exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/parallel.h"
#include "velmora/core/rng.h"

namespace velmora {

// body(i) for i in [0, n) over a matrix of `elements` entries: on the kernel
// pool once it reaches the state-vector kernels' cut-off, else in order here.
// Callers give each i its own entries, so no split changes a result.
template <typename Body>
void density_for_each(size_t elements, uint64_t n, Body&& body) {
  if (use_parallel(elements, ExecPolicy::Auto)) {
    parallel_for(static_cast<size_t>(n), body);
  } else {
    for (uint64_t i = 0; i < n; ++i) body(static_cast<size_t>(i));
  }
}

template <typename T>
class DensityMatrix {
 public:
  DensityMatrix() = default;
  // |0..0><0..0|; fatal "qubit 수는 1 이상이어야 합니다" for n = 0, "capacity overflow"
  // when 4^n elements or their byte size exceed the largest signed 64-bit count.
  explicit DensityMatrix(uint64_t n_qubits);

  uint64_t n_qubits() const { return n_qubits_; }
  uint64_t dim() const { return dim_; }
  std::span<Complex<T>> data() { return elements_; }
  std::span<const Complex<T>> data() const { return elements_; }
  std::vector<Complex<T>>& elements() { return elements_; }
  Complex<T>& at(uint64_t row, uint64_t col) { return elements_[row * dim_ + col]; }
  const Complex<T>& at(uint64_t row, uint64_t col) const { return elements_[row * dim_ + col]; }

  // Every operation checks its operands first and changes nothing when they are wrong.
  void apply_unitary_1q(const Mat2<T>& u, size_t target);
  void apply_unitary_2q(const Mat4<T>& u, size_t q0, size_t q1);
  void apply_controlled_1q(const Mat2<T>& u, size_t ctrl, size_t tgt);
  void apply_doubly_controlled_1q(const Mat2<T>& u, size_t c1, size_t c2, size_t tgt);
  void apply_controlled_swap(size_t ctrl, size_t t1, size_t t2);
  void apply_kraus_1q(std::span<const Mat2<T>> kraus, size_t target);
  // rho -> sum_k K rho K^dagger over a two-qubit list on (q0, q1): each term
  // is the two-sweep product apply_unitary_2q forms (K need not be unitary),
  // the terms added in list order onto zero. Works 4x4 block by 4x4 block, so
  // nothing is copied. The list is not empty (the caller checks).
  void apply_kraus_2q(std::span<const Mat4<T>> kraus, size_t q0, size_t q1);
  // Projective measurement with one uniform draw; returns the outcome (true = 1).
  bool measure_collapse(size_t q, sim::ChaCha12Rng& rng);
  // Non-selective reset to |0> (no draw, trace kept).
  void reset_qubit(size_t q);
  // max(Re rho(i,i), 0) widened to 64-bit, NaN read as 0.
  std::vector<double> diagonal_probabilities() const;

 private:
  // Calls f(rho(r, c), rho(r, c+h), rho(r+h, c), rho(r+h, c+h)) for every 2x2
  // block of qubit q (h = 2^q): row pairs in ascending order, columns within.
  // Row pairs are independent, so large matrices share them out over the
  // kernel pool (density_for_each); every block still sees the same operations.
  template <typename F>
  void for_each_block(size_t q, F&& f) {
    const uint64_t h = uint64_t{1} << q;
    const uint64_t dim = dim_;
    Complex<T>* e = elements_.data();
    density_for_each(elements_.size(), dim / 2, [&](size_t pair) {
      const uint64_t r = ((pair >> q) << (q + 1)) | (pair & (h - 1));
      Complex<T>* row0 = e + r * dim;
      Complex<T>* row1 = e + (r + h) * dim;
      for (uint64_t cblock = 0; cblock < dim; cblock += 2 * h)
        for (uint64_t c = cblock; c < cblock + h; ++c) f(row0[c], row0[c + h], row1[c], row1[c + h]);
    });
  }

  std::vector<Complex<T>> elements_;
  uint64_t n_qubits_ = 0;
  uint64_t dim_ = 0;
};

extern template class DensityMatrix<float>;
extern template class DensityMatrix<double>;

}  // namespace velmora
