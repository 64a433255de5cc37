#include "velmora/core/interrupt.h"

#include <gtest/gtest.h>

#include <thread>

#include "velmora/sim/engine.h"

namespace velmora {
namespace {

int g_polls = 0;
bool g_stop = false;

bool counting_poll() {
  ++g_polls;
  return g_stop;
}

TEST(InterruptTest, OnlyThreadsWithAScopePoll) {
  g_polls = 0;
  g_stop = true;
  check_interrupt_now();  // no scope: nothing happens
  EXPECT_EQ(g_polls, 0);
  {
    const InterruptScope scope(counting_poll);
    check_interrupt();  // the interval has not passed since the scope began
    EXPECT_EQ(g_polls, 0);
    EXPECT_THROW(check_interrupt_now(), Interrupted);
    // Another thread has no scope of its own.
    std::thread([] { EXPECT_NO_THROW(check_interrupt_now()); }).join();
  }
  EXPECT_NO_THROW(check_interrupt_now());
  EXPECT_EQ(g_polls, 1);
}

TEST(InterruptTest, ScopesNest) {
  g_stop = false;
  g_polls = 0;
  const InterruptScope outer(counting_poll);
  {
    const InterruptScope inner(+[] { return true; });
    EXPECT_THROW(check_interrupt_now(), Interrupted);
  }
  EXPECT_NO_THROW(check_interrupt_now());
  EXPECT_EQ(g_polls, 1);
}

// Polling never changes what a run computes: the same seed gives the same
// counts and amplitudes with and without a poll installed.
TEST(InterruptTest, PolledRunsAreBitIdentical) {
  sim::Circuit body(3);
  body.h(0);
  body.rx(1, 0.3);
  body.measure(0, 0);
  sim::Circuit c(3);
  c.h(2);
  c.add_for_loop(20, body.instructions);
  c.measure_all();
  sim::ExecutionEngine engine;
  engine.seed = 11;
  const auto plain = std::get<sim::StatevectorF64>(sim::run(engine, c, 300));
  g_stop = false;
  const InterruptScope scope(+[] {
    ++g_polls;
    return false;
  });
  const auto polled = std::get<sim::StatevectorF64>(sim::run(engine, c, 300));
  EXPECT_EQ(plain.counts, polled.counts);
  ASSERT_EQ(plain.state.amplitudes.size(), polled.state.amplitudes.size());
  for (size_t i = 0; i < plain.state.amplitudes.size(); ++i) {
    EXPECT_EQ(plain.state.amplitudes[i].re, polled.state.amplitudes[i].re);
    EXPECT_EQ(plain.state.amplitudes[i].im, polled.state.amplitudes[i].im);
  }
}

}  // namespace
}  // namespace velmora
