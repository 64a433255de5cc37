// Binding cost: 10^4 value sets of a 1000-gate circuit with 100 parameters; run by hand.
//
// Usage: bind_bench
//
// Times (thread CPU time, so a busy shared machine does not inflate them)
// ParameterBinder::bind, the path of sweeps, and bind_parameters, the copy
// Circuit.bind makes, for the same 10^4 value sets.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "velmora/sim/parameters.h"

using velmora::bench::thread_cpu_seconds;

int main() {
  using namespace velmora;
  constexpr size_t kGates = 1000, kParams = 100, kSets = 10000;
  std::vector<std::string> names;
  for (size_t i = 0; i < kParams; ++i) names.push_back("t" + std::to_string(i));
  sim::Circuit circuit(10);
  for (size_t k = 0; k < kGates; ++k) {
    if (k % 2) {
      circuit.cx(k % 10, (k + 1) % 10);
      continue;
    }
    circuit.ry(k % 10, 0.0);
    auto forms = std::make_shared<sim::GateAngleForms>();
    forms->slots[0] = sim::AngleForm{0.1, {sim::AngleTerm{names[(k / 2) % kParams], 1.5}}};
    circuit.instructions.back().as<sim::ApplyGate>().forms = std::move(forms);
  }
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> values(kSets * kParams);
  for (double& v : values) v = u(rng);

  sim::Circuit working = circuit;
  const sim::ParameterBinder binder(working, names);
  double t = thread_cpu_seconds();
  double sink = 0;
  for (size_t s = 0; s < kSets; ++s) {
    binder.bind(std::span<const double>(values.data() + s * kParams, kParams));
    sink += working.instructions[0].as<sim::ApplyGate>().gate.params[0];
  }
  const double binder_s = thread_cpu_seconds() - t;

  std::vector<std::pair<std::string, double>> set(kParams);
  t = thread_cpu_seconds();
  for (size_t s = 0; s < kSets; ++s) {
    for (size_t i = 0; i < kParams; ++i) set[i] = {names[i], values[s * kParams + i]};
    const sim::Circuit bound = sim::bind_parameters(circuit, set);
    sink += bound.instructions[0].as<sim::ApplyGate>().gate.params[0];
  }
  const double copy_s = thread_cpu_seconds() - t;
  std::printf("10^4 sets x %zu gates (%zu parameters)\n", kGates, kParams);
  std::printf("  ParameterBinder::bind (sweeps):      %8.1f ms\n", binder_s * 1e3);
  std::printf("  bind_parameters (Circuit.bind copy): %8.1f ms\n", copy_s * 1e3);
  std::printf("  (checksum %.3f)\n", sink);
  return 0;
}
