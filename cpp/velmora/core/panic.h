// Fatal internal errors: one exception type, one raising helper, and the per-thread reporting switch.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velmora {

// A broken precondition or impossible state inside the core. It carries the
// user-visible message and nothing else; the binding layer maps it once.
class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Reports the message through the current reporter, then throws FatalError.
[[noreturn]] void panic(std::string message);

// The process-wide base reporter called by panic() before it throws (below the
// run hook, once that is installed). The default one writes the message to
// standard error. set_fatal_reporter returns the reporter it replaced.
using FatalReporter = std::function<void(const std::string&)>;
FatalReporter set_fatal_reporter(FatalReporter reporter);
void default_fatal_reporter(const std::string& message);

// Per-thread switch read by the run hook: while true, fatal errors raised on
// this thread are not reported. False on every thread at start.
bool fatal_output_suppressed() noexcept;
void set_fatal_output_suppressed(bool suppressed) noexcept;

// Installs, once per process, the hook that stays silent on threads whose
// switch is set and otherwise hands the report to the base reporter.
void install_velmora_fatal_hook();

}  // namespace velmora
