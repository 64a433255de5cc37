/*
 * Checks three things in the variational layer. First, adjoint and parameter-shift gradients agree
 * when every parameterised gate kind carries symbolic angles. Second, a parameter sweep gives the
 * same counts and amplitudes as binding each value and running that element alone, and it rejects
 * unknown names. Third, angle forms print as text and can be partially bound. The add_symbolic
 * helper appends a gate and then attaches an affine angle form to each of its angle slots.
 */
#include "velmora/variational/gradient.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "velmora/observables/expectation.h"
#include "velmora/sim/engine.h"
#include "velmora/sim/parameters.h"
#include "velmora/variational/batch.h"

namespace velmora::variational {
namespace {

using sim::AngleForm;
using sim::AngleTerm;

// A gate whose every angle is symbolic: slot k = 0.3 k + coeff * name.
void add_symbolic(sim::Circuit& c, GateKind kind, sim::IndexList targets, const char* name, double coeff) {
  // The gate is appended first so that instructions.back() below refers to it.
  c.add_gate(Gate::make(kind), std::move(targets));
  auto forms = std::make_shared<sim::GateAngleForms>();
  // For example, slot 2 gets the form 0.6 + coeff * name.
  for (size_t k = 0; k < gate_info(kind).n_params; ++k)
    forms->slots[k] = AngleForm{0.3 * static_cast<double>(k), {AngleTerm{name, coeff}}};
  c.instructions.back().as<sim::ApplyGate>().forms = std::move(forms);
}

TEST(GradientTest, AdjointEqualsParameterShiftForEveryParameterisedGate) {
  const GateKind kinds[] = {GateKind::Rx, GateKind::Ry, GateKind::Rz, GateKind::P, GateKind::U2, GateKind::U,
                            GateKind::CRx, GateKind::CRy, GateKind::CRz, GateKind::CP, GateKind::CU3, GateKind::CU};
  sim::Circuit c(3);
  c.h(0);
  c.h(1);
  int i = 0;
  for (GateKind k : kinds) {
    // Odd i uses "a" and even i uses "b", so each parameter feeds both one- and two-qubit gates.
    const char* name = (i % 2) ? "a" : "b";
    if (gate_info(k).arity == 1) {
      add_symbolic(c, k, {static_cast<uint64_t>(i % 3)}, name, 1.5);
    } else {
      // Two-qubit targets wrap around, so i = 2 acts on qubits 2 and 0.
      add_symbolic(c, k, {static_cast<uint64_t>(i % 3), static_cast<uint64_t>((i + 1) % 3)}, name, -0.7);
    }
    // A CNOT from qubit 2 to qubit 0 follows every gate, so the parameterised gates are
    // interleaved with an entangler.
    c.cx(2, 0);
    ++i;
  }
  using observables::PauliLetter;
  // Observable is 0.8·X0Y2 − 1.1·Z1.
  const observables::Observable o{{observables::PauliTerm{{{0, PauliLetter::X}, {2, PauliLetter::Y}}, 0.8},
                                   observables::PauliTerm{{{1, PauliLetter::Z}}, -1.1}}};
  const std::vector<std::string> names{"a", "b"};
  const std::vector<double> values{0.4, -1.2};
  const GradientResult adjoint = gradient(c, names, values, o, GradientMethod::Adjoint);
  const GradientResult shift = gradient(c, names, values, o, GradientMethod::ParameterShift);
  // Values must agree almost exactly, while the gradients get the looser 1e-10 tolerance.
  EXPECT_NEAR(adjoint.value, shift.value, 1e-14);
  for (size_t p = 0; p < names.size(); ++p) EXPECT_NEAR(adjoint.gradient[p], shift.gradient[p], 1e-10) << names[p];
}

TEST(BatchTest, SweepBindsLikeBindParametersAndRefusesMissingNames) {
  sim::Circuit c(2);
  add_symbolic(c, GateKind::Ry, {0}, "t", 2.0);
  c.cx(0, 1);
  c.measure_all();
  BatchSettings settings{sim::ExecutionEngine{}, 100, {}};
  const std::vector<double> values{0.1, 0.7, 1.9};
  const std::vector<std::optional<uint64_t>> seeds{1, 2, 3};
  const auto out = run_sweep(c, {"t"}, values, seeds, settings);
  for (size_t k = 0; k < 3; ++k) {
    const std::pair<std::string, double> v{"t", values[k]};
    // Binds t to values[k] through the ordinary binder as the reference for element k.
    const sim::Circuit bound = sim::bind_parameters(c, std::span(&v, 1));
    const ElementOutcome alone = run_element(bound, seeds[k], settings);
    const auto& a = std::get<sim::StatevectorF64>(std::get<sim::SimulationResult>(out[k].outcome));
    const auto& b = std::get<sim::StatevectorF64>(std::get<sim::SimulationResult>(alone.outcome));
    EXPECT_EQ(a.counts, b.counts);
    // Amplitudes are compared for exact equality, not within a tolerance.
    for (size_t i = 0; i < a.state.size(); ++i) EXPECT_TRUE(a.state.amplitudes[i] == b.state.amplitudes[i]);
  }
  // "u" is not a parameter of c, so the sweep must throw.
  EXPECT_THROW(run_sweep(c, {"u"}, std::vector<double>{0.1}, std::vector<std::optional<uint64_t>>{1}, settings),
               FatalError);
}

TEST(ParametersTest, FormTextAndPartialBinding) {
  // A coefficient of 1 is printed as the bare name, −1 as a leading minus, and the constant comes
  // last with its sign.
  EXPECT_EQ(sim::angle_form_text(AngleForm{0.1, {AngleTerm{"theta", 2.0}}}), "2*theta + 0.1");
  EXPECT_EQ(sim::angle_form_text(AngleForm{-0.5, {AngleTerm{"a", -1.0}, AngleTerm{"b", 0.25}}}), "-a + 0.25*b - 0.5");
  sim::Circuit c(1);
  c.add_gate(Gate::make(GateKind::U), {0});
  auto forms = std::make_shared<sim::GateAngleForms>();
  forms->slots[0] = AngleForm{0.0, {AngleTerm{"a", 1.0}, AngleTerm{"b", 2.0}}};
  forms->slots[2] = AngleForm{1.0, {AngleTerm{"b", -1.0}}};
  c.instructions.back().as<sim::ApplyGate>().forms = std::move(forms);
  EXPECT_EQ(sim::circuit_parameters(c), (std::vector<std::string>{"a", "b"}));
  const std::pair<std::string, double> b{"b", 0.5};
  std::vector<bool> used;
  // used gets one flag per supplied binding, and the single binding for b is marked as used.
  const sim::Circuit half = sim::bind_parameters(c, std::span(&b, 1), &used);
  EXPECT_EQ(used, std::vector<bool>{true});
  EXPECT_EQ(sim::circuit_parameters(half), std::vector<std::string>{"a"});
  const auto& g = half.instructions[0].as<sim::ApplyGate>();
  // Slot 2 was 1.0 − b, so it becomes the numeric angle 0.5 and loses its form.
  EXPECT_EQ(g.gate.params[2], 0.5);
  // Slot 0 keeps a and folds in 2 · 0.5, giving a + 1.
  EXPECT_EQ(sim::angle_form_text(*g.forms->slots[0]), "a + 1");
}

}  // namespace
}  // namespace velmora::variational
