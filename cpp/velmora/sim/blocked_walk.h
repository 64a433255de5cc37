// Cache-blocked state-vector walk: stretches of consecutive gates applied chunk by chunk, one fork-join each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "velmora/core/complex.h"
#include "velmora/core/gates.h"
#include "velmora/core/kernels.h"
#include "velmora/core/statevector.h"
#include "velmora/sim/index_list.h"

namespace velmora::sim {

// Whether static gate stretches run blocked; nullopt returns to the default
// (on, for states larger than the L3 cache). Process-wide, for tests and
// benchmarks. Results never depend on it.
void set_blocking(std::optional<bool> enabled);
bool blocking_enabled();

// Forces chunks of 2^bits amplitudes (bits >= 3) for every later stretch; 0
// returns to the size chosen from the L2 cache. For tests and benchmarks.
void set_block_bits(size_t bits);

// The chunk size, in qubits, for amplitudes of `amplitude_bytes` on a state of
// n_qubits run on `threads` threads; 0 means the stretch runs unblocked. Left
// to itself: half the L2 cache, and only for states at least the L3 size.
size_t block_bits_for(size_t amplitude_bytes, size_t n_qubits, size_t threads);

// One gate reduced to its kernel call: which kernel, its operands, its matrix.
template <typename T>
struct KernelCall {
  enum class Kind : uint8_t { Single, Two, Controlled, Doubly, Cswap };
  Kind kind = Kind::Single;
  std::array<size_t, 3> q{};
  Mat2<T> m2{};
  Mat4<T> m4{};

  // The call apply_gate_typed makes for the gate; operands already checked.
  static KernelCall from_gate(const Gate& gate, const IndexList& targets);
  // Bits of the operand qubits.
  uint64_t qubit_mask() const;
  void apply(const KernelTable<T>& kernels, std::span<Complex<T>> amps) const;
};

// Collects the gates of a state-vector walk and applies them in order.
// Unblocked, every gate goes straight through apply_gate_typed. Blocked,
// consecutive gates are held until the next one would need more than 2^b
// amplitudes per chunk; the held stretch then runs chunk by chunk (see
// blocked_walk.cc). flush() applies what is held; call it before the state is
// read. Chosen once, at construction, from the kernel path and the settings.
template <typename T>
class GateStretch {
 public:
  explicit GateStretch(StateVector<T>& state);
  GateStretch(const GateStretch&) = delete;
  GateStretch& operator=(const GateStretch&) = delete;

  void push(const Gate& gate, const IndexList& targets);
  void flush();

 private:
  void run_held();

  StateVector<T>& state_;
  const KernelTable<T>& kernels_;
  size_t bits_ = 0;          // 0: unblocked
  uint64_t low_mask_ = 0;    // the lowest qubits every chunk keeps for contiguous runs
  uint64_t held_mask_ = 0;   // qubits the held gates act on, with low_mask_
  std::vector<KernelCall<T>> held_;
  std::vector<Complex<T>> buffer_;  // one chunk per pool thread, for gathered chunks
};

}  // namespace velmora::sim
