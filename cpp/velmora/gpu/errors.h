// The GPU layer's one error record: six kinds, each with its display text.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::gpu {

enum class GpuErrorKind : uint8_t { NoAdapter, DeviceCreation, ShaderPipeline, BufferIo, Unsupported, Other };

struct GpuError {
  GpuErrorKind kind = GpuErrorKind::Other;
  std::string payload;  // empty for NoAdapter

  static GpuError no_adapter() { return {GpuErrorKind::NoAdapter, {}}; }
  static GpuError device_creation(std::string t) { return {GpuErrorKind::DeviceCreation, std::move(t)}; }
  static GpuError shader_pipeline(std::string t) { return {GpuErrorKind::ShaderPipeline, std::move(t)}; }
  static GpuError buffer_io(std::string t) { return {GpuErrorKind::BufferIo, std::move(t)}; }
  static GpuError unsupported(std::string t) { return {GpuErrorKind::Unsupported, std::move(t)}; }
  static GpuError other(std::string t) { return {GpuErrorKind::Other, std::move(t)}; }

  // The text the user finally sees.
  std::string display() const;
};

}  // namespace velmora::gpu
