#include "velmora/core/interrupt.h"

#include <chrono>
#include <cstdint>
#include <ctime>

namespace velmora {
namespace {

// Time between two questions to the poll.
constexpr int64_t kPollIntervalNs = 50'000'000;

thread_local InterruptPoll CURRENT_POLL = nullptr;
thread_local int64_t NEXT_POLL_NS = 0;

// A coarse clock is enough for a 50 ms interval and costs a few nanoseconds.
int64_t now_ns() {
#if defined(CLOCK_MONOTONIC_COARSE)
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

}  // namespace

InterruptScope::InterruptScope(InterruptPoll poll) noexcept : previous_(CURRENT_POLL) {
  CURRENT_POLL = poll;
  NEXT_POLL_NS = now_ns() + kPollIntervalNs;
}

InterruptScope::~InterruptScope() { CURRENT_POLL = previous_; }

void check_interrupt_now() {
  if (CURRENT_POLL == nullptr) return;
  NEXT_POLL_NS = now_ns() + kPollIntervalNs;
  if (CURRENT_POLL()) throw Interrupted();
}

void check_interrupt() {
  if (CURRENT_POLL == nullptr) return;
  if (now_ns() < NEXT_POLL_NS) return;
  check_interrupt_now();
}

}  // namespace velmora
