// The private entry _run_distributed: one state-vector run over the MPI ranks, called by velmora.distributed.
#include <pybind11/stl.h>

#include <utility>

#include "velmora/dist/dist_run.h"
#include "velmora/dist/plugin.h"
#include "velmora/python/binding.h"

namespace velmora::python {
namespace {

constexpr const char* kDoc =
    "Runs the state-vector backend over the MPI ranks of the plugin's world; every rank calls it alike.\n"
    "Returns (rank, size, result, counts, marginal, stats): result is the SimulationResult on rank 0 when\n"
    "gather_state is true (None elsewhere), counts a dict on rank 0 (None elsewhere). With every_rank, result\n"
    "and counts are on every rank. With observables (a sequence), a seventh element: their expectation\n"
    "values, on every rank (also recorded as the result's expectation_values).";

// Copies the circuit and parses the observables while the GIL is held, runs with the GIL released,
// then builds the Python return values on this rank.
py::tuple run_distributed(py::handle circuit_obj, uint64_t shots, std::optional<uint64_t> seed,
                          const std::string& precision_text, const std::string& plugin, bool gather_state,
                          uint64_t gather_limit_bytes, std::vector<uint64_t> marginal_qubits,
                          size_t chunk_amplitudes, py::object observables_obj, bool every_rank) {
  CircuitRef circuit = arg_circuit_shared(circuit_obj, "circuit");
  const sim::Precision precision = parse_precision(precision_text);
  // A private copy taken under the GIL is what the run reads after release, rather than the shared
  // Python object.
  sim::Circuit copy = circuit.get();
  const bool observed = !observables_obj.is_none();
  // Observables are parsed against the copy's qubit count; with none given, the list is empty.
  const std::vector<observables::Observable> list =
      observed ? observables_for(observables_obj, copy.n_qubits) : std::vector<observables::Observable>{};
  const sim::ExecutionEngine engine{seed, 64, precision, sim::BackendKind::Statevector};
  dist::DistributedOptions options{gather_state, gather_limit_bytes, std::move(marginal_qubits), chunk_amplitudes,
                                   every_rank};
  dist::DistributedOutcome outcome;
  // Defaults that are overwritten inside the block once the communicator is known.
  int rank = 0, size = 1;
  {
    // No Python object may be touched until this scope ends.
    py::gil_scoped_release release;
    // As for run: fatal errors of the run reach Python as exceptions, unreported.
    install_velmora_fatal_hook();
    set_fatal_output_suppressed(true);
    // The destructor clears suppression on every exit from the block, including exceptions thrown
    // by the run.
    struct ClearSuppression {
      ~ClearSuppression() { set_fatal_output_suppressed(false); }
    } clear;
    dist::Communicator& comm = dist::mpi_world(plugin);
    rank = comm.rank();
    size = comm.size();
    outcome = dist::run_distributed(engine, copy, shots, comm, options, list);
  }
  py::object result = py::none();
  // Only ranks whose outcome holds a result get a SimulationResult; the rest keep None.
  if (outcome.result) {
    result = new_result_object(std::move(*outcome.result));
    // The expectation values are also stored on the result object, as the docstring states.
    if (observed) result_of(result).expectation_values = outcome.expectation_values;
  }
  py::object counts = py::none();
  // Counts become a dict only on rank 0 or when every_rank is set; other ranks return None.
  if (rank == 0 || every_rank) {
    py::dict d;
    for (const auto& [key, n] : outcome.counts) d[py::str(key)] = py::int_(n);
    counts = d;
  }
  py::list marginal;
  for (double p : outcome.marginal) marginal.append(p);
  py::dict stats;
  stats["bytes_sent"] = outcome.stats.bytes_sent;
  stats["swaps"] = outcome.stats.swaps;
  stats["exchange_seconds"] = outcome.stats.seconds;
  // The tuple has six elements without observables and seven with them, the seventh being the
  // expectation values.
  if (!observed) return py::make_tuple(rank, size, result, counts, marginal, stats);
  py::list values;
  for (double v : outcome.expectation_values) values.append(v);
  return py::make_tuple(rank, size, result, counts, marginal, stats, values);
}

}  // namespace

// observables defaults to None and every_rank to False; all other arguments are required.
void register_distributed(py::module_& m) {
  m.def("_run_distributed", &run_distributed, kDoc, py::arg("circuit"), py::arg("shots"), py::arg("seed"),
        py::arg("precision"), py::arg("plugin"), py::arg("gather_state"), py::arg("gather_limit_bytes"),
        py::arg("marginal_qubits"), py::arg("chunk_amplitudes"), py::arg("observables") = py::none(),
        py::arg("every_rank") = false);
}

}  // namespace velmora::python
