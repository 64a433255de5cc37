// Weighted Pauli strings and sums of them: the observables whose expectation values runs report.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::observables {

enum class PauliLetter : uint8_t { I, X, Y, Z };

// One non-identity factor of a Pauli string.
struct PauliFactor {
  uint64_t qubit = 0;
  PauliLetter letter = PauliLetter::I;
};

// coeff times the product of the factors; factors name distinct qubits in
// ascending order and carry no identities (an empty list is the identity).
struct PauliTerm {
  std::vector<PauliFactor> factors;
  double coeff = 1.0;
};

// A real linear combination of Pauli strings (so Hermitian).
struct Observable {
  std::vector<PauliTerm> terms;
};

// One past the highest qubit any term names (0 for a multiple of the identity).
uint64_t observable_width(const Observable& observable);

// A Pauli string on at most 64 qubits as bit masks: x marks X and Y factors,
// z marks Z and Y factors, so the string equals i^popcount(x & z) X^x Z^z.
struct PauliMasks {
  uint64_t x = 0;
  uint64_t z = 0;
};
// Fatal error for a factor on qubit 64 or higher.
PauliMasks pauli_masks(const PauliTerm& term);

}  // namespace velmora::observables
