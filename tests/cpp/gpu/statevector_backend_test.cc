/*
 * Tests the wgpu statevector backend: its dispatch and index helpers, its gate programs, the split
 * layouts that spread the state across K buffers, refusals, reductions and collapse, WGSL
 * compilation and concurrent use. Operations are WgpuOp variants (single, two-qubit and controlled
 * one-qubit) that apply_circuit runs in list order. It returns an empty status on success and an
 * error status otherwise. The CPU kernels in float run the same list as the reference. Random
 * lists lean on the top qubits, where the split layouts divide the state, and GPU tests skip
 * through VELMORA_GPU_BACKEND_OR_SKIP when no GPU is usable.
 */
#include "velmora/gpu/statevector_backend.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gpu/gpu_testing.h"
#include "velmora/core/operations.h"
#include "velmora/gpu/statevector_shaders.h"

namespace velmora::gpu {
namespace {

using testing::basis_state;
using testing::max_abs_diff;
using testing::random_state;
using testing::random_unitary;
using testing::random_unitary4;

using State = std::vector<Complex<float>>;

// The CPU kernels in 32-bit precision, as the reference for the GPU programs.
State apply_on_cpu(State state, const std::vector<WgpuOp>& ops) {
  for (const WgpuOp& op : ops) {
    if (const auto* s = std::get_if<WgpuOpSingle>(&op)) {
      // The CPU kernels run sequentially, so the reference does not depend on threading.
      apply_single_qubit_gate<float>(state, s->m, s->target, ExecPolicy::Sequential);
    } else if (const auto* t = std::get_if<WgpuOpTwo>(&op)) {
      apply_two_qubit_gate<float>(state, t->m, t->q0, t->q1, ExecPolicy::Sequential);
    } else {
      const auto& c = std::get<WgpuOpControlled1q>(op);
      apply_controlled_gate<float>(state, c.m, c.ctrl, c.tgt, ExecPolicy::Sequential);
    }
  }
  return state;
}

// Random operations that favour the top qubits, where the split layouts cut the state.
std::vector<WgpuOp> random_ops(unsigned n, size_t count, std::mt19937_64& rng) {
  // Draws 0, 1 or 2 with equal chance to choose a single, two-qubit or controlled op.
  std::uniform_int_distribution<int> kind(0, 2);
  auto qubit = [&] {
    // Half the draws land on the two highest qubits.
    if (std::uniform_int_distribution<int>(0, 1)(rng)) return static_cast<uint64_t>(n - 1 - (rng() % 2));
    return static_cast<uint64_t>(rng() % n);
  };
  auto distinct_pair = [&] {
    uint64_t a = qubit(), b = qubit();
    while (b == a) b = rng() % n;
    return std::pair{a, b};
  };
  std::vector<WgpuOp> ops;
  for (size_t i = 0; i < count; ++i) {
    switch (kind(rng)) {
      case 0: ops.push_back(WgpuOpSingle{qubit(), random_unitary(rng)}); break;
      case 1: {
        auto [a, b] = distinct_pair();
        ops.push_back(WgpuOpTwo{a, b, random_unitary4(rng)});
        break;
      }
      default: {
        auto [a, b] = distinct_pair();
        ops.push_back(WgpuOpControlled1q{a, b, random_unitary(rng)});
        break;
      }
    }
  }
  return ops;
}

TEST(DispatchShapeTest, FoldsIntoSecondDimensionPast65535Workgroups) {
  struct Case {
    uint64_t invocations;
    uint32_t x, y, dispatches_x;
  };
  // Each case lists the invocation count and the expected x, y and dispatches_x. The counts imply
  // 64 invocations per workgroup: 64 fit in one group and 65 need two. x stops at 65535 and y =
  // ceil(groups/65535). For 2^22, the 65536 groups give y=2; for 2^31, the 2^25 groups give
  // 33554432/65535 ≈ 512.01, so y=513. dispatches_x is 0 while one row suffices and 65535
  // otherwise.
  const Case cases[] = {
      {1, 1, 1, 0},
      {64, 1, 1, 0},
      {65, 2, 1, 0},
      {uint64_t{65535} * 64, 65535, 1, 0},
      {uint64_t{1} << 22, 65535, 2, 65535},                 // 65536 workgroups
      {uint64_t{1} << 31, 65535, 513, 65535},               // the K = 32 pair count
  };
  for (const Case& c : cases) {
    const DispatchShape s = dispatch_shape(c.invocations);
    EXPECT_EQ(std::tie(s.x, s.y, s.dispatches_x), std::tie(c.x, c.y, c.dispatches_x)) << c.invocations;
  }
}

TEST(GroupMasksTest, SpreadsGroupNumberAroundBothQubits) {
  // SWAP of qubits 5 and 2: bit0 = 32, bit1 = 4.
  const GroupMasks m = group_masks(2, 5);
  EXPECT_EQ(m.mask_lo, 3u);
  EXPECT_EQ(m.mask_mid, 12u);
  EXPECT_EQ(m.mask_hi, ~uint32_t{15});
  // base spreads group number k around bits 2 and 5. Bits 0–1 stay put, bits 2–3 shift up one, and
  // bits 4 and up shift up two. For example, k=4 becomes 8 and k=16 becomes 64.
  auto base = [&](uint32_t k) { return ((k & m.mask_hi) << 2) | ((k & m.mask_mid) << 1) | (k & m.mask_lo); };
  EXPECT_EQ(base(0), 0u);
  EXPECT_EQ(base(1), 1u);
  EXPECT_EQ(base(4), 8u);    // skips bit 2
  EXPECT_EQ(base(16), 64u);  // skips bits 2 and 5
  // Every group base has both qubit bits clear, and the bases are distinct.
  std::vector<bool> seen(64, false);
  // Six qubits give 64 amplitudes, in 16 groups of 4.
  for (uint32_t k = 0; k < 16; ++k) {
    const uint32_t b = base(k);
    ASSERT_LT(b, 64u);
    EXPECT_EQ(b & (32u | 4u), 0u);
    EXPECT_FALSE(seen[b]);
    seen[b] = true;
  }
}

TEST(StatevectorBackendTest, HadamardOnOneQubit) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  State state = basis_state(1, 0);
  const std::vector<WgpuOp> ops = {WgpuOpSingle{0, matrix_2x2<float>(Gate::make(GateKind::H))}};
  ASSERT_FALSE(backend.apply_circuit(state, ops));
  const float h = static_cast<float>(kFracSqrt2);
  // Exact equality: both amplitudes must be kFracSqrt2 converted to float, with a zero imaginary
  // part.
  EXPECT_EQ(state[0], (Complex<float>{h, 0.0f}));
  EXPECT_EQ(state[1], (Complex<float>{h, 0.0f}));
}

TEST(StatevectorBackendTest, RandomOperationListsMatchCpuKernels) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  std::mt19937_64 rng(11);
  for (unsigned n : {2u, 3u, 5u, 8u}) {
    const State start = random_state(n, rng);
    const std::vector<WgpuOp> ops = random_ops(n, 24, rng);
    State gpu = start;
    ASSERT_FALSE(backend.apply_circuit(gpu, ops)) << n;
    // The tolerance is 2e-6, covering float rounding over 24 ops on up to 8 qubits.
    EXPECT_LT(max_abs_diff(gpu, apply_on_cpu(start, ops)), 2e-6f) << "n=" << n;
  }
}

TEST(StatevectorBackendTest, TwoQubitOperandOrderFollowsTheOperation) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  // SWAP(5, 2) exchanges the amplitudes whose bits 5 and 2 read 1, 0 and 0, 1.
  std::mt19937_64 rng(3);
  const State start = random_state(6, rng);
  const std::vector<WgpuOp> ops = {WgpuOpTwo{5, 2, two_qubit_matrix<float>(Gate::make(GateKind::SWAP))}};
  State state = start;
  ASSERT_FALSE(backend.apply_circuit(state, ops));
  for (size_t i = 0; i < state.size(); ++i) {
    const size_t b5 = (i >> 5) & 1, b2 = (i >> 2) & 1;
    // j is the amplitude that moves into i. When bits 5 and 2 differ, both bits flip; otherwise j
    // is i itself. For example, i=32 (b5=1, b2=0) takes start[4].
    const size_t j = b5 == b2 ? i : i ^ (size_t{1} << 5) ^ (size_t{1} << 2);
    EXPECT_EQ(state[i], start[j]) << i;
  }
}

// Every split layout gives the one-buffer result, wherever the operands lie
// relative to the split bits.
TEST(StatevectorBackendTest, SplitLayoutsMatchOneBuffer) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  using Layout = GpuStatus (WgpuStatevectorBackend::*)(State&, std::span<const WgpuOp>, uint32_t) const;
  // Each pair gives the buffer count K and the entry point that splits the state into that many
  // buffers.
  const std::pair<unsigned, Layout> layouts[] = {
      {2, &WgpuStatevectorBackend::apply_circuit_k2},
      {4, &WgpuStatevectorBackend::apply_circuit_k4},
      {8, &WgpuStatevectorBackend::apply_circuit_k8},
      {16, &WgpuStatevectorBackend::apply_circuit_k16},
  };
  std::mt19937_64 rng(5);
  const unsigned n = 6;
  const Mat2<float> u = random_unitary(rng);
  const Mat4<float> u4 = random_unitary4(rng);
  // Named placements first: target on the split bit, control on it, and the
  // larger two-qubit operand on it in either order; then random lists.
  std::vector<std::vector<WgpuOp>> lists = {
      {WgpuOpSingle{n - 1, u}},
      {WgpuOpSingle{0, u}},
      {WgpuOpControlled1q{n - 1, 1, u}},
      {WgpuOpControlled1q{1, n - 1, u}},
      {WgpuOpTwo{n - 1, 2, u4}},
      {WgpuOpTwo{2, n - 1, u4}},
      {WgpuOpTwo{0, 1, u4}},
  };
  // Four random lists of 16 ops are added after the named placements.
  for (int i = 0; i < 4; ++i) lists.push_back(random_ops(n, 16, rng));

  for (size_t li = 0; li < lists.size(); ++li) {
    const State start = random_state(n, rng);
    State one = start;
    ASSERT_FALSE(backend.apply_circuit(one, lists[li]));
    for (const auto& [k, layout] : layouts) {
      State split = start;
      // Each K layout starts from the same state and must match the one-buffer result within 1e-6.
      const GpuStatus status = (backend.*layout)(split, lists[li], n);
      ASSERT_FALSE(status) << status->display();
      EXPECT_LT(max_abs_diff(split, one), 1e-6f) << "K=" << k << " list " << li;
    }
  }
}

// Past 65535 workgroups the dispatch folds into a second dimension: at N = 22
// the controlled program runs 2^22 invocations as (65535, 2, 1), and the
// second row's surplus invocations must do nothing.
TEST(StatevectorBackendTest, TwoDimensionalDispatchReachesEveryIndex) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  const unsigned n = 22;
  // The state is skipped if one binding cannot hold it: 2^22 amplitudes at 8 bytes each come to 32
  // MiB.
  if ((uint64_t{8} << n) > backend.max_storage_buffer_binding_size()) GTEST_SKIP() << "binding too small";
  // 2^22 invocations make 65536 workgroups, one more than a row holds, so y must be 2.
  ASSERT_EQ(dispatch_shape(uint64_t{1} << n).y, 2u);
  // Amplitude i holds i (exact in f32 below 2^24); CNOT(0 -> n-1) must move
  // every odd index's value across the top bit and leave the rest alone.
  State state(size_t{1} << n);
  for (size_t i = 0; i < state.size(); ++i) state[i] = {static_cast<float>(i), 0.0f};
  const std::vector<WgpuOp> ops = {WgpuOpControlled1q{0, n - 1, matrix_2x2<float>(Gate::make(GateKind::X))}};
  ASSERT_FALSE(backend.apply_circuit(state, ops));
  size_t wrong = 0;
  for (size_t i = 0; i < state.size(); ++i) {
    // Odd i has control bit 0 set, so its value comes from i with the top bit flipped. For
    // example, i=1 must hold 2^21+1.
    const size_t from = (i & 1) ? i ^ (size_t{1} << (n - 1)) : i;
    if (state[i].re != static_cast<float>(from) || state[i].im != 0.0f) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(StatevectorBackendTest, EmptyListSucceedsWithoutTouchingTheState) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  std::mt19937_64 rng(1);
  const State start = random_state(3, rng);
  State state = start;
  EXPECT_FALSE(backend.apply_circuit(state, {}));
  EXPECT_EQ(max_abs_diff(state, start), 0.0f);
}

TEST(StatevectorBackendTest, RefusesLengthsThatAreNotPowersOfTwo) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  std::mt19937_64 rng(2);
  const std::vector<WgpuOp> ops = {WgpuOpSingle{0, random_unitary(rng)}};
  // Lengths 0 and 1 are refused along with 3 and 6, so a state needs at least two amplitudes.
  for (size_t len : {0u, 1u, 3u, 6u}) {
    State state(len, Complex<float>{1.0f, 0.0f});
    const GpuStatus status = backend.apply_circuit(state, ops);
    ASSERT_TRUE(status) << len;
    EXPECT_EQ(status->kind, GpuErrorKind::Unsupported);
    EXPECT_EQ(status->payload, "state.len() = " + std::to_string(len) + " 는 2^k (k≥1) 이어야 함");
  }
}

TEST(StatevectorBackendTest, RefusesQubitCountsBeyondTheLayouts) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  // N=33 is refused outright, and N=31 is always accepted. N=32 is accepted only when the device
  // has the K=32 programs.
  const GpuStatus too_many = backend.check_qubit_count(33);
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->display(),
            "지원되지 않음: wgpu statevector: N=33 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  "
            "multi-GPU / out-of-core 영역 — backend='cpu' 또는 source 빌드 + cuda backend.");
  EXPECT_FALSE(backend.check_qubit_count(31));
  if (backend.has_k32_programs()) {
    EXPECT_FALSE(backend.check_qubit_count(32));
  } else {
    const GpuStatus k32 = backend.check_qubit_count(32);
    ASSERT_TRUE(k32);
    EXPECT_EQ(k32->payload,
              "wgpu statevector: N=32 는 K=32 buffer split 필요하지만 GPU 의 "
              "max_storage_buffers_per_shader_stage=" +
                  std::to_string(backend.max_storage_buffers_per_shader_stage()) +
                  " (≥33 필요).  Apple Metal (31) / Intel Arc (16) / lavapipe (16) 등에서 N=32 미지원.  N≤31 사용 "
                  "또는 backend='cpu' / cuda.");
    State state(4);
    // Without the K=32 programs, the k32 entry point refuses even an empty list.
    EXPECT_EQ(backend.apply_circuit_k32(state, {}, 2)->payload, "K=32 pipeline 미가용");
  }
}

// An invalid operation anywhere fails the whole call; nothing before it is applied.
TEST(StatevectorBackendTest, InvalidOperationsAreRefusedWithTheLayoutsText) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  std::mt19937_64 rng(9);
  const Mat2<float> u = random_unitary(rng);
  const Mat4<float> u4 = random_unitary4(rng);
  const unsigned n = 4;
  struct Case {
    WgpuOp bad;
    std::string one_buffer;
    std::string split;
  };
  // The one-buffer path and the split path word their refusals differently, and the split path
  // adds n_qubits.
  const Case cases[] = {
      {WgpuOpSingle{4, u}, "Single: target 4 가 범위 벗어남 (n_qubits=4)", "Single: target 4 >= n_qubits 4"},
      {WgpuOpTwo{1, 1, u4}, "Two: q0=1 q1=1 잘못됨", "Two: q0=1 q1=1 잘못됨 (n_qubits=4)"},
      {WgpuOpTwo{0, 7, u4}, "Two: q0=0 q1=7 잘못됨", "Two: q0=0 q1=7 잘못됨 (n_qubits=4)"},
      {WgpuOpControlled1q{2, 2, u}, "Controlled1q: ctrl=2 tgt=2 잘못됨",
       "Controlled1q: ctrl=2 tgt=2 잘못됨 (n_qubits=4)"},
      {WgpuOpControlled1q{5, 0, u}, "Controlled1q: ctrl=5 tgt=0 잘못됨",
       "Controlled1q: ctrl=5 tgt=0 잘못됨 (n_qubits=4)"},
  };
  for (const Case& c : cases) {
    // The bad op sits between two valid ones. The checks below require the state to be unchanged,
    // so the op before it is not applied either.
    const std::vector<WgpuOp> ops = {WgpuOpSingle{0, u}, c.bad, WgpuOpSingle{1, u}};
    const State start = random_state(n, rng);
    State one = start, split = start;
    const GpuStatus a = backend.apply_circuit(one, ops);
    const GpuStatus b = backend.apply_circuit_k4(split, ops, n);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, GpuErrorKind::Unsupported);
    EXPECT_EQ(a->payload, c.one_buffer);
    EXPECT_EQ(b->payload, c.split);
    EXPECT_EQ(max_abs_diff(one, start), 0.0f);
    EXPECT_EQ(max_abs_diff(split, start), 0.0f);
  }
}

TEST(StatevectorBackendTest, ReductionsAndCollapse) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  // |0...0> over more than one workgroup, and |1> of one qubit.
  auto norm = backend.norm_sq(basis_state(9, 0));
  ASSERT_EQ(norm.index(), 0u);
  EXPECT_DOUBLE_EQ(std::get<double>(norm), 1.0);
  auto p0 = backend.qubit_prob_zero(basis_state(1, 1), 0);
  ASSERT_EQ(p0.index(), 0u);
  EXPECT_DOUBLE_EQ(std::get<double>(p0), 0.0);

  std::mt19937_64 rng(4);
  State state = random_state(8, rng);
  double cpu_p0 = 0.0;
  for (size_t i = 0; i < state.size(); ++i)
    if (((i >> 3) & 1) == 0) cpu_p0 += double(state[i].re) * state[i].re + double(state[i].im) * state[i].im;
  auto gpu_p0 = backend.qubit_prob_zero(state, 3);
  ASSERT_EQ(gpu_p0.index(), 0u);
  EXPECT_NEAR(std::get<double>(gpu_p0), cpu_p0, 1e-5);

  // Collapse onto qubit 3 = 1: the other half is zeroed, the rest rescaled.
  State collapsed = state;
  // The last argument is the probability of the chosen outcome, here outcome 1, so 1 - cpu_p0.
  // Kept amplitudes are divided by its square root.
  ASSERT_FALSE(backend.collapse(collapsed, 3, 1, 1.0 - cpu_p0));
  for (size_t i = 0; i < state.size(); ++i) {
    if (((i >> 3) & 1) == 0) {
      EXPECT_EQ(collapsed[i], (Complex<float>{0.0f, 0.0f}));
    } else {
      EXPECT_NEAR(collapsed[i].re, state[i].re / std::sqrt(1.0 - cpu_p0), 1e-5);
    }
  }
  auto after = backend.norm_sq(collapsed);
  ASSERT_EQ(after.index(), 0u);
  EXPECT_NEAR(std::get<double>(after), 1.0, 1e-5);

  // Qubit 8 lies outside an 8-qubit state, so the result holds the error alternative.
  EXPECT_EQ(backend.qubit_prob_zero(state, 8).index(), 1u);
  // An outcome probability of zero is refused, since nothing could be rescaled by it.
  EXPECT_EQ(backend.collapse(collapsed, 3, 1, 0.0)->kind, GpuErrorKind::Unsupported);
}

// Every program text is valid WGSL, including the K = 32 ones that only
// devices with 33 or more storage buffers per stage build.
TEST(StatevectorBackendTest, EveryProgramTextCompiles) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  // Checks every layout with each of the three gate programs, including the K=32 programs this
  // device may not build.
  for (unsigned s = 0; s < kLayoutCount; ++s)
    for (GateProgram kind : {GateProgram::Single, GateProgram::Two, GateProgram::Controlled}) {
      const std::string name = gate_program_name(kind, layout_buffers(s));
      const auto error = backend.wgsl_error(name, gate_program_wgsl(kind, layout_buffers(s)));
      EXPECT_FALSE(error) << name << ": " << *error;
    }
  // Broken text must produce an error, which shows the check really compiles the text.
  EXPECT_TRUE(backend.wgsl_error("broken", "fn main( {"));
  // Names gain a _k suffix with the buffer count, and the one-buffer layout has no suffix.
  EXPECT_EQ(gate_program_name(GateProgram::Controlled, 32), "controlled_1q_k32");
  EXPECT_EQ(gate_program_name(GateProgram::Two, 1), "two_qubit");
}

// Runs on the shared backend from several threads are independent.
TEST(StatevectorBackendTest, ConcurrentCallsShareTheBackend) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::statevector_backend);
  // Each thread reruns its own list five times from its own start. Errors are stored per thread
  // and checked after the join.
  constexpr int kThreads = 4;
  std::vector<State> starts, results(kThreads), expected;
  std::vector<std::vector<WgpuOp>> lists;
  std::mt19937_64 rng(13);
  for (int t = 0; t < kThreads; ++t) {
    starts.push_back(random_state(5, rng));
    lists.push_back(random_ops(5, 12, rng));
    expected.push_back(apply_on_cpu(starts.back(), lists.back()));
  }
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep) {
        results[t] = starts[t];
        if (auto e = backend.apply_circuit(results[t], lists[t])) errors[t] = e->display();
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "");
    EXPECT_LT(max_abs_diff(results[t], expected[t]), 2e-6f) << t;
  }
}

}  // namespace
}  // namespace velmora::gpu
