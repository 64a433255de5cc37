// Tests for the run's ChaCha12 generator: known answers, buffer refills, seeding paths.
#include "velmora/core/rng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::sim {
namespace {

std::vector<uint64_t> draws(ChaCha12Rng rng, size_t n) {
  std::vector<uint64_t> out(n);
  for (auto& v : out) v = rng.next_u64();
  return out;
}

// Outputs of a widely used implementation of this generator for seed 0. Draw 1
// triggers the first refill (words 0, 1); draw 32 takes words 62, 63 of the
// first four blocks; draw 33 refills with the counter at 4.
TEST(ChaCha12RngTest, KnownAnswersForSeedZeroAcrossTheFirstRefill) {
  const std::vector<uint64_t> out = draws(ChaCha12Rng::seed_from_u64(0), 33);
  EXPECT_EQ(out[0], 13486662071293341567ull);
  EXPECT_EQ(out[1], 14267822071968393595ull);
  EXPECT_EQ(out[31], 18023453960276049415ull);
  EXPECT_EQ(out[32], 16923851123973672050ull);
}

// The key words of seed_from_u64 are the PCG32 outputs, stored little-endian in
// the 32-byte seed; written out here independently of the generator.
std::array<uint8_t, 32> pcg32_seed_bytes(uint64_t seed) {
  std::array<uint8_t, 32> bytes{};
  uint64_t s = seed;
  for (size_t k = 0; k < 8; ++k) {
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const uint32_t x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    const uint32_t r = static_cast<uint32_t>(s >> 59);
    const uint32_t word = r == 0 ? x : (x >> r) | (x << (32 - r));
    for (size_t b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return bytes;
}

TEST(ChaCha12RngTest, FromSeedWithThePcgExpansionMatchesSeedFromU64) {
  for (uint64_t seed : {0ull, 1ull, 7ull, 0xdeadbeefcafef00dull, ~0ull}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(draws(ChaCha12Rng::from_seed(pcg32_seed_bytes(seed)), 100),
              draws(ChaCha12Rng::seed_from_u64(seed), 100));
  }
}

TEST(ChaCha12RngTest, SeededStreamsAreDeterministicAndSeedDependent) {
  // 200 draws cross six refills, so the counter advance is exercised too.
  const auto a = draws(ChaCha12Rng::seed_from_u64(42), 200);
  EXPECT_EQ(a, draws(ChaCha12Rng::seed_from_u64(42), 200));
  EXPECT_NE(a, draws(ChaCha12Rng::seed_from_u64(43), 200));
  // No refill may repeat an earlier block (a counter that did not advance by 4
  // would replay words).
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = i + 1; j < a.size(); ++j) ASSERT_NE(a[i], a[j]) << i << " " << j;
}

TEST(ChaCha12RngTest, UniformIsTheTop53BitsOfOneOutput) {
  ChaCha12Rng words = ChaCha12Rng::seed_from_u64(3);
  ChaCha12Rng uniforms = ChaCha12Rng::seed_from_u64(3);
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = words.next_u64();
    const double u = uniforms.uniform();
    EXPECT_EQ(u, static_cast<double>(x >> 11) / 9007199254740992.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
  // Interleaving shows each uniform consumed exactly one output.
  EXPECT_EQ(words.next_u64(), uniforms.next_u64());
}

TEST(ChaCha12RngTest, FromEntropyGivesDistinctWorkingGenerators) {
  ChaCha12Rng a = ChaCha12Rng::from_entropy();
  ChaCha12Rng b = ChaCha12Rng::from_entropy();
  EXPECT_NE(draws(a, 4), draws(b, 4));
}

}  // namespace
}  // namespace velmora::sim
