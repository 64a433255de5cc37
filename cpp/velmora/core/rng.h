// The run's random generator: ChaCha with 12 rounds, seeded by PCG32 expansion or OS entropy.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::sim {

class ChaCha12Rng {
 public:
  // Key words from the PCG32 expansion of a 64-bit seed.
  static ChaCha12Rng seed_from_u64(uint64_t seed);
  // Key word k = bytes 4k..4k+3 little-endian; counter 0, stream 0.
  static ChaCha12Rng from_seed(const std::array<uint8_t, 32>& seed);
  // 32 bytes from getrandom(); fatal "from_entropy failed: {}" on failure.
  static ChaCha12Rng from_entropy();

  uint64_t next_u64();
  // (next_u64() >> 11) * 2^-53, in [0, 1).
  double uniform();

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  uint64_t stream_ = 0;
  std::array<uint32_t, 64> buffer_{};
  uint32_t index_ = 64;  // 64 = empty
};

}  // namespace velmora::sim
