// A per-thread receiver of per-shot outcomes, installed for the length of one run.
#pragma once

#include <string>

namespace velmora::sim {

// The per-shot loops report each finished shot to the observer installed on
// their thread, if any: the shot's key when the run records counts, else null.
// Installing one changes nothing about the run itself (no extra draws).
class ShotObserver {
 public:
  virtual ~ShotObserver() = default;
  virtual void on_shot(const std::string* key) = 0;
};

// The observer of the calling thread, or null.
ShotObserver* current_shot_observer();

// Installs `observer` on the calling thread until destroyed, then restores the previous one.
class ScopedShotObserver {
 public:
  explicit ScopedShotObserver(ShotObserver* observer);
  ~ScopedShotObserver();
  ScopedShotObserver(const ScopedShotObserver&) = delete;
  ScopedShotObserver& operator=(const ScopedShotObserver&) = delete;

 private:
  ShotObserver* previous_;
};

}  // namespace velmora::sim
