// Process-wide bounds on what one request may grow into: lowered instructions, register sizes, nesting.
#pragma once

#include <cstdint>

namespace velmora {

struct Limits {
  // Instructions one OpenQASM program may lower to (gate definitions and
  // broadcasts expanded), checked before the memory is spent.
  uint64_t max_instructions = 10'000'000;
  // Qubits or bits of one declared register, and the largest classical index
  // + 1 a circuit may name (its register is one byte per bit and per shot).
  uint64_t max_register_size = uint64_t{1} << 24;
};

Limits current_limits() noexcept;
// Replaces the limits for every later request of the process.
void set_limits(const Limits& limits) noexcept;

// Control-flow bodies nest at most this deep (a body inside a body inside ...);
// the builders refuse one level more. Every walk over bodies recurses, so the
// bound keeps the stack small whatever a caller builds.
inline constexpr uint64_t kMaxBodyDepth = 1000;

}  // namespace velmora
