#include "velmora/core/panic.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

// The reporter chain is two layers: the base reporter (the runtime's own, which
// tests may replace) and, once installed, the run hook on top of it that stays
// silent on threads whose switch is set.
std::mutex& reporter_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const FatalReporter>& base_reporter() {
  static std::shared_ptr<const FatalReporter> slot =
      std::make_shared<const FatalReporter>(default_fatal_reporter);
  return slot;
}

thread_local bool SUPPRESS_FATAL_OUTPUT = false;
std::atomic<bool> HOOK_INSTALLED{false};
std::once_flag INSTALL;

}  // namespace

void default_fatal_reporter(const std::string& message) {
  std::fprintf(stderr, "velmora: fatal internal error: %s\n", message.c_str());
  std::fflush(stderr);
}

FatalReporter set_fatal_reporter(FatalReporter reporter) {
  std::lock_guard<std::mutex> lock(reporter_mutex());
  auto previous = base_reporter();
  base_reporter() = std::make_shared<const FatalReporter>(std::move(reporter));
  return *previous;
}

void panic(std::string message) {
  if (!(HOOK_INSTALLED.load(std::memory_order_acquire) && SUPPRESS_FATAL_OUTPUT)) {
    std::shared_ptr<const FatalReporter> reporter;
    {
      std::lock_guard<std::mutex> lock(reporter_mutex());
      reporter = base_reporter();
    }
    if (reporter && *reporter) (*reporter)(message);
  }
  throw FatalError(std::move(message));
}

bool fatal_output_suppressed() noexcept { return SUPPRESS_FATAL_OUTPUT; }
void set_fatal_output_suppressed(bool suppressed) noexcept { SUPPRESS_FATAL_OUTPUT = suppressed; }

void install_velmora_fatal_hook() {
  std::call_once(INSTALL, [] { HOOK_INSTALLED.store(true, std::memory_order_release); });
}

}  // namespace velmora
