/*
 * Runs circuits through the WebGPU state-vector and density entry points and checks them against
 * the CPU engine's 32-bit runs with the same seed. It also checks how WebGPU failures turn into
 * GpuError payloads with advice, and the memory note printed for large states. Each run returns a
 * GpuOutcome, which the small helpers unwrap into a result or into error text. Tests that need an
 * adapter derive from GpuEnginePathTest and skip when none is found, while the refusal and
 * conversion tests run without a GPU.
 */
#include "velmora/sim/gpu_path.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/gpu_testing.h"
#include "velmora/core/panic.h"

namespace velmora::gpu {
namespace {

using sim::Circuit;
using sim::Counts;

// Fixed suffix that every converted payload and its display text must end with; the tests peel it
// off to reach the advice in front of it.
constexpr const char* kNote = "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)";

// Sums the count of every key, so tests can check that the shots add up to exactly the number
// requested.
uint64_t total(const Counts& counts) {
  uint64_t n = 0;
  for (const auto& [key, c] : counts) n += c;
  return n;
}

// The outcome's result (moved out), or the test fails with the error's text.
sim::SimulationResult result_of(GpuOutcome outcome) {
  if (auto* r = std::get_if<sim::SimulationResult>(&outcome)) return std::move(*r);
  ADD_FAILURE() << std::get<GpuError>(outcome).display();
  return sim::StatevectorF32{};
}

// Unwraps one level further to the f32 state-vector alternative; any other result kind is a
// recorded failure and a default value is returned.
sim::StatevectorF32 statevector_of(GpuOutcome outcome) {
  sim::SimulationResult r = result_of(std::move(outcome));
  if (auto* sv = std::get_if<sim::StatevectorF32>(&r)) return std::move(*sv);
  ADD_FAILURE() << "not a StatevectorF32 result";
  return {};
}

sim::DensityF32 density_of(GpuOutcome outcome) {
  sim::SimulationResult r = result_of(std::move(outcome));
  if (auto* d = std::get_if<sim::DensityF32>(&r)) return std::move(*d);
  ADD_FAILURE() << "not a DensityF32 result";
  return {};
}

// Returns the error's display text, or a marker when the run succeeded, so an EXPECT_EQ against
// the expected message prints a readable difference.
std::string error_text(const GpuOutcome& outcome) {
  const auto* e = std::get_if<GpuError>(&outcome);
  return e ? e->display() : "<no error>";
}

// The CPU engine's 32-bit state-vector run, as the reference.
sim::StatevectorF32 cpu_statevector(const Circuit& c, uint64_t shots, uint64_t seed) {
  // Same seed and F32 precision as the GPU run, so the counts come from the same draws and the
  // amplitudes agree within float tolerance.
  sim::ExecutionEngine e;
  e.seed = seed;
  e.precision = sim::Precision::F32;
  e.backend = sim::BackendKind::Statevector;
  return std::get<sim::StatevectorF32>(sim::run(e, c, shots));
}

sim::DensityF32 cpu_density(const Circuit& c, uint64_t shots, uint64_t seed) {
  sim::ExecutionEngine e;
  e.seed = seed;
  e.precision = sim::Precision::F32;
  e.backend = sim::BackendKind::DensityMatrix;
  return std::get<sim::DensityF32>(sim::run(e, c, shots));
}

// Random gates of every kind the GPU maps (no Toffoli / Fredkin).
void add_random_gates(Circuit& c, size_t count, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  // The qubit count must be at least 1, because every operand is taken modulo it.
  const uint64_t n = c.n_qubits;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t a = rng() % n;
    uint64_t b = rng() % n;
    while (n > 1 && b == a) b = rng() % n;
    // Relies on gate tags 0 to 27 being the kinds the GPU maps; Toffoli and Fredkin are never
    // drawn.
    const auto kind = static_cast<GateKind>(rng() % 28);  // tags 0..27
    // Four angles are drawn for every gate, so the generator advances by the same amount whatever
    // kind was picked.
    const Gate g = Gate::make(kind, angle(rng), angle(rng), angle(rng), angle(rng));
    if (g.arity() == 1) {
      c.add_gate(g, {a});
    } else if (n > 1) {
      c.add_gate(g, {a, b});
    }
  }
}

// Each message is converted, and the payload must be the fixed head, then the advice (or nothing),
// then the note. For example, "Zoom level exceeded" lowercased contains "oom", so it gets the
// memory advice.
TEST(FatalErrorConversionTest, AdviceByMessage) {
  struct Case {
    std::string message;
    std::string advice_start;  // empty: no advice
  };
  const Case cases[] = {
      {"wgpu error: Out of Memory: device", " — GPU/unified memory 부족."},
      {"Device::create_buffer OutOfMemory", " — GPU/unified memory 부족."},
      {"not enough memory for staging", " — GPU/unified memory 부족."},
      {"memory allocation failed (std::bad_alloc)", " — GPU/unified memory 부족."},
      {"Zoom level exceeded", " — GPU/unified memory 부족."},  // "oom" in the lowercase copy
      {"Buffer size 2147483651 is greater than the maximum buffer size (2147483647)",
       " — 회로 크기가 GPU buffer 한계 초과."},
      {"exceeds max buffer size", " — 회로 크기가 GPU buffer 한계 초과."},
      {"buffer size 99 is odd", ""},  // the buffer-size test keeps letter case
      {"Each current dispatch group size dimension ([70000, 1, 1]) must be less or equal to 65535",
       " — workgroup dispatch 한계 초과."},
      {"limit workgroups_per_dimension", " — workgroup dispatch 한계 초과."},
      {"Buffer binding 0 range 268435456 exceeds `max_*_buffer_binding_size` limit 134217728",
       " — storage buffer binding 한계 초과."},
      {"qubit 수는 1 이상이어야 합니다", ""},
  };
  for (const Case& c : cases) {
    const GpuError e = fatal_error_to_gpu_error("wgpu statevector", c.message);
    EXPECT_EQ(e.kind, GpuErrorKind::Other);
    const std::string head = "wgpu statevector panic: " + c.message;
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(e.payload.rfind(head, 0), 0u) << e.payload;
    const std::string rest = e.payload.substr(head.size());
    // Guards the following substr calls against a rest shorter than the note.
    ASSERT_GE(rest.size(), std::string(kNote).size());
    EXPECT_EQ(rest.substr(rest.size() - std::string(kNote).size()), kNote);
    // The advice is whatever sits between the head and the note; an empty string means no rule
    // matched.
    const std::string advice = rest.substr(0, rest.size() - std::string(kNote).size());
    if (c.advice_start.empty()) {
      EXPECT_EQ(advice, "") << c.message;
    } else {
      EXPECT_EQ(advice.rfind(c.advice_start, 0), 0u) << c.message << " -> " << advice;
    }
  }
  // display() puts "GPU error: " in front of the payload.
  EXPECT_EQ(fatal_error_to_gpu_error("wgpu density", "x").display(),
            std::string("GPU error: wgpu density panic: x") + kNote);
  // The memory advice in full, including the per-N state-vector sizes.
  EXPECT_EQ(fatal_error_to_gpu_error("wgpu density", "Zoom").payload,
            "wgpu density panic: Zoom — GPU/unified memory 부족.  다른 프로세스 종료 후 재시도 또는 "
            "method='statevector' (CPU 호스트 RAM) 사용 권장.  사용자 환경에 따라 N 별 sv 크기는 N=28→2 GiB, "
            "N=29→4 GiB, N=30→8 GiB, N=31→16 GiB, N=32→32 GiB (f32) — intermediate buffer 추가 1~2 GiB 필요" +
                std::string(kNote));
}

TEST(FatalErrorConversionTest, PayloadKinds) {
  // Converts the exception in flight. FatalError and runtime_error give their message, a
  // non-exception value gives a fixed placeholder, and bad_alloc must at least bring the memory
  // advice.
  auto convert = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return fatal_error_to_gpu_error("wgpu statevector", std::current_exception()).payload;
    }
    // A lambda that throws nothing yields a marker that fails every comparison.
    return std::string("<nothing thrown>");
  };
  EXPECT_EQ(convert([] { throw FatalError("qubit 수는 1 이상이어야 합니다"); }),
            std::string("wgpu statevector panic: qubit 수는 1 이상이어야 합니다") + kNote);
  EXPECT_EQ(convert([] { throw std::runtime_error("kaput"); }), std::string("wgpu statevector panic: kaput") + kNote);
  EXPECT_EQ(convert([] { throw 42; }), std::string("wgpu statevector panic: (non-string panic payload)") + kNote);
  EXPECT_NE(convert([] { throw std::bad_alloc(); }).find(" — GPU/unified memory 부족."), std::string::npos);
}

// A note appears only from 4 GiB up, at 8 bytes per f32 amplitude. N=28 is 8·2^28 = 2 GiB, so no
// note; N=29 is 4 GiB and gets one; N=31 is 16 GiB.
TEST(MemoryNoteTest, FromFourGiBUp) {
  EXPECT_FALSE(wgpu_memory_note(0));
  EXPECT_FALSE(wgpu_memory_note(28));
  EXPECT_EQ(*wgpu_memory_note(29),
            "[velmora] info: wgpu statevector N=29 → statevector 4.00 GiB.  GPU/unified memory 충분한지 확인 권장 "
            "(intermediate buffer 추가 1~2 GiB 필요).\n");
  EXPECT_NE(wgpu_memory_note(31)->find("N=31 → statevector 16.00 GiB."), std::string::npos);
  // 8 * 2^N saturates at the largest 64-bit value past N = 60.
  EXPECT_NE(wgpu_memory_note(64)->find("N=64 → statevector 17179869184.00 GiB."), std::string::npos);
}

// Refusals that need no GPU: they come before the backend is obtained.
TEST(EnginePathRefusalTest, ThreeQubitGatesAndDynamicDensity) {
  // 29 qubits, so the memory note goes to stderr even though the Toffoli is refused before any GPU
  // is needed.
  Circuit big(29);
  big.h(0);
  big.ccx(0, 1, 2);
  ::testing::internal::CaptureStderr();
  const GpuOutcome refused = run_wgpu_statevector(7, big, 10);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error_text(refused),
            "지원되지 않음: wgpu statevector: 3-qubit gate Toffoli 는 v0.5.x patch — qc.transpile() 으로 분해 후 "
            "backend='wgpu' 사용 또는 backend='cpu' 사용");
  EXPECT_NE(err.find("N=29 → statevector 4.00 GiB."), std::string::npos) << err;

  // 28 qubits is 2 GiB, below the note's threshold, so nothing with the tag is printed.
  Circuit smaller(28);
  smaller.cswap(0, 1, 2);
  ::testing::internal::CaptureStderr();
  const GpuOutcome refused28 = run_wgpu_statevector(7, smaller, 10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[velmora]"), std::string::npos);
  EXPECT_NE(error_text(refused28).find("3-qubit gate Fredkin 는"), std::string::npos);

  Circuit dm(3);
  dm.h(0);
  dm.ccx(0, 1, 2);
  EXPECT_EQ(error_text(run_wgpu_density(7, dm, 10)),
            "지원되지 않음: wgpu density: 3-qubit gate Toffoli 는 v0.5.x — backend='cpu' 사용");
  dm.reset(0);  // dynamic: refused first, whatever else the circuit holds
  EXPECT_EQ(error_text(run_wgpu_density(7, dm, 10)),
            "지원되지 않음: wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch — "
            "backend='cpu' + method='density_matrix' 사용");
}

// On the per-shot path the backend is obtained first, so a missing GPU is
// reported before the 3-qubit gate.
TEST(EnginePathRefusalTest, PerShotPathObtainsTheBackendFirst) {
  // The backend is obtained first here, so the outcome depends on whether an adapter exists.
  testing::use_configured_wgpu_library();
  Circuit c(3);
  c.ccx(0, 1, 2);
  // The noise channel sends the run down the per-shot path.
  c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 0);
  const GpuOutcome out = run_wgpu_statevector(7, c, 5);
  ASSERT_TRUE(std::holds_alternative<GpuError>(out));
  if (testing::gpu_available()) {
    EXPECT_NE(error_text(out).find("3-qubit gate Toffoli"), std::string::npos) << error_text(out);
  } else {
    EXPECT_TRUE(testing::means_no_gpu(std::get<GpuError>(out))) << error_text(out);
  }
}

// Every test of this fixture is skipped when no GPU adapter can be found.
class GpuEnginePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::gpu_available()) GTEST_SKIP() << "no GPU adapter";
  }
};

TEST_F(GpuEnginePathTest, RandomStaticCircuitsMatchCpuEngine) {
  std::mt19937_64 rng(17);
  // Sizes 1, 3 and 6. With n=1, add_random_gates places only single-qubit gates.
  for (uint64_t n : {1u, 3u, 6u}) {
    Circuit c(n);
    add_random_gates(c, 30, rng);
    c.global_phase = 0.3;
    c.measure_all();
    const auto gpu = statevector_of(run_wgpu_statevector(99, c, 500));
    const auto cpu = cpu_statevector(c, 500, 99);
    // 5e-6 allows for f32 rounding differences between the GPU and CPU kernels over 30 gates.
    EXPECT_LT(testing::max_abs_diff(gpu.state.amplitudes, cpu.state.amplitudes), 5e-6f) << "n=" << n;
    EXPECT_EQ(gpu.state.n_qubits, n);
    EXPECT_EQ(total(gpu.counts), 500u);
    // measure_all gives one key character per qubit.
    for (const auto& [key, count] : gpu.counts) EXPECT_EQ(key.size(), n);
    // A seed reproduces the counts.
    EXPECT_EQ(statevector_of(run_wgpu_statevector(99, c, 500)).counts, gpu.counts);
  }
}

TEST_F(GpuEnginePathTest, BellAndSingleQubitCounts) {
  Circuit bell(2);
  bell.h(0);
  bell.cx(0, 1);
  bell.measure_all();
  const auto r = statevector_of(run_wgpu_statevector(7, bell, 1000));
  EXPECT_EQ(total(r.counts), 1000u);
  // The Bell state yields only the correlated outcomes 00 and 11.
  for (const auto& [key, count] : r.counts) EXPECT_TRUE(key == "00" || key == "11") << key;
  const float h = static_cast<float>(kFracSqrt2);
  // Amplitudes 0 and 3 (both qubits 0 and both qubits 1) each hold 1/√2.
  EXPECT_NEAR(r.state.amplitudes[0].re, h, 1e-6f);
  EXPECT_NEAR(r.state.amplitudes[3].re, h, 1e-6f);

  Circuit one(1);
  one.h(0);
  one.measure_all();
  // H on one qubit over 1000 shots must show both outcomes, and seed 5 must reproduce them
  // exactly.
  const Counts first = statevector_of(run_wgpu_statevector(5, one, 1000)).counts;
  EXPECT_EQ(total(first), 1000u);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(statevector_of(run_wgpu_statevector(5, one, 1000)).counts, first);
}

TEST_F(GpuEnginePathTest, MeasureMapAndZeroShots) {
  // Qubit 0 into cbit 2 of three: keys end in "00".
  Circuit c(2);
  c.x(0);
  c.measure(0, 2);
  const auto r = statevector_of(run_wgpu_statevector(3, c, 20));
  // x(0) makes the outcome deterministic. Cbit 2 is the leftmost key character, so all 20 shots
  // read "100".
  EXPECT_EQ(r.counts, (Counts{{"100", 20}}));

  // With zero shots the state still comes back: x(0) leaves amplitude 1 at exactly 1.
  const auto none = statevector_of(run_wgpu_statevector(3, c, 0));
  EXPECT_TRUE(none.counts.empty());
  EXPECT_EQ(none.state.amplitudes[1], (Complex<float>{1.0f, 0.0f}));

  // shots = 0 on the per-shot path: one run, no counts.
  Circuit noisy(2);
  noisy.x(1);
  noisy.add_noise(NoiseChannel{NoiseKind::PhaseFlip, 0.5}, 0);
  noisy.measure_all();
  // x(1) puts the state at index 2; the phase flip acts on qubit 0, which is |0>, so the magnitude
  // stays 1 whichever trajectory is drawn.
  const auto once = statevector_of(run_wgpu_statevector(3, noisy, 0));
  EXPECT_TRUE(once.counts.empty());
  EXPECT_NEAR(std::abs(once.state.amplitudes[2].re), 1.0f, 1e-6f);
}

TEST_F(GpuEnginePathTest, PerShotPaths) {
  // Noise, no classical control: one full-register key per run.
  Circuit noisy(3);
  noisy.h(0);
  noisy.add_noise(NoiseChannel{NoiseKind::Depolarizing, 0.2}, 0);
  noisy.cx(0, 1);
  noisy.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.3}, 2);
  noisy.measure_all();
  const auto r = statevector_of(run_wgpu_statevector(11, noisy, 100));
  EXPECT_EQ(total(r.counts), 100u);
  for (const auto& [key, count] : r.counts) EXPECT_EQ(key.size(), 3u);

  // Dynamic and measuring nothing: the classical-register key of every run.
  Circuit dynamic(2);
  dynamic.h(0);
  dynamic.reset(0);
  dynamic.h(1);
  // Nothing is measured, so the two-bit register stays zero and every one of the 10 runs gives
  // "00".
  dynamic.n_cbits = 2;
  EXPECT_EQ(statevector_of(run_wgpu_statevector(11, dynamic, 10)).counts, (Counts{{"00", 10}}));
}

// Host instructions see the GPU's state and the GPU sees theirs: a mid-circuit
// measurement drives a conditional gate, with the same draws as the CPU engine.
TEST_F(GpuEnginePathTest, DynamicCircuitsMatchCpuEngine) {
  Circuit c(3);
  c.h(0);
  c.ry(1, 0.7);
  c.measure(0, 0);
  c.x(2);
  // Conditions the preceding x(2) on cbit 0 being 1, so the mid-circuit outcome decides the gate.
  c.c_if_last({0}, 1);
  c.cx(1, 2);
  c.measure(1, 1);
  c.measure(2, 2);
  const auto gpu = statevector_of(run_wgpu_statevector(23, c, 200));
  const auto cpu = cpu_statevector(c, 200, 23);
  // Same seed 23, so the counts must agree exactly, not just in distribution.
  EXPECT_EQ(gpu.counts, cpu.counts);
  EXPECT_LT(testing::max_abs_diff(gpu.state.amplitudes, cpu.state.amplitudes), 1e-6f);

  // Deterministic: x(0) measured into cbit 0 drives x(1).
  Circuit d(2);
  d.x(0);
  d.measure(0, 0);
  d.x(1);
  d.c_if_last({0}, 1);
  d.measure_all();
  // Qubit 0 is 1 after x(0), so x(1) always fires and all 7 shots read "11".
  EXPECT_EQ(statevector_of(run_wgpu_statevector(1, d, 7)).counts, (Counts{{"11", 7}}));
}

TEST_F(GpuEnginePathTest, GlobalPhaseIsApplied) {
  Circuit c(1);
  c.x(0);
  c.global_phase = std::numbers::pi / 2;
  // X then a global phase of π/2 multiplies amplitude 1 by i, giving re 0 and im 1; no seed is
  // needed with zero shots.
  const auto r = statevector_of(run_wgpu_statevector(std::nullopt, c, 0));
  EXPECT_NEAR(r.state.amplitudes[1].re, 0.0f, 1e-7f);
  EXPECT_NEAR(r.state.amplitudes[1].im, 1.0f, 1e-7f);
}

TEST_F(GpuEnginePathTest, DensityRunsMatchCpuDensityEngine) {
  std::mt19937_64 rng(31);
  for (uint64_t n : {1u, 2u, 4u}) {
    Circuit c(n);
    add_random_gates(c, 12, rng);
    // Amplitude damping on qubit 0 and depolarizing on the last qubit are placed between the two
    // random gate layers.
    c.add_noise(NoiseChannel{NoiseKind::AmplitudeDamping, 0.3}, 0);
    add_random_gates(c, 12, rng);
    c.add_noise(NoiseChannel{NoiseKind::Depolarizing, 0.1}, n - 1);
    c.global_phase = 1.0;  // leaves rho unchanged
    c.measure_all();
    const auto gpu = density_of(run_wgpu_density(5, c, 300));
    const auto cpu = cpu_density(c, 300, 5);
    EXPECT_LT(testing::max_abs_diff(gpu.density.data(), cpu.density.data()), 5e-6f) << "n=" << n;
    EXPECT_EQ(total(gpu.counts), 300u);
  }

  // A bit flip of p = 0.1 from one deterministic evolution: about 10 % ones.
  Circuit flip(1);
  flip.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.1}, 0);
  flip.measure(0, 0);
  const auto r = density_of(run_wgpu_density(2, flip, 10000));
  // 10000 shots at p=0.1 give a mean of 1000 ones with a standard deviation of √(10000·0.1·0.9) =
  // 30, so ±150 is five deviations.
  EXPECT_NEAR(static_cast<double>(r.counts.at("1")), 1000.0, 150.0);
  EXPECT_NEAR(r.density.at(1, 1).re, 0.1f, 1e-6f);
}

// Failures inside the WebGPU implementation surface as fatal errors, which
// the checked entry converts with advice.
TEST_F(GpuEnginePathTest, FatalErrorsOnThePathConvertWithAdvice) {
  // A zero-qubit state throws FatalError out of this entry rather than returning a GpuError; the
  // conversion is applied by hand.
  Circuit empty(0);
  try {
    run_wgpu_statevector(1, empty, 1);
    ADD_FAILURE() << "a 0-qubit state must be a fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(fatal_error_to_gpu_error("wgpu statevector", std::current_exception()).display(),
              std::string("GPU error: wgpu statevector panic: qubit 수는 1 이상이어야 합니다") + kNote);
  }

  // A state larger than one storage binding may hold (only where that limit is small).
  const auto backend = std::get<0>(testing::statevector_backend());
  const uint64_t limit = backend->max_storage_buffer_binding_size();
  // Runs only where the device's binding limit is at most 2^28 bytes, so the oversized state stays
  // small.
  if (limit == 0 || limit > (uint64_t{1} << 28)) return;
  // For example, a limit of 2^27 gives limit/8 = 2^24 and bit_width 25, so the state needs 8·2^25
  // = 2^28 bytes, which is more than the limit.
  const uint64_t n = std::bit_width(limit / 8);  // 8 * 2^n > limit
  Circuit big(n);
  big.h(0);
  try {
    run_wgpu_statevector(1, big, 0);
    ADD_FAILURE() << "a binding beyond the device limit must be a fatal error";
  } catch (const FatalError&) {
    const GpuError e = fatal_error_to_gpu_error("wgpu statevector", std::current_exception());
    EXPECT_NE(e.payload.find("storage buffer binding 한계 초과"), std::string::npos) << e.payload;
  }
  // The backend still works afterwards.
  Circuit small(1);
  small.x(0);
  EXPECT_EQ(statevector_of(run_wgpu_statevector(1, small, 0)).state.amplitudes[1], (Complex<float>{1.0f, 0.0f}));
}

}  // namespace
}  // namespace velmora::gpu
