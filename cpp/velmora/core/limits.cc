/*
 * Keeps the process-wide limits in two atomics seeded from the Limits defaults. set_limits stores
 * each field and current_limits loads each, all relaxed, so the two fields are read separately.
 */
#include "velmora/core/limits.h"

#include <atomic>

namespace velmora {
namespace {

std::atomic<uint64_t> MAX_INSTRUCTIONS{Limits{}.max_instructions};
std::atomic<uint64_t> MAX_REGISTER_SIZE{Limits{}.max_register_size};

}  // namespace

Limits current_limits() noexcept {
  return Limits{MAX_INSTRUCTIONS.load(std::memory_order_relaxed), MAX_REGISTER_SIZE.load(std::memory_order_relaxed)};
}

void set_limits(const Limits& limits) noexcept {
  MAX_INSTRUCTIONS.store(limits.max_instructions, std::memory_order_relaxed);
  MAX_REGISTER_SIZE.store(limits.max_register_size, std::memory_order_relaxed);
}

}  // namespace velmora
