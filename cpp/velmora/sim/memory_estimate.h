// Memory a run needs, estimated from its backend, precision and width, and compared with the machine's memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "velmora/sim/engine.h"

namespace velmora::sim {

struct MemoryEstimate {
  uint64_t state = 0;    // the state the run evolves (dense vector, density matrix, or MPS tensors)
  uint64_t sampling = 0; // tables drawn from when shots are taken (cumulative list, diagonal)
  uint64_t readout = 0;  // one dense read-out array of the result (state vector or density matrix)

  uint64_t run_bytes(bool sampling_needed) const;  // state (+ sampling), saturating
  uint64_t total() const;                          // all three, saturating
};

// Byte counts saturate at 2^64 - 1 for widths no machine can hold. For the MPS
// the tensors are bounded by n * 2 * bond^2 complex entries, and the dense
// state and read-out exist up to 20 qubits only.
MemoryEstimate estimate_memory(BackendKind backend, Precision precision, uint64_t n_qubits, uint64_t mps_bond_dim);

// Physical memory of the machine in bytes (0 when the system does not say).
uint64_t physical_memory_bytes();

// Refuses (Memory kind) a run whose state and sampling tables would not fit in
// physical memory, before anything is allocated. The message names backend,
// precision, qubits, bytes needed and bytes available.
void check_run_memory(const ExecutionEngine& engine, uint64_t n_qubits, uint64_t shots);

std::string_view backend_text(BackendKind backend);

}  // namespace velmora::sim
