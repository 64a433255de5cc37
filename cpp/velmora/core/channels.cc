/*
 * Builds noise channels as lists of Kraus operators and applies them to state vectors and density
 * matrices. The constructors check their arguments, report a refusal through the optional error
 * string and return nullopt; on success, make_channel wraps the operators in a shared KrausChannel
 * inside a NoiseChannel of kind Kraus. apply_channel_trajectory samples one operator per call:
 * one-qubit channels go to apply_to, two-qubit ones are weighted by two_qubit_kraus_norm_sq,
 * picked by choose_kraus_operator, applied, and the state is renormalised. apply_channel_exact
 * applies every operator to a density matrix. Bad operands panic rather than return an error.
 */
#include "velmora/core/channels.h"

#include <algorithm>
#include <cmath>

#include "velmora/core/format.h"
#include "velmora/core/operations.h"
#include "velmora/core/panic.h"

namespace velmora {
namespace {

// User-visible texts of the constructors and the fatal operand checks.
constexpr const char* kPauliSum = "pauli: px + py + pz must be at most 1, got {}";
constexpr const char* kThermalTimes =
    "thermal_relaxation: t1 and t2 must be positive and time non-negative, got t1={}, t2={}, time={}";
constexpr const char* kThermalT2 = "thermal_relaxation: t2 must be at most 2*t1, got t1={}, t2={}";
constexpr const char* kKrausEmpty = "kraus: the operator list is empty";
constexpr const char* kKrausWidth = "kraus: operators must act on one or two qubits, got {}";
constexpr const char* kKrausShape = "kraus: operator {} has {} entries, expected {}";
constexpr const char* kKrausNotFinite = "kraus: operator {} has a non-finite entry";
constexpr const char* kKrausIncomplete =
    "kraus: the operators are not complete: sum K^dagger K differs from the identity by {} (tolerance 1e-10)";
constexpr const char* kTargetCount = "noise channel on {} qubits given {} targets";
constexpr const char* kTargetRange = "noise channel: target {} 가 범위 벗어남 (n_qubits={})";
constexpr const char* kTargetsEqual = "noise channel: targets must differ, got {} twice";
constexpr const char* kTwoQubitOnly = "kraus_operators_2q: the channel does not act on two qubits";

using C64 = Complex<double>;
using Op = std::vector<C64>;

// Row-major 2x2 matrices, entry (r, c) at index 2r + c; kY holds -i at (0, 1) and i at (1, 0).
const Op kI = {{1, 0}, {0, 0}, {0, 0}, {1, 0}};
const Op kX = {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
const Op kY = {{0, 0}, {0, -1}, {0, 1}, {0, 0}};
const Op kZ = {{1, 0}, {0, 0}, {0, 0}, {-1, 0}};

// Constructors pass the square root of a probability, so K^dagger K carries that probability.
Op scaled(const Op& m, double s) {
  Op out(m.size());
  for (size_t i = 0; i < m.size(); ++i) out[i] = {m[i].re * s, m[i].im * s};
  return out;
}

// a on q0 (bit 0 of k) and b on q1 (bit 1): entry (r, c) = a[r0][c0] * b[r1][c1].
Op kron_q1_q0(const Op& a, const Op& b) {
  // Example: a = X, b = I, entry (1, 0): r0 = 1, c0 = 0, r1 = c1 = 0, so X[1][0] * I[0][0] = 1; X
  // flips bit 0 of the index, which is q0.
  Op out(16);
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) out[r * 4 + c] = cmul(a[(r & 1) * 2 + (c & 1)], b[(r >> 1) * 2 + (c >> 1)]);
  return out;
}

// Largest |(sum K^dagger K - I)_{ij}| over all entries.
double completeness_deviation(const std::vector<Op>& ops, size_t dim) {
  // Entry (i, j) of sum K^dagger K is sum over r of conj(K[r][i]) K[r][j]. Subtracting the
  // identity up front makes a complete set give 0; an empty list would give 1.
  double worst = 0.0;
  for (size_t i = 0; i < dim; ++i)
    for (size_t j = 0; j < dim; ++j) {
      C64 acc{i == j ? -1.0 : 0.0, 0.0};
      for (const Op& k : ops)
        for (size_t r = 0; r < dim; ++r) acc = cadd(acc, cmul(conj(k[r * dim + i]), k[r * dim + j]));
      worst = std::max(worst, std::hypot(acc.re, acc.im));
    }
  return worst;
}

// Copies of the returned NoiseChannel share one KrausChannel through the shared_ptr.
NoiseChannel make_channel(std::string name, std::vector<double> params, uint32_t n_qubits, std::vector<Op> ops) {
  auto k = std::make_shared<KrausChannel>();
  k->name = std::move(name);
  k->params = std::move(params);
  k->n_qubits = n_qubits;
  k->ops = std::move(ops);
  return NoiseChannel{NoiseKind::Kraus, 0.0, std::move(k)};
}

// The text is written only when the caller passed an error pointer; the result is nullopt either
// way.
std::optional<NoiseChannel> refuse(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

// A NaN fails both comparisons, so NaN probabilities are refused too.
bool in_unit_interval(double v) { return v >= 0.0 && v <= 1.0; }

// Narrows each entry to T, reading only the first N entries; callers pass operators already
// checked to hold N.
template <typename T, size_t N>
std::array<Complex<T>, N> rounded(const Op& m) {
  std::array<Complex<T>, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = {static_cast<T>(m[i].re), static_cast<T>(m[i].im)};
  return out;
}

}  // namespace

// The count is checked first so that targets[1] exists when the pair is compared. Equal targets
// are only checked for a pair.
void check_channel_targets(const NoiseChannel& channel, std::span<const uint64_t> targets, uint64_t n_qubits) {
  if (targets.size() != channel.width())
    panic(fill_placeholders(kTargetCount, {std::to_string(channel.width()), std::to_string(targets.size())}));
  for (uint64_t t : targets)
    if (t >= n_qubits) panic(fill_placeholders(kTargetRange, {std::to_string(t), std::to_string(n_qubits)}));
  if (targets.size() == 2 && targets[0] == targets[1])
    panic(fill_placeholders(kTargetsEqual, {std::to_string(targets[0])}));
}

namespace {

template <typename T>
bool all_finite(std::span<const Complex<T>> amps) {
  for (const auto& a : amps)
    if (!std::isfinite(a.re) || !std::isfinite(a.im)) return false;
  return true;
}

}  // namespace

// Returns start plus the squared norm of K applied to the state, without changing the state;
// chaining start lets the caller build cumulative weights. Terms are formed in T but summed in
// double.
template <typename T>
double two_qubit_kraus_norm_sq(std::span<const Complex<T>> amps, const Mat4<T>& k, size_t q0, size_t q1,
                               double start) {
  // The terms of row r with both parts of M[r][c] exactly zero are ±0 for a
  // finite amplitude; adding ±0 changes a value at most in the sign of a zero,
  // and the square removes that sign. So on a finite state they are left out;
  // on any other state every term is formed, as the gate kernel does.
  const bool skip_zero_entries = all_finite(amps);
  // column[r] lists the columns of row r whose terms are formed, n_terms[r] how many.
  size_t n_terms[4];
  size_t column[4][4];
  for (size_t r = 0; r < 4; ++r) {
    n_terms[r] = 0;
    for (size_t c = 0; c < 4; ++c) {
      const Complex<T> m = k[4 * r + c];
      if (!skip_zero_entries || m.re != T(0) || m.im != T(0)) column[r][n_terms[r]++] = c;
    }
  }
  // Example q0 = 0, q1 = 2: offsets 0, 1, 4, 5; amplitude i = 5 has r = 3 and base 0, so it reads
  // amplitudes 0, 1, 4 and 5.
  const uint64_t b0 = uint64_t{1} << q0, b1 = uint64_t{1} << q1;
  const uint64_t offsets[4] = {0, b0, b1, b0 | b1};
  // Negated once here so each term uses the kernel's form re = mr vr + (-mi) vi.
  const T neg_im[16] = {-k[0].im,  -k[1].im,  -k[2].im,  -k[3].im,  -k[4].im,  -k[5].im,
                        -k[6].im,  -k[7].im,  -k[8].im,  -k[9].im,  -k[10].im, -k[11].im,
                        -k[12].im, -k[13].im, -k[14].im, -k[15].im};
  double acc = start;
  // Each of the 2^n output amplitudes is rebuilt from its group of four inputs, so the cost grows
  // with the number of non-zero matrix entries.
  for (uint64_t i = 0; i < amps.size(); ++i) {
    const size_t r = ((i & b0) ? 1 : 0) + ((i & b1) ? 2 : 0);
    const uint64_t base = i & ~(b0 | b1);
    // Output amplitude i of the gate kernel's quad formula: the first term,
    // then the others added in column order, each re = mr vr + (-mi) vi,
    // im = mr vi + mi vr.
    T out_re = T(0), out_im = T(0);
    for (size_t t = 0; t < n_terms[r]; ++t) {
      const size_t c = column[r][t];
      const Complex<T> v = amps[base | offsets[c]];
      const T re = k[4 * r + c].re * v.re + neg_im[4 * r + c] * v.im;
      const T im = k[4 * r + c].re * v.im + k[4 * r + c].im * v.re;
      if (t == 0) {
        out_re = re;
        out_im = im;
      } else {
        out_re = out_re + re;
        out_im = out_im + im;
      }
    }
    // The square is taken in T, as it would be on the applied amplitude, and only then widened.
    const T w = out_re * out_re + out_im * out_im;
    acc += static_cast<double>(w);
  }
  return acc;
}

// Entries are compared exactly, with no tolerance; name, params and width must match as well.
bool KrausChannel::operator==(const KrausChannel& o) const {
  if (name != o.name || params != o.params || n_qubits != o.n_qubits || ops.size() != o.ops.size()) return false;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].size() != o.ops[k].size()) return false;
    for (size_t i = 0; i < ops[k].size(); ++i)
      if (!(ops[k][i] == o.ops[k][i])) return false;
  }
  return true;
}

// The probabilities are checked in the order px, py, pz, so the error names the first bad one.
// Example px = 0.1, py = 0.2, pz = 0.3: the identity is scaled by sqrt(0.4), and the operators
// come in the order I, X, Y, Z.
std::optional<NoiseChannel> NoiseChannel::pauli(double px, double py, double pz, std::string* error) {
  const std::pair<const char*, double> args[] = {{"px", px}, {"py", py}, {"pz", pz}};
  for (const auto& [name, v] : args)
    if (!in_unit_interval(v)) return refuse(error, probability_range_text("pauli", name, v));
  const double sum = px + py + pz;
  if (sum > 1.0) return refuse(error, fill_placeholders(kPauliSum, {format_plain_f64(sum)}));
  return make_channel("pauli", {px, py, pz}, 1,
                      {scaled(kI, std::sqrt(1.0 - sum)), scaled(kX, std::sqrt(px)), scaled(kY, std::sqrt(py)),
                       scaled(kZ, std::sqrt(pz))});
}

std::optional<NoiseChannel> NoiseChannel::two_qubit_depolarizing(double p, std::string* error) {
  if (!in_unit_interval(p)) return refuse(error, probability_range_text("two_qubit_depolarizing", "p", p));
  // rho -> (1 - p) rho + p I/4: the identity pair keeps 1 - 15p/16, each of
  // the fifteen other Pauli pairs p/16. Order: index a + 4b for sigma_a on q0, sigma_b on q1.
  const Op* paulis[] = {&kI, &kX, &kY, &kZ};
  std::vector<Op> ops;
  for (size_t b = 0; b < 4; ++b)
    for (size_t a = 0; a < 4; ++a) {
      // Example p = 0.16: the identity pair gets 1 - 0.15 = 0.85 and each other pair 0.01, which
      // sums to 0.85 + 15 * 0.01 = 1.
      const double w = (a == 0 && b == 0) ? 1.0 - 15.0 * p / 16.0 : p / 16.0;
      ops.push_back(scaled(kron_q1_q0(*paulis[a], *paulis[b]), std::sqrt(w)));
    }
  return make_channel("two_qubit_depolarizing", {p}, 2, std::move(ops));
}

// The operators are K0 = diag(1, a keep), K1 = sqrt(gamma) |0><1| and K2 = diag(0, a
// sqrt(lambda)). Entry (1, 1) of sum K^dagger K is a^2 (keep^2 + lambda) + gamma = 1.
std::optional<NoiseChannel> NoiseChannel::thermal_relaxation(double t1, double t2, double time, std::string* error) {
  // t1 may be infinite (no energy loss); NaN fails every comparison.
  if (!(t1 > 0.0) || !(t2 > 0.0) || !(time >= 0.0) || std::isinf(time) || std::isinf(t2))
    return refuse(error, fill_placeholders(kThermalTimes, {format_plain_f64(t1), format_plain_f64(t2),
                                                           format_plain_f64(time)}));
  if (t2 > 2.0 * t1)
    return refuse(error, fill_placeholders(kThermalT2, {format_plain_f64(t1), format_plain_f64(t2)}));
  // Amplitude damping with gamma = 1 - e^{-t/T1}, followed by the pure
  // dephasing that brings the coherence from e^{-t/2T1} down to e^{-t/T2}:
  // its factor sqrt(1 - lambda) = e^{-t/T2 + t/2T1} <= 1 because T2 <= 2 T1.
  const double gamma = -std::expm1(-time / t1);
  // Example t1 = t2 = 100, time = 10: gamma = 1 - e^-0.1 ≈ 0.0952, keep = e^-0.05 ≈ 0.951, lambda
  // ≈ 0.0952. With t2 = 2 t1, keep = 1 and lambda = 0; with time = 0 the channel is the identity
  // plus two zero operators.
  const double keep = std::exp(-time / t2 + time / (2.0 * t1));
  // Rounding can push keep slightly above 1; the clamp keeps the square root real.
  const double lambda = std::max(0.0, 1.0 - keep * keep);
  const double a = std::sqrt(1.0 - gamma);
  return make_channel("thermal_relaxation", {t1, t2, time}, 1,
                      {Op{{1, 0}, {0, 0}, {0, 0}, {a * keep, 0}}, Op{{0, 0}, {std::sqrt(gamma), 0}, {0, 0}, {0, 0}},
                       Op{{0, 0}, {0, 0}, {0, 0}, {a * std::sqrt(lambda), 0}}});
}

// Checks run in this order: empty list, width, each operator's size and finiteness in list order,
// then completeness. The result has no params.
std::optional<NoiseChannel> NoiseChannel::from_kraus(std::vector<std::vector<Complex<double>>> ops,
                                                     uint32_t n_qubits, std::string* error) {
  if (ops.empty()) return refuse(error, kKrausEmpty);
  if (n_qubits != 1 && n_qubits != 2) return refuse(error, fill_placeholders(kKrausWidth, {std::to_string(n_qubits)}));
  const size_t dim = size_t{1} << n_qubits;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].size() != dim * dim)
      return refuse(error, fill_placeholders(kKrausShape, {std::to_string(k), std::to_string(ops[k].size()),
                                                           std::to_string(dim * dim)}));
    for (const auto& z : ops[k])
      if (!std::isfinite(z.re) || !std::isfinite(z.im))
        return refuse(error, fill_placeholders(kKrausNotFinite, {std::to_string(k)}));
  }
  const double deviation = completeness_deviation(ops, dim);
  // Written as a negation so that a NaN deviation is refused as well.
  if (!(deviation <= kKrausCompletenessTolerance))
    return refuse(error, fill_placeholders(kKrausIncomplete, {format_plain_f64(deviation)}));
  return make_channel("kraus", {}, n_qubits, std::move(ops));
}

template <typename T>
std::vector<Mat4<T>> kraus_operators_2q(const NoiseChannel& channel) {
  // Panics for a non-Kraus channel or a one-qubit one; converts every operator to T on each call.
  if (!channel.kraus || channel.kraus->n_qubits != 2) panic(kTwoQubitOnly);
  std::vector<Mat4<T>> out;
  for (const Op& op : channel.kraus->ops) out.push_back(rounded<T, 16>(op));
  return out;
}

template <typename T>
void apply_kraus_two_qubit(StateVector<T>& state, std::span<const Mat4<T>> kraus, size_t q0, size_t q1,
                           sim::ChaCha12Rng& rng) {
  // Operands are checked here as well as in check_channel_targets, since callers may reach this
  // function directly.
  const uint64_t targets[] = {q0, q1};
  for (uint64_t t : targets)
    if (t >= state.n_qubits)
      panic(fill_placeholders(kTargetRange, {std::to_string(t), std::to_string(state.n_qubits)}));
  if (q0 == q1) panic(fill_placeholders(kTargetsEqual, {std::to_string(q0)}));
  if (kraus.empty()) panic(kKrausEmpty);

  // cumulative[k] is the sum of the weights of operators 0..k; for a complete set on a normalised
  // state the last entry is near 1. The state is renormalised after the chosen operator is
  // applied, so small drift in that sum does not carry into the state.
  std::vector<double> cumulative(kraus.size());
  double acc = 0.0;
  for (size_t k = 0; k < kraus.size(); ++k) {
    acc = two_qubit_kraus_norm_sq<T>(state.span(), kraus[k], q0, q1, acc);
    cumulative[k] = acc;
  }
  const size_t chosen = choose_kraus_operator(cumulative, rng);
  apply_two_qubit_gate<T>(state.span(), kraus[chosen], q0, q1);
  renormalise(state);
}

template <typename T>
void apply_kraus_2q_density(DensityMatrix<T>& rho, std::span<const Mat4<T>> kraus, size_t q0, size_t q1) {
  // Targets are not checked here; apply_channel_exact checks them before calling.
  if (kraus.empty()) panic(kKrausEmpty);
  rho.apply_kraus_2q(kraus, q0, q1);
}

template <typename T>
void apply_channel_trajectory(const NoiseChannel& channel, StateVector<T>& state, std::span<const uint64_t> targets,
                              sim::ChaCha12Rng& rng) {
  // A one-qubit channel given two targets falls through to check_channel_targets, which panics on
  // the count.
  if (channel.width() == 1 && targets.size() == 1) {
    apply_to(channel, state, static_cast<size_t>(targets[0]), rng);
    return;
  }
  check_channel_targets(channel, targets, state.n_qubits);
  // Kraus operators are rebuilt in T on every call.
  const auto ops = kraus_operators_2q<T>(channel);
  apply_kraus_two_qubit<T>(state, ops, static_cast<size_t>(targets[0]), static_cast<size_t>(targets[1]), rng);
}

template <typename T>
void apply_channel_exact(const NoiseChannel& channel, DensityMatrix<T>& rho, std::span<const uint64_t> targets) {
  // The one-qubit path hands range checks of the target to apply_kraus_1q.
  if (channel.width() == 1 && targets.size() == 1) {
    const auto ops = kraus_operators<T>(channel);
    rho.apply_kraus_1q(ops, static_cast<size_t>(targets[0]));
    return;
  }
  check_channel_targets(channel, targets, rho.n_qubits());
  const auto ops = kraus_operators_2q<T>(channel);
  apply_kraus_2q_density<T>(rho, ops, static_cast<size_t>(targets[0]), static_cast<size_t>(targets[1]));
}

// Explicit instantiations for float and double, so other files can link these templates without
// seeing their bodies.
#define VELMORA_INSTANTIATE_CHANNELS(T)                                                                       \
  template std::vector<Mat4<T>> kraus_operators_2q<T>(const NoiseChannel&);                                  \
  template double two_qubit_kraus_norm_sq<T>(std::span<const Complex<T>>, const Mat4<T>&, size_t, size_t,   \
                                             double);                                                       \
  template void apply_kraus_two_qubit<T>(StateVector<T>&, std::span<const Mat4<T>>, size_t, size_t,          \
                                         sim::ChaCha12Rng&);                                                  \
  template void apply_kraus_2q_density<T>(DensityMatrix<T>&, std::span<const Mat4<T>>, size_t, size_t);     \
  template void apply_channel_trajectory<T>(const NoiseChannel&, StateVector<T>&, std::span<const uint64_t>, \
                                            sim::ChaCha12Rng&);                                               \
  template void apply_channel_exact<T>(const NoiseChannel&, DensityMatrix<T>&, std::span<const uint64_t>);

VELMORA_INSTANTIATE_CHANNELS(float)
VELMORA_INSTANTIATE_CHANNELS(double)

#undef VELMORA_INSTANTIATE_CHANNELS

}  // namespace velmora
