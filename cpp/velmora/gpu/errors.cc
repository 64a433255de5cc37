/*
 * Builds the user-facing text of a GpuError: a fixed message per kind followed by the payload,
 * except NoAdapter, whose text ignores it.
 */
#include "velmora/gpu/errors.h"

namespace velmora::gpu {

std::string GpuError::display() const {
  switch (kind) {
    case GpuErrorKind::NoAdapter:
      return "no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software adapter "
             "설치 필요할 수 있음)";
    case GpuErrorKind::DeviceCreation: return "wgpu device 생성 실패: " + payload;
    case GpuErrorKind::ShaderPipeline: return "shader compile / pipeline 실패: " + payload;
    case GpuErrorKind::BufferIo: return "buffer IO 실패: " + payload;
    case GpuErrorKind::Unsupported: return "지원되지 않음: " + payload;
    case GpuErrorKind::Other: return "GPU error: " + payload;
  }
  // Only for a kind outside the six enumerators.
  return "GPU error: " + payload;
}

}  // namespace velmora::gpu
