// The dense state vector: 2^n complex amplitudes, qubit q is bit q of the index.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/panic.h"

namespace velmora {

template <typename T>
struct StateVector {
  std::vector<Complex<T>> amplitudes;
  uint64_t n_qubits = 0;

  StateVector() = default;

  // |0...0>: every amplitude 0 except index 0, which is 1.
  explicit StateVector(uint64_t n) : n_qubits(n) {
    if (n == 0) panic("qubit 수는 1 이상이어야 합니다");
    // Refuse before allocating when 2^n amplitudes of this size exceed the
    // largest signed 64-bit byte count.
    constexpr uint64_t kMaxBytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n >= 63 || (uint64_t{1} << n) > kMaxBytes / sizeof(Complex<T>)) panic("capacity overflow");
    amplitudes.assign(size_t{1} << n, Complex<T>{T(0), T(0)});
    amplitudes[0] = {T(1), T(0)};
  }

  std::span<Complex<T>> span() { return amplitudes; }
  std::span<const Complex<T>> span() const { return amplitudes; }
  size_t size() const { return amplitudes.size(); }
};

}  // namespace velmora
