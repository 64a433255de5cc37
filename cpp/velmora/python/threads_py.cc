// Private module functions behind velmora.set_num_threads / get_num_threads and the threads option of velmora.run.
#include <pybind11/stl.h>

#include <optional>

#include "velmora/core/kernels.h"
#include "velmora/core/threads.h"
#include "velmora/python/binding.h"
#include "velmora/sim/blocked_walk.h"

namespace velmora::python {

void register_threads(py::module_& m) {
  // Checked by the package (velmora/threads.py), which raises the user-facing errors.
  m.def("_get_num_threads", [] { return num_threads(); });
  m.def("_set_num_threads", [](size_t n) { set_num_threads(n); });
  m.def("_set_thread_local_num_threads", [](size_t n) { set_thread_local_num_threads(n); });
  // The gate kernels in use, by name ("reference", "sse2", "avx2", "avx512"); for benchmarks.
  m.def("_kernel_path", [] { return std::string(kernel_path_name(active_kernel_path())); });
  // Cache-blocked gate stretches on (True), off (False) or by default (None); results never change. For benchmarks.
  m.def("_set_blocking", [](std::optional<bool> on) { sim::set_blocking(on); }, py::arg("on"));
}

}  // namespace velmora::python
