// The walk of the static state-vector path: every gate once, measurements noted for sampling afterwards.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/interrupt.h"
#include "velmora/core/panic.h"
#include "velmora/sim/circuit.h"

namespace velmora::sim {

// What the shots are read through once the gates have run.
struct StaticReadout {
  std::vector<std::pair<size_t, size_t>> measure_map;  // (qubit, cbit) in circuit order
  bool measure_all = false;                            // takes precedence over the map
};

// Hands every top-level gate to apply_gate(const ApplyGate&) in order and
// collects the read-out. Noise and dynamic instructions never reach this path
// (the engine chooses the per-shot path for them); meeting one is fatal.
template <typename ApplyGateFn>
StaticReadout walk_static(const Circuit& circuit, ApplyGateFn&& apply_gate) {
  StaticReadout readout;
  for (const auto& ins : circuit.instructions) {
    check_interrupt();
    if (const auto* g = std::get_if<ApplyGate>(&ins.v)) {
      apply_gate(*g);
    } else if (const auto* m = std::get_if<Measure>(&ins.v)) {
      readout.measure_map.emplace_back(static_cast<size_t>(m->qubit), static_cast<size_t>(m->cbit));
    } else if (ins.is<MeasureAll>()) {
      readout.measure_all = true;
    } else if (ins.is<ApplyNoise>()) {
      panic("internal error: entered unreachable code: run_typed_unitary called with noise instruction");
    } else {
      panic("internal error: entered unreachable code: run_typed_unitary called with dynamic instruction");
    }
  }
  return readout;
}

}  // namespace velmora::sim
