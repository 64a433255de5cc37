/*
 * Estimates the bytes a run needs from its backend, precision and width, and refuses runs that
 * exceed physical memory. estimate_memory splits the cost into state, sampling tables and
 * read-out, and every byte count uses saturating add/mul/scaled so it stops at 2^64 - 1 instead of
 * wrapping. check_run_memory reads physical memory through sysconf. It compares that with
 * run_bytes and raises a Memory refusal with both figures in bytes and in human units.
 */
#include "velmora/sim/memory_estimate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>

#include "velmora/core/refusal.h"

namespace velmora::sim {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
// The MPS backend contracts a dense vector up to this width.
constexpr uint64_t kMpsDenseMaxQubits = 20;

// If a + b would pass the maximum, the result is kSaturated instead of wrapping around.
uint64_t add(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
// The a != 0 test avoids dividing by zero, and 0 * b is simply 0.
uint64_t mul(uint64_t a, uint64_t b) { return a != 0 && b > kSaturated / a ? kSaturated : a * b; }

// `unit` * 2^shift, saturating.
uint64_t scaled(uint64_t unit, uint64_t shift) {
  // A shift of 64 or more is undefined for a uint64_t, so it saturates straight away.
  if (shift >= 64) return kSaturated;
  return mul(unit, uint64_t{1} << shift);
}

// "16.0 GiB" style figure for a byte count.
std::string human(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // For example, 1536 bytes divides once and prints "1.5 KiB". The unit stops at EiB even for
  // larger values.
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

}  // namespace

uint64_t MemoryEstimate::run_bytes(bool sampling_needed) const {
  // The read-out array is never counted here; only total() includes it.
  return sampling_needed ? add(state, sampling) : state;
}

uint64_t MemoryEstimate::total() const { return add(add(state, sampling), readout); }

std::string_view backend_text(BackendKind backend) {
  switch (backend) {
    case BackendKind::Statevector: return "statevector";
    case BackendKind::DensityMatrix: return "density_matrix";
    case BackendKind::Wgpu: return "wgpu";
    case BackendKind::WgpuDensityMatrix: return "wgpu_density_matrix";
    case BackendKind::Cuda: return "cuda";
    case BackendKind::Mps: return "mps";
  }
  return "?";
}

MemoryEstimate estimate_memory(BackendKind backend, Precision precision, uint64_t n_qubits, uint64_t mps_bond_dim) {
  // Everything on the GPU is 32-bit; its host copy is too.
  const bool f32 = precision == Precision::F32 || backend == BackendKind::Wgpu ||
                   backend == BackendKind::WgpuDensityMatrix;
  // These are the byte sizes of one complex amplitude: two floats or two doubles.
  const uint64_t amplitude = f32 ? 8 : 16;
  const uint64_t cdf = scaled(8, n_qubits);  // one double per basis state
  MemoryEstimate e;
  switch (backend) {
    case BackendKind::Statevector:
    case BackendKind::Wgpu:
    case BackendKind::Cuda:
      // At f64 with 30 qubits this is 16 * 2^30 bytes, or 16 GiB.
      e.state = scaled(amplitude, n_qubits);
      e.sampling = cdf;
      e.readout = e.state;
      break;
    case BackendKind::DensityMatrix:
    case BackendKind::WgpuDensityMatrix:
      // A density matrix has 2^(2n) entries. From 32 qubits upward the shift would be 64 or more,
      // so the result saturates directly; this also stops 2 * n from wrapping for huge n.
      e.state = n_qubits >= 32 ? kSaturated : scaled(amplitude, 2 * n_qubits);
      e.sampling = add(cdf, cdf);  // the diagonal and its cumulative list
      e.readout = e.state;
      break;
    case BackendKind::Mps:
      // A bond never grows past 2^(n/2), whatever the limit allows.
      const uint64_t bond = n_qubits / 2 < 63 ? std::min(mps_bond_dim, uint64_t{1} << (n_qubits / 2)) : mps_bond_dim;
      // With 10 qubits and bond 32, this is 10 * 32 * 1024 = 327680 bytes, before the dense 16 *
      // 2^10 is added.
      e.state = mul(mul(n_qubits, 2 * 16), mul(bond, bond));
      // Above 20 qubits, sampling and read-out stay 0, because draws come from the tensors
      // themselves.
      if (n_qubits <= kMpsDenseMaxQubits) {
        e.state = add(e.state, scaled(16, n_qubits));
        e.sampling = cdf;
        e.readout = scaled(16, n_qubits);
      }
      break;
  }
  return e;
}

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot answer, and that is reported as 0.
  if (pages <= 0 || page_size <= 0) return 0;
  return mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

void check_run_memory(const ExecutionEngine& engine, uint64_t n_qubits, uint64_t shots) {
  const uint64_t available = physical_memory_bytes();
  // When memory is unknown, the check is skipped and the run is allowed.
  if (available == 0) return;
  const uint64_t needed =
      estimate_memory(engine.backend, engine.precision, n_qubits, engine.mps_bond_dim).run_bytes(shots > 0);
  if (needed <= available) return;
  const bool f32 = engine.precision == Precision::F32 || engine.backend == BackendKind::Wgpu ||
                   engine.backend == BackendKind::WgpuDensityMatrix;
  const std::string needed_text =
      needed == kSaturated ? "more than 2^64 bytes" : std::to_string(needed) + " bytes (" + human(needed) + ")";
  refuse(Refusal::Kind::Memory, "not enough memory: the " + std::string(backend_text(engine.backend)) +
                                    " backend at " + (f32 ? "f32" : "f64") + " precision for " +
                                    std::to_string(n_qubits) + " qubits needs " + needed_text + "; this machine has " +
                                    std::to_string(available) + " bytes (" + human(available) +
                                    ") of physical memory");
}

}  // namespace velmora::sim
