// WGSL programs of the GPU density matrix and their uniform records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "velmora/core/complex.h"

namespace velmora::gpu {

inline constexpr size_t kMaxKrausOps = 4;

// Program texts, by program name.
extern const char* const kDensityUnitary1qRowWgsl;
extern const char* const kDensityUnitary1qColWgsl;
extern const char* const kDensityUnitary2qRowWgsl;
extern const char* const kDensityUnitary2qColWgsl;
extern const char* const kDensityControlled1qRowWgsl;
extern const char* const kDensityControlled1qColWgsl;
extern const char* const kDensityKraus1qWgsl;

// Uniform records, byte for byte as the programs declare them. The column
// passes carry the conjugated (1q) or conjugate-transposed (2q) matrix.
struct DensityUnitary1qUniforms {
  uint32_t qubit_stride, dim, n_qubits, dispatches_x;
  Mat2<float> m;
};
struct DensityUnitary2qUniforms {
  uint32_t bit0, bit1, dim, mask_lo, mask_mid, mask_hi, n_groups, dispatches_x;
  Mat4<float> m;  // packed two entries per vec4, row-major
};
struct DensityControlled1qUniforms {
  uint32_t ctrl_bit, tgt_stride, dim, dispatches_x;
  Mat2<float> m;
};
struct DensityKraus1qUniforms {
  uint32_t qubit_stride, dim, n_kraus, dispatches_x;
  std::array<Mat2<float>, kMaxKrausOps> kraus;  // slots beyond n_kraus stay zero
};

static_assert(sizeof(DensityUnitary1qUniforms) == 48 && offsetof(DensityUnitary1qUniforms, m) == 16);
static_assert(sizeof(DensityUnitary2qUniforms) == 160 && offsetof(DensityUnitary2qUniforms, m) == 32);
static_assert(sizeof(DensityControlled1qUniforms) == 48 && offsetof(DensityControlled1qUniforms, m) == 16);
static_assert(sizeof(DensityKraus1qUniforms) == 144 && offsetof(DensityKraus1qUniforms, kraus) == 16);

}  // namespace velmora::gpu
