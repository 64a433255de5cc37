// The fast conditional sampler of a right-canonical chain: one left vector per distinct prefix of bits.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "velmora/core/rng.h"
#include "velmora/mps/mps.h"

namespace velmora::mps {

// The value a draw must reach for bit 1, from the two bits' weights: p0 / (p0 + p1),
// or 0.5 when both weights are 0. Dividing by p0 + p1 renormalises a truncated state.
inline double bit_threshold(double p0, double p1) { return p0 + p1 <= 0.0 ? 0.5 : p0 / (p0 + p1); }

// Draws `shots` shots from `state` in batches. A batch first takes all its
// shots' draws (n per shot, shot after shot, as the reference sampler takes
// them), then `sink` receives the batch's outcomes in shot order. A batch that
// meets a non-finite weight is drawn again by the reference sampler from the
// same draws, so such states fail or sample exactly as they do there.
void for_each_fast_batch(const Mps& state, uint64_t shots, sim::ChaCha12Rng& rng,
                         const std::function<void(std::vector<Outcome>&&)>& sink);

// Mps::bit_thresholds for SamplerKind::Fast (path has one bit per site).
std::vector<double> fast_bit_thresholds(const Mps& state, const Outcome& path);

}  // namespace velmora::mps
