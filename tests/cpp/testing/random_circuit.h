// Random circuits for tests: gates drawn from the whole catalogue on random distinct operands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "velmora/sim/circuit.h"

namespace velmora::testing {

// n_gates gates whose arity fits n qubits, each with four random angles (the gate keeps those it takes).
inline sim::Circuit random_circuit(size_t n, size_t n_gates, std::mt19937_64& gen) {
  sim::Circuit c(n);
  std::uniform_real_distribution<double> angle(-4.0, 4.0);
  for (size_t i = 0; i < n_gates; ++i) {
    GateKind kind;
    do {
      kind = static_cast<GateKind>(gen() % kGateKindCount);
    } while (gate_info(kind).arity > n);
    std::vector<uint64_t> qubits(n);
    std::iota(qubits.begin(), qubits.end(), 0);
    std::shuffle(qubits.begin(), qubits.end(), gen);
    qubits.resize(gate_info(kind).arity);
    c.add_gate(Gate::make(kind, angle(gen), angle(gen), angle(gen), angle(gen)), qubits);
  }
  return c;
}

}  // namespace velmora::testing
