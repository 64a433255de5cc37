// The dense k-qubit kernel of every instruction set against a plain matrix-vector product over each group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "velmora/core/dense_kernel.h"
#include "velmora/core/threads.h"

namespace velmora {
namespace {

// new[i] = sum_c U[r][c] old[i with its operand bits replaced by c], r = the
// operand bits of i: the definition, group by group, in 64-bit.
template <typename T>
std::vector<Complex<double>> naive(const std::vector<Complex<T>>& amps, const std::vector<Complex<T>>& m,
                                   const std::vector<unsigned>& q) {
  const size_t dim = size_t{1} << q.size();
  uint64_t mask = 0;
  for (unsigned b : q) mask |= uint64_t{1} << b;
  std::vector<Complex<double>> out(amps.size());
  for (uint64_t i = 0; i < amps.size(); ++i) {
    size_t r = 0;
    for (size_t k = 0; k < q.size(); ++k) r |= ((i >> q[k]) & 1) << k;
    double re = 0, im = 0;
    for (size_t c = 0; c < dim; ++c) {
      uint64_t j = i & ~mask;
      for (size_t k = 0; k < q.size(); ++k) j |= uint64_t((c >> k) & 1) << q[k];
      const double mr = m[r * dim + c].re, mi = m[r * dim + c].im;
      re += mr * amps[j].re - mi * amps[j].im;
      im += mr * amps[j].im + mi * amps[j].re;
    }
    out[i] = {re, im};
  }
  return out;
}

template <typename T>
void check_paths(double tolerance) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const size_t threads = num_threads();
  // Operands include qubit 0 and 1 (groups not consecutive within a tile),
  // high qubits, and states smaller than one tile of groups.
  const std::vector<std::pair<size_t, std::vector<unsigned>>> cases = {
      {3, {1}},          {4, {0, 3}},          {6, {0, 2, 5}},       {9, {1, 4, 6, 8}},
      {14, {0}},         {14, {13}},           {14, {0, 13}},        {14, {2, 7, 9}},
      {14, {4, 5, 6, 7}}, {14, {0, 1, 2, 3, 4}}, {14, {3, 6, 9, 12, 13}}, {5, {0, 1, 2, 3, 4}},
  };
  for (KernelPath path : {KernelPath::Sse2, KernelPath::Avx2, KernelPath::Avx512}) {
    if (!kernel_path_available(path)) continue;
    for (const auto& [n, q] : cases) {
      std::vector<Complex<T>> amps(size_t{1} << n);
      for (auto& a : amps) a = {static_cast<T>(u(gen)), static_cast<T>(u(gen))};
      std::vector<Complex<T>> m(size_t{1} << (2 * q.size()));
      for (auto& z : m) z = {static_cast<T>(u(gen)), static_cast<T>(u(gen))};
      const auto expected = naive(amps, m, q);
      for (size_t t : {1, 2}) {
        set_num_threads(t);
        auto got = amps;
        dense_kernel<T>(path)(got, m, q);
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
          worst = std::max({worst, std::abs(got[i].re - expected[i].re), std::abs(got[i].im - expected[i].im)});
        EXPECT_LT(worst, tolerance) << kernel_path_name(path) << " n=" << n << " k=" << q.size() << " threads=" << t;
      }
    }
  }
  set_num_threads(threads);
}

TEST(DenseKernel, EveryPathComputesTheMatrixProductF64) { check_paths<double>(1e-12); }
TEST(DenseKernel, EveryPathComputesTheMatrixProductF32) { check_paths<float>(2e-5); }

}  // namespace
}  // namespace velmora
