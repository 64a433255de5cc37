// The extension module velmora.trevik_python: registers the exception, classes and run.
#include <pybind11/pybind11.h>

#include "velmora/core/panic.h"

namespace py = pybind11;

PYBIND11_MODULE(trevik_python, m) {
  m.doc() = "velmora quantum-circuit simulator core";
  // Fatal internal errors surface as a BaseException subclass, so a handler
  // for Exception does not swallow them.
  static py::exception<velmora::FatalError> panic_exception(m, "PanicException", PyExc_BaseException);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const velmora::FatalError& e) {
      py::set_error(panic_exception, e.what());
    }
  });
}
