#include "velmora/core/interrupt.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace velmora {
namespace {

// Time between two questions to the poll.
constexpr int64_t kPollIntervalNs = 50'000'000;
// The clock is read every `stride` calls. The stride doubles while reads come
// less than 1 ms apart (cheap steps: a gate on a small state, one shot) and
// drops back to 1 as soon as they come slower, so slow steps (a gate on a
// large state) are each followed by a read. It never passes 64.
constexpr int64_t kFastNs = 1'000'000;
constexpr uint32_t kMaxStride = 64;

// One thread-local record: the fast path touches it once.
struct PollState {
  InterruptPoll poll = nullptr;
  uint32_t countdown = 1;
  uint32_t stride = 1;
  int64_t last_read_ns = 0;
  int64_t next_poll_ns = 0;
};
thread_local PollState STATE;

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

void ask(PollState& s, int64_t now) {
  s.next_poll_ns = now + kPollIntervalNs;
  if (s.poll()) throw Interrupted();
}

}  // namespace

InterruptScope::InterruptScope(InterruptPoll poll) noexcept : previous_(STATE.poll) {
  PollState& s = STATE;
  s.poll = poll;
  s.countdown = s.stride = 1;
  s.last_read_ns = now_ns();
  s.next_poll_ns = s.last_read_ns + kPollIntervalNs;
}

InterruptScope::~InterruptScope() {
  PollState& s = STATE;
  s.poll = previous_;
  s.countdown = s.stride = 1;
}

void check_interrupt_now() {
  PollState& s = STATE;
  if (s.poll == nullptr) return;
  ask(s, now_ns());
}

void check_interrupt() {
  PollState& s = STATE;
  if (s.poll == nullptr || --s.countdown != 0) return;
  const int64_t now = now_ns();
  s.stride = now - s.last_read_ns < kFastNs ? std::min(s.stride * 2, kMaxStride) : 1;
  s.countdown = s.stride;
  s.last_read_ns = now;
  if (now >= s.next_poll_ns) ask(s, now);
}

}  // namespace velmora
