// Progress reports: a run on a worker thread while the calling thread hands its shot counter to a Python callable.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

// How often a progress callable hears from a running run.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The worker thread's run polls the flag the reporting thread raises when
// Python has a pending interrupt.
thread_local std::atomic<bool>* PROGRESS_STOP = nullptr;
bool progress_stop_poll() { return PROGRESS_STOP != nullptr && PROGRESS_STOP->load(std::memory_order_relaxed); }

}  // namespace

void run_reporting_progress(const std::function<void()>& work, const std::atomic<uint64_t>& done, uint64_t total,
                            py::handle progress) {
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<py::error_already_set> callback_error;
  auto report = [&](uint64_t d) {
    if (callback_error) return;
    try {
      progress(std::min(d, total), total);
    } catch (py::error_already_set& e) {
      callback_error.emplace(std::move(e));
    }
  };

  std::atomic<bool> stop{false};
  std::thread worker([&] {
    PROGRESS_STOP = &stop;
    const InterruptScope interrupts(progress_stop_poll);
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    finished_cv.notify_all();
  });
  report(0);
  uint64_t last = 0;
  while (true) {
    bool over = false;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex);
      over = finished_cv.wait_for(lock, kProgressInterval, [&] { return finished; });
    }
    if (over) break;
    // Signals reach only this (the main) thread; the worker hears of them through `stop`.
    if (!stop.load(std::memory_order_relaxed) && python_interrupt_poll()) stop.store(true);
    const uint64_t d = done.load(std::memory_order_relaxed);
    if (d != last) report(d);
    last = d;
  }
  {
    py::gil_scoped_release release;
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (!callback_error) report(total);
  if (callback_error) throw std::move(*callback_error);
}

}  // namespace velmora::python
