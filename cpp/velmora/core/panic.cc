#include "velmora/core/panic.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

std::mutex& reporter_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const FatalReporter>& reporter_slot() {
  static std::shared_ptr<const FatalReporter> slot =
      std::make_shared<const FatalReporter>(default_fatal_reporter);
  return slot;
}

thread_local bool SUPPRESS_FATAL_OUTPUT = false;
std::once_flag INSTALL;

}  // namespace

void default_fatal_reporter(const std::string& message) {
  std::fprintf(stderr, "velmora: fatal internal error: %s\n", message.c_str());
  std::fflush(stderr);
}

FatalReporter set_fatal_reporter(FatalReporter reporter) {
  std::lock_guard<std::mutex> lock(reporter_mutex());
  auto previous = reporter_slot();
  reporter_slot() = std::make_shared<const FatalReporter>(std::move(reporter));
  return *previous;
}

void panic(std::string message) {
  std::shared_ptr<const FatalReporter> reporter;
  {
    std::lock_guard<std::mutex> lock(reporter_mutex());
    reporter = reporter_slot();
  }
  if (reporter && *reporter) (*reporter)(message);
  throw FatalError(std::move(message));
}

bool fatal_output_suppressed() noexcept { return SUPPRESS_FATAL_OUTPUT; }
void set_fatal_output_suppressed(bool suppressed) noexcept { SUPPRESS_FATAL_OUTPUT = suppressed; }

void install_velmora_fatal_hook() {
  std::call_once(INSTALL, [] {
    std::lock_guard<std::mutex> lock(reporter_mutex());
    std::shared_ptr<const FatalReporter> previous = reporter_slot();
    reporter_slot() = std::make_shared<const FatalReporter>(
        [previous](const std::string& message) {
          if (SUPPRESS_FATAL_OUTPUT) return;
          if (previous && *previous) (*previous)(message);
        });
  });
}

}  // namespace velmora
