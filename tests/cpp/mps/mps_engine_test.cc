// The MPS backend through the engine entry, checked against the state-vector backend and on long chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velmora/core/gates.h"
#include "velmora/sim/circuit.h"
#include "velmora/sim/engine.h"
#include "velmora/sampling/measurement.h"

namespace velmora::sim {
namespace {

constexpr size_t kOneQubitKinds = 17;  // tags 0-16
constexpr size_t kUpToTwoQubitKinds = 28;  // tags 0-27

ExecutionEngine engine_for(BackendKind backend, uint64_t chi = 64, std::optional<uint64_t> seed = 7) {
  ExecutionEngine e;
  e.seed = seed;
  e.mps_bond_dim = chi;
  e.precision = Precision::F64;
  e.backend = backend;
  return e;
}

MpsF64 run_mps_backend(const Circuit& c, uint64_t shots, uint64_t chi = 64, uint64_t seed = 7) {
  return std::get<MpsF64>(run(engine_for(BackendKind::Mps, chi, seed), c, shots));
}

StatevectorF64 run_statevector_backend(const Circuit& c, uint64_t shots, uint64_t seed = 7) {
  return std::get<StatevectorF64>(run(engine_for(BackendKind::Statevector, 64, seed), c, shots));
}

double max_abs_diff(const std::vector<Complex<double>>& a, const std::vector<Complex<double>>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::hypot(a[i].re - b[i].re, a[i].im - b[i].im));
  return worst;
}

// Appends `count` gates on operands drawn from `qubits`: the first gates walk
// the whole one- and two-qubit catalogue in shuffled order, the rest are
// random kinds. Two-qubit operands come in either order and at any distance.
void add_catalogue_gates(Circuit& c, const std::vector<uint64_t>& qubits, size_t count, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  const size_t n_kinds = qubits.size() == 1 ? kOneQubitKinds : kUpToTwoQubitKinds;
  std::vector<size_t> kinds(n_kinds);
  for (size_t k = 0; k < n_kinds; ++k) kinds[k] = k;
  std::shuffle(kinds.begin(), kinds.end(), gen);
  for (size_t g = 0; g < count; ++g) {
    const size_t kind = g < n_kinds ? kinds[g] : gen() % n_kinds;
    const Gate gate = Gate::make(static_cast<GateKind>(kind), angle(gen), angle(gen), angle(gen), angle(gen));
    const size_t first = gen() % qubits.size();
    IndexList targets{qubits[first]};
    if (gate.arity() == 2) {
      size_t second = gen() % (qubits.size() - 1);
      if (second >= first) ++second;
      targets.push_back(qubits[second]);
    }
    c.add_gate(gate, targets);
  }
}

// Up to 12 qubits a bond limit of 64 is never reached, so the MPS run is
// exact and must reproduce the state-vector backend amplitude by amplitude,
// and (same seed, same dense sampler) its counts.
TEST(MpsEngine, RandomCatalogueCircuitsMatchStatevectorBackend) {
  for (uint64_t n = 1; n <= 12; ++n)
    for (uint64_t seed = 0; seed < 2; ++seed) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      std::mt19937_64 gen(7919 * n + seed);
      Circuit c(n);
      std::vector<uint64_t> all(n);
      for (uint64_t q = 0; q < n; ++q) all[q] = q;
      add_catalogue_gates(c, all, std::max<size_t>(kUpToTwoQubitKinds, 8 * n), gen);
      c.global_phase = std::uniform_real_distribution<double>(-3.0, 3.0)(gen);
      c.measure_all();

      const MpsF64 mps = run_mps_backend(c, 300, 64, seed);
      const StatevectorF64 sv = run_statevector_backend(c, 300, seed);
      ASSERT_TRUE(mps.statevector.has_value());
      EXPECT_LT(max_abs_diff(*mps.statevector, sv.state.amplitudes), 1e-10);
      EXPECT_EQ(mps.truncation_error_sum, 0.0);
      EXPECT_NEAR(mps.final_norm_sq, 1.0, 1e-10);
      EXPECT_EQ(mps.max_bond_dim, 64u);
      EXPECT_EQ(mps.counts, sv.counts);
    }
}

// Either side of the dense read-out limit, with entangled qubits at both ends
// of the register (so key order and the classical-bit map are exercised at
// both ends). At 20 qubits the dense branch must agree with the state-vector
// backend exactly; at 21 the MPS sampler must follow the same distribution,
// for full-register keys and for mapped classical bits. Each group stays in
// its own few sites: routing two-qubit gates across the idle middle would pad
// its bonds with zero singular values up to the limit, and truncating such
// padded bonds can drop real weight even when the limit exceeds the true
// Schmidt rank.
TEST(MpsEngine, ReadOutAtTheDenseLimitFollowsStatevectorBackend) {
  for (uint64_t n : {20u, 21u}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::mt19937_64 gen(n);
    Circuit gates(n);
    add_catalogue_gates(gates, {n - 5, n - 4, n - 3, n - 2, n - 1}, 40, gen);
    add_catalogue_gates(gates, {0, 1}, 12, gen);
    Circuit all = gates;
    all.measure_all();
    Circuit mapped = gates;
    const std::vector<std::pair<size_t, size_t>> map{{n - 1, 0}, {0, 2}, {n - 4, 1}, {1, 4}, {n - 2, 5}};
    for (const auto& [q, cbit] : map) mapped.measure(q, cbit);

    const uint64_t shots = 4000;
    for (const Circuit* c : {&all, &mapped}) {
      const bool full = c == &all;
      SCOPED_TRACE(full ? "measure_all" : "mapped");
      const MpsF64 mps = run_mps_backend(*c, shots, 64, 11);
      const StatevectorF64 sv = run_statevector_backend(*c, shots, 11);
      EXPECT_NEAR(mps.final_norm_sq, 1.0, 1e-10);
      EXPECT_EQ(mps.truncation_error_sum, 0.0);
      if (n <= 20) {
        ASSERT_TRUE(mps.statevector.has_value());
        EXPECT_LT(max_abs_diff(*mps.statevector, sv.state.amplitudes), 1e-10);
        EXPECT_EQ(mps.counts, sv.counts);
        continue;
      }
      EXPECT_FALSE(mps.statevector.has_value());
      // The exact key distribution, from the state-vector backend's amplitudes.
      std::map<std::string, double> expected;
      std::vector<uint8_t> reg(c->n_cbits);
      const std::vector<Complex<double>>& amps = sv.state.amplitudes;
      for (size_t i = 0; i < amps.size(); ++i) {
        const double p = amps[i].re * amps[i].re + amps[i].im * amps[i].im;
        if (p == 0.0) continue;
        if (full) {
          expected[full_register_key(i, n)] += p;
        } else {
          std::fill(reg.begin(), reg.end(), uint8_t{0});
          for (const auto& [q, cbit] : map) reg[cbit] = static_cast<uint8_t>((i >> q) & 1);
          expected[cbit_register_key(reg)] += p;
        }
      }
      uint64_t total = 0;
      for (const auto& [key, count] : mps.counts) {
        EXPECT_TRUE(expected.count(key)) << "unexpected key " << key;
        total += count;
      }
      EXPECT_EQ(total, shots);
      for (const auto& [key, p] : expected) {
        const auto it = mps.counts.find(key);
        const double freq = it == mps.counts.end() ? 0.0 : double(it->second) / shots;
        EXPECT_NEAR(freq, p, 5 * std::sqrt(p * (1 - p) / shots) + 1e-6) << key;
      }
    }
  }
}

// A GHZ state needs bond 2 only, however it is built: along the chain, fanned
// out from qubit 0 through SWAP chains, or fanned in with the control on top.
TEST(MpsEngine, SixtyQubitGhzWithBondTwo) {
  constexpr uint64_t n = 60;
  const struct {
    const char* what;
    void (*build)(Circuit&);
  } cases[] = {
      {"chain", [](Circuit& c) { c.h(0); for (uint64_t q = 0; q + 1 < n; ++q) c.cx(q, q + 1); }},
      {"fan-out", [](Circuit& c) { c.h(0); for (uint64_t q = 1; q < n; ++q) c.cx(0, q); }},
      {"fan-in", [](Circuit& c) { c.h(n - 1); for (uint64_t q = n - 1; q-- > 0;) c.cx(n - 1, q); }},
  };
  const std::string zeros(n, '0'), ones(n, '1');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Circuit c(n);
    tc.build(c);
    c.measure_all();
    const MpsF64 r = run_mps_backend(c, 400, 2, 5);
    EXPECT_FALSE(r.statevector.has_value());
    EXPECT_EQ(r.max_bond_dim, 2u);
    EXPECT_EQ(r.truncation_error_sum, 0.0);
    EXPECT_NEAR(r.final_norm_sq, 1.0, 1e-12);
    ASSERT_EQ(r.counts.size(), 2u);
    EXPECT_GT(r.counts.at(zeros), 120u);
    EXPECT_GT(r.counts.at(ones), 120u);
    EXPECT_EQ(r.counts.at(zeros) + r.counts.at(ones), 400u);
    EXPECT_EQ(run_mps_backend(c, 400, 2, 5).counts, r.counts);
  }
}

// With a bond of 1 a Bell pair keeps one branch at half weight. Both read-outs
// sample the renormalised truncated state: a single key, whichever side of
// the dense limit.
TEST(MpsEngine, TruncatedBellIsOneBranchOnBothReadOuts) {
  for (uint64_t n : {2u, 21u}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    Circuit c(n);
    c.h(0);
    c.cx(0, 1);
    c.measure_all();
    const MpsF64 r = run_mps_backend(c, 500, 1, 3);
    EXPECT_NEAR(r.truncation_error_sum, 0.5, 1e-15);
    EXPECT_NEAR(r.final_norm_sq, 0.5, 1e-15);
    ASSERT_EQ(r.counts.size(), 1u);
    const std::string& key = r.counts.begin()->first;
    EXPECT_TRUE(key == std::string(n, '0') || key == std::string(n - 2, '0') + "11") << key;
    EXPECT_EQ(r.counts.begin()->second, 500u);
    if (n <= 20) {
      ASSERT_TRUE(r.statevector.has_value());
      double norm = 0.0;
      for (const Complex<double>& a : *r.statevector) norm += a.re * a.re + a.im * a.im;
      EXPECT_NEAR(norm, 0.5, 1e-15);
    }
  }
}

// A brickwork of depth 10 on 14 qubits needs a bond of at most 2^5 = 32, so with
// a limit of 64 nothing may be dropped. Rank-deficient pairs leave zero singular
// values whose left vectors are arbitrary; they must not later pass for weight
// the state has (that used to drop ~0.3% of the norm here at a limit of 64,
// while a limit of 32 was exact).
TEST(MpsEngine, LargerBondLimitNeverLosesAnExactlyRepresentableState) {
  const uint64_t n = 14;
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
  Circuit c(n);
  for (int layer = 0; layer < 10; ++layer) {
    for (uint64_t q = 0; q < n; ++q) c.u(q, angle(gen), angle(gen), angle(gen));
    for (uint64_t q = layer % 2; q + 1 < n; q += 2) c.cx(q, q + 1);
  }
  const auto want = run_statevector_backend(c, 0);
  for (uint64_t chi : {32u, 64u, 128u}) {
    const auto got = run_mps_backend(c, 0, chi);
    SCOPED_TRACE(chi);
    EXPECT_LT(got.truncation_error_sum, 1e-20);
    EXPECT_NEAR(got.final_norm_sq, 1.0, 1e-12);
    ASSERT_TRUE(got.statevector.has_value());
    EXPECT_LT(max_abs_diff(*got.statevector, want.state.amplitudes), 1e-10);
  }
}

}  // namespace
}  // namespace velmora::sim
