/*
 * Checks Pauli-sum expectation values from the double and float statevectors, the density-matrix
 * backend and the MPS backend against a dense reference. The reference expands each observable
 * into a 2^n matrix by Kronecker products and forms the real part of <v|O v> from the double
 * statevector. It also checks that repeated and one-at-a-time evaluations agree bit for bit, and
 * that a factor on a qubit outside the state is fatal.
 */
#include "velmora/observables/expectation.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>

#include "velmora/mps/mps.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/mps_path.h"
#include "testing/dense_reference.h"

namespace velmora::observables {
namespace {

using testing::cd;
using testing::Dense;

// The Pauli matrices written entry by entry through m(row, col).
Dense pauli_matrix(PauliLetter l) {
  Dense m(2);
  switch (l) {
    case PauliLetter::I: m(0, 0) = 1; m(1, 1) = 1; break;
    case PauliLetter::X: m(0, 1) = 1; m(1, 0) = 1; break;
    case PauliLetter::Y: m(0, 1) = cd(0, -1); m(1, 0) = cd(0, 1); break;
    case PauliLetter::Z: m(0, 0) = 1; m(1, 1) = -1; break;
  }
  return m;
}

// The observable as a dense 2^n matrix through Kronecker products.
Dense dense_observable(const Observable& o, size_t n) {
  // Builds each term by kron from qubit n-1 down to 0, so qubit 0 is the last factor and the low
  // index bit. Qubits a term doesn't name get I, and if a term names a qubit twice its last factor
  // wins. The coefficients then add the terms entry by entry.
  Dense total(size_t{1} << n);
  for (const PauliTerm& t : o.terms) {
    Dense term = testing::identity(1);
    for (size_t q = n; q-- > 0;) {
      PauliLetter l = PauliLetter::I;
      for (const PauliFactor& f : t.factors)
        if (f.qubit == q) l = f.letter;
      term = testing::kron(term, pauli_matrix(l));
    }
    for (size_t i = 0; i < total.a.size(); ++i) total.a[i] += t.coeff * term.a[i];
  }
  return total;
}

// A random entangled circuit (the same one for every backend).
sim::Circuit random_circuit(size_t n, unsigned seed) {
  // Three layers, each of Ry and Rz on every qubit followed by a CX ladder, with angles drawn in a
  // fixed order from the seed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> angle(-3, 3);
  sim::Circuit c(n);
  for (int layer = 0; layer < 3; ++layer) {
    for (size_t q = 0; q < n; ++q) {
      c.ry(q, angle(rng));
      c.rz(q, angle(rng));
    }
    for (size_t q = 0; q + 1 < n; ++q) c.cx(q, q + 1);
  }
  return c;
}

// The factors reach qubit 4, so the state needs at least 5 qubits; the empty factor list gives a
// constant term of 0.25.
std::vector<Observable> observables_for_test() {
  using L = PauliLetter;
  return {
      Observable{{PauliTerm{{{0, L::Z}, {1, L::Z}}, 1.0}}},
      Observable{{PauliTerm{{{0, L::X}, {2, L::Y}, {4, L::Z}}, 0.7}, PauliTerm{{{1, L::Y}, {3, L::Y}}, -1.3},
                  PauliTerm{{}, 0.25}}},
      Observable{{PauliTerm{{{0, L::Y}}, 2.0}, PauliTerm{{{4, L::X}}, 0.5}, PauliTerm{{{0, L::Y}, {4, L::Y}}, -0.5}}},
  };
}

TEST(ExpectationTest, StatevectorDensityAndMpsMatchDenseReference) {
  const size_t n = 5;
  const sim::Circuit circuit = random_circuit(n, 3);
  const auto list = observables_for_test();

  StateVector<double> psi(n);
  // The circuit holds only gates, so each instruction can be read as ApplyGate.
  for (const auto& ins : circuit.instructions) {
    const auto& g = ins.as<sim::ApplyGate>();
    sim::apply_gate_typed(psi, g.gate, g.targets);
  }
  std::vector<cd> v(psi.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = cd(psi.amplitudes[i].re, psi.amplitudes[i].im);
  std::vector<double> want;
  for (const Observable& o : list) {
    const std::vector<cd> ov = testing::apply(dense_observable(o, n), v);
    cd s = 0;
    for (size_t i = 0; i < v.size(); ++i) s += std::conj(v[i]) * ov[i];
    // Only the real part is kept, as each observable is a real-weighted sum of Paulis.
    want.push_back(s.real());
  }

  const auto sv = expectation_values(psi, list);
  // Zero shots: only the final state is used.
  sim::ExecutionEngine dm_engine{std::nullopt, 64, sim::Precision::F64, sim::BackendKind::DensityMatrix};
  const auto dm_result = std::get<sim::DensityF64>(sim::run(dm_engine, circuit, 0));
  const auto dm = expectation_values(dm_result.density, list);
  sim::ExecutionEngine mps_engine{std::nullopt, 64, sim::Precision::F64, sim::BackendKind::Mps};
  const auto mps_result = sim::run_mps(mps_engine, circuit, 0);
  const auto mp = expectation_values(*mps_result.state, list);
  StateVector<float> psi32(n);
  for (const auto& ins : circuit.instructions) {
    const auto& g = ins.as<sim::ApplyGate>();
    sim::apply_gate_typed(psi32, g.gate, g.targets);
  }
  const auto sv32 = expectation_values(psi32, list);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_NEAR(sv[i], want[i], 1e-12) << i;
    EXPECT_NEAR(dm[i], want[i], 1e-12) << i;
    EXPECT_NEAR(mp[i], want[i], 1e-12) << i;
    // Single precision is held only to 1e-5.
    EXPECT_NEAR(sv32[i], want[i], 1e-5) << i;
  }
}

// Two calls on the same state must give identical values, and so must each observable evaluated on
// its own.
TEST(ExpectationTest, ParallelAndSequentialBlocksAgreeBitForBit) {
  // 14 qubits crosses the fork threshold; the block sums are fixed whatever the split.
  const sim::Circuit circuit = random_circuit(14, 9);
  StateVector<double> psi(14);
  for (const auto& ins : circuit.instructions) {
    const auto& g = ins.as<sim::ApplyGate>();
    sim::apply_gate_typed(psi, g.gate, g.targets);
  }
  const auto list = observables_for_test();
  const auto a = expectation_values(psi, list);
  const auto b = expectation_values(psi, list);
  EXPECT_EQ(a, b);
  // The grouped pass equals evaluating each observable alone.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(expectation_values(psi, std::span(&list[i], 1))[0], a[i]);
}

// A Z on qubit 2 does not exist in a 2-qubit state.
TEST(ExpectationTest, TooWideObservableIsFatal) {
  StateVector<double> psi(2);
  const Observable o{{PauliTerm{{{2, PauliLetter::Z}}, 1.0}}};
  EXPECT_THROW(expectation_values(psi, std::span(&o, 1)), FatalError);
}

}  // namespace
}  // namespace velmora::observables
