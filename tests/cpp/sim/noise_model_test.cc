// Tests for noise models and runs with options: where noise is inserted, memory and readout error.
#include "velmora/sim/noise_model.h"

#include <gtest/gtest.h>

#include "velmora/sim/run_record.h"

namespace velmora::sim {
namespace {

// Bit-flip channel for a probability the tests keep valid, so no error text is requested.
NoiseChannel flip(double p) { return *NoiseChannel::bit_flip(p, nullptr); }

TEST(NoiseModel, InsertsAfterGatesWithLocalRulesFirstAndInsideBodies) {
  Circuit body(2);
  body.x(1);
  Circuit qc(2);
  qc.h(0);
  qc.cx(0, 1);
  qc.measure(1, 0);
  qc.x(0);
  qc.c_if_last({0}, 1);
  qc.add_for_loop(2, body.instructions);
  // Copy used to check that with_noise_model leaves its input circuit unchanged.
  const Circuit before = qc;
  // The local CNOT rule on [0, 1] replaces the general CNOT rule, so no p=0.2 noise appears. The
  // expected text also puts the fourth rule's noise on qubit 1 right before the measurement of
  // qubit 1, and the H/X rule reaches inside the IfElse and ForLoop bodies.
  const std::vector<NoiseRule> rules = {
      NoiseRule{flip(0.1), {GateKind::H, GateKind::X}, false, false, std::nullopt},
      NoiseRule{flip(0.2), {GateKind::CNOT}, false, false, std::nullopt},
      NoiseRule{flip(0.3), {GateKind::CNOT}, false, false, IndexList{0, 1}},
      NoiseRule{flip(0.4), {}, true, false, std::nullopt},
  };
  const Circuit noisy = with_noise_model(qc, rules);
  EXPECT_EQ(instruction_list_text(qc.instructions), instruction_list_text(before.instructions));
  const std::string f1 = "ApplyNoise { channel: BitFlip { p: 0.1 }, target: ";
  const std::string f3 = "ApplyNoise { channel: BitFlip { p: 0.3 }, target: ";
  const std::string f4 = "ApplyNoise { channel: BitFlip { p: 0.4 }, target: ";
  EXPECT_EQ(instruction_list_text(noisy.instructions),
            "[ApplyGate { gate: H, targets: [0] }, " + f1 + "0 }, ApplyGate { gate: CNOT, targets: [0, 1] }, " + f3 +
                "0 }, " + f3 + "1 }, " + f4 + "1 }, Measure { qubit: 1, cbit: 0 }, IfElse { cbit_indices: [0], value: 1, "
                "then_body: [ApplyGate { gate: X, targets: [0] }, " + f1 + "0 }], else_body: None }, ForLoop { "
                "iterations: 2, body: [ApplyGate { gate: X, targets: [1] }, " + f1 + "1 }] }]");
}

TEST(RunWithOptions, MemoryReplaysTheCountsAndReadoutFlipsBits) {
  Circuit qc(3);
  qc.h(0);
  qc.cx(0, 1);
  qc.measure_all();
  // For each backend, the per-shot memory tallied back must equal the run's counts, and those must
  // equal a plain run with the same engine.
  for (BackendKind backend : {BackendKind::Statevector, BackendKind::DensityMatrix, BackendKind::Mps}) {
    const ExecutionEngine engine{11, 64, Precision::F64, backend};
    RunOptions options;
    options.memory = true;
    const auto out = std::get<RunOutput>(run_with_options(engine, qc, 200, options));
    EXPECT_EQ(tally(*out.record.memory), std::visit([](const auto& v) { return v.counts; }, out.result));
    EXPECT_EQ(std::visit([](const auto& v) { return v.counts; }, out.result),
              std::visit([](const auto& v) { return v.counts; }, run(engine, qc, 200)));
  }
  // Qubit 2 is always 0 and always read as 1; the other qubits keep their values.
  RunOptions readout;
  // Only qubit 2 gets a readout error. It is the first key character, while the last two
  // characters are the Bell pair and must still agree.
  readout.readout = {std::nullopt, std::nullopt, ReadoutError{0.0, 1.0}};
  const auto out = std::get<RunOutput>(run_with_options(ExecutionEngine{11, 64}, qc, 100, readout));
  for (const auto& [key, n] : std::get<StatevectorF64>(out.result).counts) {
    EXPECT_EQ(key[0], '1');
    EXPECT_EQ(key[1], key[2]);
  }
}

}  // namespace
}  // namespace velmora::sim
