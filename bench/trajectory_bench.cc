// Noisy state-vector shots: the per-shot walk against the shared tree walk, same counts; run by hand.
//
// Usage: trajectory_bench [qubits [shots [p]]]   (default 14 1000 0.01)
//
// The circuit is bench/noise_peers.py's trajectory row: a depth-10 brickwork
// of random rx/ry/rz on every qubit and cz on alternating pairs, a one-qubit
// depolarizing channel of strength p after every gate on each of its qubits,
// measure_all at the end; 64-bit, one thread. Times are the thread's CPU time
// (a loaded machine disturbs it less than the wall clock), best of three.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_clock.h"
#include "velmora/core/threads.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/trajectory_tree.h"

using velmora::bench::thread_cpu_seconds;

int main(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::sim;
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 14;
  const uint64_t shots = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const double p = argc > 3 ? std::strtod(argv[3], nullptr) : 0.01;
  set_num_threads(1);

  std::string error;
  const NoiseChannel dep = *NoiseChannel::depolarizing(p, &error);
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  Circuit c(n);
  for (uint64_t layer = 0; layer < 10; ++layer) {
    for (uint64_t q = 0; q < n; ++q) {
      const GateKind kinds[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz};
      c.add_gate(Gate::make(kinds[gen() % 3], angle(gen)), {q});
      c.add_noise(dep, q);
    }
    for (uint64_t q = layer % 2; q + 1 < n; q += 2) {
      c.cz(q, q + 1);
      c.add_noise(dep, q);
      c.add_noise(dep, q + 1);
    }
  }
  c.measure_all();

  ExecutionEngine engine;
  engine.seed = 7;
  auto time_run = [&](bool per_shot_walk, Counts& counts) {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      std::optional<ScopedPerShotWalk> reference;
      if (per_shot_walk) reference.emplace();
      const double start = thread_cpu_seconds();
      counts = std::get<StatevectorF64>(run(engine, c, shots)).counts;
      best = std::min(best, thread_cpu_seconds() - start);
    }
    return best;
  };
  Counts walk_counts, tree_counts;
  const double walk = time_run(true, walk_counts);
  const double tree = time_run(false, tree_counts);
  std::printf("| qubits | shots | p | per-shot walk (s) | tree walk (s) | speed-up | same counts |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| %llu | %llu | %g | %.3f | %.3f | %.1fx | %s |\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(shots), p, walk, tree, walk / tree,
              walk_counts == tree_counts ? "yes" : "NO");
  return walk_counts == tree_counts ? 0 : 1;
}
