// Single-qubit noise channels: parameter checks, Kraus lists and trajectory steps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/gates.h"
#include "velmora/core/statevector.h"
#include "velmora/sim/rng.h"

namespace velmora {

enum class NoiseKind : uint8_t { BitFlip, PhaseFlip, Depolarizing, AmplitudeDamping };

// A channel value; `param` is p (or gamma for AmplitudeDamping), in [0, 1].
struct NoiseChannel {
  NoiseKind kind = NoiseKind::BitFlip;
  double param = 0.0;

  // Checked constructors: the channel, or the refusal text
  // "{ctor}: {name} must be in [0, 1], got {value}" in `error`.
  static std::optional<NoiseChannel> bit_flip(double p, std::string* error);
  static std::optional<NoiseChannel> phase_flip(double p, std::string* error);
  static std::optional<NoiseChannel> depolarizing(double p, std::string* error);
  static std::optional<NoiseChannel> amplitude_damping(double gamma, std::string* error);

  bool operator==(const NoiseChannel& o) const { return kind == o.kind && param == o.param; }
};

// "BitFlip { p: 0.1 }", "AmplitudeDamping { gamma: 0.25 }".
std::string noise_debug_text(const NoiseChannel& channel);

// Kraus operators in table order; square roots in 64-bit, entries rounded once.
template <typename T>
std::vector<Mat2<T>> kraus_operators(const NoiseChannel& channel);

// Squared norm the state would have after K acts on `target` (state unchanged).
// Summed pair by pair in index order onto `start`.
template <typename T>
double kraus_norm_sq(std::span<const Complex<T>> amps, const Mat2<T>& k, size_t target, double start = 0.0);
// The same sum over the pairs (lo[j], hi[j]), j ascending, onto `start`.
template <typename T>
double kraus_pair_norm_sq(std::span<const Complex<T>> lo, std::span<const Complex<T>> hi, const Mat2<T>& k,
                          double start);
// Sum of re^2 + im^2 in 64-bit over the amplitudes in order, onto `start`.
template <typename T>
double state_norm_sq(std::span<const Complex<T>> amps, double start = 0.0);
// The operator a trajectory takes for draw u from the running weight sums.
size_t choose_kraus(std::vector<double> cumulative, double u);
// The Pauli one step of a BitFlip, PhaseFlip or Depolarizing channel applies
// (none for the identity branch), from exactly one uniform draw.
std::optional<GateKind> draw_pauli(const NoiseChannel& channel, sim::ChaCha12Rng& rng);

// One trajectory step with an arbitrary operator list: one uniform draw.
template <typename T>
void apply_kraus_single_qubit(StateVector<T>& state, std::span<const Mat2<T>> kraus, size_t target,
                              sim::ChaCha12Rng& rng);

// The refusal apply_to makes for a target outside a state of n_qubits.
void check_noise_target(uint64_t target, uint64_t n_qubits);

// One trajectory step of the channel on the state: exactly one uniform draw.
template <typename T>
void apply_to(const NoiseChannel& channel, StateVector<T>& state, size_t target, sim::ChaCha12Rng& rng);

}  // namespace velmora
