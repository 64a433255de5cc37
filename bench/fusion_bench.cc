// Seconds per pass of the dense k-qubit kernel (k = 1..5) against one single-qubit pass: the source of
// the fusion cost table in sim/fusion.cc; run by hand.
//
// Usage: fusion_bench [n_qubits]   (default 24; one thread, timed by the thread's CPU time)
//
// For each precision and k: the best time of a pass of a dense unitary on k operands spread over the
// state from qubit 4 up (groups at consecutive indices, loaded as whole vectors), and on the k lowest
// qubits (groups gathered one by one), each over the best time of the single-qubit kernel (H on qubit
// n/2) on the same state.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numbers>
#include <vector>

#include "velmora/core/dense_kernel.h"
#include "velmora/core/kernels.h"
#include "velmora/core/threads.h"

namespace {

using velmora::Complex;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double best_seconds(const std::function<void()>& call, int rounds = 5) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_seconds();
    call();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

// The k-qubit Fourier matrix: unitary, every entry of modulus 2^(-k/2).
template <typename T>
std::vector<Complex<T>> fourier(size_t k) {
  const size_t d = size_t{1} << k;
  std::vector<Complex<T>> m(d * d);
  for (size_t r = 0; r < d; ++r)
    for (size_t c = 0; c < d; ++c) {
      const double a = 2 * std::numbers::pi * static_cast<double>(r * c) / static_cast<double>(d);
      m[r * d + c] = {static_cast<T>(std::cos(a) / std::sqrt(double(d))), static_cast<T>(std::sin(a) / std::sqrt(double(d)))};
    }
  return m;
}

template <typename T>
void measure(size_t n, const char* name) {
  std::vector<Complex<T>> state(size_t{1} << n, Complex<T>{T(1) / T(std::sqrt(double(size_t{1} << n))), T(0)});
  std::span<Complex<T>> s(state);
  const T r = static_cast<T>(0.7071067811865476);
  const velmora::Mat2<T> h = {Complex<T>{r, 0}, Complex<T>{r, 0}, Complex<T>{r, 0}, Complex<T>{-r, 0}};
  const auto& kernels = velmora::active_kernels<T>();
  const double single = best_seconds([&] { kernels.single(s, h, n / 2); });
  const auto dense = velmora::active_dense_kernel<T>();
  std::printf("%s  single-qubit pass %.4f s\n  k  spread  low\n", name, single);
  for (size_t k = 1; k <= velmora::kMaxDenseQubits; ++k) {
    const auto m = fourier<T>(k);
    std::vector<unsigned> spread, low;
    for (size_t i = 0; i < k; ++i) {
      spread.push_back(static_cast<unsigned>(4 + i * (n - 5) / velmora::kMaxDenseQubits));
      low.push_back(static_cast<unsigned>(i));
    }
    const double a = best_seconds([&] { dense(s, m, spread); });
    const double b = best_seconds([&] { dense(s, m, low); });
    std::printf("  %zu  %.2f    %.2f\n", k, a / single, b / single);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24;
  velmora::set_num_threads(1);
  std::printf("kernel path %s, %zu qubits\n", velmora::kernel_path_name(velmora::active_kernel_path()), n);
  measure<float>(n, "f32");
  measure<double>(n, "f64");
}
