// Internal to gpu/: the dlopen'ed wgpu-native function table, error capture, devices, pipelines, buffers.
#pragma once

#if !defined(VELMORA_HAVE_WGPU)
#define VELMORA_HAVE_WGPU 0
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "velmora/gpu/device.h"
#include "velmora/gpu/errors.h"

namespace velmora::gpu {
// What every GPU entry point returns when this build has no GPU code.
GpuError wgpu_compiled_out_error();
}  // namespace velmora::gpu

#if VELMORA_HAVE_WGPU
#include <webgpu.h>
#include <wgpu.h>

namespace velmora::gpu {

// Every wgpu-native entry point this module calls, resolved with dlsym. The
// types come from the headers the module was compiled against.
#define VELMORA_WGPU_FUNCTIONS(X)                                                                        \
  X(CreateInstance) X(InstanceRequestAdapter) X(InstanceProcessEvents) X(InstanceRelease)                \
  X(AdapterGetLimits) X(AdapterRequestDevice) X(AdapterRelease)                                          \
  X(DeviceGetLimits) X(DeviceGetQueue) X(DeviceCreateBuffer) X(DeviceCreateShaderModule)                 \
  X(DeviceCreateBindGroupLayout) X(DeviceCreatePipelineLayout) X(DeviceCreateComputePipeline)            \
  X(DeviceCreateBindGroup) X(DeviceCreateCommandEncoder) X(DevicePoll) X(DeviceRelease)                  \
  X(QueueSubmit) X(QueueRelease) X(ShaderModuleRelease) X(BindGroupLayoutRelease)                        \
  X(PipelineLayoutRelease) X(ComputePipelineRelease) X(BindGroupRelease) X(BufferGetMappedRange)         \
  X(BufferGetConstMappedRange) X(BufferMapAsync) X(BufferUnmap) X(BufferRelease)                         \
  X(CommandEncoderBeginComputePass) X(CommandEncoderCopyBufferToBuffer) X(CommandEncoderFinish)          \
  X(CommandEncoderRelease) X(ComputePassEncoderSetPipeline) X(ComputePassEncoderSetBindGroup)            \
  X(ComputePassEncoderDispatchWorkgroups) X(ComputePassEncoderEnd) X(ComputePassEncoderRelease)          \
  X(CommandBufferRelease) X(GetVersion)

struct WgpuApi {
#define VELMORA_WGPU_MEMBER(name) decltype(&::wgpu##name) name = nullptr;
  VELMORA_WGPU_FUNCTIONS(VELMORA_WGPU_MEMBER)
#undef VELMORA_WGPU_MEMBER
};

// Loads the library once per process; a failure is not remembered.
GpuResult<const WgpuApi*> load_wgpu_api();

// Owns one wgpu handle and releases it through the table.
template <typename H>
class Owned {
 public:
  using Release = void (*)(H);
  Owned() = default;
  Owned(H handle, Release release) : h_(handle), release_(release) {}
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)), release_(o.release_) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset() {
    if (h_ && release_) release_(h_);
    h_ = nullptr;
  }
  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  H h_ = nullptr;
  Release release_ = nullptr;
};

// Errors the implementation reports through the device's uncaptured-error
// callback. wgpu-native calls it synchronously on the thread whose call failed,
// so each thread keeps its own pending error. raise_pending_wgpu_error turns
// one into a fatal internal error ("wgpu error: ..."), the way the
// implementation's own default handler would stop the program.
void clear_pending_wgpu_error();
std::optional<std::string> take_pending_wgpu_error();
void raise_pending_wgpu_error();

// A device and its queue, kept by a backend for the life of the process.
struct WgpuDevice {
  const WgpuApi* api = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;

  WgpuDevice() = default;
  WgpuDevice(const WgpuDevice&) = delete;
  WgpuDevice& operator=(const WgpuDevice&) = delete;
  ~WgpuDevice();

  WGPULimits limits() const;
};

// Instance, adapter and device with the adapter's full limits. NoAdapter when
// no adapter is returned, DeviceCreation when the device request fails.
GpuResult<std::unique_ptr<WgpuDevice>> acquire_device(const char* label);

// A compiled program: the compute pipeline and its bind group layout.
struct Pipeline {
  Owned<WGPUComputePipeline> pipeline;
  Owned<WGPUBindGroupLayout> layout;
};

enum class BindingKind : uint8_t { Storage, ReadOnlyStorage, Uniform };

// Compiles a WGSL text into a throw-away module; the implementation's error
// text if it is rejected.
std::optional<std::string> wgsl_module_error(const WgpuDevice& dev, const std::string& name, const std::string& wgsl);

// Module "{name} shader", layout "{name} bgl", pipeline layout "{name} pl" and
// pipeline "{name} pipeline" with entry point "main"; bindings 0.. in group 0,
// visible to the compute stage only.
Pipeline build_pipeline(const WgpuDevice& dev, const std::string& name, const std::string& wgsl,
                        std::span<const BindingKind> bindings);

// A buffer created mapped with `bytes` as contents, then unmapped.
Owned<WGPUBuffer> create_buffer_init(const WgpuDevice& dev, const std::string& label, WGPUBufferUsage usage,
                                     const void* data, uint64_t bytes);
// A map-read / copy-destination buffer, not mapped at creation.
Owned<WGPUBuffer> create_staging_buffer(const WgpuDevice& dev, const std::string& label, uint64_t bytes);
// Binds each buffer whole at bindings 0, 1, ... in order.
Owned<WGPUBindGroup> create_bind_group(const WgpuDevice& dev, const std::string& label, WGPUBindGroupLayout layout,
                                       std::span<const WGPUBuffer> buffers);

// Command recording: one compute pass per dispatch, then whole-buffer copies.
class CommandRecorder {
 public:
  CommandRecorder(const WgpuDevice& dev, const std::string& encoder_label);
  void dispatch(const std::string& pass_label, WGPUComputePipeline pipeline, WGPUBindGroup group, uint32_t x,
                uint32_t y);
  void copy(WGPUBuffer from, WGPUBuffer to, uint64_t bytes);
  // Finishes and submits the one command buffer. Errors recorded so far are
  // raised before submission: the implementation aborts the process when it
  // is handed an invalid command buffer.
  void submit();

 private:
  const WgpuDevice& dev_;
  Owned<WGPUCommandEncoder> encoder_;
};

// Maps every staging buffer for reading, waits for the device, and copies
// buffer i into dest[i]; nothing is copied unless every mapping succeeded.
// `suffix(i)` names buffer i in the error texts ("map_async{suffix}: {}").
struct ReadbackTarget {
  WGPUBuffer staging;
  void* dest;
  uint64_t bytes;
};
std::optional<GpuError> read_back(const WgpuDevice& dev, std::span<const ReadbackTarget> targets,
                                  const std::function<std::string(size_t)>& suffix);

}  // namespace velmora::gpu

#endif  // VELMORA_HAVE_WGPU
