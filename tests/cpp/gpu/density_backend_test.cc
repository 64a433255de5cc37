/*
 * Tests the GPU density-matrix backend against hand-worked states and against the CPU
 * DensityMatrix<float> run on the same operations. Each test binds the shared backend through
 * VELMORA_GPU_BACKEND_OR_SKIP, which skips when no GPU is usable. It builds a 4^n-entry rho
 * starting at |0..0><0..0|, passes a list of WgpuDensityOp variants to apply_circuit and compares
 * the result. apply_circuit returns an empty status on success, so ASSERT_FALSE means the list
 * ran. A set status carries an Unsupported error whose text is checked exactly, and a refused list
 * must leave rho untouched.
 */
#include "velmora/gpu/density_backend.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gpu/gpu_testing.h"
#include "velmora/core/density.h"
#include "velmora/core/noise.h"

namespace velmora::gpu {
namespace {

using testing::max_abs_diff;
using testing::random_unitary;
using testing::random_unitary4;

using Rho = std::vector<Complex<float>>;

// The CPU density matrix in 32-bit precision, as the reference.
DensityMatrix<float> apply_on_cpu(uint32_t n, const std::vector<WgpuDensityOp>& ops) {
  DensityMatrix<float> rho(n);
  // Applies the ops in list order. Any alternative that is not single, two-qubit or controlled is
  // taken as a one-qubit Kraus channel; std::get throws bad_variant_access if it is anything else.
  for (const WgpuDensityOp& op : ops) {
    if (const auto* s = std::get_if<WgpuDensitySingle>(&op)) {
      rho.apply_unitary_1q(s->m, s->target);
    } else if (const auto* t = std::get_if<WgpuDensityTwo>(&op)) {
      rho.apply_unitary_2q(t->m, t->q0, t->q1);
    } else if (const auto* c = std::get_if<WgpuDensityControlled1q>(&op)) {
      rho.apply_controlled_1q(c->m, c->ctrl, c->tgt);
    } else {
      const auto& k = std::get<WgpuDensityKraus1q>(op);
      rho.apply_kraus_1q(k.ops, k.target);
    }
  }
  return rho;
}

Rho zero_state(uint32_t n) {
  // The matrix has 2^n rows of 2^n entries, so n=2 gives 16. Entry 0 is the (0,0) element, which
  // makes this the pure state |0..0><0..0|.
  Rho rho(size_t{1} << (2 * n), Complex<float>{0.0f, 0.0f});
  rho[0] = {1.0f, 0.0f};
  return rho;
}

std::vector<Mat2<float>> channel(NoiseKind kind, double p) {
  // Builds the float Kraus set for one channel of the given kind and strength p.
  return kraus_operators<float>(NoiseChannel{kind, p});
}

TEST(DensityBackendTest, HadamardOnZeroGivesAllHalves) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::density_backend);
  Rho rho = zero_state(1);
  // H|0> gives |+><+|, so for n=1 all four entries must be 0.5 with exactly zero imaginary parts.
  const std::vector<WgpuDensityOp> ops = {WgpuDensitySingle{0, matrix_2x2<float>(Gate::make(GateKind::H))}};
  ASSERT_FALSE(backend.apply_circuit(rho, 1, ops));
  for (const auto& e : rho) {
    EXPECT_NEAR(e.re, 0.5f, 1e-7f);
    EXPECT_EQ(e.im, 0.0f);
  }
}

TEST(DensityBackendTest, FullAmplitudeDampingSendsOneToZero) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::density_backend);
  Rho rho(4, Complex<float>{0.0f, 0.0f});
  rho[3] = {1.0f, 0.0f};  // |1><1|
  // At p=1, amplitude damping moves all of |1>'s population to |0>. The result must therefore
  // equal |0><0| with zero tolerance.
  const std::vector<WgpuDensityOp> ops = {WgpuDensityKraus1q{0, channel(NoiseKind::AmplitudeDamping, 1.0)}};
  ASSERT_FALSE(backend.apply_circuit(rho, 1, ops));
  EXPECT_EQ(max_abs_diff(rho, zero_state(1)), 0.0f);
}

TEST(DensityBackendTest, RandomNoisyCircuitsMatchCpuDensityMatrix) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::density_backend);
  std::mt19937_64 rng(21);
  const NoiseKind kinds[] = {NoiseKind::BitFlip, NoiseKind::PhaseFlip, NoiseKind::Depolarizing,
                             NoiseKind::AmplitudeDamping};
  for (uint32_t n : {2u, 3u, 5u}) {
    std::vector<WgpuDensityOp> ops;
    for (int i = 0; i < 20; ++i) {
      const uint64_t a = rng() % n;
      // b is redrawn until it differs from a, so two-qubit and controlled ops always get distinct
      // qubits. Single and Kraus ops use only a.
      uint64_t b = rng() % n;
      while (b == a) b = rng() % n;
      switch (rng() % 4) {
        case 0: ops.push_back(WgpuDensitySingle{a, random_unitary(rng)}); break;
        case 1: ops.push_back(WgpuDensityTwo{a, b, random_unitary4(rng)}); break;
        case 2: ops.push_back(WgpuDensityControlled1q{a, b, random_unitary(rng)}); break;
        default:
          // The strength is 0.05 + 0.4·r/100 with r in 0..99, so p lies in [0.05, 0.446]; for
          // example, r=50 gives 0.25.
          ops.push_back(WgpuDensityKraus1q{a, channel(kinds[rng() % 4], 0.05 + 0.4 * double(rng() % 100) / 100)});
          break;
      }
    }
    Rho rho = zero_state(n);
    ASSERT_FALSE(backend.apply_circuit(rho, n, ops)) << n;
    // Compares entry by entry with the CPU reference; 5e-6 allows float rounding across 20 mixed
    // ops.
    EXPECT_LT(max_abs_diff(rho, apply_on_cpu(n, ops).data()), 5e-6f) << "n=" << n;
  }
}

TEST(DensityBackendTest, TwoQubitOperandOrderIsTheOperationsOwn) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::density_backend);
  std::mt19937_64 rng(8);
  const Mat4<float> m = random_unitary4(rng);
  // The same operation written on (0, 2): local indices 1 and 2 exchanged.
  Mat4<float> exchanged{};
  // Swapping local indices 1 and 2 exchanges which operand supplies the low bit (k = b(q0) + 2
  // b(q1)). Hence exchanged on (0, 2) is the same operation as m on (2, 0).
  constexpr size_t perm[4] = {0, 2, 1, 3};
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) exchanged[r * 4 + c] = m[perm[r] * 4 + perm[c]];
  // Both operand qubits are first set to random states, so a wrong operand order changes the
  // result rather than acting on |0> alone.
  const WgpuDensityOp prep = WgpuDensitySingle{2, random_unitary(rng)};
  const WgpuDensityOp prep0 = WgpuDensitySingle{0, random_unitary(rng)};
  Rho a = zero_state(3), b = zero_state(3);
  const std::vector<WgpuDensityOp> high_first = {prep, prep0, WgpuDensityTwo{2, 0, m}};
  const std::vector<WgpuDensityOp> low_first = {prep, prep0, WgpuDensityTwo{0, 2, exchanged}};
  ASSERT_FALSE(backend.apply_circuit(a, 3, high_first));
  ASSERT_FALSE(backend.apply_circuit(b, 3, low_first));
  // The two spellings must agree on the GPU, and the first must also match the CPU.
  EXPECT_LT(max_abs_diff(a, b), 1e-6f);
  EXPECT_LT(max_abs_diff(a, apply_on_cpu(3, high_first).data()), 2e-6f);
}

TEST(DensityBackendTest, RefusalsLeaveRhoUnchanged) {
  VELMORA_GPU_BACKEND_OR_SKIP(backend, testing::density_backend);
  std::mt19937_64 rng(2);
  const Mat2<float> u = random_unitary(rng);
  const auto ad = channel(NoiseKind::AmplitudeDamping, 0.3);
  // Five copies of u, one more operator than the accepted Kraus count.
  std::vector<Mat2<float>> five(5, u);
  struct Case {
    WgpuDensityOp bad;
    std::string text;
  };
  // Each bad op follows a valid gate on qubit 0. rho must still equal |00><00| afterwards, so even
  // that earlier gate is not applied.
  const Case cases[] = {
      {WgpuDensitySingle{2, u}, "Single target 2 >= n_qubits 2"},
      {WgpuDensityTwo{1, 1, random_unitary4(rng)}, "Two q0=1 q1=1 잘못됨"},
      {WgpuDensityTwo{0, 3, random_unitary4(rng)}, "Two q0=0 q1=3 잘못됨"},
      {WgpuDensityControlled1q{0, 0, u}, "Controlled1q ctrl=0 tgt=0 잘못됨"},
      {WgpuDensityKraus1q{2, ad}, "Kraus1q target 2 >= n_qubits 2"},
      {WgpuDensityKraus1q{0, five}, "Kraus1q: ops 개수 5 (1..=4 만 지원)"},
      {WgpuDensityKraus1q{0, {}}, "Kraus1q: ops 개수 0 (1..=4 만 지원)"},
      // The target is checked before the count.
      {WgpuDensityKraus1q{7, five}, "Kraus1q target 7 >= n_qubits 2"},
  };
  for (const Case& c : cases) {
    Rho rho = zero_state(2);
    const std::vector<WgpuDensityOp> ops = {WgpuDensitySingle{0, u}, c.bad};
    const GpuStatus status = backend.apply_circuit(rho, 2, ops);
    ASSERT_TRUE(status) << c.text;
    EXPECT_EQ(status->kind, GpuErrorKind::Unsupported);
    EXPECT_EQ(status->payload, c.text);
    EXPECT_EQ(max_abs_diff(rho, zero_state(2)), 0.0f);
  }

  // 15 entries cannot hold a 4×4 matrix for n=2 (dim²=16), so the call is refused even with an
  // empty op list.
  Rho short_rho(15);
  const GpuStatus len = backend.apply_circuit(short_rho, 2, {});
  ASSERT_TRUE(len);
  EXPECT_EQ(len->display(), "지원되지 않음: rho.len() = 15 가 dim²=16 와 다름");

  Rho rho = zero_state(2);
  // With the right length, an empty list succeeds.
  EXPECT_FALSE(backend.apply_circuit(rho, 2, {}));
}

}  // namespace
}  // namespace velmora::gpu
