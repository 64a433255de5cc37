/*
 * Shrinks the top-level instruction list of a circuit in place. It drops Id gates and rotations by
 * a multiple of 2π, cancels or fuses two adjacent single-target gates on the same qubit, and turns
 * H·X·H into Z and H·Z·H into X. run_pass builds a new list in one walk, weighing each incoming
 * single-target gate only against the last one or two kept instructions, and pair_rule decides
 * between cancelling and replacing. peephole_optimize moves the list through run_pass repeatedly,
 * adding each pass's counts to PeepholeStats, until a pass changes nothing or max_iters passes
 * have run.
 */
#include "velmora/transpiler/peephole.h"

#include <cmath>
#include <optional>
#include <utility>

#include "velmora/core/interrupt.h"

namespace velmora::transpiler {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// Tolerance of is_trivial_angle, applied to the remainder's distance from both 0 and 2π.
constexpr double kEps = 1e-12;

using sim::ApplyGate;
using sim::Instruction;
using sim::InstructionList;

// The instruction as a gate on exactly one qubit, or null.
const ApplyGate* single_target_gate(const Instruction& ins) {
  const auto* g = std::get_if<ApplyGate>(&ins.v);
  return g != nullptr && g->targets.size() == 1 ? g : nullptr;
}

bool is_gate_on(const Instruction& ins, GateKind kind, uint64_t q) {
  const ApplyGate* g = single_target_gate(ins);
  return g != nullptr && g->gate.kind == kind && g->targets[0] == q;
}

// Id is dropped whatever its targets; Rx, Ry and Rz only when their angle is trivial, e.g. Rz(4π)
// or Rx(-2π).
bool droppable(const ApplyGate& g) {
  switch (g.gate.kind) {
    case GateKind::Id: return true;
    case GateKind::Rx:
    case GateKind::Ry:
    case GateKind::Rz: return is_trivial_angle(g.gate.params[0]);
    default: return false;
  }
}

Instruction fresh_gate(GateKind kind, uint64_t q, double angle = 0.0) {
  return ApplyGate{Gate::make(kind, angle), {q}};
}

bool is_rotation(GateKind k) { return k == GateKind::Rx || k == GateKind::Ry || k == GateKind::Rz; }

// What a pair rule does with the previous gate L when I follows it.
struct PairOutcome {
  bool cancel = false;                 // drop L (and I)
  std::optional<GateKind> replace;     // replace L by this gate (and drop I)
  double angle = 0.0;                  // angle of the replacement rotation
};

std::optional<PairOutcome> pair_rule(const Gate& l, const Gate& i) {
  using K = GateKind;
  const K a = l.kind, b = i.kind;
  const auto cancel = [] { return PairOutcome{true, std::nullopt, 0.0}; };
  const auto replace = [](K k) { return PairOutcome{false, k, 0.0}; };
  if (a == b && (a == K::H || a == K::X || a == K::Y || a == K::Z)) return cancel();
  if (a == K::S && b == K::S) return replace(K::Z);
  if ((a == K::S && b == K::Sdg) || (a == K::Sdg && b == K::S)) return cancel();
  if (a == K::Sdg && b == K::Sdg) return replace(K::Z);
  // Quarter-phase pairs fuse into their square: T·T gives S and Tdg·Tdg gives Sdg, while S·S and
  // Sdg·Sdg both give Z.
  if (a == K::T && b == K::T) return replace(K::S);
  if ((a == K::T && b == K::Tdg) || (a == K::Tdg && b == K::T)) return cancel();
  if (a == K::Tdg && b == K::Tdg) return replace(K::Sdg);
  if (a == b && is_rotation(a)) {
    const double sum = l.params[0] + i.params[0];  // deliberately not reduced mod 2π
    // Example: Rz(π) then Rz(π) sums to 2π, which is trivial, so both go; Rz(1) then Rz(2) becomes
    // one Rz(3).
    if (is_trivial_angle(sum)) return cancel();
    return PairOutcome{false, a, sum};
  }
  return std::nullopt;
}

struct PassCounts {
  uint64_t removed = 0;
  uint64_t rewritten = 0;
};

// One walk over the top-level list; only the last gate of the new list is
// ever compared with the incoming one.
InstructionList run_pass(InstructionList old_list, PassCounts& counts) {
  InstructionList out;
  out.reserve(old_list.size());
  for (Instruction& ins : old_list) {
    check_interrupt();
    const auto* gate = std::get_if<ApplyGate>(&ins.v);
    if (gate != nullptr && droppable(*gate)) {
      counts.removed += 1;
      continue;
    }
    const ApplyGate* incoming = single_target_gate(ins);
    // A multi-target gate or non-gate instruction is kept as it is, and it stops any later
    // single-target gate from pairing across it.
    if (incoming == nullptr || out.empty()) {
      out.push_back(std::move(ins));
      continue;
    }
    const uint64_t q = incoming->targets[0];

    const ApplyGate* last = single_target_gate(out.back());
    // Only a single-target last gate on the same qubit whose kind's enum value is at most that of
    // Rz is offered to pair_rule.
    if (last != nullptr && last->targets[0] == q &&
        static_cast<uint8_t>(last->gate.kind) <= static_cast<uint8_t>(GateKind::Rz)) {
      if (const auto rule = pair_rule(last->gate, incoming->gate)) {
        if (rule->cancel) {
          out.pop_back();
          // Counts both gates: L, which was already kept, and I, which is never pushed.
          counts.removed += 2;
        } else {
          // The fused gate becomes the new last entry, so it can fuse again in the same pass: S,
          // S, Z becomes Z, Z and then cancels.
          out.back() = fresh_gate(*rule->replace, q, rule->angle);
          counts.rewritten += 1;
        }
        continue;
      }
    }

    // H·X·H = Z and H·Z·H = X.
    if (incoming->gate.kind == GateKind::H && out.size() >= 2 && is_gate_on(out[out.size() - 2], GateKind::H, q)) {
      const bool x_mid = is_gate_on(out.back(), GateKind::X, q);
      const bool z_mid = is_gate_on(out.back(), GateKind::Z, q);
      if (x_mid || z_mid) {
        out.pop_back();
        out.pop_back();
        out.push_back(fresh_gate(x_mid ? GateKind::Z : GateKind::X, q));
        counts.rewritten += 1;
        continue;
      }
    }
    out.push_back(std::move(ins));
  }
  return out;
}

}  // namespace

bool is_trivial_angle(double theta) {
  // An infinite angle also ends up false, because fmod of an infinity is NaN and every comparison
  // below fails.
  if (std::isnan(theta)) return false;
  double r = std::fmod(theta, kTwoPi);  // sign of theta
  // Shifts a negative remainder into [0, 2π): theta = -1e-13 gives r just under 2π, and 2π - r =
  // 1e-13 < kEps makes it trivial.
  if (r < 0) r += kTwoPi;
  return r < kEps || kTwoPi - r < kEps;
}

PeepholeStats peephole_optimize(sim::Circuit& circuit, uint64_t max_iters) {
  PeepholeStats stats;
  while (stats.passes < max_iters) {
    PassCounts counts;
    circuit.instructions = run_pass(std::move(circuit.instructions), counts);
    stats.passes += 1;
    stats.removed += counts.removed;
    stats.rewritten += counts.rewritten;
    // A pass that changed nothing returned its input unchanged, so further passes would do the
    // same; that pass is still counted.
    if (counts.removed == 0 && counts.rewritten == 0) break;
  }
  return stats;
}

}  // namespace velmora::transpiler
