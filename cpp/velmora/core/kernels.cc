/*
 * Chooses the kernel table that gates use and wraps the reference kernels of operations.h as one
 * of those tables. active_kernel_path checks three things in order: a thread-local flag set by
 * ScopedReferenceKernels, then a path forced for the whole process through set_kernel_path, then
 * the best path detected from the CPU once. kernel_table turns a path into the reference table or
 * a per-instruction-set table, and is instantiated here for float and double.
 */
#include "velmora/core/kernels.h"

#include <atomic>
#include <string>

#include "velmora/core/operations.h"
#include "velmora/core/panic.h"

namespace velmora {
namespace {

// -1: none forced (the best path); else the forced KernelPath.
std::atomic<int> g_forced_path{-1};
// Per thread, so a scope on one thread leaves every other thread on its own path.
thread_local bool t_reference_only = false;

// __builtin_cpu_init is called before the query so the result is valid even when this runs before
// static constructors.
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The AVX-512 walks use F, DQ, BW and VL; libgcc's detection also checks that
// the operating system saves the wide registers.
bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

template <typename T>
void reference_single(std::span<Complex<T>> amps, const Mat2<T>& m, size_t target) {
  apply_single_qubit_gate(amps, m, target);
}
template <typename T>
void reference_two(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1) {
  apply_two_qubit_gate(amps, m, q0, q1);
}
template <typename T>
void reference_controlled(std::span<Complex<T>> amps, const Mat2<T>& m, size_t control, size_t target) {
  apply_controlled_gate(amps, m, control, target);
}
template <typename T>
void reference_doubly(std::span<Complex<T>> amps, const Mat2<T>& m, size_t c1, size_t c2, size_t target) {
  apply_doubly_controlled_gate(amps, m, c1, c2, target);
}
template <typename T>
void reference_cswap(std::span<Complex<T>> amps, size_t control, size_t a, size_t b) {
  apply_controlled_swap(amps, control, a, b);
}

// A function-local static, built on first use with thread-safe initialization and shared by every
// later call.
template <typename T>
const KernelTable<T>& reference_table() {
  static const KernelTable<T> table{reference_single<T>, reference_two<T>, reference_controlled<T>,
                                    reference_doubly<T>, reference_cswap<T>};
  return table;
}

}  // namespace

const char* kernel_path_name(KernelPath path) {
  switch (path) {
    case KernelPath::Reference: return "reference";
    case KernelPath::Sse2: return "sse2";
    case KernelPath::Avx2: return "avx2";
    case KernelPath::Avx512: return "avx512";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

bool kernel_path_available(KernelPath path) {
  // The CPU is probed once per process, on the first call; later calls reuse these cached flags.
  static const bool avx2 = cpu_has_avx2();
  static const bool avx512 = cpu_has_avx512();
  switch (path) {
    case KernelPath::Reference:
    case KernelPath::Sse2: return true;
    case KernelPath::Avx2: return avx2;
    case KernelPath::Avx512: return avx512;
  }
  return false;
}

// The widest set is tried first; Sse2 needs no check because it is always available.
KernelPath best_kernel_path() {
  if (kernel_path_available(KernelPath::Avx512)) return KernelPath::Avx512;
  if (kernel_path_available(KernelPath::Avx2)) return KernelPath::Avx2;
  return KernelPath::Sse2;
}

// The path is checked before it is stored, so a forced path never names code this CPU cannot run;
// relaxed order is enough because no other data is published with the value.
void set_kernel_path(std::optional<KernelPath> path) {
  if (path && !kernel_path_available(*path))
    panic(std::string("kernel path ") + kernel_path_name(*path) + " is not available on this CPU");
  g_forced_path.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

KernelPath active_kernel_path() {
  if (t_reference_only) return KernelPath::Reference;
  const int forced = g_forced_path.load(std::memory_order_relaxed);
  if (forced >= 0) return static_cast<KernelPath>(forced);
  // Cached on the first call that finds no forced path.
  static const KernelPath best = best_kernel_path();
  return best;
}

// The previous flag is saved so that nested scopes restore the outer setting when they are
// destroyed.
ScopedReferenceKernels::ScopedReferenceKernels() : previous_(t_reference_only) { t_reference_only = true; }
ScopedReferenceKernels::~ScopedReferenceKernels() { t_reference_only = previous_; }

template <typename T>
const KernelTable<T>& kernel_table(KernelPath path) {
  switch (path) {
    case KernelPath::Reference: return reference_table<T>();
    case KernelPath::Sse2: return kernels_sse2::table<T>();
    case KernelPath::Avx2: return kernels_avx2::table<T>();
    case KernelPath::Avx512: return kernels_avx512::table<T>();
  }
  // Falls back to Reference for a value outside the enumerators.
  return reference_table<T>();
}

template const KernelTable<float>& kernel_table<float>(KernelPath);
template const KernelTable<double>& kernel_table<double>(KernelPath);

}  // namespace velmora
