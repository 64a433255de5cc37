#include "velmora/core/rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

#include "velmora/core/panic.h"

namespace velmora::sim {
namespace {

constexpr const char* kEntropyFailed = "from_entropy failed: ";

// "expand 32-byte k", the ChaCha constant words.
constexpr std::array<uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kDoubleRounds = 6;  // 12 rounds

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint32_t rotr(uint32_t x, uint32_t r) { return (x >> r) | (x << ((32 - r) & 31)); }

inline void quarter_round(std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

// One 16-word block: constants, key, counter (low, high), stream (low, high);
// the output is the permuted state plus the input state, word by word.
void chacha_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream, uint32_t* out) {
  std::array<uint32_t, 16> input;
  for (size_t i = 0; i < 4; ++i) input[i] = kSigma[i];
  for (size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<uint32_t>(counter);
  input[13] = static_cast<uint32_t>(counter >> 32);
  input[14] = static_cast<uint32_t>(stream);
  input[15] = static_cast<uint32_t>(stream >> 32);

  std::array<uint32_t, 16> s = input;
  for (int i = 0; i < kDoubleRounds; ++i) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) out[i] = s[i] + input[i];
}

}  // namespace

ChaCha12Rng ChaCha12Rng::seed_from_u64(uint64_t seed) {
  // PCG32 expansion: the state update comes before each output word.
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  uint64_t state = seed;
  std::array<uint8_t, 32> bytes{};
  for (size_t k = 0; k < 8; ++k) {
    state = state * kMul + kInc;
    const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const uint32_t rot = static_cast<uint32_t>(state >> 59);
    const uint32_t word = rotr(xorshifted, rot);
    for (size_t b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return from_seed(bytes);
}

ChaCha12Rng ChaCha12Rng::from_seed(const std::array<uint8_t, 32>& seed) {
  ChaCha12Rng rng;
  for (size_t k = 0; k < 8; ++k) {
    rng.key_[k] = static_cast<uint32_t>(seed[4 * k]) | (static_cast<uint32_t>(seed[4 * k + 1]) << 8) |
                  (static_cast<uint32_t>(seed[4 * k + 2]) << 16) | (static_cast<uint32_t>(seed[4 * k + 3]) << 24);
  }
  rng.counter_ = 0;
  rng.stream_ = 0;
  rng.index_ = 64;
  return rng;
}

ChaCha12Rng ChaCha12Rng::from_entropy() {
  std::array<uint8_t, 32> seed{};
  size_t filled = 0;
  // getrandom() returns all 32 bytes in one call once the pool is initialised;
  // the loop only covers an interrupted or short read.
  while (filled < seed.size()) {
    const ssize_t got = getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      panic(std::string(kEntropyFailed) + std::system_category().message(err));
    }
    filled += static_cast<size_t>(got);
  }
  return from_seed(seed);
}

void ChaCha12Rng::refill() {
  for (uint64_t b = 0; b < 4; ++b) chacha_block(key_, counter_ + b, stream_, buffer_.data() + 16 * b);
  counter_ += 4;
}

uint64_t ChaCha12Rng::next_u64() {
  uint32_t low, high;
  if (index_ <= 62) {
    low = buffer_[index_];
    high = buffer_[index_ + 1];
    index_ += 2;
  } else if (index_ == 63) {
    // The word pair straddles a refill: low from the old buffer, high from the new.
    low = buffer_[63];
    refill();
    high = buffer_[0];
    index_ = 1;
  } else {
    refill();
    low = buffer_[0];
    high = buffer_[1];
    index_ = 2;
  }
  return (static_cast<uint64_t>(high) << 32) | low;
}

double ChaCha12Rng::uniform() {
  constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
  return static_cast<double>(next_u64() >> 11) * kScale;
}

}  // namespace velmora::sim
