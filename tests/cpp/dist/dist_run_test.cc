// The distributed state vector against the single-process engine, with ranks as threads of this process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "testing/random_circuit.h"
#include "velmora/core/panic.h"
#include "velmora/core/refusal.h"
#include "velmora/core/channels.h"
#include "velmora/dist/dist_run.h"
#include "velmora/observables/expectation.h"
#include "velmora/sim/engine.h"

namespace velmora::dist {
namespace {

using sim::Circuit;

// One FIFO of messages per (sender, receiver) pair. Sends never block, so an
// exchange is a send followed by a receive. Every rank issues the same
// sequence of calls, which keeps each pair's messages in matching order.
class Mailboxes {
 public:
  // Allocates size*size boxes, one per ordered (sender, receiver) pair and never resized
  // afterwards; for example, 4 ranks give 16 boxes.
  explicit Mailboxes(int size) : size_(size), boxes_(static_cast<size_t>(size * size)) {}
  int size() const { return size_; }
  // Copies the bytes into a new vector at the back of the pair's queue while holding its lock,
  // then wakes one waiter after the lock is released; the caller's buffer can be reused as soon as
  // this returns.
  void put(int from, int to, const void* data, size_t bytes) {
    Box& b = box(from, to);
    const auto* p = static_cast<const uint8_t*>(data);
    {
      std::lock_guard<std::mutex> guard(b.lock);
      b.queue.emplace_back(p, p + bytes);
    }
    b.ready.notify_one();
  }
  // Blocks until the from→to queue holds a message, then copies out the oldest one; if its size
  // differs from the requested byte count, ASSERT_EQ fails the test and returns before copying or
  // popping.
  void take(int from, int to, void* data, size_t bytes) {
    Box& b = box(from, to);
    std::unique_lock<std::mutex> guard(b.lock);
    b.ready.wait(guard, [&] { return !b.queue.empty(); });
    ASSERT_EQ(b.queue.front().size(), bytes);
    std::memcpy(data, b.queue.front().data(), bytes);
    b.queue.pop_front();
  }

 private:
  // The mutex guards the queue, and the condition variable is signalled on each put so that a
  // blocked take rechecks the queue.
  struct Box {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::vector<uint8_t>> queue;
  };
  // Row-major index: box(2, 3) with 4 ranks is element 2*4+3 = 11.
  Box& box(int from, int to) { return boxes_[static_cast<size_t>(from * size_ + to)]; }
  int size_;
  std::vector<Box> boxes_;
};

// Implements the Communicator interface for one rank over the shared Mailboxes; all ranks of a run
// must use the same Mailboxes object.
class ThreadCommunicator final : public Communicator {
 public:
  ThreadCommunicator(Mailboxes& boxes, int rank) : boxes_(boxes), rank_(rank) {}
  int rank() const override { return rank_; }
  int size() const override { return boxes_.size(); }
  // Sending first cannot deadlock, because put only enqueues, so two partners calling exchange on
  // each other at the same moment both reach their recv.
  void exchange(int partner, const void* out, void* in, size_t bytes) override {
    send(partner, out, bytes);
    recv(partner, in, bytes);
  }
  void send(int to, const void* data, size_t bytes) override { boxes_.put(rank_, to, data, bytes); }
  void recv(int from, void* data, size_t bytes) override { boxes_.take(from, rank_, data, bytes); }
  // The root's buffer is left as is and sent to each other rank in rank order; every non-root rank
  // overwrites its buffer with the root's message.
  void broadcast(void* data, size_t bytes, int root) override {
    if (rank_ == root) {
      for (int r = 0; r < size(); ++r)
        if (r != root) send(r, data, bytes);
    } else {
      recv(root, data, bytes);
    }
  }
  // Rank 0 reduces and redistributes: for example, ranks holding {1}, {2}, {3}, {4} all end with
  // {10}; unsigned addition gives the same total in any order.
  void sum_u64(uint64_t* data, size_t count) override {
    // A non-root rank sends its values, then waits for rank 0's total, which replaces its buffer.
    if (rank_ != 0) {
      send(0, data, count * sizeof(uint64_t));
      recv(0, data, count * sizeof(uint64_t));
      return;
    }
    std::vector<uint64_t> part(count);
    // Adds each rank's part in rank order 1..size-1 onto rank 0's own values, then sends the total
    // back to each rank.
    for (int r = 1; r < size(); ++r) {
      recv(r, part.data(), count * sizeof(uint64_t));
      for (size_t i = 0; i < count; ++i) data[i] += part[i];
    }
    for (int r = 1; r < size(); ++r) send(r, data, count * sizeof(uint64_t));
  }

 private:
  Mailboxes& boxes_;
  int rank_;
};

// Runs the circuit on `ranks` threads; every rank's outcome, or the message every rank failed with.
struct RankRun {
  // error stays empty when the rank finished, so tests check it against "" for success.
  DistributedOutcome outcome;
  std::string error;
};
// Starts one thread per rank, each with its own ThreadCommunicator over one shared Mailboxes, and
// joins all threads before returning. FatalError is recorded through message() and Refusal through
// what().
std::vector<RankRun> run_on_all_ranks(int ranks, const sim::ExecutionEngine& engine, const Circuit& c,
                                      uint64_t shots, const DistributedOptions& options,
                                      std::span<const observables::Observable> observables = {}) {
  Mailboxes boxes(ranks);
  std::vector<RankRun> runs(static_cast<size_t>(ranks));
  std::vector<std::thread> threads;
  for (int r = 0; r < ranks; ++r) {
    // r is captured by value because the loop variable changes; everything else is captured by
    // reference, which holds because every thread is joined before the locals go out of scope.
    threads.emplace_back([&, r] {
      ThreadCommunicator comm(boxes, r);
      try {
        runs[static_cast<size_t>(r)].outcome = run_distributed(engine, c, shots, comm, options, observables);
      } catch (const FatalError& e) {
        runs[static_cast<size_t>(r)].error = e.message();
      } catch (const Refusal& e) {
        runs[static_cast<size_t>(r)].error = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Requires every rank to succeed, or every rank to fail with the identical message.
  for (const auto& r : runs) EXPECT_EQ(r.error, runs[0].error);
  return runs;
}
// Rank 0's outcome.
RankRun run_on_ranks(int ranks, const sim::ExecutionEngine& engine, const Circuit& c, uint64_t shots,
                     const DistributedOptions& options, std::span<const observables::Observable> observables = {}) {
  // The vector is a temporary, so rank 0's element is moved out rather than copied.
  return std::move(run_on_all_ranks(ranks, engine, c, shots, options, observables)[0]);
}

// Selects the variant alternative that matches T; std::get throws std::bad_variant_access if the
// result holds the other precision.
template <typename T>
const StateVector<T>& state_of(const sim::SimulationResult& r) {
  if constexpr (std::is_same_v<T, float>) return std::get<sim::StatevectorF32>(r).state;
  else return std::get<sim::StatevectorF64>(r).state;
}

// Compares amplitudes byte for byte with memcmp, so NaN payloads and signed zeros must match as
// well, which EXPECT_EQ on floating values would not allow. Counts are compared through whichever
// alternative each result holds.
template <typename T>
void expect_same_bits(const sim::SimulationResult& got, const sim::SimulationResult& want) {
  const auto& a = state_of<T>(got).amplitudes;
  const auto& b = state_of<T>(want).amplitudes;
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])), 0);
  EXPECT_EQ(std::visit([](const auto& v) { return v.counts; }, got),
            std::visit([](const auto& v) { return v.counts; }, want));
}

// A fixed seed for mt19937_64 yields the same circuit on every call, so the distributed and
// single-process runs see identical input.
Circuit random_circuit(uint64_t n, size_t n_gates, uint64_t seed) {
  std::mt19937_64 gen(seed);
  return testing::random_circuit(n, n_gates, gen);
}

// Mid-circuit measurement, reset, every channel and a while loop, on the top (global) and low qubits.
Circuit dynamic_circuit(uint64_t n) {
  // top is the highest qubit index, so with several ranks it lands among the global qubits, while
  // qubits 0, 1 and 2 stay local.
  Circuit c = random_circuit(n, 20, 3);
  const uint64_t top = n - 1;
  c.measure(top, 0);
  c.reset(top);
  c.reset(0);
  c.add_noise(NoiseChannel{NoiseKind::AmplitudeDamping, 0.4}, top);
  c.add_noise(NoiseChannel{NoiseKind::AmplitudeDamping, 0.3}, 1);
  c.add_noise(NoiseChannel{NoiseKind::Depolarizing, 0.5}, top);
  c.add_noise(NoiseChannel{NoiseKind::BitFlip, 0.3}, 2);
  c.h(top);
  c.cx(top, 0);
  Circuit body(n);
  body.h(top);
  body.measure(top, 1);
  c.add_while_loop({1}, 0, body.instructions, 4);
  c.measure(2, 2);
  c.measure(top - 1, 3);
  return c;
}

template <typename T>
class DistRunTest : public ::testing::Test {
 protected:
  // Picks F32 or F64 precision to match the typed parameter, so state_of<TypeParam> selects the
  // matching variant alternative.
  static sim::ExecutionEngine engine(uint64_t seed) {
    return {seed, 64, std::is_same_v<T, float> ? sim::Precision::F32 : sim::Precision::F64,
            sim::BackendKind::Statevector};
  }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DistRunTest, Precisions);

// 1, 2, 4 and 8 ranks (8: gates with three global operands), whole-part and
// 3-amplitude exchange chunks (a chunk boundary inside every exchange),
// static and per-shot paths.
TYPED_TEST(DistRunTest, SameBitsAsOneProcess) {
  Circuit stat = random_circuit(8, 120, 1);
  stat.measure_all();
  Circuit mapped = random_circuit(7, 60, 2);
  mapped.measure(6, 2);
  mapped.measure(0, 0);
  mapped.global_phase = 0.4;
  const Circuit dyn = dynamic_circuit(7);
  for (const Circuit* c : std::vector<const Circuit*>{&stat, &mapped, &dyn}) {
    // The dynamic circuit runs 40 shots, and the other two circuits run 500.
    const uint64_t shots = c == &dyn ? 40 : 500;
    const auto want = sim::run(this->engine(5), *c, shots);
    for (int ranks : {1, 2, 4, 8}) {
      for (size_t chunk : {kDefaultChunkAmplitudes, size_t{3}}) {
        SCOPED_TRACE(::testing::Message() << "ranks=" << ranks << " chunk=" << chunk << " n=" << c->n_qubits);
        // Options in order: gather_state, a second field left at 0, the marginal qubits (none
        // here), and the exchange chunk size in amplitudes.
        RankRun got = run_on_ranks(ranks, this->engine(5), *c, shots, {true, 0, {}, chunk});
        ASSERT_EQ(got.error, "");
        ASSERT_TRUE(got.outcome.result.has_value());
        expect_same_bits<TypeParam>(*got.outcome.result, want);
      }
    }
  }
}

TYPED_TEST(DistRunTest, CountsAndMarginalsWithoutReadOut) {
  Circuit c = random_circuit(8, 80, 4);
  c.measure_all();
  const auto want = sim::run(this->engine(9), c, 300);
  const auto& amps = state_of<TypeParam>(want).amplitudes;
  const std::vector<uint64_t> qubits{7, 0};
  std::vector<double> marginal(4, 0.0);
  for (size_t i = 0; i < amps.size(); ++i)
    marginal[((i >> 7) & 1) | (((i >> 0) & 1) << 1)] += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
  // With gather_state false the state is not read out, yet the counts and the {7, 0} marginal must
  // still match.
  RankRun got = run_on_ranks(4, this->engine(9), c, 300, {false, 0, qubits, 16});
  EXPECT_FALSE(got.outcome.result.has_value());
  EXPECT_EQ(got.outcome.counts, std::visit([](const auto& v) { return v.counts; }, want));
  EXPECT_EQ(got.outcome.marginal, marginal);
  // At 4 ranks the two top qubits are global, so some data must cross ranks.
  EXPECT_GT(got.outcome.stats.bytes_sent, 0u);
}

// Two-qubit channels on every local/global pairing (the top three qubits are
// global at 8 ranks), whose weights depend on the state.
Circuit two_qubit_noise_circuit(uint64_t n) {
  Circuit c = random_circuit(n, 30, 6);
  const uint64_t top = n - 1;
  // a = sqrt(0.65) is the amplitude that stays in each excited basis state.
  const double g = 0.35, a = std::sqrt(1 - g);
  std::vector<std::vector<Complex<double>>> decay(4, std::vector<Complex<double>>(16, Complex<double>{0, 0}));
  decay[0][0] = {1, 0};
  for (size_t k = 1; k < 4; ++k) {
    // Index k*5 = k*4+k is the diagonal entry (k, k) of the row-major 4×4 matrix, so the first
    // operator is diag(1, a, a, a); together with sqrt(g)|00><k| for k = 1..3 the operators sum to
    // the identity.
    decay[0][k * 5] = {a, 0};
    decay[k][k] = {std::sqrt(g), 0};  // |00><k|
  }
  const NoiseChannel decay_channel = *NoiseChannel::from_kraus(decay, 2, nullptr);
  const NoiseChannel depolarizing = *NoiseChannel::two_qubit_depolarizing(0.6, nullptr);
  // The pairs cover local-local, global-local, local-global and global-global operands, with the
  // global qubit in either position.
  for (auto [q0, q1] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {top, 1}, {2, top - 1}, {top, top - 2},
                                                                   {top - 1, top}}) {
    c.add_channel(depolarizing, {q0, q1});
    c.cx(q0, q1);
    // Operands are swapped relative to the depolarizing channel, so the ordering of the two qubits
    // inside the decay channel matters.
    c.add_channel(decay_channel, {q1, q0});
  }
  c.measure_all();
  return c;
}

// Observables mixing X/Y on global and local qubits, Z strings and the identity.
std::vector<observables::Observable> test_observables(uint64_t n) {
  using observables::PauliLetter;
  // A term with an empty factor list is the identity scaled by its coefficient, as in the 0.3 term
  // below.
  auto term = [](double coeff, std::vector<observables::PauliFactor> f) { return observables::PauliTerm{f, coeff}; };
  const uint64_t top = n - 1;
  return {
      {{term(1.0, {{top, PauliLetter::Z}})}},
      {{term(0.5, {{0, PauliLetter::Y}, {top, PauliLetter::X}}), term(-1.25, {{top - 1, PauliLetter::Z}, {top, PauliLetter::Z}}),
        term(0.3, {})}},
      {{term(1.0, {{0, PauliLetter::X}, {1, PauliLetter::X}, {top - 2, PauliLetter::Y}})}},
      {{term(2.0, {{5, PauliLetter::X}}), term(-0.7, {{5, PauliLetter::X}, {top, PauliLetter::Z}}),
        term(0.1, {{0, PauliLetter::Z}, {top - 1, PauliLetter::X}})}},
  };
}

// Bitwise comparison, so the distributed reduction must reproduce the single-process expectation
// values exactly, not just approximately.
void expect_same_values(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
}

// Two-qubit noise through the per-shot path, and expectation values from
// parts smaller than one summation block (7 qubits) and larger (15 qubits,
// 2^12 amplitudes per rank at 8 ranks), with whole and smaller chunks.
TYPED_TEST(DistRunTest, TwoQubitNoiseAndExpectationValues) {
  const Circuit noisy = two_qubit_noise_circuit(7);
  Circuit wide = random_circuit(15, 40, 8);
  wide.measure_all();
  for (const Circuit* c : std::vector<const Circuit*>{&noisy, &wide}) {
    const uint64_t shots = c == &noisy ? 8 : 100;
    const auto list = test_observables(c->n_qubits);
    const auto want = sim::run(this->engine(7), *c, shots);
    const std::vector<double> values = observables::expectation_values(state_of<TypeParam>(want), list);
    for (int ranks : {2, 4, 8}) {
      // Chunks below the part (the wide state's 2^12-amplitude part at 8 ranks in chunks of 1000, used as 512).
      for (size_t chunk : {kDefaultChunkAmplitudes, c == &wide ? size_t{1000} : size_t{3}}) {
        SCOPED_TRACE(::testing::Message() << "ranks=" << ranks << " chunk=" << chunk << " n=" << c->n_qubits);
        RankRun got = run_on_ranks(ranks, this->engine(7), *c, shots, {true, 0, {}, chunk}, list);
        ASSERT_EQ(got.error, "");
        ASSERT_TRUE(got.outcome.result.has_value());
        expect_same_bits<TypeParam>(*got.outcome.result, want);
        expect_same_values(got.outcome.expectation_values, values);
      }
    }
  }
}

TYPED_TEST(DistRunTest, ResultsOnEveryRank) {
  Circuit c = random_circuit(8, 60, 10);
  c.measure_all();
  const auto want = sim::run(this->engine(3), c, 200);
  const auto list = test_observables(8);
  const std::vector<double> values = observables::expectation_values(state_of<TypeParam>(want), list);
  // The fifth field asks for results on every rank; qubit 3 is the single marginal qubit, which
  // gives two marginal entries.
  DistributedOptions options{true, 0, {3}, 16, true};
  for (const RankRun& got : run_on_all_ranks(4, this->engine(3), c, 200, options, list)) {
    ASSERT_TRUE(got.outcome.result.has_value());
    expect_same_bits<TypeParam>(*got.outcome.result, want);
    expect_same_values(got.outcome.expectation_values, values);
    EXPECT_EQ(got.outcome.marginal.size(), 2u);
  }
  // With gather_state false no rank holds a state, but every rank still receives the full counts.
  options.gather_state = false;
  for (const RankRun& got : run_on_all_ranks(4, this->engine(3), c, 200, options, list)) {
    EXPECT_FALSE(got.outcome.result.has_value());
    EXPECT_EQ(got.outcome.counts, std::visit([](const auto& v) { return v.counts; }, want));
  }
}

// A NaN or infinite angle: the same refusal when sampling, the same NaN bits in the state.
TYPED_TEST(DistRunTest, NonFiniteAnglesAsInOneProcess) {
  // The same circuit is run with a NaN angle and with an infinite angle on the global qubit 7,
  // then with 0 shots and with 50 shots.
  for (double angle : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Circuit c = random_circuit(8, 40, 12);
    c.rx(7, angle);
    c.cx(7, 0);
    c.ry(2, 0.3);
    c.measure_all();
    for (uint64_t shots : {uint64_t{0}, uint64_t{50}}) {
      SCOPED_TRACE(::testing::Message() << "angle=" << angle << " shots=" << shots);
      std::string want_error;
      std::optional<sim::SimulationResult> want;
      // Whatever the single-process run does, refuse or return a result, is the expected
      // behaviour; an empty want_error means success, so got.error must also be empty.
      try {
        want = sim::run(this->engine(2), c, shots);
      } catch (const Refusal& e) {
        want_error = e.what();
      }
      RankRun got = run_on_ranks(4, this->engine(2), c, shots, {});
      EXPECT_EQ(got.error, want_error);
      // The memcmp in expect_same_bits treats identical NaN bit patterns as equal.
      if (want) expect_same_bits<TypeParam>(*got.outcome.result, *want);
    }
  }
}

TEST(DistRunRefusals, MessagesOnEveryRank) {
  const sim::ExecutionEngine engine{1, 64, sim::Precision::F64, sim::BackendKind::Statevector};
  // 4 ranks make log2(4) = 2 qubits global, which leaves 4 − 2 = 2 local ones.
  EXPECT_EQ(run_on_ranks(4, engine, Circuit(4), 10, {}).error,
            "distributed state vector: 4 qubits over 4 ranks leave 2 local qubits; at least 3 are needed");
  EXPECT_EQ(run_on_ranks(3, engine, Circuit(6), 10, {}).error,
            "distributed state vector: the number of ranks (3) must be a power of two");
  // 2^10 amplitudes at 16 bytes each in F64 come to 16384 bytes, above the 1000-byte limit given
  // in the options' second field.
  EXPECT_EQ(run_on_ranks(2, engine, Circuit(10), 10, {true, 1000, {}, 64}).error,
            "distributed run: the whole state takes 16384 bytes, more than the 1000 bytes available on rank 0 for "
            "the read-out; run with gather_state=False for counts and the probabilities of chosen qubits");
  Circuit bad(6);
  bad.instructions.push_back(sim::Instruction{sim::ApplyGate{Gate::make(GateKind::H), {9}}});
  // An out-of-range qubit index must be refused with the same message text on every rank.
  EXPECT_EQ(run_on_ranks(2, engine, bad, 10, {}).error, "큐비트 인덱스 9가 범위를 벗어남 (n_qubits=6)");
}

}  // namespace
}  // namespace velmora::dist
