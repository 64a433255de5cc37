/*
 * Builds and checks single-qubit noise channels, turns them into Kraus matrices and runs one
 * trajectory step of a channel on a state vector. The parameter constructors go through checked,
 * which refuses any value outside [0, 1]. apply_to sends BitFlip, PhaseFlip and Depolarizing
 * through draw_pauli and apply_pauli. It sends AmplitudeDamping and Kraus through kraus_operators
 * and apply_kraus_single_qubit, which weighs each operator with kraus_norm_sq, picks one with
 * choose_kraus, applies it and renormalises. Each step takes one uniform draw from the caller's
 * generator, and Kraus matrices are built in double and rounded once to the state's precision.
 */
#include "velmora/core/noise.h"

#include <algorithm>
#include <cmath>

#include "velmora/core/format.h"
#include "velmora/core/gates.h"
#include "velmora/core/operations.h"
#include "velmora/core/panic.h"

namespace velmora {
namespace {

// User-visible texts: "{ctor}: {name} must be in [0, 1], got {value}" and the
// two trajectory refusals.
std::string target_error_text(const char* where, size_t target, uint64_t n_qubits) {
  // Names the calling function, the refused target and the qubit count; shared by
  // apply_kraus_single_qubit and check_noise_target.
  return std::string(where) + ": target " + std::to_string(target) + " 가 범위 벗어남 (n_qubits=" +
         std::to_string(n_qubits) + ")";
}
constexpr const char* kEmptyKrausList = "apply_kraus_single_qubit: kraus_ops 가 비었음";
// Raised by kraus_f64 when a Kraus-kind channel has no operator list or acts on more than one
// qubit.
constexpr const char* kKrausNotSingleQubit = "kraus_operators: the channel does not act on one qubit";

std::optional<NoiseChannel> checked(NoiseKind kind, const char* ctor, const char* name, double value,
                                    std::string* error) {
  // Written so that NaN fails as well.
  if (!(value >= 0.0 && value <= 1.0)) {
    // The error pointer may be null; the empty optional alone then reports the refusal.
    if (error) *error = probability_range_text(ctor, name, value);
    return std::nullopt;
  }
  // Parameter channels carry no operator list; kraus stays null, which operator== and
  // noise_debug_text test.
  return NoiseChannel{kind, value, nullptr};
}

using C64 = Complex<double>;

// Rounds each double entry to T once, so float matrices come from square roots taken in double
// rather than in float.
template <typename T>
Mat2<T> round_matrix(const Mat2<double>& m) {
  Mat2<T> out;
  for (size_t i = 0; i < 4; ++i) out[i] = {static_cast<T>(m[i].re), static_cast<T>(m[i].im)};
  return out;
}

// The Kraus lists in 64-bit, square roots taken on the 64-bit parameter.
std::vector<Mat2<double>> kraus_f64(const NoiseChannel& ch) {
  // Matrices are row-major {m00, m01, m10, m11}. Each list sums K†K to the identity for p in [0,
  // 1]; for BitFlip, for example, (1 - p) + p = 1.
  const double p = ch.param;
  const C64 z{0.0, 0.0};
  switch (ch.kind) {
    case NoiseKind::BitFlip: {
      const double a = std::sqrt(1.0 - p), b = std::sqrt(p);
      return {{C64{a, 0}, z, z, C64{a, 0}}, {z, C64{b, 0}, C64{b, 0}, z}};
    }
    case NoiseKind::PhaseFlip: {
      const double a = std::sqrt(1.0 - p), b = std::sqrt(p);
      return {{C64{a, 0}, z, z, C64{a, 0}}, {C64{b, 0}, z, z, C64{-b, 0}}};
    }
    case NoiseKind::Depolarizing: {
      // Completeness holds because (1 - 3p/4) + 3(p/4) = 1; p = 1 gives a = b = 0.5.
      const double a = std::sqrt(1.0 - 3.0 * p / 4.0), b = std::sqrt(p / 4.0);
      return {{C64{a, 0}, z, z, C64{a, 0}},
              {z, C64{b, 0}, C64{b, 0}, z},
              {z, C64{0, -b}, C64{0, b}, z},
              {C64{b, 0}, z, z, C64{-b, 0}}};
    }
    case NoiseKind::AmplitudeDamping: {
      // K0 = diag(1, sqrt(1 - gamma)) keeps |0>, and K1 moves |1> to |0> with amplitude
      // sqrt(gamma); gamma = 0.25 gives a ≈ 0.866 and b = 0.5.
      const double a = std::sqrt(1.0 - p), b = std::sqrt(p);
      return {{C64{1, 0}, z, z, C64{a, 0}}, {z, C64{b, 0}, z, z}};
    }
    case NoiseKind::Kraus: {
      // Each operator's four entries are copied in their stored row-major order.
      if (!ch.kraus || ch.kraus->n_qubits != 1) panic(kKrausNotSingleQubit);
      std::vector<Mat2<double>> out;
      for (const auto& op : ch.kraus->ops) out.push_back({op[0], op[1], op[2], op[3]});
      return out;
    }
  }
  // Reached only for a kind value outside the enumerators, since every listed kind returns above.
  panic("NoiseChannel: unknown kind " + std::to_string(static_cast<int>(ch.kind)));
}

const char* kind_name(NoiseKind kind) {
  switch (kind) {
    case NoiseKind::BitFlip: return "BitFlip";
    case NoiseKind::PhaseFlip: return "PhaseFlip";
    case NoiseKind::Depolarizing: return "Depolarizing";
    case NoiseKind::AmplitudeDamping: return "AmplitudeDamping";
    case NoiseKind::Kraus: return "Kraus";
  }
  panic("NoiseChannel: unknown kind " + std::to_string(static_cast<int>(kind)));
}

}  // namespace

template <typename T>
void apply_pauli(GateKind kind, StateVector<T>& state, size_t target) {
  // Looks up the gate's 2x2 matrix in precision T and applies it to target; a Pauli is unitary, so
  // no renormalisation follows.
  const Mat2<T> m = matrix_2x2<T>(Gate::make(kind));
  apply_single_qubit_gate<T>(state.span(), m, target);
}

std::optional<NoiseChannel> NoiseChannel::bit_flip(double p, std::string* error) {
  return checked(NoiseKind::BitFlip, "bit_flip", "p", p, error);
}
std::optional<NoiseChannel> NoiseChannel::phase_flip(double p, std::string* error) {
  return checked(NoiseKind::PhaseFlip, "phase_flip", "p", p, error);
}
std::optional<NoiseChannel> NoiseChannel::depolarizing(double p, std::string* error) {
  return checked(NoiseKind::Depolarizing, "depolarizing", "p", p, error);
}
std::optional<NoiseChannel> NoiseChannel::amplitude_damping(double gamma, std::string* error) {
  return checked(NoiseKind::AmplitudeDamping, "amplitude_damping", "gamma", gamma, error);
}

std::string probability_range_text(const char* ctor, const char* name, double value) {
  return std::string(ctor) + ": " + name + " must be in [0, 1], got " + format_plain_f64(value);
}

std::string noise_debug_text(const NoiseChannel& channel) {
  if (channel.kraus) {
    std::string params;
    // Parameters are joined by ", " with no trailing separator; only the operator count is
    // printed, not the matrices.
    for (double v : channel.kraus->params) params += (params.empty() ? "" : ", ") + format_debug_f64(v);
    return "Kraus { name: " + channel.kraus->name + ", params: [" + params + "], operators: " +
           std::to_string(channel.kraus->ops.size()) + " }";
  }
  // Only AmplitudeDamping names its parameter gamma; the other kinds print p.
  const char* field = channel.kind == NoiseKind::AmplitudeDamping ? "gamma" : "p";
  return std::string(kind_name(channel.kind)) + " { " + field + ": " + format_debug_f64(channel.param) + " }";
}

template <typename T>
std::vector<Mat2<T>> kraus_operators(const NoiseChannel& channel) {
  std::vector<Mat2<T>> out;
  // Converts the double list entry by entry in table order, so operator indices match between
  // precisions.
  for (const auto& k : kraus_f64(channel)) out.push_back(round_matrix<T>(k));
  return out;
}

template <typename T>
double kraus_pair_norm_sq(std::span<const Complex<T>> lo, std::span<const Complex<T>> hi, const Mat2<T>& k,
                          double start) {
  // Each pair (a0, a1) is mapped by K to (b0, b1); the squared magnitudes are formed in T and
  // added in double onto start, pair by pair in index order.
  const Complex<T> m00 = k[0], m01 = k[1], m10 = k[2], m11 = k[3];
  double acc = start;
  for (size_t j = 0; j < lo.size(); ++j) {
    const Complex<T> a0 = lo[j], a1 = hi[j];
    const Complex<T> b0 = cadd(cmul(m00, a0), cmul(m01, a1));
    const Complex<T> b1 = cadd(cmul(m10, a0), cmul(m11, a1));
    const T w0 = b0.re * b0.re + b0.im * b0.im;
    const T w1 = b1.re * b1.re + b1.im * b1.im;
    acc += static_cast<double>(w0) + static_cast<double>(w1);
  }
  return acc;
}

size_t choose_kraus_operator(std::vector<double>& cumulative, sim::ChaCha12Rng& rng) {
  // Takes exactly one uniform draw, even when the list has a single operator.
  return choose_kraus(cumulative, rng.uniform());
}

template <typename T>
void renormalise(StateVector<T>& state) {
  // Summed in double; the scale 1/sqrt(norm) is rounded to T once, so norm 0.25 gives scale 2. A
  // zero norm leaves the state as it is instead of dividing by zero.
  const double norm = state_norm_sq<T>(state.span());
  if (norm > 0.0) {
    const T scale = static_cast<T>(1.0 / std::sqrt(norm));
    for (auto& a : state.amplitudes) a = {a.re * scale, a.im * scale};
  }
}

template <typename T>
double kraus_norm_sq(std::span<const Complex<T>> amps, const Mat2<T>& k, size_t target, double start) {
  const size_t n = amps.size();
  if (target >= 64) return start;  // no pair exists; avoids an undefined shift
  // With target 1 and n 8, h is 2, the blocks start at 0 and 4, and the pairs are (0,2), (1,3),
  // (4,6) and (5,7).
  const size_t h = size_t{1} << target;
  double acc = start;
  // Pairs in the order of the sequential single-qubit kernel: blocks of 2h,
  // then j = 0 .. h-1 within the block.
  for (size_t base = 0; base + h < n; base += 2 * h)
    acc = kraus_pair_norm_sq<T>(amps.subspan(base, h), amps.subspan(base + h, h), k, acc);
  return acc;
}

template <typename T>
double state_norm_sq(std::span<const Complex<T>> amps, double start) {
  double norm = start;
  for (const auto& a : amps) {
    // Both components are widened to double before squaring, so float states are summed at double
    // precision.
    const double re = static_cast<double>(a.re), im = static_cast<double>(a.im);
    norm += re * re + im * im;
  }
  return norm;
}

size_t choose_kraus(std::vector<double> cumulative, double u) {
  // Weights are not renormalised by their total; pinning the last entry keeps
  // every draw inside the list.
  cumulative.back() = 1.0;
  // First k with u < c_k (a tie goes to the next operator), or the last one.
  const size_t chosen =
      static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
  // Example: {0.7, 0.95} becomes {0.7, 1.0}. u = 0.3 picks 0, and u = 0.7 ties the first entry and
  // picks 1. The min only matters for u >= 1, where upper_bound returns the end.
  return std::min(chosen, cumulative.size() - 1);
}

std::optional<GateKind> draw_pauli(const NoiseChannel& channel, sim::ChaCha12Rng& rng) {
  const double p = channel.param;
  switch (channel.kind) {
    case NoiseKind::BitFlip:
      // BitFlip and PhaseFlip apply their Pauli when the single draw falls below p.
      if (rng.uniform() < p) return GateKind::X;
      return std::nullopt;
    case NoiseKind::PhaseFlip:
      if (rng.uniform() < p) return GateKind::Z;
      return std::nullopt;
    case NoiseKind::Depolarizing: {
      const double u = rng.uniform();
      // The intervals are [0, o) for identity, then X, Y and Z, each q wide. p = 0.4 gives o = 0.7
      // and q = 0.1, so u = 0.85 picks Y.
      const double o = 1.0 - 0.75 * p;
      const double q = 0.25 * p;
      if (u < o) return std::nullopt;
      if (u < q + o) return GateKind::X;
      if (u < q + (q + o)) return GateKind::Y;
      return GateKind::Z;
    }
    case NoiseKind::AmplitudeDamping:
    // These kinds have no single-Pauli form and fall through to the panic; apply_to routes them to
    // the Kraus path instead.
    case NoiseKind::Kraus: break;
  }
  panic("NoiseChannel: unknown kind " + std::to_string(static_cast<int>(channel.kind)));
}

template <typename T>
void apply_kraus_single_qubit(StateVector<T>& state, std::span<const Mat2<T>> kraus, size_t target,
                              sim::ChaCha12Rng& rng) {
  // The target is checked first, so kraus_norm_sq never shifts past the state's qubits.
  if (target >= state.n_qubits)
    panic(target_error_text("apply_kraus_single_qubit", target, state.n_qubits));
  if (kraus.empty()) panic(kEmptyKrausList);

  // cumulative[k] sums the weights ||K_j psi||^2 for j <= k, all measured on the unmodified state;
  // a complete list on a normalised state ends near 1.
  std::vector<double> cumulative(kraus.size());
  double acc = 0.0;
  for (size_t k = 0; k < kraus.size(); ++k) {
    acc += kraus_norm_sq<T>(state.span(), kraus[k], target);
    cumulative[k] = acc;
  }
  const size_t chosen = choose_kraus_operator(cumulative, rng);
  // The chosen operator need not be unitary (a damping operator, for example), so the state is
  // rescaled to norm 1 afterwards.
  apply_single_qubit_gate<T>(state.span(), kraus[chosen], target);
  renormalise(state);
}

void check_noise_target(uint64_t target, uint64_t n_qubits) {
  if (target >= n_qubits) panic(target_error_text("NoiseChannel::apply_to", target, n_qubits));
}

template <typename T>
void apply_to(const NoiseChannel& channel, StateVector<T>& state, size_t target, sim::ChaCha12Rng& rng) {
  // The target is checked before any draw, so a refused call consumes no randomness.
  check_noise_target(target, state.n_qubits);
  // Damping and Kraus channels need state-dependent weights; the Pauli kinds draw without
  // computing any norm.
  if (channel.kind == NoiseKind::AmplitudeDamping || channel.kind == NoiseKind::Kraus) {
    const std::vector<Mat2<T>> ops = kraus_operators<T>(channel);
    apply_kraus_single_qubit<T>(state, ops, target, rng);
    return;
  }
  // No Pauli drawn is the identity branch, which leaves the state unchanged.
  if (const auto pauli = draw_pauli(channel, rng)) apply_pauli(*pauli, state, target);
}

// Instantiates every template above for float and double states, so other files can link them.
#define VELMORA_INSTANTIATE_NOISE(T)                                                                   \
  template std::vector<Mat2<T>> kraus_operators<T>(const NoiseChannel&);                              \
  template double kraus_norm_sq<T>(std::span<const Complex<T>>, const Mat2<T>&, size_t, double);      \
  template double kraus_pair_norm_sq<T>(std::span<const Complex<T>>, std::span<const Complex<T>>,     \
                                        const Mat2<T>&, double);                                       \
  template double state_norm_sq<T>(std::span<const Complex<T>>, double);                              \
  template void apply_kraus_single_qubit<T>(StateVector<T>&, std::span<const Mat2<T>>, size_t,        \
                                            sim::ChaCha12Rng&);                                        \
  template void apply_to<T>(const NoiseChannel&, StateVector<T>&, size_t, sim::ChaCha12Rng&);              \
  template void renormalise<T>(StateVector<T>&);                                                     \
  template void apply_pauli<T>(GateKind, StateVector<T>&, size_t);

VELMORA_INSTANTIATE_NOISE(float)
VELMORA_INSTANTIATE_NOISE(double)

#undef VELMORA_INSTANTIATE_NOISE

}  // namespace velmora
