// WGSL programs of the GPU state vector, their uniform records and the dispatch shape rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/core/complex.h"

namespace velmora::gpu {

// Workgroups for a count of invocations at 64 per workgroup: (wg, 1) with
// dispatches_x = 0 up to 65535 workgroups, else (65535, ceil(wg / 65535)) with
// dispatches_x = 65535. The programs rebuild the flat index from it.
struct DispatchShape {
  uint32_t x = 0;
  uint32_t y = 1;
  uint32_t dispatches_x = 0;
};
DispatchShape dispatch_shape(uint64_t invocations);

// The three bit masks that spread a group number k over the index bits with
// zeros at positions lo and hi (lo < hi): base = ((k & hi) << 2) | ((k & mid) << 1) | (k & lo).
struct GroupMasks {
  uint32_t mask_lo = 0;
  uint32_t mask_mid = 0;
  uint32_t mask_hi = 0;
};
GroupMasks group_masks(uint32_t lo, uint32_t hi);

// Gate kinds of the programs, and the storage layouts: K = 1, 2, 4, 8, 16, 32 buffers.
enum class GateProgram : uint8_t { Single, Two, Controlled };
inline constexpr unsigned kLayoutCount = 6;
inline constexpr unsigned layout_buffers(unsigned layout) { return 1u << layout; }

// "single_qubit", "two_qubit_k4", "controlled_1q_k32", ...
std::string gate_program_name(GateProgram kind, unsigned k);
// The WGSL text of one gate program for K buffers.
std::string gate_program_wgsl(GateProgram kind, unsigned k);

// The reduction and measurement programs.
extern const char* const kNormReductionWgsl;
extern const char* const kQubitProbReductionWgsl;
extern const char* const kCollapseRenormalizeWgsl;

// Uniform records, byte for byte as the programs declare them (u32 fields,
// matrices as row-major (re, im) pairs of f32). Pad fields stay 0.
struct SingleQubitUniforms {
  uint32_t qubit_stride, n_amplitudes, dispatches_x, pad1;
  Mat2<float> m;
};
struct TwoQubitUniforms {
  uint32_t bit0, bit1, n_amplitudes, mask_lo, mask_mid, mask_hi, n_groups, dispatches_x;
  Mat4<float> m;
};
struct ControlledUniforms {
  uint32_t ctrl_bit, tgt_stride, n_amplitudes, dispatches_x;
  Mat2<float> m;
};
struct SingleQubitK2Uniforms {
  uint32_t qubit_stride, n_amplitudes, half_dim, split_target, dispatches_x, pad1, pad2, pad3;
  Mat2<float> m;
};
struct TwoQubitK2Uniforms {
  uint32_t bit0, bit1, n_amplitudes, mask_lo, mask_mid, mask_hi, n_groups, half_dim, split_q1, dispatches_x;
  uint32_t pad[6];
  Mat4<float> m;
};
struct ControlledK2Uniforms {
  uint32_t ctrl_bit, tgt_stride, n_amplitudes, half_dim, split_ctrl, split_tgt, dispatches_x, pad0;
  Mat2<float> m;
};
struct SingleQubitKnUniforms {
  uint32_t qubit_stride, n_amplitudes, offset_bits, offset_mask, dispatches_x;
  uint32_t pad[3];
  Mat2<float> m;
};
struct TwoQubitKnUniforms {
  uint32_t bit0, bit1, n_amplitudes, mask_lo, mask_mid, mask_hi, n_groups, offset_bits, offset_mask, dispatches_x;
  uint32_t pad[6];
  Mat4<float> m;
};
struct ControlledKnUniforms {
  uint32_t ctrl_bit, tgt_stride, n_amplitudes, offset_bits, offset_mask, dispatches_x;
  uint32_t pad[2];
  Mat2<float> m;
};
struct NormUniforms {
  uint32_t n_amplitudes, dispatches_x, pad0, pad1;
};
struct QubitProbUniforms {
  uint32_t n_amplitudes, target_bit, dispatches_x, pad0;
};
struct CollapseUniforms {
  uint32_t target_bit, outcome, n_amplitudes;
  float inv_sqrt_prob;
  uint32_t dispatches_x, pad0, pad1, pad2;
};

static_assert(sizeof(Complex<float>) == 8);
static_assert(sizeof(SingleQubitUniforms) == 48 && offsetof(SingleQubitUniforms, m) == 16);
static_assert(sizeof(TwoQubitUniforms) == 160 && offsetof(TwoQubitUniforms, m) == 32);
static_assert(sizeof(ControlledUniforms) == 48 && offsetof(ControlledUniforms, m) == 16);
static_assert(sizeof(SingleQubitK2Uniforms) == 64 && offsetof(SingleQubitK2Uniforms, m) == 32);
static_assert(sizeof(TwoQubitK2Uniforms) == 192 && offsetof(TwoQubitK2Uniforms, m) == 64);
static_assert(sizeof(ControlledK2Uniforms) == 64 && offsetof(ControlledK2Uniforms, m) == 32);
static_assert(sizeof(SingleQubitKnUniforms) == 64 && offsetof(SingleQubitKnUniforms, m) == 32);
static_assert(sizeof(TwoQubitKnUniforms) == 192 && offsetof(TwoQubitKnUniforms, m) == 64);
static_assert(sizeof(ControlledKnUniforms) == 64 && offsetof(ControlledKnUniforms, m) == 32);
static_assert(sizeof(NormUniforms) == 16 && sizeof(QubitProbUniforms) == 16);
static_assert(sizeof(CollapseUniforms) == 32 && offsetof(CollapseUniforms, inv_sqrt_prob) == 12);

}  // namespace velmora::gpu
