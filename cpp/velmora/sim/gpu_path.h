// The engine's GPU paths: circuits to GPU operations, runs on the shared backends, shots sampled on the host.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/gpu/density_backend.h"
#include "velmora/gpu/errors.h"
#include "velmora/gpu/statevector_backend.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"

namespace velmora::gpu {

using GpuOutcome = std::variant<sim::SimulationResult, GpuError>;

// Backend "wgpu": always 32-bit, whatever precision the run asked for. Static
// circuits upload once and sample every shot from one distribution; noisy or
// dynamic ones run per shot, with each run of consecutive gates on the GPU and
// every other instruction on the host. Returns StatevectorF32 or an error.
GpuOutcome run_wgpu_statevector(std::optional<uint64_t> seed, const sim::Circuit& circuit, uint64_t shots);

// Backend "wgpu_density_matrix": noise as exact Kraus maps on the GPU, one
// call per run; dynamic circuits are refused. Returns DensityF32 or an error.
GpuOutcome run_wgpu_density(std::optional<uint64_t> seed, const sim::Circuit& circuit, uint64_t shots);

// Appends exactly one operation for the gate, or refuses Toffoli and Fredkin.
GpuStatus convert_gate_to_wgpu_ops(const Gate& gate, const sim::IndexList& targets, std::vector<WgpuOp>& ops);
GpuStatus convert_gate_to_wgpu_density_ops(const Gate& gate, const sim::IndexList& targets,
                                           std::vector<WgpuDensityOp>& ops);

// A fatal internal error caught on a GPU path, as the Other error the user
// sees: "{context} panic: {message}{advice}\n  (...)". `context` is
// "wgpu statevector" or "wgpu density".
GpuError fatal_error_to_gpu_error(std::string_view context, std::exception_ptr payload);
GpuError fatal_error_to_gpu_error(std::string_view context, std::string_view message);

// The standard-error note for states of 4 GiB and more (N >= 29), if any.
std::optional<std::string> wgpu_memory_note(uint64_t n_qubits);

}  // namespace velmora::gpu
