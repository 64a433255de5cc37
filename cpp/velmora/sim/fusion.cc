#include "velmora/sim/fusion.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "velmora/core/dense_kernel.h"
#include "velmora/core/gates.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/kernels.h"
#include "velmora/sim/engine.h"

namespace velmora::sim {
namespace {

// Seconds per pass of a dense k-qubit matrix over a state beyond the caches,
// relative to a single-qubit pass: bench/fusion_bench.cc at 22 qubits, one
// thread, AVX-512 (rounded means of operands spread out and operands at the
// bottom). Without FMA the products dominate from three qubits up. The
// five-qubit entries are raised above the kernel's own figure: whole random
// circuits of 20 and 22 qubits ran 10 to 30 % faster in both precisions when
// blocks stopped at four qubits.
constexpr std::array<double, kMaxDenseQubits + 1> kCostsF32 = {0.0, 1.0, 2.6, 3.7, 4.5, 9.0};
constexpr std::array<double, kMaxDenseQubits + 1> kCostsF64 = {0.0, 1.0, 2.0, 3.4, 4.6, 9.0};

struct OpenBlock {
  std::vector<unsigned> qubits;  // ascending
  std::vector<const ApplyGate*> gates;
};

}  // namespace

template <>
FusionCosts fusion_costs<float>() {
  return kCostsF32;
}
template <>
FusionCosts fusion_costs<double>() {
  return kCostsF64;
}

std::vector<FusedBlock> fuse_gates(std::span<const ApplyGate* const> gates, FusionCosts costs) {
  const size_t max_qubits = costs.size() - 1;
  std::vector<FusedBlock> out;
  std::vector<OpenBlock> blocks;  // by id; an emptied one has been closed or merged away
  std::vector<int64_t> owner;     // qubit -> id of the open block holding it, or -1
  auto close = [&](int64_t id) {
    OpenBlock& b = blocks[static_cast<size_t>(id)];
    for (unsigned q : b.qubits) owner[q] = -1;
    out.push_back(FusedBlock{std::move(b.qubits), std::move(b.gates)});
    b = OpenBlock{};
  };
  for (const ApplyGate* g : gates) {
    // The open blocks holding an operand. Open blocks never share a qubit, so
    // they commute with each other: any of them may be merged or closed first.
    std::vector<int64_t> touched;
    std::vector<unsigned> merged;
    for (uint64_t t : g->targets) {
      const unsigned q = static_cast<unsigned>(t);
      if (q >= owner.size()) owner.resize(q + 1, -1);
      const int64_t id = owner[q];
      if (id < 0) {
        merged.push_back(q);
      } else if (std::find(touched.begin(), touched.end(), id) == touched.end()) {
        touched.push_back(id);
        const auto& qs = blocks[static_cast<size_t>(id)].qubits;
        merged.insert(merged.end(), qs.begin(), qs.end());
      }
    }
    std::sort(merged.begin(), merged.end());
    double parts = costs[std::min(g->targets.size(), max_qubits)];
    for (int64_t id : touched) parts += costs[blocks[static_cast<size_t>(id)].qubits.size()];
    if (merged.size() <= max_qubits && costs[merged.size()] <= parts) {
      // The gate follows everything in the merged blocks on its operands.
      OpenBlock joined;
      joined.qubits = std::move(merged);
      for (int64_t id : touched) {
        auto& part = blocks[static_cast<size_t>(id)].gates;
        joined.gates.insert(joined.gates.end(), part.begin(), part.end());
        blocks[static_cast<size_t>(id)] = OpenBlock{};
      }
      joined.gates.push_back(g);
      const auto id = static_cast<int64_t>(blocks.size());
      for (unsigned q : joined.qubits) owner[q] = id;
      blocks.push_back(std::move(joined));
      continue;
    }
    for (int64_t id : touched) close(id);
    OpenBlock fresh;
    for (uint64_t t : g->targets) fresh.qubits.push_back(static_cast<unsigned>(t));
    std::sort(fresh.qubits.begin(), fresh.qubits.end());
    fresh.gates.push_back(g);
    const auto id = static_cast<int64_t>(blocks.size());
    for (unsigned q : fresh.qubits) owner[q] = id;
    blocks.push_back(std::move(fresh));
  }
  for (size_t id = 0; id < blocks.size(); ++id)
    if (!blocks[id].gates.empty()) close(static_cast<int64_t>(id));
  return out;
}

std::vector<Complex<double>> fused_matrix(const FusedBlock& block) {
  // The matrix is built as a state of 2k qubits: the low k bits index the
  // row, the high k bits the column. Starting from the identity, each gate
  // applied to the low k qubits acts on every column at once, through the
  // same gate matrices as the per-gate walk (64-bit entries).
  const size_t k = block.qubits.size();
  const size_t dim = size_t{1} << k;
  StateVector<double> u(2 * k);
  u.amplitudes[0] = {0.0, 0.0};
  for (size_t c = 0; c < dim; ++c) u.amplitudes[(c << k) | c] = {1.0, 0.0};
  for (const ApplyGate* g : block.gates) {
    IndexList local;
    for (uint64_t t : g->targets) {
      const auto pos = std::lower_bound(block.qubits.begin(), block.qubits.end(), static_cast<unsigned>(t));
      local.push_back(static_cast<uint64_t>(pos - block.qubits.begin()));
    }
    apply_gate_typed(u, g->gate, local);
  }
  std::vector<Complex<double>> m(dim * dim);
  for (size_t r = 0; r < dim; ++r)
    for (size_t c = 0; c < dim; ++c) m[r * dim + c] = u.amplitudes[(c << k) | r];
  return m;
}

template <typename T>
void apply_gates_fused(StateVector<T>& state, std::span<const ApplyGate* const> gates) {
  for (const ApplyGate* g : gates) check_gate_operands(g->gate, g->targets, state.n_qubits);
  const FusionCosts costs = fusion_costs<T>();
  const auto blocks = fuse_gates(gates, costs.first(std::min<size_t>(costs.size(), state.n_qubits + 1)));
  const DenseKernel<T> dense = active_dense_kernel<T>();
  std::vector<Complex<T>> rounded;
  for (const FusedBlock& b : blocks) {
    check_interrupt();
    if (b.gates.size() == 1) {
      // A lone gate keeps its own kernel (and its exact result).
      apply_gate_typed(state, b.gates.front()->gate, b.gates.front()->targets);
      continue;
    }
    const std::vector<Complex<double>> m = fused_matrix(b);
    rounded.resize(m.size());
    std::transform(m.begin(), m.end(), rounded.begin(),
                   [](Complex<double> z) { return Complex<T>{static_cast<T>(z.re), static_cast<T>(z.im)}; });
    if (b.qubits.size() == 1) {
      active_kernels<T>().single(state.span(), Mat2<T>{rounded[0], rounded[1], rounded[2], rounded[3]},
                                 b.qubits[0]);
    } else {
      dense(state.span(), rounded, b.qubits);
    }
  }
}

GatePrefix split_gate_prefix(const Circuit& circuit) {
  GatePrefix out;
  const InstructionList& body = circuit.instructions;
  auto it = body.begin();
  for (; it != body.end(); ++it) {
    const auto* g = std::get_if<ApplyGate>(&it->v);
    if (g == nullptr) break;
    out.gates.push_back(g);
  }
  out.rest = Circuit(circuit.n_qubits);
  out.rest.n_cbits = circuit.n_cbits;
  out.rest.global_phase = circuit.global_phase;
  out.rest.instructions.assign(it, body.end());
  return out;
}

template void apply_gates_fused<float>(StateVector<float>&, std::span<const ApplyGate* const>);
template void apply_gates_fused<double>(StateVector<double>&, std::span<const ApplyGate* const>);

}  // namespace velmora::sim
