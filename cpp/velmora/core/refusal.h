// Requests the core declines for their size or their values: not broken preconditions, but input a user can fix.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace velmora {

// Carries one message and the kind of refusal; the binding raises Value as
// ValueError, Overflow as OverflowError and Memory as MemoryError. Unlike a
// FatalError it is never reported on standard error.
class Refusal : public std::exception {
 public:
  enum class Kind : uint8_t { Value, Overflow, Memory };

  Refusal(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// Sampling and measurement draw against probabilities; a NaN or infinite
// total (from a NaN or infinite gate parameter, or an overflowing one) would
// give confident but meaningless outcomes, so it is refused (Value kind).
void require_finite_probability(double total);

[[noreturn]] inline void refuse(Refusal::Kind kind, std::string message) { throw Refusal(kind, std::move(message)); }

}  // namespace velmora
