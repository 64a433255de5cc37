// The GPU state vector: applies lists of gate operations to 32-bit amplitudes in GPU storage buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/gpu/device.h"
#include "velmora/gpu/errors.h"

namespace velmora::gpu {

// One gate operation. `Two` acts in the basis 2 * b(q1) + b(q0).
struct WgpuOpSingle {
  uint64_t target = 0;
  Mat2<float> m{};
};
struct WgpuOpTwo {
  uint64_t q0 = 0;
  uint64_t q1 = 0;
  Mat4<float> m{};
};
struct WgpuOpControlled1q {
  uint64_t ctrl = 0;
  uint64_t tgt = 0;
  Mat2<float> m{};
};
using WgpuOp = std::variant<WgpuOpSingle, WgpuOpTwo, WgpuOpControlled1q>;

// Success, or the error that stopped the call.
using GpuStatus = std::optional<GpuError>;

// Created once per process through cached_wgpu_statevector_backend and shared
// between runs; never changed after creation. Every call creates and releases
// its own buffers, bind groups and command buffer, so calls from several
// threads are independent.
class WgpuStatevectorBackend {
 public:
  // Device acquisition, then all programs (the K = 32 ones only when the device
  // allows at least 33 storage buffers per shader stage).
  static GpuResult<std::shared_ptr<const WgpuStatevectorBackend>> create();
  ~WgpuStatevectorBackend();
  WgpuStatevectorBackend(const WgpuStatevectorBackend&) = delete;
  WgpuStatevectorBackend& operator=(const WgpuStatevectorBackend&) = delete;

  // Applies every operation in order to 2^N amplitudes: one upload, one
  // submission, one read-back. Up to 27 qubits one buffer; 28 to 32 qubits
  // split over 2 to 32 buffers of 2^27 amplitudes. On any error the state is
  // unchanged. An empty list succeeds without GPU work.
  GpuStatus apply_circuit(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops) const;

  // The qubit-count refusals of apply_circuit (more than 32 qubits, or 32
  // without the K = 32 programs), checkable before a host state is allocated.
  GpuStatus check_qubit_count(uint64_t n) const;

  // The split layouts for one K each, on 2^n amplitudes; apply_circuit picks
  // them by qubit count.
  GpuStatus apply_circuit_k2(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops, uint32_t n) const;
  GpuStatus apply_circuit_k4(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops, uint32_t n) const;
  GpuStatus apply_circuit_k8(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops, uint32_t n) const;
  GpuStatus apply_circuit_k16(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops, uint32_t n) const;
  GpuStatus apply_circuit_k32(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops, uint32_t n) const;

  // GPU reductions on a one-buffer state (2 to 2^27 amplitudes): ‖ψ‖², the
  // probability that `qubit` reads 0, and the projection of `qubit` onto
  // `outcome` rescaled by 1/sqrt(prob). Partial sums come back one per workgroup
  // and are added on the host in 64 bits.
  GpuResult<double> norm_sq(const std::vector<Complex<float>>& state) const;
  GpuResult<double> qubit_prob_zero(const std::vector<Complex<float>>& state, uint32_t qubit) const;
  GpuStatus collapse(std::vector<Complex<float>>& state, uint32_t qubit, uint32_t outcome, double prob) const;

  // Compiles a WGSL text on this device without keeping it: the
  // implementation's error text, if the text is rejected. Lets every program
  // text be checked, including ones this device never builds.
  std::optional<std::string> wgsl_error(const std::string& name, const std::string& wgsl) const;

  bool has_k32_programs() const;
  uint32_t max_storage_buffers_per_shader_stage() const;
  uint64_t max_storage_buffer_binding_size() const;
  // Identity of the device, to tell backends apart.
  const void* device_id() const;

  struct Impl;

 private:
  explicit WgpuStatevectorBackend(std::unique_ptr<Impl> impl);
  GpuStatus apply_layout(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops, uint32_t n,
                         unsigned layout) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::gpu
