// The GPU density matrix: applies unitaries and single-qubit Kraus maps to a 32-bit rho in one GPU buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/gpu/device.h"
#include "velmora/gpu/errors.h"
#include "velmora/gpu/statevector_backend.h"

namespace velmora::gpu {

// One operation on rho. Unitaries act as U rho U† (a row pass and a column
// pass); Kraus1q as sum_k K_k rho K_k† with 1 to 4 operators.
struct WgpuDensitySingle {
  uint64_t target = 0;
  Mat2<float> m{};
};
struct WgpuDensityTwo {
  uint64_t q0 = 0;
  uint64_t q1 = 0;
  Mat4<float> m{};
};
struct WgpuDensityControlled1q {
  uint64_t ctrl = 0;
  uint64_t tgt = 0;
  Mat2<float> m{};
};
struct WgpuDensityKraus1q {
  uint64_t target = 0;
  std::vector<Mat2<float>> ops;
};
using WgpuDensityOp = std::variant<WgpuDensitySingle, WgpuDensityTwo, WgpuDensityControlled1q, WgpuDensityKraus1q>;

// Created once per process through cached_wgpu_density_backend and shared
// between runs; every call owns its own GPU objects.
class WgpuDensityBackend {
 public:
  static GpuResult<std::shared_ptr<const WgpuDensityBackend>> create();
  ~WgpuDensityBackend();
  WgpuDensityBackend(const WgpuDensityBackend&) = delete;
  WgpuDensityBackend& operator=(const WgpuDensityBackend&) = delete;

  // rho holds 4^n entries, row-major. One upload, one submission, one
  // read-back; on any error rho is unchanged. An empty list does no GPU work.
  GpuStatus apply_circuit(std::vector<Complex<float>>& rho, uint32_t n, std::span<const WgpuDensityOp> ops) const;

  const void* device_id() const;

  struct Impl;

 private:
  explicit WgpuDensityBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::gpu
