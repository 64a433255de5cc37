// Test helpers for the GPU backends: library location, skipping without an adapter, random operations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/gates.h"
#include "velmora/gpu/device.h"
#include "velmora/gpu/errors.h"

namespace velmora::gpu::testing {

// Points the loader at the wgpu package found when the tests were configured.
inline void use_configured_wgpu_library() {
#if defined(VELMORA_WGPU_LIBRARY_DIR)
  static const bool once = (set_wgpu_library_path(VELMORA_WGPU_LIBRARY_DIR), true);
  (void)once;
#endif
}

// True when the error only says that this machine or build has no usable GPU:
// no adapter, no wgpu-native library, or GPU code compiled out.
inline bool means_no_gpu(const GpuError& e) {
  if (e.kind == GpuErrorKind::NoAdapter) return true;
  if (!wgpu_compiled_in() && e.kind == GpuErrorKind::Unsupported) return true;
  return e.kind == GpuErrorKind::Other && e.payload.rfind("wgpu-native library", 0) == 0;
}

inline GpuResult<std::shared_ptr<const WgpuStatevectorBackend>> statevector_backend() {
  use_configured_wgpu_library();
  return cached_wgpu_statevector_backend();
}

inline GpuResult<std::shared_ptr<const WgpuDensityBackend>> density_backend() {
  use_configured_wgpu_library();
  return cached_wgpu_density_backend();
}

inline bool gpu_available() {
  auto b = statevector_backend();
  return std::holds_alternative<std::shared_ptr<const WgpuStatevectorBackend>>(b);
}

// Binds `var` to the shared backend, or skips the test when there is no GPU
// (and fails it on any other error).
#define VELMORA_GPU_BACKEND_OR_SKIP(var, getter)                                   \
  auto var##_result = (getter)();                                                  \
  if (auto* var##_error = std::get_if<::velmora::gpu::GpuError>(&var##_result)) { \
    if (::velmora::gpu::testing::means_no_gpu(*var##_error))                       \
      GTEST_SKIP() << var##_error->display();                                      \
    FAIL() << var##_error->display();                                              \
  }                                                                                \
  const auto& var = *std::get<0>(var##_result)

inline float max_abs_diff(std::span<const Complex<float>> a, std::span<const Complex<float>> b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max({worst, std::fabs(a[i].re - b[i].re), std::fabs(a[i].im - b[i].im)});
  return worst;
}

// A normalised random state of 2^n amplitudes.
inline std::vector<Complex<float>> random_state(unsigned n, std::mt19937_64& rng) {
  std::normal_distribution<double> d;
  std::vector<Complex<double>> v(size_t{1} << n);
  double norm = 0;
  for (auto& a : v) {
    a = {d(rng), d(rng)};
    norm += a.re * a.re + a.im * a.im;
  }
  std::vector<Complex<float>> out;
  for (const auto& a : v)
    out.push_back({static_cast<float>(a.re / std::sqrt(norm)), static_cast<float>(a.im / std::sqrt(norm))});
  return out;
}

inline std::vector<Complex<float>> basis_state(unsigned n, size_t index) {
  std::vector<Complex<float>> out(size_t{1} << n, Complex<float>{0.0f, 0.0f});
  out[index] = {1.0f, 0.0f};
  return out;
}

// A random single-qubit unitary from the gate catalogue's U(theta, phi, lambda).
inline Mat2<float> random_unitary(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> a(-3.0, 3.0);
  return matrix_2x2<float>(Gate::make(GateKind::U, a(rng), a(rng), a(rng)));
}

// A random two-qubit unitary: (U1 ⊗ U0) followed by CZ-like phases, enough to
// make every entry's position matter.
inline Mat4<float> random_unitary4(std::mt19937_64& rng) {
  const Mat2<float> u0 = random_unitary(rng), u1 = random_unitary(rng);
  std::uniform_real_distribution<double> a(-3.0, 3.0);
  const double phase = a(rng);
  Mat4<float> m{};
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) {
      // Local index k = b(q0) + 2 b(q1).
      Complex<float> e = cmul(u1[(r >> 1) * 2 + (c >> 1)], u0[(r & 1) * 2 + (c & 1)]);
      if (r == 3) e = cmul(e, Complex<float>{static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))});
      m[r * 4 + c] = e;
    }
  return m;
}

}  // namespace velmora::gpu::testing
