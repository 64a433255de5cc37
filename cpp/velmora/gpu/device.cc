#include "velmora/gpu/device.h"

#include "velmora/gpu/density_backend.h"
#include "velmora/gpu/statevector_backend.h"

namespace velmora::gpu {
namespace {

// The two process-wide slots. They are never destroyed: backends live until
// the process ends, and nothing is torn down while the runtime shuts down.
BackendSlot<WgpuStatevectorBackend>& statevector_slot() {
  static auto* slot = new BackendSlot<WgpuStatevectorBackend>("statevector");
  return *slot;
}

BackendSlot<WgpuDensityBackend>& density_slot() {
  static auto* slot = new BackendSlot<WgpuDensityBackend>("density");
  return *slot;
}

}  // namespace

GpuResult<std::shared_ptr<const WgpuStatevectorBackend>> cached_wgpu_statevector_backend() {
  return statevector_slot().get(&WgpuStatevectorBackend::create);
}

GpuResult<std::shared_ptr<const WgpuDensityBackend>> cached_wgpu_density_backend() {
  return density_slot().get(&WgpuDensityBackend::create);
}

}  // namespace velmora::gpu
