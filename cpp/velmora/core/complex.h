// Complex numbers as (real, imaginary) pairs with componentwise arithmetic in a fixed order.
#pragma once

#include <array>

namespace velmora {

// std::complex is avoided on purpose: its operator* may take NaN/inf recovery
// paths, while every kernel here needs the plain componentwise product in a
// fixed evaluation order so results reproduce bit for bit.
template <typename T>
struct Complex {
  T re;
  T im;
};

template <typename T>
inline Complex<T> cmul(Complex<T> a, Complex<T> b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

template <typename T>
inline Complex<T> cadd(Complex<T> a, Complex<T> b) {
  return {a.re + b.re, a.im + b.im};
}

template <typename T>
inline Complex<T> conj(Complex<T> a) {
  return {a.re, -a.im};
}

template <typename T>
inline bool operator==(Complex<T> a, Complex<T> b) {
  return a.re == b.re && a.im == b.im;
}

// Row-major 2x2 (m00, m01, m10, m11) and 4x4 matrices over k = b(q0) + 2*b(q1).
template <typename T>
using Mat2 = std::array<Complex<T>, 4>;
template <typename T>
using Mat4 = std::array<Complex<T>, 16>;

}  // namespace velmora
