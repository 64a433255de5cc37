/*
 * Holds each thread's shot observer in a thread-local pointer that scoped installers swap in and
 * restore, so installs nest.
 */
#include "velmora/sim/shot_observer.h"

namespace velmora::sim {
namespace {
thread_local ShotObserver* t_observer = nullptr;
}  // namespace

ShotObserver* current_shot_observer() { return t_observer; }

// Saves the previous observer before replacing it, so nested scopes restore in reverse order.
ScopedShotObserver::ScopedShotObserver(ShotObserver* observer) : previous_(t_observer) { t_observer = observer; }
ScopedShotObserver::~ScopedShotObserver() { t_observer = previous_; }

}  // namespace velmora::sim
