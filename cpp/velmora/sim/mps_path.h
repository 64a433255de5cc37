// The engine's matrix-product-state path: refusals, gate routing through SWAP chains, and read-out.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "velmora/core/complex.h"
#include "velmora/core/gates.h"
#include "velmora/core/rng.h"
#include "velmora/mps/mps.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"

namespace velmora::sim {

// Runs the circuit on an Mps with the engine's bond limit (64-bit only). The
// generator comes from make_run_rng(engine.seed), created only when shots > 0
// and only after every gate has been applied.
MpsF64 run_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots);

// The same run with the generator supplied by `make_rng`, called at most once
// and at the point where the run creates its generator.
using RngFactory = std::function<ChaCha12Rng()>;
MpsF64 run_mps(const ExecutionEngine& engine, const Circuit& circuit, uint64_t shots, const RngFactory& make_rng);

// The key of one MPS shot: all n qubits (qubit 0 last) with `measure_all`,
// else the classical register written by `measure_map` (qubit, cbit); a cbit
// outside the register is skipped and a qubit past the chain reads 0.
std::string mps_shot_key(const mps::Outcome& bits, bool measure_all,
                         std::span<const std::pair<size_t, size_t>> measure_map, uint64_t n_cbits);

// The vector scaled by 1 / sqrt(sum |a|^2), the sum in index order: what the
// dense read-out samples from when truncation lost weight.
StateVector<double> renormalised_copy(const StateVector<double>& state);

// The 4x4 matrix of a two-qubit gate with operands (t0, t1), row-major over
// k = b(lo) + 2 b(hi) where lo = min(t0, t1), hi = max(t0, t1).
Mat4<double> mps_two_qubit_matrix(const Gate& gate, uint64_t t0, uint64_t t1);

// Applies m to qubits lo < hi: directly when adjacent, else by SWAP steps that
// bring hi next to lo and then take it back (each a truncating update).
void apply_two_qubit_via_swap_chain(mps::Mps& state, const Mat4<double>& m, uint64_t lo, uint64_t hi);

}  // namespace velmora::sim
