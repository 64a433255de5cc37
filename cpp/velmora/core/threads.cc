#include "velmora/core/threads.h"

#include <omp.h>

#include <atomic>

#include "velmora/core/panic.h"

namespace velmora {
namespace {

// 0 until first read or set; then the pool size. A plain process-wide value
// rather than omp_set_num_threads, whose setting is per calling thread and
// would not reach runs started from other Python threads.
std::atomic<size_t> g_num_threads{0};
thread_local size_t t_num_threads = 0;

}  // namespace

size_t num_threads() {
  if (t_num_threads != 0) return t_num_threads;
  size_t n = g_num_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    const int fallback = omp_get_max_threads();
    n = fallback > 0 ? static_cast<size_t>(fallback) : 1;
    size_t expected = 0;
    if (!g_num_threads.compare_exchange_strong(expected, n, std::memory_order_relaxed)) n = expected;
  }
  return n;
}

void set_num_threads(size_t n) {
  if (n == 0) panic("num_threads must be >= 1");
  g_num_threads.store(n, std::memory_order_relaxed);
}

void set_thread_local_num_threads(size_t n) { t_num_threads = n; }

}  // namespace velmora
