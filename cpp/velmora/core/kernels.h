// The engine's gate kernels behind one interface: the reference walk or a walk built for one instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "velmora/core/complex.h"

namespace velmora {

// Which set of kernels the engine applies gates with. Reference is the
// original one-gate-one-kernel walk of operations.h; the others are the
// faster walks compiled for baseline x86-64 (SSE2), AVX2 and AVX-512, chosen
// once from the CPU. Every path gives the same amplitudes as Reference
// (compared with ==, so zeros may differ in sign) for states whose amplitudes
// are finite; runs that could produce other states use Reference throughout.
enum class KernelPath : uint8_t { Reference, Sse2, Avx2, Avx512 };

const char* kernel_path_name(KernelPath path);
// True when this CPU (and its operating system) can run the path.
bool kernel_path_available(KernelPath path);
// The fastest available path.
KernelPath best_kernel_path();

// Forces a path for every later gate on any thread, or with nullopt returns to
// the best one; for tests and benchmarks. Fatal when the CPU lacks the path.
void set_kernel_path(std::optional<KernelPath> path);
// The path gates take on this thread now.
KernelPath active_kernel_path();

// While alive, gates on this thread take the Reference path.
class ScopedReferenceKernels {
 public:
  ScopedReferenceKernels();
  ~ScopedReferenceKernels();
  ScopedReferenceKernels(const ScopedReferenceKernels&) = delete;
  ScopedReferenceKernels& operator=(const ScopedReferenceKernels&) = delete;

 private:
  bool previous_;
};

// One function per kernel; operands are in range and pairwise distinct and
// the length is a power of two (the engine checks both before calling).
template <typename T>
struct KernelTable {
  void (*single)(std::span<Complex<T>> amps, const Mat2<T>& m, size_t target);
  void (*two)(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1);
  void (*controlled)(std::span<Complex<T>> amps, const Mat2<T>& m, size_t control, size_t target);
  void (*doubly)(std::span<Complex<T>> amps, const Mat2<T>& m, size_t c1, size_t c2, size_t target);
  void (*cswap)(std::span<Complex<T>> amps, size_t control, size_t a, size_t b);
};

template <typename T>
const KernelTable<T>& kernel_table(KernelPath path);

// The table of active_kernel_path().
template <typename T>
const KernelTable<T>& active_kernels() {
  return kernel_table<T>(active_kernel_path());
}

// The tables of the per-instruction-set files.
namespace kernels_sse2 {
template <typename T>
const KernelTable<T>& table();
}
namespace kernels_avx2 {
template <typename T>
const KernelTable<T>& table();
}
namespace kernels_avx512 {
template <typename T>
const KernelTable<T>& table();
}

}  // namespace velmora
