// Kernel bandwidth against plain memcpy, per state size and precision; run by hand.
//
// Usage: kernels_bench [min_qubits [max_qubits [cpu|stretch]]]   (default 20 26)
//
// One table per kernel path this CPU has: the reference walk and the faster
// walks (SSE2, AVX2, AVX-512) the engine picks from. With "stretch", the gate stretches instead:
// a depth-10 brickwork (random rx/ry/rz on every qubit, then cz on alternating
// pairs) through the engine's walk with and without cache blocking, on 1 and
// 2 threads (process CPU time), on the fastest path.
//
// With "cpu" the run uses one thread and times calls by the thread's CPU time
// instead of the wall clock: on a machine shared with other busy processes
// the wall clock mostly measures the scheduler, CPU time still the memory.
//
// Every figure is bytes of the state read plus bytes written per call, divided
// by the best time over several calls. A kernel that touches only part of the
// state (the controlled ones) is credited with the amplitudes it reads and
// writes: half for one control, a quarter for two controls and for the
// controlled swap. memcpy copies a buffer the size of the state (read once,
// written once); "memcpy x T" runs one memcpy per pool thread on equal slices.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include <random>

#include "velmora/core/gates.h"
#include "velmora/core/kernels.h"
#include "velmora/core/statevector.h"
#include "velmora/core/threads.h"
#include "velmora/sim/blocked_walk.h"

namespace {

using Clock = std::chrono::steady_clock;

bool g_cpu_time = false;

double now_seconds() {
  if (g_cpu_time) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// One measured column: bytes moved per call and the call itself.
struct Column {
  double bytes;
  std::function<void()> call;
};

// Best seconds per call of every column. The columns take turns, one call each
// per round, so a passing disturbance (another process on a core) hits them all
// alike; rounds go on for at least `min_rounds` and about `budget` seconds.
std::vector<double> best_seconds(const std::vector<Column>& columns, int min_rounds = 5, double budget = 3.0) {
  std::vector<double> best(columns.size(), 1e300);
  double spent = 0;
  for (int round = 0; round < min_rounds || (spent < budget && round < 100); ++round) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const double start = now_seconds();
      columns[c].call();
      const double s = now_seconds() - start;
      best[c] = std::min(best[c], s);
      spent += s;
    }
  }
  return best;
}

double gbps(double bytes, double seconds) { return bytes / seconds / 1e9; }

struct Row {
  std::vector<double> values;
};

template <typename T>
Row measure(size_t n, velmora::KernelPath path) {
  using velmora::Complex;
  const size_t len = size_t{1} << n;
  const double state_bytes = static_cast<double>(len * sizeof(Complex<T>));

  // A spread-out unit vector; the unitary gates below keep it far from
  // subnormal numbers however often they run.
  std::vector<Complex<T>> state(len);
  const T amp = static_cast<T>(1.0 / std::sqrt(static_cast<double>(len)));
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < static_cast<int64_t>(len); ++i) state[i] = {amp, (i & 1) ? -amp : amp};
  std::span<Complex<T>> s(state);

  std::vector<char> src(static_cast<size_t>(state_bytes), 1), dst(static_cast<size_t>(state_bytes), 0);

  const T r = static_cast<T>(0.7071067811865476);
  const velmora::Mat2<T> h = {Complex<T>{r, 0}, Complex<T>{r, 0}, Complex<T>{r, 0}, Complex<T>{-r, 0}};
  velmora::Mat4<T> hh;  // H (x) H: every entry non-zero
  for (size_t row = 0; row < 4; ++row)
    for (size_t k = 0; k < 4; ++k) {
      const T sign = (__builtin_popcount(static_cast<unsigned>(row & k)) & 1) ? T(-0.5) : T(0.5);
      hh[4 * row + k] = {sign, T(0)};
    }

  velmora::Mat4<T> cz{};  // diagonal (1, 1, 1, -1): the phase-only walk
  for (size_t k = 0; k < 4; ++k) cz[5 * k] = {k == 3 ? T(-1) : T(1), T(0)};
  const velmora::Mat2<T> x = {Complex<T>{0, 0}, Complex<T>{1, 0}, Complex<T>{1, 0}, Complex<T>{0, 0}};

  const size_t mid = n / 2;
  const velmora::KernelTable<T>& k = velmora::kernel_table<T>(path);
  const int threads = omp_get_max_threads();
  std::vector<Column> columns = {
      {2 * state_bytes, [&] { std::memcpy(dst.data(), src.data(), src.size()); }},
      {2 * state_bytes,
       [&] {
#pragma omp parallel for schedule(static)
         for (int t = 0; t < threads; ++t) {
           const size_t begin = src.size() * t / threads, end = src.size() * (t + 1) / threads;
           std::memcpy(dst.data() + begin, src.data() + begin, end - begin);
         }
       }},
      {2 * state_bytes, [&] { k.single(s, h, 0); }},
      {2 * state_bytes, [&] { k.single(s, h, mid); }},
      {2 * state_bytes, [&] { k.single(s, h, n - 1); }},
      {2 * state_bytes, [&] { k.two(s, hh, 1, mid); }},
      {state_bytes, [&] { k.controlled(s, h, mid, 2); }},
      {state_bytes / 2, [&] { k.doubly(s, h, n - 1, mid, 3); }},
      {state_bytes / 2, [&] { k.cswap(s, mid, 2, n - 1); }},
      {state_bytes, [&] { k.controlled(s, x, mid, 2); }},
      {2 * state_bytes, [&] { k.two(s, cz, 1, mid); }},
  };
  const std::vector<double> seconds = best_seconds(columns);
  Row out;
  for (size_t c = 0; c < columns.size(); ++c) out.values.push_back(gbps(columns[c].bytes, seconds[c]));
  return out;
}

// The brickwork of the peers benchmark as gates and operands.
struct Placed {
  velmora::Gate gate;
  velmora::sim::IndexList targets;
};

std::vector<Placed> brickwork(size_t n, size_t depth = 10) {
  using velmora::Gate;
  using velmora::GateKind;
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  const GateKind rotations[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz};
  std::vector<Placed> gates;
  for (size_t layer = 0; layer < depth; ++layer) {
    for (uint64_t q = 0; q < n; ++q) gates.push_back({Gate::make(rotations[gen() % 3], angle(gen)), {q}});
    for (uint64_t q = layer % 2; q + 1 < n; q += 2) gates.push_back({Gate::make(GateKind::CZ), {q, q + 1}});
  }
  return gates;
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Seconds (best of 3) of the brickwork on a fresh |0..0> state: CPU time of
// the whole process (all threads), which the other processes of a shared
// machine disturb less than the wall clock. Run with OMP_WAIT_POLICY=passive
// so waiting threads do not spin and count.
template <typename T>
double stretch_seconds(size_t n, size_t threads, bool blocked) {
  velmora::set_num_threads(threads);
  velmora::sim::set_blocking(blocked);
  const std::vector<Placed> gates = brickwork(n);
  double best = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    velmora::StateVector<T> state(n);
    const double start = process_cpu_seconds();
    velmora::sim::GateStretch<T> stretch(state);
    for (const auto& g : gates) stretch.push(g.gate, g.targets);
    stretch.flush();
    best = std::min(best, process_cpu_seconds() - start);
  }
  velmora::sim::set_blocking(std::nullopt);
  return best;
}

void stretch_table(size_t min_q, size_t max_q) {
  std::printf("\nstretches: depth-10 brickwork, CPU seconds of all threads (best of 3), path %s\n",
              velmora::kernel_path_name(velmora::active_kernel_path()));
  std::printf("%-3s %-4s %12s %12s %12s %12s %10s %10s\n", "n", "prec", "1T unblocked", "1T blocked", "2T unblocked",
              "2T blocked", "gain 1T", "gain 2T");
  for (size_t n = min_q; n <= max_q; ++n) {
    for (int prec = 0; prec < 2; ++prec) {
      double t[4];
      for (int k = 0; k < 4; ++k) {
        const size_t threads = k < 2 ? 1 : 2;
        const bool blocked = k % 2 == 1;
        t[k] = prec == 0 ? stretch_seconds<float>(n, threads, blocked) : stretch_seconds<double>(n, threads, blocked);
      }
      std::printf("%-3zu %-4s %12.4f %12.4f %12.4f %12.4f %9.2fx %9.2fx\n", n, prec == 0 ? "f32" : "f64", t[0], t[1],
                  t[2], t[3], t[0] / t[1], t[2] / t[3]);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t min_q = 20, max_q = 26;
  if (argc > 1) min_q = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) max_q = std::strtoul(argv[2], nullptr, 10);
  const bool stretches = argc > 3 && std::strcmp(argv[3], "stretch") == 0;
  if (argc > 3) g_cpu_time = std::strcmp(argv[3], "cpu") == 0;
  if (min_q < 4 || max_q < min_q || max_q > 34 || argc > 4 || (argc > 3 && !g_cpu_time && !stretches)) {
    std::fprintf(stderr, "usage: %s [min_qubits [max_qubits [cpu|stretch]]]  (4 <= min <= max <= 34)\n", argv[0]);
    return 2;
  }
  if (stretches) {
    stretch_table(min_q, max_q);
    return 0;
  }
  if (g_cpu_time) {
    omp_set_num_threads(1);
    velmora::set_num_threads(1);
  }
  std::printf("kernel bandwidth in GB/s (bytes of state read + written per call / best %s time), %d threads\n",
              g_cpu_time ? "thread CPU" : "wall", omp_get_max_threads());
  std::printf("1q: H on target t (seq = sequential path, others Auto); 2q: H(x)H on (1, n/2);\n");
  std::printf("c1q: H, control n/2 target 2; ccx: H, controls n-1, n/2 target 3; cswap: control n/2, swap 2, n-1;\n");
  std::printf("cx: X, control n/2 target 2; cz: diag(1, 1, 1, -1) on (1, n/2), credited with the whole state\n");
  const char* header[] = {"memcpy", "memcpy xT", "1q t=0", "1q t=n/2", "1q t=n-1", "2q",
                          "c1q",    "ccx",       "cswap",  "cx",       "cz"};
  using velmora::KernelPath;
  for (KernelPath path : {KernelPath::Reference, KernelPath::Sse2, KernelPath::Avx2, KernelPath::Avx512}) {
    if (!velmora::kernel_path_available(path)) continue;
    std::printf("\npath %s\n", velmora::kernel_path_name(path));
    std::printf("%-3s %-4s %9s", "n", "prec", "MiB");
    for (const char* h : header) std::printf(" %10s", h);
    std::printf(" %9s %9s\n", "1q/memcpy", "all/memcpy");
    for (size_t n = min_q; n <= max_q; ++n) {
      for (int prec = 0; prec < 2; ++prec) {
        const Row row = prec == 0 ? measure<float>(n, path) : measure<double>(n, path);
        const double mib = static_cast<double>(size_t{1} << n) * (prec == 0 ? 8 : 16) / (1 << 20);
        std::printf("%-3zu %-4s %9.0f", n, prec == 0 ? "f32" : "f64", mib);
        for (double v : row.values) std::printf(" %10.2f", v);
        // Worst of the three single-qubit columns against single-thread memcpy.
        const double worst = std::min({row.values[2], row.values[3], row.values[4]});
        std::printf(" %8.0f%%", 100.0 * worst / row.values[0]);
        // Worst of every kernel column, each credited with the bytes it touches.
        const double worst_all = *std::min_element(row.values.begin() + 2, row.values.end());
        std::printf(" %8.0f%%\n", 100.0 * worst_all / row.values[0]);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
