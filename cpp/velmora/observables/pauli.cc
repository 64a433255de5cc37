#include "velmora/observables/pauli.h"

#include <string>

#include "velmora/core/panic.h"

namespace velmora::observables {

uint64_t observable_width(const Observable& observable) {
  uint64_t width = 0;
  for (const PauliTerm& term : observable.terms)
    for (const PauliFactor& f : term.factors)
      if (f.qubit + 1 > width) width = f.qubit + 1;
  return width;
}

PauliMasks pauli_masks(const PauliTerm& term) {
  PauliMasks m;
  for (const PauliFactor& f : term.factors) {
    if (f.qubit >= 64) panic("Pauli mask: qubit " + std::to_string(f.qubit) + " does not fit 64 bits");
    const uint64_t bit = uint64_t{1} << f.qubit;
    if (f.letter == PauliLetter::X || f.letter == PauliLetter::Y) m.x |= bit;
    if (f.letter == PauliLetter::Z || f.letter == PauliLetter::Y) m.z |= bit;
  }
  return m;
}

}  // namespace velmora::observables
