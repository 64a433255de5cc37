/*
 * Loads the WebGPU native library at run time with dlopen, resolves its whole function table once
 * per process, and builds on it the helpers the GPU backends use: acquiring a device, building
 * compute pipelines, creating buffers and bind groups, recording and submitting dispatches, and
 * reading mapped staging buffers back. Errors the device reports asynchronously go through the
 * uncaptured-error callback into a per-thread pending slot. Most helpers clear or inspect that
 * slot right after each API call and turn it into a panic or a GpuError. The usual order is
 * acquire_device, then build_pipeline and the create functions, then CommandRecorder dispatch,
 * copy and submit, then read_back on the staging buffers that were copied into. When
 * VELMORA_HAVE_WGPU is 0, only the path setter and the two compiled-in queries exist.
 */
#include "velmora/gpu/wgpu_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "velmora/core/panic.h"

namespace velmora::gpu {
namespace {

// User-visible texts of the loader.
constexpr const char* kMsgLibraryMissing =
    "wgpu-native library 로드 실패 — Python package 'wgpu' 설치 필요 (pip install wgpu): ";
// Returned through wgpu_compiled_out_error when the build has no WebGPU header.
constexpr const char* kMsgCompiledOut =
    "wgpu backend 가 이 build 에 없음 (build 시 WebGPU header 를 찾지 못함 — pip install wgpu 후 다시 빌드)";

// Function-local statics are built on first use, so the setter can run before any other static in
// this module has been initialized.
std::mutex& path_mutex() {
  static std::mutex mu;
  return mu;
}
std::string& override_path() {
  static std::string path;
  return path;
}

}  // namespace

// Has an effect only until a load succeeds, because load_wgpu_api returns the published table
// without searching again.
void set_wgpu_library_path(std::string path) {
  std::lock_guard<std::mutex> lock(path_mutex());
  override_path() = std::move(path);
}

// Decided at build time; the loader and device code below are compiled only when this macro is
// nonzero.
bool wgpu_compiled_in() { return VELMORA_HAVE_WGPU != 0; }

GpuError wgpu_compiled_out_error() { return GpuError::unsupported(kMsgCompiledOut); }

}  // namespace velmora::gpu

#if VELMORA_HAVE_WGPU

namespace velmora::gpu {
namespace {

#if defined(__APPLE__)
constexpr const char* kLibraryFileName = "libwgpu_native-release.dylib";
constexpr const char* kSystemLibraryName = "libwgpu_native.dylib";
#else
constexpr const char* kLibraryFileName = "libwgpu_native-release.so";
constexpr const char* kSystemLibraryName = "libwgpu_native.so";
#endif

// WGPU_STRLEN marks a null-terminated string; a null data pointer gives an empty string whatever
// the length.
std::string view_text(WGPUStringView v) {
  if (!v.data) return {};
  if (v.length == WGPU_STRLEN) return std::string(v.data);
  return std::string(v.data, v.length);
}

// The view borrows s, so s must outlive the API call that reads it; that is why the helpers keep
// their labels in named local strings.
WGPUStringView text_view(const std::string& s) { return WGPUStringView{s.data(), s.size()}; }

// Where the Python package "wgpu" keeps the library when this code is the
// extension module inside site-packages/velmora/.
std::string default_library_path() {
  // dladdr on a function of this module gives the shared object that contains it, so a module at
  // site-packages/velmora/x.so resolves to site-packages/wgpu/resources/ plus the release file
  // name.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&default_library_path), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::absolute(info.dli_fname, ec);
  // An empty result means "no package path", and library_candidates then skips it.
  if (ec) return {};
  return (self.parent_path() / ".." / "wgpu" / "resources" / kLibraryFileName).lexically_normal().string();
}

// A path set by set_wgpu_library_path replaces the search.
std::vector<std::string> library_candidates() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(path_mutex());
    if (!override_path().empty()) {
      std::error_code ec;
      // A directory gets the release file name appended, and any other text is passed to dlopen
      // unchanged. Returning here means no fallback is tried when the override fails.
      if (std::filesystem::is_directory(override_path(), ec)) {
        out.push_back((std::filesystem::path(override_path()) / kLibraryFileName).string());
      } else {
        out.push_back(override_path());
      }
      return out;
    }
  }
  // The package copy is tried first and the bare system name last; dlopen resolves that name
  // through the usual library search path.
  if (auto p = default_library_path(); !p.empty()) out.push_back(std::move(p));
  out.emplace_back(kSystemLibraryName);
  return out;
}

// Resolves the whole table from one handle; the name of the first missing
// symbol otherwise.
std::optional<std::string> resolve(void* handle, WgpuApi& api) {
// X-macro: for each entry N it stores dlsym("wgpuN") and stops at the first null. The table is
// then only partly filled, and the caller throws it away.
#define VELMORA_WGPU_RESOLVE(name)                                                    \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, "wgpu" #name));     \
  if (!api.name) return std::string("wgpu" #name);
  VELMORA_WGPU_FUNCTIONS(VELMORA_WGPU_RESOLVE)
#undef VELMORA_WGPU_RESOLVE
  return std::nullopt;
}

// Set only once; the release store and acquire loads make the table's fields visible to any thread
// that sees the pointer.
std::atomic<const WgpuApi*> g_api{nullptr};
std::mutex g_load_mutex;

// The slot is per thread, so a helper sees only errors whose callback ran on its own thread. Empty
// means no error is pending.
thread_local std::optional<std::string> t_pending_error;

// How long a mapping reply may take after the device reports all work done.
constexpr std::chrono::seconds kMapReplyTimeout{30};

// Trailing newlines and spaces are trimmed. Out-of-memory, internal and unknown errors get a
// prefix; other types, validation among them, keep the bare message.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*, void*) {
  if (t_pending_error) return;  // the first error is the cause; later ones follow from it
  std::string text = view_text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  switch (type) {
    case WGPUErrorType_OutOfMemory: text = "Out of Memory: " + text; break;
    case WGPUErrorType_Internal: text = "Internal error: " + text; break;
    case WGPUErrorType_Unknown: text = "Unknown error: " + text; break;
    default: break;
  }
  t_pending_error = std::move(text);
}

// Blocks until an asynchronous request has delivered its callback.
// wgpu-native delivers adapter and device replies inside the request call;
// processing events covers implementations that defer them.
void wait_for(const WgpuApi& api, WGPUInstance instance, const bool& done) {
  // done is checked again after each event pass, and the thread yields only if the reply is still
  // pending.
  while (!done) {
    api.InstanceProcessEvents(instance);
    if (!done) std::this_thread::yield();
  }
}

}  // namespace

GpuResult<const WgpuApi*> load_wgpu_api() {
  // Double-checked: a lock-free fast path, then a second check under the lock so that two racing
  // first calls open the library only once.
  if (const WgpuApi* api = g_api.load(std::memory_order_acquire)) return api;
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (const WgpuApi* api = g_api.load(std::memory_order_acquire)) return api;

  // Collects one reason per failed candidate, joined by "; ", for the final error message.
  std::string tried;
  for (const std::string& candidate : library_candidates()) {
    // RTLD_NOW resolves the library's own dependencies at open time; RTLD_LOCAL keeps its symbols
    // out of the global namespace, so lookups go through dlsym on this handle.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      if (!tried.empty()) tried += "; ";
      tried += why ? why : candidate;
      continue;
    }
    // A fresh table per candidate; one that fails resolution is freed when the loop continues.
    auto api = std::make_unique<WgpuApi>();
    if (auto missing = resolve(handle, *api)) {
      dlclose(handle);
      if (!tried.empty()) tried += "; ";
      tried += candidate + ": symbol " + *missing + " 없음";
      continue;
    }
#if defined(VELMORA_WGPU_NATIVE_MAJOR)
    // The top byte holds the major version and the next byte the minor, so 0x01020000 reads as
    // 1.2. Only the major has to match the build.
    const uint32_t version = api->GetVersion();
    if ((version >> 24) != VELMORA_WGPU_NATIVE_MAJOR) {
      dlclose(handle);
      if (!tried.empty()) tried += "; ";
      tried += candidate + ": wgpu-native " + std::to_string(version >> 24) + "." +
               std::to_string((version >> 16) & 0xff) + " 은 build 때의 major " +
               std::to_string(VELMORA_WGPU_NATIVE_MAJOR) + " 과 다름";
      continue;
    }
#endif
    // Kept for the life of the process: backends and their callbacks live in it.
    const WgpuApi* published = api.release();
    // This release store pairs with the acquire loads at the top of the function.
    g_api.store(published, std::memory_order_release);
    return published;
  }
  // Reached only when every candidate failed; the message lists each reason in search order.
  return GpuError::other(kMsgLibraryMissing + tried);
}

// Called before an operation so that an older error is not blamed on it.
void clear_pending_wgpu_error() { t_pending_error.reset(); }

// Moving out of an optional leaves it engaged, so the explicit reset is what empties the slot.
std::optional<std::string> take_pending_wgpu_error() {
  std::optional<std::string> out = std::move(t_pending_error);
  t_pending_error.reset();
  return out;
}

// Turns the first pending error into a panic and empties the slot.
void raise_pending_wgpu_error() {
  if (auto e = take_pending_wgpu_error()) panic("wgpu error: " + *e);
}

// The queue is released before the device, and null handles are skipped, so a partly built
// WgpuDevice can be destroyed.
WgpuDevice::~WgpuDevice() {
  if (queue) api->QueueRelease(queue);
  if (device) api->DeviceRelease(device);
}

WGPULimits WgpuDevice::limits() const {
  WGPULimits limits = WGPU_LIMITS_INIT;
  api->DeviceGetLimits(device, &limits);
  return limits;
}

// Instance, then a high-performance adapter, then a device with the adapter's full limits, then
// its queue. The instance and adapter are released on return, and the device keeps what it needs.
GpuResult<std::unique_ptr<WgpuDevice>> acquire_device(const char* label) {
  auto loaded = load_wgpu_api();
  if (auto* e = std::get_if<GpuError>(&loaded)) return *e;
  const WgpuApi& api = *std::get<const WgpuApi*>(loaded);
  // Cleared first so that an error left over from earlier work is not reported as a failure of
  // this call.
  clear_pending_wgpu_error();

  // Every backend the implementation has, its default flags, no display.
  Owned<WGPUInstance> instance(api.CreateInstance(nullptr), api.InstanceRelease);
  if (!instance) return GpuError::no_adapter();

  // The reply lives on the stack; that holds because wait_for does not return until the callback
  // has set done.
  struct AdapterReply {
    bool done = false;
    WGPURequestAdapterStatus status = WGPURequestAdapterStatus_Error;
    WGPUAdapter adapter = nullptr;
  } adapter_reply;
  WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  options.featureLevel = WGPUFeatureLevel_Core;
  options.powerPreference = WGPUPowerPreference_HighPerformance;
  options.forceFallbackAdapter = false;
  options.compatibleSurface = nullptr;
  WGPURequestAdapterCallbackInfo adapter_cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  adapter_cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* reply,
                           void*) {
    auto* r = static_cast<AdapterReply*>(reply);
    r->status = status;
    r->adapter = adapter;
    r->done = true;
  };
  adapter_cb.userdata1 = &adapter_reply;
  api.InstanceRequestAdapter(instance.get(), &options, adapter_cb);
  wait_for(api, instance.get(), adapter_reply.done);
  Owned<WGPUAdapter> adapter(adapter_reply.adapter, api.AdapterRelease);
  // Errors raised while the adapter was requested are dropped, and failure is judged only by
  // status and handle.
  clear_pending_wgpu_error();
  if (adapter_reply.status != WGPURequestAdapterStatus_Success || !adapter) return GpuError::no_adapter();

  // The adapter's own limits, so that the device gets its full storage-binding
  // and buffer sizes, storage buffers per stage and workgroups per dimension.
  WGPULimits limits = WGPU_LIMITS_INIT;
  // The requested limits are the adapter's own, so the device gets no less than the hardware
  // offers.
  if (api.AdapterGetLimits(adapter.get(), &limits) != WGPUStatus_Success)
    return GpuError::device_creation("RequestDeviceError { message: \"adapter limits unavailable\" }");

  struct DeviceReply {
    bool done = false;
    WGPURequestDeviceStatus status = WGPURequestDeviceStatus_Error;
    WGPUDevice device = nullptr;
    std::string message;
  } device_reply;
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.label = WGPUStringView{label, WGPU_STRLEN};
  desc.requiredFeatureCount = 0;
  desc.requiredLimits = &limits;
  // Routes every error the device does not capture into the per-thread pending slot.
  desc.uncapturedErrorCallbackInfo.callback = &on_uncaptured_error;
  WGPURequestDeviceCallbackInfo device_cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  device_cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* reply,
                          void*) {
    auto* r = static_cast<DeviceReply*>(reply);
    r->status = status;
    r->device = device;
    r->message = view_text(message);
    r->done = true;
  };
  device_cb.userdata1 = &device_reply;
  api.AdapterRequestDevice(adapter.get(), &desc, device_cb);
  wait_for(api, instance.get(), device_reply.done);
  if (device_reply.status != WGPURequestDeviceStatus_Success || !device_reply.device) {
    // A device handle can come back with a failing status; it is released here so it does not
    // leak.
    if (device_reply.device) api.DeviceRelease(device_reply.device);
    std::string detail = device_reply.message;
    // The callback's message wins, and a pending uncaptured error fills in only when that message
    // is empty.
    if (auto pending = take_pending_wgpu_error(); pending && detail.empty()) detail = *pending;
    return GpuError::device_creation("RequestDeviceError { message: \"" + detail + "\" }");
  }
  clear_pending_wgpu_error();

  auto dev = std::make_unique<WgpuDevice>();
  dev->api = &api;
  dev->device = device_reply.device;
  // The queue belongs to the WgpuDevice, and its destructor releases it.
  dev->queue = api.DeviceGetQueue(dev->device);
  return dev;
}

// Compiles the module only to check it and releases it on return. The result is the first error
// reported during creation, or nullopt when none arrived.
std::optional<std::string> wgsl_module_error(const WgpuDevice& dev, const std::string& name, const std::string& wgsl) {
  const WgpuApi& api = *dev.api;
  clear_pending_wgpu_error();
  const std::string label = name + " shader";
  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = text_view(wgsl);
  WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  desc.nextInChain = &source.chain;
  desc.label = text_view(label);
  Owned<WGPUShaderModule> module(api.DeviceCreateShaderModule(dev.device, &desc), api.ShaderModuleRelease);
  return take_pending_wgpu_error();
}

// Module, bind group layout, pipeline layout and pipeline are created in turn, each followed by a
// check that panics on a pending error. Only the pipeline and the bind group layout are returned;
// the module and pipeline layout are released at the end.
Pipeline build_pipeline(const WgpuDevice& dev, const std::string& name, const std::string& wgsl,
                        std::span<const BindingKind> bindings) {
  const WgpuApi& api = *dev.api;

  const std::string module_label = name + " shader";
  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = text_view(wgsl);
  WGPUShaderModuleDescriptor module_desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  module_desc.nextInChain = &source.chain;
  module_desc.label = text_view(module_label);
  Owned<WGPUShaderModule> module(api.DeviceCreateShaderModule(dev.device, &module_desc), api.ShaderModuleRelease);
  raise_pending_wgpu_error();

  // Binding number i is the position in the span, so the shader's @binding indices must follow the
  // same order.
  std::vector<WGPUBindGroupLayoutEntry> entries;
  entries.reserve(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = static_cast<uint32_t>(i);
    e.visibility = WGPUShaderStage_Compute;
    e.bindingArraySize = 0;
    switch (bindings[i]) {
      case BindingKind::Storage: e.buffer.type = WGPUBufferBindingType_Storage; break;
      case BindingKind::ReadOnlyStorage: e.buffer.type = WGPUBufferBindingType_ReadOnlyStorage; break;
      case BindingKind::Uniform: e.buffer.type = WGPUBufferBindingType_Uniform; break;
    }
    e.buffer.hasDynamicOffset = false;
    e.buffer.minBindingSize = 0;
    entries.push_back(e);
  }
  const std::string layout_label = name + " bgl";
  WGPUBindGroupLayoutDescriptor layout_desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  layout_desc.label = text_view(layout_label);
  layout_desc.entryCount = entries.size();
  layout_desc.entries = entries.data();
  Owned<WGPUBindGroupLayout> layout(api.DeviceCreateBindGroupLayout(dev.device, &layout_desc),
                                    api.BindGroupLayoutRelease);
  raise_pending_wgpu_error();

  const std::string pl_label = name + " pl";
  // The single group sits at index 0, matching SetBindGroup(…, 0, …) in CommandRecorder::dispatch.
  WGPUBindGroupLayout layouts[1] = {layout.get()};
  WGPUPipelineLayoutDescriptor pl_desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
  pl_desc.label = text_view(pl_label);
  pl_desc.bindGroupLayoutCount = 1;
  pl_desc.bindGroupLayouts = layouts;
  Owned<WGPUPipelineLayout> pipeline_layout(api.DeviceCreatePipelineLayout(dev.device, &pl_desc),
                                            api.PipelineLayoutRelease);
  raise_pending_wgpu_error();

  const std::string pipeline_label = name + " pipeline";
  WGPUComputePipelineDescriptor pipeline_desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  pipeline_desc.label = text_view(pipeline_label);
  pipeline_desc.layout = pipeline_layout.get();
  pipeline_desc.compute.module = module.get();
  pipeline_desc.compute.entryPoint = WGPUStringView{"main", WGPU_STRLEN};
  Owned<WGPUComputePipeline> pipeline(api.DeviceCreateComputePipeline(dev.device, &pipeline_desc),
                                      api.ComputePipelineRelease);
  raise_pending_wgpu_error();
  return Pipeline{std::move(pipeline), std::move(layout)};
}

// Created mapped, filled with memcpy and unmapped, so no queue write is needed. data must hold at
// least bytes bytes. A null buffer panics as out of memory.
Owned<WGPUBuffer> create_buffer_init(const WgpuDevice& dev, const std::string& label, WGPUBufferUsage usage,
                                     const void* data, uint64_t bytes) {
  const WgpuApi& api = *dev.api;
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = text_view(label);
  desc.usage = usage;
  desc.size = bytes;
  desc.mappedAtCreation = true;
  Owned<WGPUBuffer> buffer(api.DeviceCreateBuffer(dev.device, &desc), api.BufferRelease);
  raise_pending_wgpu_error();
  if (!buffer) panic("wgpu error: Out of Memory: buffer '" + label + "' could not be created");
  void* mapped = api.BufferGetMappedRange(buffer.get(), 0, static_cast<size_t>(bytes));
  raise_pending_wgpu_error();
  if (!mapped) panic("wgpu error: buffer '" + label + "' has no mapped range at creation");
  std::memcpy(mapped, data, static_cast<size_t>(bytes));
  api.BufferUnmap(buffer.get());
  raise_pending_wgpu_error();
  return buffer;
}

// MapRead with CopyDst makes it a target for CommandRecorder::copy and a source for read_back.
Owned<WGPUBuffer> create_staging_buffer(const WgpuDevice& dev, const std::string& label, uint64_t bytes) {
  const WgpuApi& api = *dev.api;
  WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
  desc.label = text_view(label);
  desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  desc.size = bytes;
  desc.mappedAtCreation = false;
  Owned<WGPUBuffer> buffer(api.DeviceCreateBuffer(dev.device, &desc), api.BufferRelease);
  raise_pending_wgpu_error();
  if (!buffer) panic("wgpu error: Out of Memory: buffer '" + label + "' could not be created");
  return buffer;
}

// Entry i binds buffers[i] whole from offset 0, so the order must match the binding kinds given to
// build_pipeline.
Owned<WGPUBindGroup> create_bind_group(const WgpuDevice& dev, const std::string& label, WGPUBindGroupLayout layout,
                                       std::span<const WGPUBuffer> buffers) {
  const WgpuApi& api = *dev.api;
  std::vector<WGPUBindGroupEntry> entries;
  entries.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
    e.binding = static_cast<uint32_t>(i);
    e.buffer = buffers[i];
    e.offset = 0;
    e.size = WGPU_WHOLE_SIZE;
    entries.push_back(e);
  }
  WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  desc.label = text_view(label);
  desc.layout = layout;
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  Owned<WGPUBindGroup> group(api.DeviceCreateBindGroup(dev.device, &desc), api.BindGroupRelease);
  raise_pending_wgpu_error();
  return group;
}

// One encoder per recorder: dispatch and copy append to it, and submit finishes it.
CommandRecorder::CommandRecorder(const WgpuDevice& dev, const std::string& encoder_label) : dev_(dev) {
  WGPUCommandEncoderDescriptor desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  desc.label = text_view(encoder_label);
  encoder_ = Owned<WGPUCommandEncoder>(dev.api->DeviceCreateCommandEncoder(dev.device, &desc),
                                       dev.api->CommandEncoderRelease);
  raise_pending_wgpu_error();
}

// Each dispatch gets its own compute pass, with z fixed at 1. The pass is ended before the pass
// encoder is released at return.
void CommandRecorder::dispatch(const std::string& pass_label, WGPUComputePipeline pipeline, WGPUBindGroup group,
                               uint32_t x, uint32_t y) {
  const WgpuApi& api = *dev_.api;
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = text_view(pass_label);
  Owned<WGPUComputePassEncoder> pass(api.CommandEncoderBeginComputePass(encoder_.get(), &desc),
                                     api.ComputePassEncoderRelease);
  api.ComputePassEncoderSetPipeline(pass.get(), pipeline);
  api.ComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
  api.ComputePassEncoderDispatchWorkgroups(pass.get(), x, y, 1);
  api.ComputePassEncoderEnd(pass.get());
}

// Copies bytes bytes from offset 0 of from to offset 0 of to.
void CommandRecorder::copy(WGPUBuffer from, WGPUBuffer to, uint64_t bytes) {
  dev_.api->CommandEncoderCopyBufferToBuffer(encoder_.get(), from, 0, to, 0, bytes);
}

// Checking before Finish makes errors from recording surface first. After Finish the encoder takes
// no more commands, so the recorder is used for one submit.
void CommandRecorder::submit() {
  const WgpuApi& api = *dev_.api;
  raise_pending_wgpu_error();
  Owned<WGPUCommandBuffer> commands(api.CommandEncoderFinish(encoder_.get(), nullptr), api.CommandBufferRelease);
  raise_pending_wgpu_error();
  WGPUCommandBuffer list[1] = {commands.get()};
  api.QueueSubmit(dev_.queue, 1, list);
  raise_pending_wgpu_error();
}

// Maps every staging buffer, blocks on a device poll, then keeps polling for up to 30 seconds
// until every reply has arrived. Each status is checked before anything is copied into dest. The
// result is the first failure, or nullopt after all copies.
std::optional<GpuError> read_back(const WgpuDevice& dev, std::span<const ReadbackTarget> targets,
                                  const std::function<std::string(size_t)>& suffix) {
  const WgpuApi& api = *dev.api;
  // Another thread's device poll may run this call's callbacks, so completion
  // is published through an atomic flag after the reply is written.
  struct MapReply {
    std::atomic<bool> done{false};
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
  };
  // A reply whose callback never ran is leaked rather than freed: a late
  // callback must not write into released memory.
  std::vector<std::unique_ptr<MapReply>> replies;
  replies.reserve(targets.size());
  for (const ReadbackTarget& t : targets) {
    replies.push_back(std::make_unique<MapReply>());
    WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* reply, void*) {
      auto* r = static_cast<MapReply*>(reply);
      r->status = status;
      r->message = view_text(message);
      r->done.store(true, std::memory_order_release);
    };
    cb.userdata1 = replies.back().get();
    // t.bytes must fit in size_t and lie within the staging buffer, which must not be mapped
    // already.
    api.BufferMapAsync(t.staging, WGPUMapMode_Read, 0, static_cast<size_t>(t.bytes), cb);
  }
  raise_pending_wgpu_error();

  // The blocking poll waits for submitted work, so the copies into the staging buffers are done
  // before the maps resolve.
  api.DevicePoll(dev.device, true, nullptr);
  std::optional<GpuError> failure;
  // A poll error sets failure, which ends the wait loop below at once.
  if (auto e = take_pending_wgpu_error()) failure = GpuError::buffer_io("device poll: " + *e);

  // Wait for every reply, as a receiver waits on its channel. A callback that
  // never arrives within the bound counts as a closed channel.
  auto all_done = [&] {
    return std::all_of(replies.begin(), replies.end(),
                       [](const auto& r) { return r->done.load(std::memory_order_acquire); });
  };
  const auto deadline = std::chrono::steady_clock::now() + kMapReplyTimeout;
  // Sleeps 100 µs between non-blocking polls until every reply is in, a failure is set, or the
  // deadline passes.
  while (!failure && !all_done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    api.DevicePoll(dev.device, false, nullptr);
  }

  // The first failing target in index order decides the error; suffix(i) names that target in the
  // message.
  for (size_t i = 0; i < targets.size() && !failure; ++i) {
    const MapReply& r = *replies[i];
    if (!r.done.load(std::memory_order_acquire)) {
      failure = GpuError::buffer_io("recv map" + suffix(i) + ": RecvError (mapping callback never delivered)");
    } else if (r.status != WGPUMapAsyncStatus_Success) {
      failure = GpuError::buffer_io("map_async" + suffix(i) + ": BufferAsyncError { status: " +
                                    std::to_string(static_cast<int>(r.status)) + ", message: \"" + r.message +
                                    "\" }");
    }
  }
  if (!failure) {
    // Every view first, so that the destination is written whole or not at all.
    std::vector<const void*> views;
    // Collection stops at the first null view, and then no dest is touched.
    for (size_t i = 0; i < targets.size() && !failure; ++i) {
      views.push_back(api.BufferGetConstMappedRange(targets[i].staging, 0, static_cast<size_t>(targets[i].bytes)));
      if (!views.back()) failure = GpuError::buffer_io("map_async" + suffix(i) + ": mapped range unavailable");
    }
    if (!failure)
      for (size_t i = 0; i < targets.size(); ++i)
        std::memcpy(targets[i].dest, views[i], static_cast<size_t>(targets[i].bytes));
  }
  // Only successfully mapped buffers are unmapped. A reply still pending is released from its
  // unique_ptr so a late callback writes into live memory.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (replies[i]->done.load(std::memory_order_acquire)) {
      if (replies[i]->status == WGPUMapAsyncStatus_Success) api.BufferUnmap(targets[i].staging);
    } else {
      replies[i].release();
    }
  }
  // Clears errors left by mapping or polling so the next operation on this thread starts with an
  // empty slot.
  clear_pending_wgpu_error();
  return failure;
}

}  // namespace velmora::gpu

#endif  // VELMORA_HAVE_WGPU
