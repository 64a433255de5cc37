// Single-qubit noise channels: parameter checks, Kraus lists and trajectory steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/rng.h"
#include "velmora/core/gates.h"
#include "velmora/core/statevector.h"

namespace velmora {

// Kraus carries its operators in a KrausChannel (core/channels.h); the four
// others are fixed by their one parameter.
enum class NoiseKind : uint8_t { BitFlip, PhaseFlip, Depolarizing, AmplitudeDamping, Kraus };

// A channel given by its Kraus operators, checked for completeness when made:
// the Pauli channel, two-qubit depolarizing, thermal relaxation or a list the
// user supplied. `name` and `params` say how it was made (for texts and files).
struct KrausChannel {
  std::string name;
  std::vector<double> params;
  uint32_t n_qubits = 1;                              // 1 or 2
  std::vector<std::vector<Complex<double>>> ops;      // each 2^n x 2^n, row-major
  bool operator==(const KrausChannel& o) const;
};

// A channel value; `param` is p (or gamma for AmplitudeDamping), in [0, 1].
// Kind Kraus holds its operators in `kraus` (shared, never changed).
struct NoiseChannel {
  NoiseKind kind = NoiseKind::BitFlip;
  double param = 0.0;
  std::shared_ptr<const KrausChannel> kraus = nullptr;

  // Number of qubits the channel acts on (1 or 2).
  uint32_t width() const { return kraus ? kraus->n_qubits : 1; }

  // Checked constructors: the channel, or the refusal text
  // "{ctor}: {name} must be in [0, 1], got {value}" in `error`.
  static std::optional<NoiseChannel> bit_flip(double p, std::string* error);
  static std::optional<NoiseChannel> phase_flip(double p, std::string* error);
  static std::optional<NoiseChannel> depolarizing(double p, std::string* error);
  static std::optional<NoiseChannel> amplitude_damping(double gamma, std::string* error);

  // Checked constructors of the Kraus-form channels (core/channels.cc).
  static std::optional<NoiseChannel> pauli(double px, double py, double pz, std::string* error);
  static std::optional<NoiseChannel> two_qubit_depolarizing(double p, std::string* error);
  static std::optional<NoiseChannel> thermal_relaxation(double t1, double t2, double time, std::string* error);
  static std::optional<NoiseChannel> from_kraus(std::vector<std::vector<Complex<double>>> ops, uint32_t n_qubits,
                                                std::string* error);

  bool operator==(const NoiseChannel& o) const {
    if (kind != o.kind || param != o.param) return false;
    if (!kraus || !o.kraus) return !kraus && !o.kraus;
    return *kraus == *o.kraus;
  }
};

// "{ctor}: {name} must be in [0, 1], got {value}".
std::string probability_range_text(const char* ctor, const char* name, double value);

// "BitFlip { p: 0.1 }", "AmplitudeDamping { gamma: 0.25 }".
std::string noise_debug_text(const NoiseChannel& channel);

// Kraus operators in table order; square roots in 64-bit, entries rounded once.
// For a Kraus channel: its own operators (one-qubit channels only; fatal otherwise).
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

// Applies the Pauli draw_pauli picked (the step's only change to the state).
template <typename T>
void apply_pauli(GateKind kind, StateVector<T>& state, size_t target);

// The operator a trajectory step picks from the running sums of its weights
// ||K psi||^2 (the last entry is pinned to 1 here): one uniform draw.
size_t choose_kraus_operator(std::vector<double>& cumulative, sim::ChaCha12Rng& rng);

// The state scaled to norm 1 (sum in 64-bit, in index order); a zero state is left alone.
template <typename T>
void renormalise(StateVector<T>& state);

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
