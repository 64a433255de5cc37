// GPU device access: the run-time WebGPU library, and the two process-wide shared backend slots.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "velmora/gpu/errors.h"

namespace velmora::gpu {

// A value or the GPU layer's error.
template <typename T>
using GpuResult = std::variant<T, GpuError>;

class WgpuStatevectorBackend;
class WgpuDensityBackend;

// The shared backends: created on first use, then kept for the life of the
// process. A failed creation leaves the slot empty (the next call tries again);
// a fatal error during creation poisons the slot for good.
GpuResult<std::shared_ptr<const WgpuStatevectorBackend>> cached_wgpu_statevector_backend();
GpuResult<std::shared_ptr<const WgpuDensityBackend>> cached_wgpu_density_backend();

// The WebGPU implementation (wgpu-native) is loaded with dlopen on first use.
// By default it is looked for at <folder of the binary holding this code>/../wgpu/resources/,
// where the Python package "wgpu" keeps it next to this module's package, and
// then under its plain name on the system's library path. This sets the one
// file (or a folder holding the library under its usual name) to load
// instead; it has no effect once the library is loaded.
void set_wgpu_library_path(std::string path);

// False when this build has no GPU code (the WebGPU headers were missing at
// build time); every GPU entry point then returns Unsupported.
bool wgpu_compiled_in();

// One process-wide slot: a lock, a poisoned flag and the shared backend.
template <typename Backend>
class BackendSlot {
 public:
  using Ptr = std::shared_ptr<const Backend>;
  using Creator = std::function<GpuResult<Ptr>()>;

  // `poisoned_label` is "statevector" or "density".
  explicit BackendSlot(std::string poisoned_label) : label_(std::move(poisoned_label)) {}

  // The lock is held for the lookup and, on first use, for the whole creation,
  // so concurrent first calls create one backend and share it.
  GpuResult<Ptr> get(const Creator& create) {
    std::lock_guard<std::mutex> lock(mu_);
    if (poisoned_)
      return GpuError::other(label_ + " backend mutex poisoned: poisoned lock: another task failed inside");
    if (backend_) return backend_;
    try {
      GpuResult<Ptr> made = create();
      if (auto* p = std::get_if<Ptr>(&made)) backend_ = *p;
      return made;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  Ptr backend_;
  std::string label_;
};

}  // namespace velmora::gpu
