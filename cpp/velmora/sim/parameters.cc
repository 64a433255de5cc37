/*
 * Handles symbolic gate angles. It renders affine forms as text, discovers parameter names, binds
 * values once into a copy of a circuit, and provides a reusable ParameterBinder that strips forms
 * from a working circuit and rewrites its angles in place. Every walk goes through for_each_gate,
 * so gates inside control-flow bodies are reached. Bound values are always accumulated constant
 * first, then terms in order, matching evaluate_form.
 */
#include "velmora/sim/parameters.h"

#include <cmath>
#include <memory>
#include <unordered_set>

#include "velmora/core/format.h"
#include "velmora/core/panic.h"

namespace velmora::sim {

std::string angle_form_text(const AngleForm& form) {
  std::string out;
  for (size_t i = 0; i < form.terms.size(); ++i) {
    const AngleTerm& t = form.terms[i];
    // Signs come from signbit, so a coefficient of -0.0 prints with a minus. The magnitude is
    // printed without its sign, and a magnitude of exactly 1 is left out, giving "-phi" rather
    // than "-1*phi".
    const bool negative = std::signbit(t.coeff);
    const double magnitude = std::fabs(t.coeff);
    if (i == 0) {
      if (negative) out += "-";
    } else {
      out += negative ? " - " : " + ";
    }
    if (magnitude != 1.0) out += format_plain_f64(magnitude) + "*";
    out += t.name;
  }
  // With no terms, the text is just the constant with its own sign, so an empty form prints its
  // constant even when that is 0.
  if (form.terms.empty()) return format_plain_f64(form.constant);
  // After terms, a zero constant of either sign is left out, since -0.0 compares equal to 0.0.
  if (form.constant != 0.0) {
    out += std::signbit(form.constant) ? " - " : " + ";
    out += format_plain_f64(std::fabs(form.constant));
  }
  return out;
}

std::vector<std::string> circuit_parameters(const Circuit& circuit) {
  std::vector<std::string> names;
  // seen holds views of the term names, which stay alive in the circuit during the walk. The names
  // vector keeps the order of first appearance.
  std::unordered_set<std::string_view> seen;
  for_each_gate(circuit.instructions, [&](const ApplyGate& g) {
    if (!g.forms) return;
    for (const auto& slot : g.forms->slots) {
      if (!slot) continue;
      for (const AngleTerm& t : slot->terms)
        if (seen.insert(t.name).second) names.push_back(t.name);
    }
  });
  return names;
}

bool has_parameters(const Circuit& circuit) {
  bool found = false;
  for_each_gate(circuit.instructions, [&](const ApplyGate& g) { found = found || g.forms != nullptr; });
  return found;
}

Circuit bind_parameters(const Circuit& circuit, std::span<const std::pair<std::string, double>> values,
                        std::vector<bool>* used) {
  // With duplicate names in values, emplace keeps the first index. Later duplicates are never
  // read, and their used flags stay false.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) index.emplace(values[i].first, i);
  if (used != nullptr) used->assign(values.size(), false);
  Circuit out = circuit;
  for_each_gate(out.instructions, [&](ApplyGate& g) {
    if (!g.forms) return;
    // If every slot binds fully, remaining stays null, g.forms becomes null and the gate is plain.
    // The original circuit's forms object is replaced in the copy, never modified.
    std::shared_ptr<GateAngleForms> remaining;  // made only when some term stays unbound
    for (size_t k = 0; k < g.forms->slots.size(); ++k) {
      const auto& slot = g.forms->slots[k];
      if (!slot) continue;
      // Bound terms fold into the constant in term order, as evaluate_form
      // adds them; the rest stay.
      double constant = slot->constant;
      std::vector<AngleTerm> rest;
      for (const AngleTerm& t : slot->terms) {
        const auto it = index.find(t.name);
        if (it == index.end()) {
          rest.push_back(t);
        } else {
          // Example: for the form 0.1 + 2*theta - phi with theta=0.5 given, the constant becomes
          // 1.1 and the slot keeps the form 1.1 - phi.
          constant += t.coeff * values[it->second].second;
          if (used != nullptr) (*used)[it->second] = true;
        }
      }
      // A fully bound slot writes a plain angle into params[k]. A partly bound slot leaves
      // params[k] as it was and stores the reduced form instead.
      if (rest.empty()) {
        g.gate.params[k] = constant;
      } else {
        if (!remaining) remaining = std::make_shared<GateAngleForms>();
        remaining->slots[k] = AngleForm{constant, std::move(rest)};
      }
    }
    g.forms = std::move(remaining);
  });
  return out;
}

ParameterBinder::ParameterBinder(Circuit& working, const std::vector<std::string>& names) {
  std::unordered_map<std::string_view, uint32_t> index;
  for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], static_cast<uint32_t>(i));
  for_each_gate(working.instructions, [&](ApplyGate& g) {
    if (!g.forms) return;
    for (size_t k = 0; k < g.forms->slots.size(); ++k) {
      const auto& slot = g.forms->slots[k];
      if (!slot) continue;
      // The slot keeps a pointer into the working circuit's params array. The mutable walk edits
      // each body's own list, so the pointers land in lists this circuit owns.
      Slot s{&g.gate.params[k], *slot, {}};
      for (const AngleTerm& t : slot->terms) {
        const auto it = index.find(t.name);
        // Every term must resolve. A name absent from `names` panics here, after slots of earlier
        // gates have already been stored.
        if (it == index.end()) panic("ParameterBinder: no value for parameter " + t.name);
        s.index.push_back(it->second);
      }
      slots_.push_back(std::move(s));
    }
    // Clearing forms makes the working circuit read as unparameterised; from here on, only the
    // binder holds the forms.
    g.forms = nullptr;
  });
}

void ParameterBinder::bind(std::span<const double> values) const {
  for (const Slot& s : slots_) {
    // term advances in step with evaluate_form's term order, so the i-th term reads
    // values[s.index[i]]. values must therefore cover every index the constructor recorded.
    size_t term = 0;
    *s.angle = evaluate_form(s.form, [&](const AngleTerm&) { return values[s.index[term++]]; });
  }
}

}  // namespace velmora::sim
