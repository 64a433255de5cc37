// The five state-vector kernels: a sequential and a data-parallel path each, for both precisions.
#include "velmora/core/operations.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/core/kernel_arith.h"
#include "velmora/core/panic.h"

namespace velmora {
namespace {

// Raised instead of touching an amplitude past the end of the array.
constexpr std::string_view kIndexOutOfBounds = "index out of bounds: the len is {} but the index is {}";

std::string fill_index_message(size_t len, const std::string& index) {
  std::string out(kIndexOutOfBounds);
  out.replace(out.find("{}"), 2, std::to_string(len));
  out.replace(out.find("{}"), 2, index);
  return out;
}

[[noreturn]] void index_out_of_bounds(size_t len, uint64_t index) {
  panic(fill_index_message(len, std::to_string(index)));
}

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// True when 2^q is a valid index of an array of `len` amplitudes.
bool bit_in_range(size_t q, size_t len) { return q < 64 && (uint64_t{1} << q) < len; }

// Checked before any amplitude is written: an operand whose bit lies past the
// array would send some group outside it. `members` lists, in the order the
// kernel touches them, the members of its first group as the operand bits they
// are made of; the one reported is the first that lies past the end.
void require_operands_in_range(size_t len, std::initializer_list<size_t> operands,
                               std::initializer_list<std::initializer_list<size_t>> members) {
  bool all_in_range = true;
  for (size_t q : operands) all_in_range = all_in_range && bit_in_range(q, len);
  if (all_in_range) return;
  for (const auto& member : members) {
    uint64_t index = 0;
    size_t wide_bit = 0;
    for (size_t q : member) {
      if (q >= 64) wide_bit = std::max(wide_bit, q);
      else index |= uint64_t{1} << q;
    }
    if (wide_bit != 0) panic(fill_index_message(len, "2^" + std::to_string(wide_bit)));
    if (index >= len) index_out_of_bounds(len, index);
  }
  // Not reached: every operand is part of some member above.
  panic(fill_index_message(len, "2^" + std::to_string(std::max(operands))));
}

// Zero bits at lo <= hi. Equal positions only reach here on the sequential
// path with a broken precondition; the formula then keeps every index in range,
// and position 0 twice (where hi - 1 would wrap) is the whole counter moved up.
inline uint64_t insert_two_zero_bits_checked(uint64_t k, unsigned lo, unsigned hi) {
  if (hi == 0) return k << 2;
  return insert_two_zero_bits(k, lo, hi);
}

// ---------------------------------------------------------------- single qubit

template <typename T>
void single_sequential(std::span<Complex<T>> amps, const Mat2Entries<T>& e, size_t h) {
  const size_t len = amps.size();
  Complex<T>* p = amps.data();
  const size_t whole = (len / (2 * h)) * (2 * h);
  walk_blocks(p, whole, h, e);
  if (whole != len) {
    // A length that is not a whole number of blocks: the first pair of the
    // last block reaching past the end is refused before it is written.
    index_out_of_bounds(len, std::max<uint64_t>(whole + h, len));
  }
}

// ---------------------------------------------------------------- two qubits

template <typename T>
void two_sequential(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1) {
  const size_t len = amps.size();
  const unsigned lo = static_cast<unsigned>(std::min(q0, q1));
  const unsigned hi = static_cast<unsigned>(std::max(q0, q1));
  const uint64_t b0 = uint64_t{1} << q0, b1 = uint64_t{1} << q1;
  const Mat4Entries<T> local(m);
  for (uint64_t k = 0; k < len / 4; ++k) {
    const uint64_t base = insert_two_zero_bits_checked(k, lo, hi);
    const uint64_t idx[4] = {base, base | b0, base | b1, base | b0 | b1};
    for (uint64_t i : idx)
      if (i >= len) index_out_of_bounds(len, i);
    transform_quad(amps[idx[0]], amps[idx[1]], amps[idx[2]], amps[idx[3]], local);
  }
}

template <typename T>
void two_parallel(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1) {
  const unsigned lo = static_cast<unsigned>(std::min(q0, q1));
  const unsigned hi = static_cast<unsigned>(std::max(q0, q1));
  const uint64_t b0 = uint64_t{1} << q0, b1 = uint64_t{1} << q1;
  Complex<T>* p = amps.data();
  parallel_ranges(amps.size() / 4, kRangeAmplitudes / 4, [&](size_t begin, size_t end) {
    const Mat4Entries<T> local(m);
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t base = insert_two_zero_bits(k, lo, hi);
      transform_quad(p[base], p[base | b0], p[base | b1], p[base | b0 | b1], local);
    }
  });
}

// ---------------------------------------------------------------- one control

template <typename T>
void controlled_sequential(std::span<Complex<T>> amps, const Mat2Entries<T>& e, size_t control,
                           size_t target) {
  const size_t len = amps.size();
  const uint64_t cb = uint64_t{1} << control, tb = uint64_t{1} << target;
  for (uint64_t i = 0; i < len; ++i) {
    if ((i & cb) == 0 || (i & tb) != 0) continue;
    const uint64_t j = i | tb;
    if (j >= len) index_out_of_bounds(len, j);
    transform_pair(amps[i], amps[j], e);
  }
}

template <typename T>
void controlled_parallel(std::span<Complex<T>> amps, const Mat2<T>& m, size_t control, size_t target) {
  const unsigned lo = static_cast<unsigned>(std::min(control, target));
  const unsigned hi = static_cast<unsigned>(std::max(control, target));
  const uint64_t cb = uint64_t{1} << control, tb = uint64_t{1} << target;
  Complex<T>* p = amps.data();
  parallel_ranges(amps.size() / 4, kRangeAmplitudes / 4, [&](size_t begin, size_t end) {
    const Mat2Entries<T> e(m);
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t base = insert_two_zero_bits(k, lo, hi) | cb;
      transform_pair(p[base], p[base | tb], e);
    }
  });
}

// ---------------------------------------------------------------- two controls

template <typename T>
void doubly_sequential(std::span<Complex<T>> amps, const Mat2Entries<T>& e, size_t c1, size_t c2,
                       size_t target) {
  const size_t len = amps.size();
  const uint64_t cb = (uint64_t{1} << c1) | (uint64_t{1} << c2), tb = uint64_t{1} << target;
  for (uint64_t i = 0; i < len; ++i) {
    if ((i & cb) != cb || (i & tb) != 0) continue;
    const uint64_t j = i | tb;
    if (j >= len) index_out_of_bounds(len, j);
    transform_pair(amps[i], amps[j], e);
  }
}

template <typename T>
void doubly_parallel(std::span<Complex<T>> amps, const Mat2<T>& m, size_t c1, size_t c2, size_t target) {
  size_t lo = c1, mid = c2, hi = target;
  sort3(lo, mid, hi);
  const uint64_t cb = (uint64_t{1} << c1) | (uint64_t{1} << c2), tb = uint64_t{1} << target;
  Complex<T>* p = amps.data();
  parallel_ranges(amps.size() / 8, kRangeAmplitudes / 8, [&](size_t begin, size_t end) {
    const Mat2Entries<T> e(m);
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t base = insert_three_zero_bits(k, static_cast<unsigned>(lo), static_cast<unsigned>(mid),
                                                   static_cast<unsigned>(hi)) | cb;
      transform_pair(p[base], p[base | tb], e);
    }
  });
}

// ---------------------------------------------------------------- controlled swap

template <typename T>
void cswap_sequential(std::span<Complex<T>> amps, size_t control, size_t a, size_t b) {
  const size_t len = amps.size();
  const uint64_t cb = uint64_t{1} << control, ab = uint64_t{1} << a, bb = uint64_t{1} << b;
  for (uint64_t i = 0; i < len; ++i) {
    if ((i & cb) == 0 || (i & ab) != 0 || (i & bb) == 0) continue;
    const uint64_t j = (i | ab) & ~bb;
    if (j >= len) index_out_of_bounds(len, j);
    std::swap(amps[i], amps[j]);
  }
}

template <typename T>
void cswap_parallel(std::span<Complex<T>> amps, size_t control, size_t a, size_t b) {
  size_t lo = control, mid = a, hi = b;
  sort3(lo, mid, hi);
  const uint64_t cb = uint64_t{1} << control, ab = uint64_t{1} << a, bb = uint64_t{1} << b;
  Complex<T>* p = amps.data();
  parallel_ranges(amps.size() / 8, kRangeAmplitudes / 8, [&](size_t begin, size_t end) {
    for (uint64_t k = begin; k < end; ++k) {
      const uint64_t base = insert_three_zero_bits(k, static_cast<unsigned>(lo), static_cast<unsigned>(mid),
                                                   static_cast<unsigned>(hi)) | cb;
      std::swap(p[base | bb], p[base | ab]);
    }
  });
}

}  // namespace

// Every kernel first refuses operands whose bit lies past the array, before
// anything is written. The parallel paths need a power-of-two length and
// pairwise distinct operands for their bit insertion; when the caller broke
// either precondition they hand the call to the sequential path, whose walk
// stays inside the array (or stops with a fatal error) for any input.

template <typename T>
void apply_single_qubit_gate(std::span<Complex<T>> amps, const Mat2<T>& m, size_t target, ExecPolicy policy) {
  const size_t len = amps.size();
  if (len == 0) return;
  require_operands_in_range(len, {target}, {{target}});
  const size_t h = size_t{1} << target;
  if (use_parallel(len, policy) && is_power_of_two(len)) {
    single_parallel(amps, m, h);
  } else {
    single_sequential(amps, Mat2Entries<T>(m), h);
  }
}

template <typename T>
void apply_two_qubit_gate(std::span<Complex<T>> amps, const Mat4<T>& m, size_t q0, size_t q1,
                          ExecPolicy policy) {
  const size_t len = amps.size();
  if (len == 0) return;
  require_operands_in_range(len, {q0, q1}, {{q0}, {q1}});
  if (use_parallel(len, policy) && is_power_of_two(len) && q0 != q1) {
    two_parallel(amps, m, q0, q1);
  } else {
    two_sequential(amps, m, q0, q1);
  }
}

template <typename T>
void apply_controlled_gate(std::span<Complex<T>> amps, const Mat2<T>& m, size_t control, size_t target,
                           ExecPolicy policy) {
  const size_t len = amps.size();
  if (len == 0) return;
  require_operands_in_range(len, {control, target}, {{control}, {control, target}});
  if (use_parallel(len, policy) && is_power_of_two(len) && control != target) {
    controlled_parallel(amps, m, control, target);
  } else {
    controlled_sequential(amps, Mat2Entries<T>(m), control, target);
  }
}

template <typename T>
void apply_doubly_controlled_gate(std::span<Complex<T>> amps, const Mat2<T>& m, size_t c1, size_t c2,
                                  size_t target, ExecPolicy policy) {
  const size_t len = amps.size();
  if (len == 0) return;
  require_operands_in_range(len, {c1, c2, target}, {{c1, c2}, {c1, c2, target}});
  const bool distinct = c1 != c2 && c1 != target && c2 != target;
  if (use_parallel(len, policy) && is_power_of_two(len) && distinct) {
    doubly_parallel(amps, m, c1, c2, target);
  } else {
    doubly_sequential(amps, Mat2Entries<T>(m), c1, c2, target);
  }
}

template <typename T>
void apply_controlled_swap(std::span<Complex<T>> amps, size_t control, size_t a, size_t b, ExecPolicy policy) {
  const size_t len = amps.size();
  if (len == 0) return;
  require_operands_in_range(len, {control, a, b}, {{control, b}, {control, a}});
  const bool distinct = control != a && control != b && a != b;
  if (use_parallel(len, policy) && is_power_of_two(len) && distinct) {
    cswap_parallel(amps, control, a, b);
  } else {
    cswap_sequential(amps, control, a, b);
  }
}

#define VELMORA_INSTANTIATE_KERNELS(T)                                                                   \
  template void apply_single_qubit_gate<T>(std::span<Complex<T>>, const Mat2<T>&, size_t, ExecPolicy); \
  template void apply_two_qubit_gate<T>(std::span<Complex<T>>, const Mat4<T>&, size_t, size_t,          \
                                        ExecPolicy);                                                    \
  template void apply_controlled_gate<T>(std::span<Complex<T>>, const Mat2<T>&, size_t, size_t,         \
                                         ExecPolicy);                                                   \
  template void apply_doubly_controlled_gate<T>(std::span<Complex<T>>, const Mat2<T>&, size_t, size_t,  \
                                                size_t, ExecPolicy);                                    \
  template void apply_controlled_swap<T>(std::span<Complex<T>>, size_t, size_t, size_t, ExecPolicy);

VELMORA_INSTANTIATE_KERNELS(float)
VELMORA_INSTANTIATE_KERNELS(double)

#undef VELMORA_INSTANTIATE_KERNELS

}  // namespace velmora
