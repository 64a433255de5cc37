// The extension module velmora.trevik_python: registers the classes, run, and the fatal-error exception.
#include <pybind11/gil_safe_call_once.h>

#include "velmora/python/binding.h"

namespace py = pybind11;
namespace vp = velmora::python;

PYBIND11_MODULE(trevik_python, m) {
  // Every docstring here is written in the interpreter's text-signature form
  // by hand; pybind11's generated signature lines would break it.
  py::options options;
  options.disable_function_signatures();

  m.doc() = "";

  vp::register_circuit(m);
  vp::register_circuit_parameters(m);
  vp::register_result(m);
  vp::register_result_observables(m);
  vp::register_noise_channel(m);
  vp::register_run(m);
  vp::register_threads(m);
  vp::register_variational(m);
  vp::register_limits(m);
  vp::register_distributed(m);

  // Fatal internal errors surface as a BaseException subclass carrying the
  // message, so a handler for Exception does not swallow them.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> panic_storage;
  panic_storage.call_once_and_store_result(
      [&]() { return py::exception<velmora::FatalError>(m, "PanicException", PyExc_BaseException); });
  vp::module_types().panic_exception = panic_storage.get_stored().ptr();
  // For the members pybind11 itself dispatches (the Circuit constructor).
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const velmora::FatalError& e) {
      py::set_error(panic_storage.get_stored(), e.what());
    } catch (const velmora::Refusal&) {
      vp::set_python_error_from_current_exception();
    } catch (const velmora::Interrupted&) {
      vp::set_python_error_from_current_exception();
    }
  });
}
