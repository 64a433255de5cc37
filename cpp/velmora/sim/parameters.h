// Symbolic gate angles: affine forms over named parameters, the circuit's parameter list, and binding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora/sim/circuit.h"

namespace velmora::sim {

struct AngleTerm {
  std::string name;
  double coeff = 0.0;
};

// constant + sum of coeff * parameter, terms with distinct names.
struct AngleForm {
  double constant = 0.0;
  std::vector<AngleTerm> terms;
};

// The value of a form: constant first, then each term's coeff * value added
// in term order. Every binder goes through this one evaluation order, so a
// circuit bound with Circuit.bind and the same circuit bound per sweep element
// get the same angles bit for bit.
template <typename Lookup>
double evaluate_form(const AngleForm& form, Lookup&& value_of) {
  double acc = form.constant;
  for (const AngleTerm& t : form.terms) acc += t.coeff * value_of(t);
  return acc;
}

// The symbolic slots of one gate; an empty slot is the plain angle in gate.params.
struct GateAngleForms {
  std::array<std::optional<AngleForm>, 4> slots;
};

// Text of a form as OpenQASM and messages write it: "2*theta + 0.1", "-phi", "theta - 0.5*phi".
std::string angle_form_text(const AngleForm& form);

// Parameter names in order of first use (instruction order, bodies included).
std::vector<std::string> circuit_parameters(const Circuit& circuit);
bool has_parameters(const Circuit& circuit);

// A copy with every parameter named in `values` replaced by its value; a form
// left without terms becomes a plain angle. When `used` is given it gets one
// flag per entry of `values`, set when the circuit uses that name.
Circuit bind_parameters(const Circuit& circuit, std::span<const std::pair<std::string, double>> values,
                        std::vector<bool>* used = nullptr);

// Rebinds one working circuit many times (sweeps, gradients): built once, it
// takes the forms out of `working` (which then looks unparameterised) and
// keeps pointers to the angle slots; bind() writes them for one value set
// given in the order of `names`. `working` must outlive the binder and keep
// its instruction lists unchanged. Fatal error when the circuit uses a name
// missing from `names`.
class ParameterBinder {
 public:
  ParameterBinder(Circuit& working, const std::vector<std::string>& names);
  void bind(std::span<const double> values) const;

  // Every symbolic slot: the gate's angle and, per term, the parameter index
  // and coefficient (d angle / d parameter).
  struct Slot {
    double* angle = nullptr;
    AngleForm form;
    std::vector<uint32_t> index;  // per term, into names
  };
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  std::vector<Slot> slots_;
};

// Calls f(ApplyGate&) for every gate of the list and of the bodies in it, in
// execution-text order (a body before the instructions after it).
template <typename F>
void for_each_gate(InstructionList& list, F&& f);
template <typename F>
void for_each_gate(const InstructionList& list, F&& f);

}  // namespace velmora::sim

#include "velmora/sim/parameters_inl.h"
