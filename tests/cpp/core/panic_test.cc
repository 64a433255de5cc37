#include "velmora/core/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Captures what reaches the reporter chain below the run hook.
struct CapturingReporter {
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(PanicTest, HookSilencesOnlySuppressedThreads) {
  static CapturingReporter capture;
  // The capturing reporter sits below the hook, as the runtime's default one does.
  set_fatal_reporter([](const std::string& m) {
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.seen.push_back(m);
  });
  install_velmora_fatal_hook();
  install_velmora_fatal_hook();  // later calls do nothing (no double wrapping)

  EXPECT_FALSE(fatal_output_suppressed());
  EXPECT_THROW(panic("reported"), FatalError);

  std::atomic<bool> a_suppressed{false}, b_may_panic{false};
  std::thread a([&] {
    set_fatal_output_suppressed(true);
    a_suppressed = true;
    while (!b_may_panic) std::this_thread::yield();
    try {
      panic("silent");
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "silent");
    }
    set_fatal_output_suppressed(false);
  });
  std::thread b([&] {
    while (!a_suppressed) std::this_thread::yield();
    EXPECT_FALSE(fatal_output_suppressed());  // per-thread switch
    b_may_panic = true;
    EXPECT_THROW(panic("other thread"), FatalError);
  });
  a.join();
  b.join();

  std::lock_guard<std::mutex> lock(capture.mutex);
  EXPECT_EQ(capture.seen, (std::vector<std::string>{"reported", "other thread"}));
  set_fatal_reporter(default_fatal_reporter);
}

}  // namespace
}  // namespace velmora
