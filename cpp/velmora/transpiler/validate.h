// Unitarity check of a user-supplied 2x2 matrix, reporting the worst element of M·M† that misses I.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/core/complex.h"

namespace velmora::transpiler {

// Why a matrix failed the check: the element (row, col) of M·M† (or, for a
// non-finite input, the offending entry of M itself) against its expected value.
struct UnitarityError {
  Complex<double> actual;
  Complex<double> expected;
  uint64_t row = 0;
  uint64_t col = 0;
  double error = 0.0;  // |actual - expected|; NaN for a non-finite input entry
  double tol = 0.0;

  // "matrix is not unitary: (M·M†)[1,1] = 4+0i (expected 1+0i, |error|=3.000e0, tol=1.000e-10)"
  std::string text() const;
};

// True when every element of M·M† lies within `tol` of the identity (a
// deviation exactly equal to tol passes). Otherwise false, and the reason is
// stored in *error when it is given.
bool is_unitary_2x2(const Mat2<double>& m, double tol, UnitarityError* error = nullptr);

// Exponent form with three decimals: 1e-10 -> "1.000e-10", 3 -> "3.000e0",
// -0.5 -> "-5.000e-1"; NaN -> "NaN", infinities -> "inf", "-inf".
std::string format_exp3_f64(double value);

}  // namespace velmora::transpiler
