// Noisy state-vector shots that share their common gate work: one tree walk instead of one full walk per shot.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/interrupt.h"
#include "velmora/core/kernels.h"
#include "velmora/core/noise.h"
#include "velmora/core/rng.h"
#include "velmora/core/statevector.h"
#include "velmora/sampling/measurement.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/per_shot.h"
#include "velmora/sim/shot_observer.h"

namespace velmora::sim {

// A bit-flip, phase-flip or depolarizing step picks its Pauli (or none) from
// its one draw alone, and the none branch leaves the state untouched. So in a
// stretch of gates and such steps, which Paulis a shot applies where is known
// from its draws before any amplitude is computed, and every shot applies the
// same gates to the same values up to its first Pauli. The shots of a batch
// are drawn first (in shot order, each with exactly the draws of the per-shot
// walk), then simulated as a tree: the stretch runs once for all of them, a
// copy branches off at each Pauli some shot takes, and shots that agree on
// their Paulis share everything. What follows the stretch (measurements,
// resets, any other noise, gates) runs per shot with that shot's own place in
// the generator, from the same state as the per-shot walk would reach; the
// counts, the register keys, the kept final state and the generator after the
// run are all the same.
//
// Taken when the stretch holds at least one such step, everything after it
// draws a fixed number of times (no control flow) and nothing can fail
// part-way (operands in range, every angle finite), for states of at most
// 64 MiB; otherwise nullopt and nothing has been drawn. The states held for
// branches take at most branch_bytes; a shot that would need more runs alone.
// apply_gate(state, ApplyGate) and finish(state) are the per-shot walk's.
inline constexpr uint64_t kTrajectoryBranchBytes = uint64_t{256} << 20;
template <typename T, typename GateFn, typename Finish>
std::optional<std::pair<StateVector<T>, Counts>> run_shared_trajectories(
    const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng, GateFn&& apply_gate, Finish&& finish,
    uint64_t branch_bytes = kTrajectoryBranchBytes);

// While alive, noisy runs on this thread take the per-shot walk (the
// reference the tree walk is compared with). Runs on the Reference kernel
// path take it too.
class ScopedPerShotWalk {
 public:
  ScopedPerShotWalk() : previous_(forced()) { forced() = true; }
  ~ScopedPerShotWalk() { forced() = previous_; }
  ScopedPerShotWalk(const ScopedPerShotWalk&) = delete;
  ScopedPerShotWalk& operator=(const ScopedPerShotWalk&) = delete;
  static bool& forced() {
    static thread_local bool value = false;
    return value;
  }

 private:
  bool previous_;
};

inline bool shared_trajectories_enabled() {
  return !ScopedPerShotWalk::forced() && active_kernel_path() != KernelPath::Reference;
}

// The state-vector engine's instance (sim/engine.cc): its gate walk and
// per-shot operations, the global phase applied to the kept state.
template <typename T>
std::optional<std::pair<StateVector<T>, Counts>> run_shared_trajectories_statevector(
    const Circuit& circuit, uint64_t shots, ChaCha12Rng& rng, uint64_t branch_bytes = kTrajectoryBranchBytes);

namespace trajectory_detail {

inline bool is_pauli_step(const ApplyNoise& op, uint64_t n_qubits) {
  const NoiseKind k = op.channel.kind;
  return !op.channel.kraus && op.channel.width() == 1 && op.target < n_qubits &&
         (k == NoiseKind::BitFlip || k == NoiseKind::PhaseFlip || k == NoiseKind::Depolarizing);
}

// Draws one instruction of the per-shot tail takes, or nullopt when that
// number depends on the shot or the instruction could fail.
inline std::optional<uint64_t> fixed_draws(const Instruction& ins, uint64_t n_qubits) {
  return std::visit(
      [&](const auto& op) -> std::optional<uint64_t> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ApplyGate>) {
          return 0;
        } else if constexpr (std::is_same_v<Op, ApplyNoise>) {
          for (uint64_t t : op.targets())
            if (t >= n_qubits) return std::nullopt;
          if (op.channel.width() == 2 && op.target == op.target2) return std::nullopt;
          return 1;
        } else if constexpr (std::is_same_v<Op, Measure>) {
          if (op.qubit >= n_qubits) return std::nullopt;
          return 1;
        } else if constexpr (std::is_same_v<Op, Reset>) {
          if (op.qubit >= n_qubits) return std::nullopt;
          return 1;
        } else if constexpr (std::is_same_v<Op, MeasureAll>) {
          return n_qubits;
        } else {
          return std::nullopt;
        }
      },
      ins.v);
}

inline bool gate_is_safe(const ApplyGate& g, uint64_t n_qubits) {
  const size_t arity = g.gate.arity();
  if (g.targets.size() < arity) return false;
  for (size_t i = 0; i < arity; ++i) {
    if (g.targets[i] >= n_qubits) return false;
    for (size_t j = i + 1; j < arity; ++j)
      if (g.targets[i] == g.targets[j]) return false;
  }
  return std::all_of(g.gate.params.begin(), g.gate.params.end(), [](double a) { return std::isfinite(a); });
}

// One Pauli a shot applies: at stretch position `pos`.
struct Event {
  uint32_t pos;
  GateKind kind;
  bool operator<(const Event& o) const {
    return pos != o.pos ? pos < o.pos : static_cast<int>(kind) < static_cast<int>(o.kind);
  }
  bool operator==(const Event& o) const { return pos == o.pos && kind == o.kind; }
};

template <typename T, typename GateFn>
class TreeWalk {
 public:
  // At most max_branches states are held for branches at once; a shot that
  // would need more is simulated on its own from the start.
  TreeWalk(const Instruction* stretch, uint32_t stretch_len, const Instruction* tail, size_t tail_len,
           GateFn& apply_gate, size_t max_branches)
      : stretch_(stretch), len_(stretch_len), tail_(tail), tail_len_(tail_len), apply_gate_(apply_gate),
        max_branches_(std::max<size_t>(max_branches, 1)) {}

  // The shots' events (ascending positions) and their generators at the tail;
  // on_leaf(shot, state, reg) is called with each shot's state after the tail.
  template <typename OnLeaf>
  void run(const StateVector<T>& start, std::vector<std::vector<Event>>& events, std::vector<ChaCha12Rng>& rngs,
           std::vector<uint8_t>& reg, OnLeaf&& on_leaf) {
    events_ = &events;
    rngs_ = &rngs;
    start_ = &start;
    std::vector<uint32_t> shots(events.size());
    for (uint32_t s = 0; s < shots.size(); ++s) shots[s] = s;
    StateVector<T>& root = buffer(0);
    root = start;
    walk(root, 0, shots.begin(), shots.end(), 0, reg, on_leaf);
  }

 private:
  using It = std::vector<uint32_t>::iterator;

  StateVector<T>& buffer(size_t depth) {
    while (buffers_.size() <= depth) buffers_.emplace_back();
    return buffers_[depth];
  }

  // Gates of the stretch in [from, to); its noise steps take their none branch.
  void advance(StateVector<T>& state, uint32_t from, uint32_t to) {
    for (uint32_t p = from; p < to; ++p) {
      if (const auto* g = std::get_if<ApplyGate>(&stretch_[p].v)) {
        check_interrupt();
        apply_gate_(state, *g);
      }
    }
  }

  // Event `depth` of a shot, or one past the stretch when it has no more.
  Event next_event(uint32_t shot, size_t depth) const {
    const auto& ev = (*events_)[shot];
    return depth < ev.size() ? ev[depth] : Event{len_, GateKind::Id};
  }

  template <typename OnLeaf>
  void walk(StateVector<T>& state, uint32_t pos, It first, It last, size_t depth, std::vector<uint8_t>& reg,
            OnLeaf& on_leaf) {
    std::stable_sort(first, last, [&](uint32_t a, uint32_t b) { return next_event(a, depth) < next_event(b, depth); });
    uint32_t at = pos;
    for (It group = first; group != last;) {
      const Event ev = next_event(*group, depth);
      It end = group;
      while (end != last && next_event(*end, depth) == ev) ++end;
      advance(state, at, ev.pos);
      at = ev.pos;
      if (ev.pos == len_) {
        finish_shots(state, group, end, reg, on_leaf);
      } else if (end != last && depth + 1 >= max_branches_) {
        for (It s = group; s != end; ++s) run_alone(*s, reg, on_leaf);
      } else {
        // The last group may take the state itself: nothing after it needs it.
        const bool take = end == last;
        StateVector<T>& branch = take ? state : buffer(depth + 1);
        if (!take) branch = state;
        const auto& noise = std::get<ApplyNoise>(stretch_[ev.pos].v);
        apply_pauli<T>(ev.kind, branch, static_cast<size_t>(noise.target));
        walk(branch, ev.pos + 1, group, end, depth + 1, reg, on_leaf);
      }
      group = end;
    }
  }

  // One shot from the start of the stretch, its Paulis applied in place.
  template <typename OnLeaf>
  void run_alone(uint32_t shot, std::vector<uint8_t>& reg, OnLeaf& on_leaf) {
    StateVector<T>& state = alone_;
    state = *start_;
    uint32_t at = 0;
    for (const Event& ev : (*events_)[shot]) {
      advance(state, at, ev.pos);
      const auto& noise = std::get<ApplyNoise>(stretch_[ev.pos].v);
      apply_pauli<T>(ev.kind, state, static_cast<size_t>(noise.target));
      at = ev.pos + 1;
    }
    advance(state, at, len_);
    std::vector<uint32_t> group{shot};
    finish_shots(state, group.begin(), group.end(), reg, on_leaf);
  }

  template <typename OnLeaf>
  void finish_shots(StateVector<T>& state, It first, It last, std::vector<uint8_t>& reg, OnLeaf& on_leaf) {
    for (It s = first; s != last; ++s) {
      // The last shot of the group may change the state itself.
      const bool take = s + 1 == last;
      StateVector<T>& work = take ? state : tail_state_;
      if (!take) work = state;
      std::fill(reg.begin(), reg.end(), uint8_t{0});
      ChaCha12Rng& shot_rng = (*rngs_)[*s];
      for (size_t i = 0; i < tail_len_; ++i) dispatch(tail_[i], work, reg, shot_rng);
      on_leaf(*s, work, reg);
    }
  }

  const Instruction* stretch_;
  uint32_t len_;
  const Instruction* tail_;
  size_t tail_len_;
  GateFn& apply_gate_;
  size_t max_branches_;
  std::deque<StateVector<T>> buffers_;  // growing keeps the states held higher up in place
  StateVector<T> alone_;
  const StateVector<T>* start_ = nullptr;
  StateVector<T> tail_state_;
  std::vector<std::vector<Event>>* events_ = nullptr;
  std::vector<ChaCha12Rng>* rngs_ = nullptr;
};

}  // namespace trajectory_detail

template <typename T, typename GateFn, typename Finish>
std::optional<std::pair<StateVector<T>, Counts>> run_shared_trajectories(const Circuit& circuit, uint64_t shots,
                                                                         ChaCha12Rng& rng, GateFn&& apply_gate,
                                                                         Finish&& finish, uint64_t branch_bytes) {
  using namespace trajectory_detail;
  const uint64_t n = circuit.n_qubits;
  const InstructionList& body = circuit.instructions;
  const auto begin = body.begin(), end = body.end();
  auto stretch_begin = begin;
  for (; stretch_begin != end && stretch_begin->is<ApplyGate>(); ++stretch_begin) {
    if (!gate_is_safe(std::get<ApplyGate>(stretch_begin->v), n)) return std::nullopt;
  }
  auto tail_begin = stretch_begin;
  size_t n_steps = 0;
  for (; tail_begin != end; ++tail_begin) {
    if (const auto* g = std::get_if<ApplyGate>(&tail_begin->v)) {
      if (!gate_is_safe(*g, n)) return std::nullopt;
    } else if (const auto* noise = std::get_if<ApplyNoise>(&tail_begin->v); noise && is_pauli_step(*noise, n)) {
      ++n_steps;
    } else {
      break;
    }
  }
  // The walk holds a few states beside the per-shot walk's two.
  constexpr uint64_t kMaxStateBytes = uint64_t{64} << 20;
  const uint64_t state_bytes = n < 40 ? (uint64_t{1} << n) * sizeof(Complex<T>) : UINT64_MAX;
  if (state_bytes > kMaxStateBytes) return std::nullopt;
  if (n_steps == 0 || static_cast<uint64_t>(tail_begin - stretch_begin) >= UINT32_MAX) return std::nullopt;
  uint64_t tail_draws = 0;
  for (auto it = tail_begin; it != end; ++it) {
    const auto draws = fixed_draws(*it, n);
    if (!draws) return std::nullopt;
    if (const auto* g = std::get_if<ApplyGate>(&it->v); g && !gate_is_safe(*g, n)) return std::nullopt;
    tail_draws += *draws;
  }

  const bool record = should_record(circuit, shots);
  const uint64_t runs = std::max<uint64_t>(shots, 1);
  ShotObserver* const observer = current_shot_observer();
  std::vector<uint8_t> reg(static_cast<size_t>(circuit.n_cbits), 0);

  StateVector<T> prefix(n);
  for (auto it = begin; it != stretch_begin; ++it) {
    check_interrupt();
    apply_gate(prefix, std::get<ApplyGate>(it->v));
  }

  const Instruction* stretch = &*stretch_begin;
  const uint32_t stretch_len = static_cast<uint32_t>(tail_begin - stretch_begin);
  TreeWalk<T, std::remove_reference_t<GateFn>> tree(stretch, stretch_len, tail_begin == end ? nullptr : &*tail_begin,
                              static_cast<size_t>(end - tail_begin), apply_gate,
                              static_cast<size_t>(branch_bytes / state_bytes));
  Counts counts;
  StateVector<T> last;
  // Batches bound the memory the drawn shots take.
  constexpr uint64_t kBatch = 4096;
  std::vector<std::vector<Event>> events;
  std::vector<ChaCha12Rng> rngs;
  std::vector<std::string> keys;
  for (uint64_t done = 0; done < runs;) {
    const size_t batch = static_cast<size_t>(std::min(kBatch, runs - done));
    events.assign(batch, {});
    rngs.clear();
    for (size_t s = 0; s < batch; ++s) {
      check_interrupt();
      for (uint32_t p = 0; p < stretch_len; ++p) {
        if (const auto* noise = std::get_if<ApplyNoise>(&stretch[p].v)) {
          if (const auto pauli = draw_pauli(noise->channel, rng)) events[s].push_back({p, *pauli});
        }
      }
      rngs.push_back(rng);
      for (uint64_t d = 0; d < tail_draws; ++d) rng.uniform();
    }
    keys.assign(record ? batch : 0, std::string());
    const bool holds_last = done + batch == runs;
    tree.run(prefix, events, rngs, reg, [&](uint32_t shot, StateVector<T>& state, const std::vector<uint8_t>& r) {
      if (record) keys[shot] = cbit_register_key(r);
      if (holds_last && shot + 1 == batch) last = state;
    });
    for (size_t s = 0; s < batch; ++s) {
      if (record) {
        ++counts[keys[s]];
        if (observer) observer->on_shot(&keys[s]);
      } else if (observer) {
        observer->on_shot(nullptr);
      }
    }
    done += batch;
  }
  finish(last);
  return std::make_pair(std::move(last), std::move(counts));
}

}  // namespace velmora::sim
