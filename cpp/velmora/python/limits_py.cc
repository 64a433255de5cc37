// Private module functions behind velmora.set_limits, velmora.limits and velmora.estimate_memory.
#include "velmora/core/limits.h"
#include "velmora/python/binding.h"
#include "velmora/sim/memory_estimate.h"

namespace velmora::python {

// Registers the module functions for reading and replacing the process-wide limits and for the
// memory estimate.
void register_limits(py::module_& m) {
  m.def(
      "_set_limits",
      [](uint64_t max_instructions, uint64_t max_register_size) {
        // Both limits are replaced together in one call; neither is kept from the previous
        // setting.
        set_limits(Limits{max_instructions, max_register_size});
      },
      py::arg("max_instructions"), py::arg("max_register_size"),
      "_set_limits(max_instructions, max_register_size)\n--\n\nReplaces the process-wide limits.");
  m.def(
      "_limits",
      [] {
        const Limits l = current_limits();
        py::dict out;
        out["max_instructions"] = l.max_instructions;
        out["max_register_size"] = l.max_register_size;
        // max_body_depth is a constant, reported here but not settable through _set_limits.
        out["max_body_depth"] = kMaxBodyDepth;
        return out;
      },
      "_limits()\n--\n\nThe process-wide limits as a dict.");
  m.def(
      "_estimate_memory",
      [](uint64_t n_qubits, const std::string& backend, const std::string& precision, uint64_t max_bond_dim) {
        const sim::MemoryEstimate e =
            sim::estimate_memory(parse_backend(backend), parse_precision(precision), n_qubits, max_bond_dim);
        py::dict out;
        out["state"] = e.state;
        out["sampling"] = e.sampling;
        out["readout"] = e.readout;
        // total comes from the estimate itself; physical is the machine's memory, reported
        // separately and not part of total.
        out["total"] = e.total();
        out["physical"] = sim::physical_memory_bytes();
        return out;
      },
      py::arg("n_qubits"), py::arg("backend"), py::arg("precision"), py::arg("max_bond_dim"),
      "_estimate_memory(n_qubits, backend, precision, max_bond_dim)\n--\n\n"
      "Bytes a run needs: state, sampling tables, one dense read-out, their total, and physical memory.");
}

}  // namespace velmora::python
