#include "velmora/sim/blocked_walk.h"

#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

#include "velmora/core/panic.h"
#include "velmora/core/parallel.h"
#include "velmora/core/threads.h"
#include "velmora/sim/engine.h"

namespace velmora::sim {
namespace {

// How a stretch runs blocked.
//
// A chunk is the 2^b amplitudes whose indices agree on every qubit outside a
// set S of b "inner" qubits: S holds every qubit the stretch's gates act on,
// topped up with the lowest other qubits. Each gate then acts within chunks,
// so one chunk can go through all the gates of the stretch while it sits in
// the L2 cache, before the next chunk is loaded. When S is the low b qubits a
// chunk is a contiguous slice and the gates run on the state in place.
// Otherwise the chunk is gathered into a buffer that sees the qubits of S as
// its own qubits 0 .. b-1 (qubit S[k] becomes bit k: an exact permutation of
// index bits, pure data movement), the gates run there on the translated
// qubits, and the chunk is scattered back to where it came from, so the
// permutation is undone before the stretch ends and nothing outside this file
// ever sees it. The lowest qubits are always in S, so gathers copy runs of at
// least 8 amplitudes.
//
// Every amplitude meets the same gates in the same order as in the unblocked
// walk, and each gate forms every amplitude of a group with the same kernel
// formula, so the results are equal (==) to the unblocked walk's. Chunks are
// disjoint: they are split over the pool in one fork-join per stretch, and no
// split changes a result.

constexpr size_t kMinBlockBits = 3;
constexpr size_t kLowRunBits = 3;
// Below this, automatic chunks are too small to pay for the gathers.
constexpr size_t kMinAutoBlockBits = 10;

std::atomic<int> g_blocking{-1};  // -1: default, 0 off, 1 on
std::atomic<size_t> g_forced_bits{0};

// The size of the first CPU's cache of this level as Linux describes it in
// sysfs ("32768K"); glibc's sysconf reports the whole machine's L3 on some
// virtual machines. Then sysconf, then `fallback`.
size_t cache_bytes(unsigned level, int sysconf_name, size_t fallback) {
  for (int index = 0; index < 8; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    unsigned found_level = 0;
    std::string type, size;
    if (!(std::ifstream(dir + "level") >> found_level)) break;
    std::ifstream(dir + "type") >> type;
    std::ifstream(dir + "size") >> size;
    if (found_level != level || type == "Instruction" || size.empty()) continue;
    size_t value = 0, pos = 0;
    while (pos < size.size() && std::isdigit(static_cast<unsigned char>(size[pos])))
      value = value * 10 + static_cast<size_t>(size[pos++] - '0');
    const char unit = pos < size.size() ? size[pos] : ' ';
    if (unit == 'K') value <<= 10;
    if (unit == 'M') value <<= 20;
    if (value > 0) return value;
  }
  const long v = sysconf(sysconf_name);
  return v > 0 ? static_cast<size_t>(v) : fallback;
}

size_t l2_cache_bytes() {
  static const size_t bytes = cache_bytes(2, _SC_LEVEL2_CACHE_SIZE, size_t{1} << 20);
  return bytes;
}

size_t l3_cache_bytes() {
  static const size_t bytes = cache_bytes(3, _SC_LEVEL3_CACHE_SIZE, size_t{32} << 20);
  return bytes;
}

// x's bits spread to the positions in `pos`, lowest first.
uint64_t deposit_bits(uint64_t x, const std::vector<unsigned>& pos) {
  uint64_t out = 0;
  for (size_t j = 0; j < pos.size(); ++j) out |= ((x >> j) & 1) << pos[j];
  return out;
}

}  // namespace

void set_blocking(std::optional<bool> enabled) {
  g_blocking.store(enabled ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

bool blocking_enabled() { return g_blocking.load(std::memory_order_relaxed) != 0; }

void set_block_bits(size_t bits) {
  if (bits != 0 && bits < kMinBlockBits) panic("block bits must be 0 or >= 3");
  g_forced_bits.store(bits, std::memory_order_relaxed);
}

size_t block_bits_for(size_t amplitude_bytes, size_t n_qubits, size_t threads) {
  if (!blocking_enabled()) return 0;
  const size_t forced = g_forced_bits.load(std::memory_order_relaxed);
  if (forced != 0) return forced < n_qubits ? forced : 0;
  // A state the L3 cache holds streams through each gate about as fast as a
  // chunk does (the kernels are then bound by arithmetic, not memory), and the
  // gathers cost about what they save: measured on the brickwork of
  // bench/kernels_bench, blocking gains nothing below the L3 size (it lost up
  // to 10% in one run) and 1.1-1.5x in 64 bits from the L3 size up
  // (docs/performance.md).
  if (n_qubits < 40 && (amplitude_bytes << n_qubits) < l3_cache_bytes()) return 0;
  // Half the L2 cache, leaving room for the gathered runs on their way.
  size_t bits = static_cast<size_t>(std::bit_width(l2_cache_bytes() / amplitude_bytes)) - 2;
  // Several chunks per thread, so the split evens out.
  if (threads > 1) {
    const size_t need = static_cast<size_t>(std::bit_width(threads - 1)) + 2;
    bits = n_qubits > need ? std::min(bits, n_qubits - need) : 0;
  }
  return bits >= kMinAutoBlockBits && bits < n_qubits ? bits : 0;
}

template <typename T>
KernelCall<T> KernelCall<T>::from_gate(const Gate& gate, const IndexList& targets) {
  KernelCall c;
  for (size_t i = 0; i < std::min<size_t>(3, targets.size()); ++i) c.q[i] = static_cast<size_t>(targets[i]);
  switch (gate.kind) {
    case GateKind::CZ:
    case GateKind::SWAP:
      c.kind = Kind::Two;
      c.m4 = two_qubit_matrix<T>(gate);
      return c;
    case GateKind::Toffoli:
      c.kind = Kind::Doubly;
      c.m2 = controlled_base_matrix<T>(gate);
      return c;
    case GateKind::Fredkin: c.kind = Kind::Cswap; return c;
    default: break;
  }
  if (gate.is_single_qubit()) {
    c.kind = Kind::Single;
    c.m2 = matrix_2x2<T>(gate);
  } else {
    c.kind = Kind::Controlled;
    c.m2 = controlled_base_matrix<T>(gate);
  }
  return c;
}

template <typename T>
uint64_t KernelCall<T>::qubit_mask() const {
  const size_t arity = kind == Kind::Single ? 1 : (kind == Kind::Doubly || kind == Kind::Cswap) ? 3 : 2;
  uint64_t mask = 0;
  for (size_t i = 0; i < arity; ++i) mask |= uint64_t{1} << q[i];
  return mask;
}

template <typename T>
void KernelCall<T>::apply(const KernelTable<T>& kernels, std::span<Complex<T>> amps) const {
  switch (kind) {
    case Kind::Single: kernels.single(amps, m2, q[0]); return;
    case Kind::Two: kernels.two(amps, m4, q[0], q[1]); return;
    case Kind::Controlled: kernels.controlled(amps, m2, q[0], q[1]); return;
    case Kind::Doubly: kernels.doubly(amps, m2, q[0], q[1], q[2]); return;
    case Kind::Cswap: kernels.cswap(amps, q[0], q[1], q[2]); return;
  }
}

template <typename T>
GateStretch<T>::GateStretch(StateVector<T>& state) : state_(state), kernels_(active_kernels<T>()) {
  // The reference path stays the plain one-gate-one-kernel walk.
  if (active_kernel_path() == KernelPath::Reference) return;
  bits_ = block_bits_for(sizeof(Complex<T>), static_cast<size_t>(state.n_qubits), num_threads());
  if (bits_ == 0) return;
  // The 3-qubit gates must fit beside the low qubits.
  low_mask_ = (uint64_t{1} << std::min(kLowRunBits, bits_ - 3)) - 1;
  held_mask_ = low_mask_;
}

template <typename T>
void GateStretch<T>::push(const Gate& gate, const IndexList& targets) {
  if (bits_ == 0) {
    apply_gate_typed(state_, gate, targets);
    return;
  }
  // Checked and prepared now, so a bad gate fails where the unblocked walk would.
  check_gate_operands(gate, targets, state_.n_qubits);
  const KernelCall<T> call = KernelCall<T>::from_gate(gate, targets);
  if (static_cast<size_t>(std::popcount(held_mask_ | call.qubit_mask())) > bits_) run_held();
  held_mask_ |= call.qubit_mask();
  held_.push_back(call);
}

template <typename T>
void GateStretch<T>::flush() {
  if (bits_ != 0) run_held();
}

template <typename T>
void GateStretch<T>::run_held() {
  struct Clear {
    GateStretch& s;
    ~Clear() {
      s.held_.clear();
      s.held_mask_ = s.low_mask_;
    }
  } clear{*this};
  if (held_.empty()) return;
  const std::span<Complex<T>> amps = state_.span();
  if (held_.size() == 1) {
    // One gate gains nothing from chunks; its kernel walks the state once.
    held_.front().apply(kernels_, amps);
    return;
  }
  const size_t n = static_cast<size_t>(state_.n_qubits);
  const size_t b = bits_;
  uint64_t inner = held_mask_;
  for (unsigned q = 0; static_cast<size_t>(std::popcount(inner)) < b; ++q) inner |= uint64_t{1} << q;

  // Qubit S[k] is bit k of a chunk: the gates act on their translated qubits.
  std::array<size_t, 64> local{};
  std::vector<unsigned> outer_pos, inner_high_pos;
  const size_t run_bits = static_cast<size_t>(std::countr_one(inner));
  for (unsigned q = 0, k = 0; q < n; ++q) {
    if ((inner >> q) & 1) {
      local[q] = k++;
      if (q >= run_bits) inner_high_pos.push_back(q);
    } else {
      outer_pos.push_back(q);
    }
  }
  std::vector<KernelCall<T>> calls = held_;
  for (auto& c : calls) {
    const uint64_t mask = c.qubit_mask();
    for (auto& q : c.q)
      if ((mask >> q) & 1) q = local[q];
  }

  const size_t chunk = size_t{1} << b;
  const size_t n_chunks = size_t{1} << (n - b);
  const KernelTable<T>& kernels = kernels_;
  Complex<T>* const p = amps.data();
  auto run_calls = [&](Complex<T>* data) {
    for (const auto& c : calls) c.apply(kernels, std::span<Complex<T>>(data, chunk));
  };
  if (run_bits >= b) {
    parallel_for(n_chunks, [&](size_t c) { run_calls(p + c * chunk); });
    return;
  }
  // Offsets of the contiguous runs of a chunk, relative to its first amplitude.
  const size_t run = size_t{1} << run_bits;
  std::vector<uint64_t> run_offset(chunk / run);
  for (size_t u = 0; u < run_offset.size(); ++u) run_offset[u] = deposit_bits(u, inner_high_pos);
  const size_t threads = std::max<size_t>(1, num_threads());
  if (buffer_.size() < threads * chunk) buffer_.resize(threads * chunk);
  Complex<T>* const buffers = buffer_.data();
  // parallel_for runs on the calling thread inside another parallel region,
  // whose thread numbers may exceed the pool's.
  const bool forks = threads > 1 && !omp_in_parallel();
  parallel_for(n_chunks, [&](size_t c) {
    Complex<T>* const buf = buffers + (forks ? static_cast<size_t>(omp_get_thread_num()) : 0) * chunk;
    const uint64_t base = deposit_bits(c, outer_pos);
    for (size_t u = 0; u < run_offset.size(); ++u)
      std::memcpy(buf + u * run, p + (base | run_offset[u]), run * sizeof(Complex<T>));
    run_calls(buf);
    for (size_t u = 0; u < run_offset.size(); ++u)
      std::memcpy(p + (base | run_offset[u]), buf + u * run, run * sizeof(Complex<T>));
  });
}

template struct KernelCall<float>;
template struct KernelCall<double>;
template class GateStretch<float>;
template class GateStretch<double>;

}  // namespace velmora::sim
