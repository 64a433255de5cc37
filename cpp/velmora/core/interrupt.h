// Interrupt polling: long loops of the core ask, between steps, whether the caller wants them to stop.
#pragma once

#include <exception>

namespace velmora {

// Thrown by check_interrupt() when the installed poll reports a pending
// interrupt. It unwinds the operation like any error: the partial state dies
// with it and nothing outside the operation has changed.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// The caller's question "should the operation stop now?". It runs on the
// thread that called check_interrupt() and may take its time (the binding
// takes the interpreter lock and runs Python's signal handlers).
using InterruptPoll = bool (*)();

// Installs `poll` on the calling thread for the life of the scope (scopes
// nest; the innermost wins). Threads without a scope never poll, so the core
// used on its own, or from the thread pool's workers, behaves as before.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoll poll) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPoll previous_;
};

// Called between gates, chunks, shots, loop turns and statements. Cheap when
// no poll is installed; otherwise it asks the poll at most once per interval
// (about 50 ms) and throws Interrupted when the poll says so. It never
// changes any value the computation sees, so results are unaffected.
void check_interrupt();

// Asks the poll now, whatever the interval; for the end of a long step.
void check_interrupt_now();

}  // namespace velmora
