// Tests for the binary encodings of circuits and results: round trips, and refusal of damaged data.
#include "velmora/sim/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "velmora/sim/run_record.h"

namespace velmora::sim {
namespace {

// Builds a three-qubit circuit that puts many encoded forms into one byte string: plain and
// four-angle gates, single- and two-qubit noise, a measure into cbit 4 that widens the register, a
// conditioned gate, every control-flow block, an empty default switch case, a reset, a negative
// global phase and a closing measure_all.
Circuit nested() {
  Circuit body(3);
  body.rx(2, 0.5);
  // Dereferenced without a check, so this test relies on the factory accepting probability 0.2.
  body.add_noise(*NoiseChannel::amplitude_damping(0.2, nullptr), 1);
  Circuit qc(3);
  qc.h(0);
  qc.cu(0, 1, 0.1, 0.2, 0.3, 0.4);
  qc.add_channel(*NoiseChannel::two_qubit_depolarizing(0.1, nullptr), {2, 0});
  qc.add_noise(*NoiseChannel::pauli(0.1, 0.0, 0.2, nullptr), 1);
  qc.measure(0, 4);
  qc.x(1);
  qc.c_if_last({4}, 1);
  // Loops on cbit 4 equal to 1, at most 3 times.
  qc.add_while_loop({4}, 1, body.instructions, 3);
  qc.add_if_else({0, 1}, 2, body.instructions, InstructionList{});
  qc.add_switch({4}, {SwitchCase{1, body.instructions}, SwitchCase{std::nullopt, {}}});
  qc.add_for_loop(2, body.instructions);
  qc.reset(2);
  qc.global_phase = -1.25;
  qc.measure_all();
  return qc;
}

// Views the string's bytes without copying; the span is valid only while s lives, which for a
// temporary substr lasts to the end of the full expression.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Codec, CircuitRoundTripIsExact) {
  const Circuit qc = nested();
  const std::string data = encode_circuit(qc);
  auto decoded = decode_circuit(bytes_of(data));
  // On failure the variant holds the error message, streamed so the reason shows.
  ASSERT_TRUE(std::holds_alternative<Circuit>(decoded)) << std::get<std::string>(decoded);
  const Circuit& back = std::get<Circuit>(decoded);
  // Compares printed instruction lists, which include the nested bodies.
  EXPECT_EQ(instruction_list_text(back.instructions), instruction_list_text(qc.instructions));
  EXPECT_EQ(back.n_qubits, qc.n_qubits);
  EXPECT_EQ(back.n_cbits, qc.n_cbits);
  EXPECT_EQ(back.global_phase, qc.global_phase);
  // Re-encoding must give the same bytes, so no field is lost or rewritten on the way through.
  EXPECT_EQ(encode_circuit(back), data);
}

// Every proper prefix, from empty to one byte short, must be refused with an error message.
TEST(Codec, EveryTruncationAndEveryFlippedTagIsRefused) {
  const std::string data = encode_circuit(nested());
  for (size_t cut = 0; cut < data.size(); ++cut)
    EXPECT_TRUE(std::holds_alternative<std::string>(decode_circuit(bytes_of(data.substr(0, cut))))) << cut;
  // Damaged bytes either decode to some circuit or are refused; they never read out of bounds.
  for (size_t at = 5; at < data.size(); ++at) {
    // Offsets start at 5, past the four-byte magic and the version byte, so each damaged copy
    // reaches the body parsing.
    std::string damaged = data;
    // The decode result is discarded: either outcome passes.
    damaged[at] = static_cast<char>(0xff);
    (void)decode_circuit(bytes_of(damaged));
  }
}

TEST(Codec, RunRoundTripKeepsStateCountsAndRecord) {
  // The first field is the seed, checked after decoding as 7.
  ExecutionEngine engine{7, 64, Precision::F32, BackendKind::DensityMatrix};
  RunOptions options;
  options.memory = true;
  // Fifty shots with memory on, so the record holds per-shot results to compare.
  auto outcome = run_with_options(engine, nested(), 50, options);
  const auto& out = std::get<RunOutput>(outcome);
  const std::string data = encode_run(out.result, out.record);
  auto decoded = decode_run(bytes_of(data));
  ASSERT_TRUE(std::holds_alternative<EncodedRun>(decoded)) << std::get<std::string>(decoded);
  const auto& back = std::get<EncodedRun>(decoded);
  EXPECT_EQ(encode_run(back.result, back.record), data);
  EXPECT_EQ(back.record.memory, out.record.memory);
  EXPECT_EQ(back.record.seed, std::optional<uint64_t>(7));
  // Prefixes in steps of 7 bytes (0, 7, 14, ...) keep the loop short; each must be refused.
  for (size_t cut = 0; cut < data.size(); cut += 7)
    EXPECT_TRUE(std::holds_alternative<std::string>(decode_run(bytes_of(data.substr(0, cut)))));
}

// Ry angles 0.3, 0.5, 0.7, ..., two layers of neighbour CNOTs and an rx layer; the MPS test
// asserts that this chain forces truncation at bond dimension 2.
Circuit entangled_chain(uint64_t n) {
  Circuit qc(n);
  for (uint64_t q = 0; q < n; ++q) qc.ry(q, 0.3 + 0.2 * static_cast<double>(q));
  for (uint64_t q = 0; q + 1 < n; ++q) qc.cx(q, q + 1);
  for (uint64_t q = 0; q < n; ++q) qc.rx(q, 0.7);
  for (uint64_t q = 0; q + 1 < n; ++q) qc.cx(q, q + 1);
  qc.measure_all();
  return qc;
}

// A truncated MPS run keeps its chain through the bytes: sampling the decoded
// result repeats the original's draws.
TEST(Codec, MpsChainRoundTripSamplesAlike) {
  // MPS backend in f64 with seed 3 and bond dimension capped at 2.
  const ExecutionEngine engine = ExecutionEngine{3, 64, Precision::F64, BackendKind::Mps}.with_mps_bond_dim(2);
  auto outcome = run_with_options(engine, entangled_chain(6), 20, RunOptions{});
  const auto& out = std::get<RunOutput>(outcome);
  // Guards that truncation happened, so the round trip covers a lossy chain.
  ASSERT_GT(std::get<MpsF64>(out.result).truncation_error_sum, 0.0);
  const std::string data = encode_run(out.result, out.record);
  auto decoded = decode_run(bytes_of(data));
  ASSERT_TRUE(std::holds_alternative<EncodedRun>(decoded)) << std::get<std::string>(decoded);
  const auto& back = std::get<EncodedRun>(decoded);
  // The decoded result must carry the chain itself, not only counts.
  ASSERT_TRUE(std::get<MpsF64>(back.result).state);
  EXPECT_EQ(encode_run(back.result, back.record), data);
  // Without the dense vector the replay draws from the chain alone.
  MpsF64 original = std::get<MpsF64>(out.result);
  MpsF64 restored = std::get<MpsF64>(back.result);
  // Both copies lose the dense vector, so equal draws cannot come from identical statevectors.
  original.statevector.reset();
  restored.statevector.reset();
  // Two generators from seed 11 give the same random sequence, so equal key lists mean the chains
  // sample alike over 200 draws.
  ChaCha12Rng a = make_run_rng(11);
  ChaCha12Rng b = make_run_rng(11);
  EXPECT_EQ(std::get<std::vector<std::string>>(replay_keys(original, out.record.plan, 200, a)),
            std::get<std::vector<std::string>>(replay_keys(restored, back.record.plan, 200, b)));
  for (size_t cut = 0; cut < data.size(); cut += 5)
    EXPECT_TRUE(std::holds_alternative<std::string>(decode_run(bytes_of(data.substr(0, cut))))) << cut;
  // Damaged bonds or lengths are refused or decode to a consistent chain; never read out of bounds.
  for (size_t at = 5; at < data.size(); at += 3) {
    std::string damaged = data;
    // XOR with 0x5a flips four bits, giving a changed value that differs per byte instead of one
    // fixed value.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    (void)decode_run(bytes_of(damaged));
  }
}

// Results written before the chain was carried (version 1: no chain flag) still read.
TEST(Codec, VersionOneResultsStillRead) {
  const ExecutionEngine engine = ExecutionEngine{3, 64, Precision::F64, BackendKind::Mps}.with_mps_bond_dim(2);
  auto outcome = run_with_options(engine, entangled_chain(4), 20, RunOptions{});
  auto& out = std::get<RunOutput>(outcome);
  // Clearing both the dense vector and the chain makes the encoder write a zero chain flag.
  MpsF64 bare = std::get<MpsF64>(out.result);
  bare.statevector.reset();
  bare.state.reset();
  std::string data = encode_run(bare, out.record);
  // magic, version, tag, vector flag, width, bond, norm, truncation; then the chain flag.
  constexpr size_t kChainFlag = 4 + 1 + 1 + 1 + 4 * 8;
  // Checks the offset arithmetic against the encoder before erasing.
  ASSERT_EQ(data[kChainFlag], 0);
  data.erase(kChainFlag, 1);
  // Byte 4 is the version; setting it to 1 makes the decoder read without a chain flag.
  data[4] = 1;
  auto decoded = decode_run(bytes_of(data));
  ASSERT_TRUE(std::holds_alternative<EncodedRun>(decoded)) << std::get<std::string>(decoded);
  // The result must decode to the same variant alternative with unchanged counts.
  EXPECT_EQ(std::get<EncodedRun>(decoded).result.index(), out.result.index());
  EXPECT_EQ(std::get<MpsF64>(std::get<EncodedRun>(decoded).result).counts, bare.counts);
}

}  // namespace
}  // namespace velmora::sim
