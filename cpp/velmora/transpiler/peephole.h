// Peephole pass: cancels, fuses and drops adjacent single-qubit gates of a circuit's top level, in place.
#pragma once

#include <cstdint>

#include "velmora/sim/circuit.h"

namespace velmora::transpiler {

struct PeepholeStats {
  uint64_t passes = 0;     // passes run, including the final one that changed nothing
  uint64_t removed = 0;    // instructions taken out
  uint64_t rewritten = 0;  // gates replaced by a fused or conjugated gate
};

// Repeats passes until one changes nothing or max_iters passes have run
// (max_iters = 0 runs none). Bodies of control-flow instructions and the
// global phase are left as they are.
PeepholeStats peephole_optimize(sim::Circuit& circuit, uint64_t max_iters);

// An angle equal to 0 modulo 2π within 1e-12; never true for NaN.
bool is_trivial_angle(double theta);

}  // namespace velmora::transpiler
