// Random circuits for tests: gates drawn from the whole catalogue on random distinct operands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "velmora/sim/circuit.h"

namespace velmora::testing {

// Appends n_gates gates whose arity fits the circuit, on random distinct
// operands, each made with four angles from pick_angle(gen) (the gate keeps
// those it takes).
template <typename PickAngle>
void add_random_gates(sim::Circuit& c, size_t n_gates, std::mt19937_64& gen, PickAngle&& pick_angle) {
  const size_t n = c.n_qubits;
  for (size_t i = 0; i < n_gates; ++i) {
    GateKind kind;
    do {
      kind = static_cast<GateKind>(gen() % kGateKindCount);
    } while (gate_info(kind).arity > n);
    std::vector<uint64_t> qubits(n);
    std::iota(qubits.begin(), qubits.end(), 0);
    std::shuffle(qubits.begin(), qubits.end(), gen);
    qubits.resize(gate_info(kind).arity);
    c.add_gate(Gate::make(kind, pick_angle(gen), pick_angle(gen), pick_angle(gen), pick_angle(gen)), qubits);
  }
}

// n_gates gates on n qubits with angles uniform in [-4, 4).
inline sim::Circuit random_circuit(size_t n, size_t n_gates, std::mt19937_64& gen) {
  sim::Circuit c(n);
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  add_random_gates(c, n_gates, gen, angle);
  return c;
}

}  // namespace velmora::testing
