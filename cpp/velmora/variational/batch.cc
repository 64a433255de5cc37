/*
 * Runs many simulations that share one BatchSettings. run_element runs one circuit with one seed
 * and attaches the requested expectation values and a run record. run_sweep and run_batch feed it
 * bound copies of one parameterised circuit or a list of circuits. Both entries get a thread count
 * from worker_count, hand element indices out through for_each_element and store each result in
 * slot k, so output order follows input order whichever thread finished first. An exception from
 * an element stops the hand-out and is rethrown on the caller's thread after all threads are
 * joined.
 */
#include "velmora/variational/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "velmora/core/panic.h"
#include "velmora/core/parallel.h"
#include "velmora/observables/expectation.h"
#include "velmora/sim/parameters.h"

namespace velmora::variational {
namespace {

using sim::BackendKind;

// Calls body(k, worker) for k in [0, count): on `workers` threads taking
// elements in turn, or on the calling thread alone. The first exception
// stops the hand-out and is rethrown here.
template <typename Body>
void for_each_element(size_t count, size_t workers, Body&& body) {
  // One worker or at most one element: no thread is started, and an exception leaves the loop
  // directly.
  if (workers <= 1 || count <= 1) {
    for (size_t k = 0; k < count; ++k) body(k, size_t{0});
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&](size_t worker) {
    for (;;) {
      // fetch_add gives each index to exactly one worker; an index at or past count means the work
      // is used up.
      const size_t k = next.fetch_add(1);
      if (k >= count) return;
      try {
        body(k, worker);
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        // Only the first exception is kept; ones caught later by other workers are dropped.
        if (!error) error = std::current_exception();
        // Pushing the counter to count makes every worker's next fetch land at or past count, so
        // each stops after the element it is running.
        next.store(count);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  // Worker 0 is the calling thread, so workers - 1 threads are started, and all of them are joined
  // before the stored exception is rethrown.
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

size_t worker_count(const BatchSettings& settings, uint64_t n_qubits, size_t count) {
  if (!run_elements_side_by_side(settings, n_qubits)) return 1;
  // hardware_concurrency may report 0, hence the floor of 1. With 8 cores and 3 elements this
  // gives 3 workers, never more workers than elements.
  const size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
  return std::min(cores, count);
}

}  // namespace

std::vector<double> expectation_values_of(const sim::SimulationResult& result,
                                          std::span<const observables::Observable> list) {
  // No observables: the result's kind is not looked at.
  if (list.empty()) return {};
  return std::visit(
      [&list](const auto& v) -> std::vector<double> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, sim::StatevectorF32> || std::is_same_v<V, sim::StatevectorF64>) {
          return observables::expectation_values(v.state, list);
        } else if constexpr (std::is_same_v<V, sim::DensityF32> || std::is_same_v<V, sim::DensityF64>) {
          return observables::expectation_values(v.density, list);
        } else {
          // The remaining alternatives reach their state through v.state, which must be set; an
          // empty one is fatal rather than giving an empty answer.
          if (!v.state) panic("MPS result without its chain");
          return observables::expectation_values(*v.state, list);
        }
      },
      result);
}

bool run_elements_side_by_side(const BatchSettings& settings, uint64_t n_qubits) {
  switch (settings.engine.backend) {
    // The n < 63 test keeps the shift defined. For example, 10 qubits give 1024 amplitudes, which
    // run side by side when 1024 is below kParallelThreshold.
    case BackendKind::Statevector: return n_qubits < 63 && (uint64_t{1} << n_qubits) < kParallelThreshold;
    // A density matrix holds 4^n entries, so the same threshold is tested against 2^(2n).
    case BackendKind::DensityMatrix: return 2 * n_qubits < 63 && (uint64_t{1} << (2 * n_qubits)) < kParallelThreshold;
    case BackendKind::Mps: return true;
    default: return false;  // GPU backends share one device
  }
}

ElementOutcome run_element(const sim::Circuit& circuit, std::optional<uint64_t> seed, const BatchSettings& settings) {
  // A copy, so the seed set here never reaches settings or another element's run.
  sim::ExecutionEngine engine = settings.engine;
  engine.seed = seed;
  ElementOutcome out;
  const sim::RunOptions& options = settings.options;
  // Any per-run option, or a shot counter, sends the element through run_with_options, which
  // produces its own record.
  if (options.memory || !options.noise_rules.empty() || !options.readout.empty() || options.shots_done) {
    sim::OptionsOutcome outcome = sim::run_with_options(engine, circuit, settings.shots, options);
    if (auto* run = std::get_if<sim::RunOutput>(&outcome)) {
      out.outcome = std::move(run->result);
      out.record = std::move(run->record);
    } else {
      // The other alternative is a GPU error, and the record then stays as default-constructed.
      out.outcome = std::get<gpu::GpuError>(std::move(outcome));
    }
  } else {
    // What the module's run records for a plain run.
    out.record.shots = settings.shots;
    out.record.seed = seed;
    out.record.plan = sim::sampling_plan(engine, circuit);
    // The timer brackets run_checked only, not the building of the sampling plan.
    const auto start = std::chrono::steady_clock::now();
    out.outcome = sim::run_checked(engine, circuit, settings.shots);
    out.record.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Expectation values are formed only for a successful result; a GPU error leaves them empty.
  if (const auto* r = std::get_if<sim::SimulationResult>(&out.outcome))
    out.expectation_values = expectation_values_of(*r, settings.observables);
  return out;
}

std::vector<ElementOutcome> run_sweep(const sim::Circuit& circuit, const std::vector<std::string>& names,
                                      std::span<const double> values,
                                      std::span<const std::optional<uint64_t>> seeds, const BatchSettings& settings) {
  const size_t count = seeds.size();
  const size_t width = names.size();
  // Example: 4 seeds and 3 names need 12 values, with row k starting at index 3k.
  if (values.size() != count * width) panic("run_sweep: values do not match seeds x names");
  const size_t workers = worker_count(settings, circuit.n_qubits, count);
  // One working copy and binder per worker; binding rewrites the same slots each time.
  std::vector<sim::Circuit> working(workers, circuit);
  std::vector<std::optional<sim::ParameterBinder>> binders(workers);
  // Each binder is built on its own worker's copy, so elements running in parallel never write
  // into a shared circuit.
  for (size_t w = 0; w < workers; ++w) binders[w].emplace(working[w], names);
  std::vector<std::optional<ElementOutcome>> slots(count);
  for_each_element(count, workers, [&](size_t k, size_t w) {
    // Row k of values: entries k * width up to k * width + width - 1.
    binders[w]->bind(values.subspan(k * width, width));
    // Slot k receives element k whichever worker ran it, which keeps the output in seed order.
    slots[k].emplace(run_element(working[w], seeds[k], settings));
  });
  std::vector<ElementOutcome> out;
  out.reserve(count);
  // Every slot is filled here, since a failed element was rethrown by for_each_element before this
  // point.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

std::vector<ElementOutcome> run_batch(std::span<const sim::Circuit* const> circuits,
                                      std::span<const std::optional<uint64_t>> seeds, const BatchSettings& settings) {
  const size_t count = circuits.size();
  if (seeds.size() != count) panic("run_batch: one seed per circuit");
  uint64_t widest = 0;
  // One worker count serves the whole list, so the widest circuit decides whether elements run
  // side by side.
  for (const sim::Circuit* c : circuits) widest = std::max(widest, c->n_qubits);
  const size_t workers = worker_count(settings, widest, count);
  std::vector<std::optional<ElementOutcome>> slots(count);
  for_each_element(count, workers, [&](size_t k, size_t) { slots[k].emplace(run_element(*circuits[k], seeds[k], settings)); });
  std::vector<ElementOutcome> out;
  out.reserve(count);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace velmora::variational
