// Density-matrix operation bandwidth against plain memcpy, per size and thread count; run by hand.
//
// Usage: density_bench [min_qubits [max_qubits [threads...]]]   (default 10 12, threads 1 2)
//
// Every figure is bytes of the matrix read plus bytes written per call, divided
// by the best wall-clock time over several calls (64-bit entries). A unitary
// makes two sweeps over the matrix (rows, then columns), so it moves the matrix
// four times; a controlled one touches half of it in each sweep. A Kraus
// channel reads and writes each entry once. memcpy copies a buffer the size of
// the matrix on one thread; "memcpy xT" runs one memcpy per thread on equal
// slices, the bandwidth the threads could share at best.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "velmora/core/channels.h"
#include "velmora/core/density.h"
#include "velmora/core/gates.h"
#include "velmora/core/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Column {
  const char* name;
  double bytes;
  std::function<void()> call;
};

// Best seconds per call; the columns take turns so a passing disturbance hits them alike.
std::vector<double> best_seconds(const std::vector<Column>& columns, int rounds = 4) {
  std::vector<double> best(columns.size(), 1e300);
  for (int r = 0; r < rounds; ++r)
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto start = Clock::now();
      columns[c].call();
      best[c] = std::min(best[c], std::chrono::duration<double>(Clock::now() - start).count());
    }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  const size_t min_q = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const size_t max_q = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 12;
  std::vector<size_t> thread_counts;
  for (int i = 3; i < argc; ++i) thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (thread_counts.empty()) thread_counts = {1, 2};

  std::string error;
  const auto damp = kraus_operators<double>(*NoiseChannel::amplitude_damping(0.1, &error));
  const auto dep2 = kraus_operators_2q<double>(*NoiseChannel::two_qubit_depolarizing(0.1, &error));
  const Mat2<double> h = matrix_2x2<double>(Gate::make(GateKind::H));
  Mat4<double> hh;
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) hh[4 * r + c] = cmul(h[2 * (r & 1) + (c & 1)], h[2 * (r >> 1) + (c >> 1)]);

  std::printf("| n | MiB | threads | memcpy | memcpy xT | 1q t=0 | 1q t=n/2 | 1q t=n-1 | 2q | c1q | kraus 1q | kraus 2q (16) | 1q / memcpy |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t n = min_q; n <= max_q; ++n) {
    DensityMatrix<double> rho(n);
    const double bytes = static_cast<double>(rho.data().size() * sizeof(Complex<double>));
    std::vector<char> src(static_cast<size_t>(bytes), 1), dst(static_cast<size_t>(bytes), 0);
    for (size_t threads : thread_counts) {
      set_num_threads(threads);
      const std::vector<Column> columns = {
          {"memcpy", 2 * bytes, [&] { std::memcpy(dst.data(), src.data(), src.size()); }},
          {"memcpy xT", 2 * bytes,
           [&] {
             const size_t slice = src.size() / threads;
#pragma omp parallel for num_threads(static_cast<int>(threads))
             for (int64_t t = 0; t < static_cast<int64_t>(threads); ++t)
               std::memcpy(dst.data() + t * slice, src.data() + t * slice, slice);
           }},
          {"1q t=0", 4 * bytes, [&] { rho.apply_unitary_1q(h, 0); }},
          {"1q t=n/2", 4 * bytes, [&] { rho.apply_unitary_1q(h, n / 2); }},
          {"1q t=n-1", 4 * bytes, [&] { rho.apply_unitary_1q(h, n - 1); }},
          {"2q", 4 * bytes, [&] { rho.apply_unitary_2q(hh, 1, n / 2); }},
          {"c1q", 2 * bytes, [&] { rho.apply_controlled_1q(h, n / 2, 2); }},
          {"kraus 1q", 2 * bytes, [&] { rho.apply_kraus_1q(damp, n / 2); }},
          {"kraus 2q", 2 * bytes, [&] { rho.apply_kraus_2q(dep2, 1, n / 2); }},
      };
      const std::vector<double> secs = best_seconds(columns);
      std::printf("| %zu | %.0f | %zu |", n, bytes / (1 << 20), threads);
      for (size_t c = 0; c < columns.size(); ++c) std::printf(" %.2f |", columns[c].bytes / secs[c] / 1e9);
      double worst_1q = 1e300;
      for (size_t c = 2; c < 5; ++c) worst_1q = std::min(worst_1q, columns[c].bytes / secs[c]);
      std::printf(" %.0f%% |\n", 100.0 * worst_1q / (columns[0].bytes / secs[0]));
      std::fflush(stdout);
    }
  }
  return 0;
}
