/*
 * Runs state-vector circuits and measurement helpers on the GPU. apply_circuit derives n from the
 * length and picks a layout: up to 27 qubits the state sits in one storage buffer, and each
 * further qubit doubles the buffer count K, so each split buffer holds 2^27 amplitudes.
 * apply_layout runs prepare_ops, uploads each slice, creates every uniform buffer and bind group,
 * records one dispatch per operation in one submission and reads each buffer back into its slice.
 * norm_sq, qubit_prob_zero and collapse take single-buffer states only. create builds all
 * pipelines once, building the K = 32 set only when the device allows enough storage buffers.
 */
#include "velmora/gpu/statevector_backend.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "velmora/gpu/statevector_shaders.h"
#include "velmora/gpu/wgpu_runtime.h"

namespace velmora::gpu {
namespace {

// User-visible texts of the state-vector backend.
std::string msg_bad_length(uint64_t len) {
  // Used when the length is not a power of two of at least 2, such as 0, 1 or 6.
  return "state.len() = " + std::to_string(len) + " 는 2^k (k≥1) 이어야 함";
}
// Shown when n exceeds 32, that is, when the state is longer than 2^32 amplitudes.
[[maybe_unused]] std::string msg_too_many_qubits(uint64_t n) {
  return "wgpu statevector: N=" + std::to_string(n) +
         " 는 single-GPU wgpu Tier-1 한계 (32 GiB statevector) 초과.  multi-GPU / out-of-core 영역 — "
         "backend='cpu' 또는 source 빌드 + cuda backend.";
}
// Shown for n = 32 when create skipped the K = 32 pipelines; it carries the device's
// storage-buffer limit.
[[maybe_unused]] std::string msg_no_k32(uint32_t max_storage) {
  return "wgpu statevector: N=32 는 K=32 buffer split 필요하지만 GPU 의 max_storage_buffers_per_shader_stage=" +
         std::to_string(max_storage) +
         " (≥33 필요).  Apple Metal (31) / Intel Arc (16) / lavapipe (16) 등에서 N=32 미지원.  N≤31 사용 또는 "
         "backend='cpu' / cuda.";
}
// Returned by apply_circuit_k32 when the K = 32 pipelines were not built.
constexpr const char* kMsgK32Unavailable = "K=32 pipeline 미가용";
// The single-buffer and split layouts word an out-of-range target differently; prepare_ops picks
// between them by K.
[[maybe_unused]] std::string msg_single_one(uint64_t t, uint64_t n) {
  return "Single: target " + std::to_string(t) + " 가 범위 벗어남 (n_qubits=" + std::to_string(n) + ")";
}
[[maybe_unused]] std::string msg_single_split(uint64_t t, uint64_t n) {
  return "Single: target " + std::to_string(t) + " >= n_qubits " + std::to_string(n);
}
[[maybe_unused]] std::string msg_two(uint64_t q0, uint64_t q1) {
  return "Two: q0=" + std::to_string(q0) + " q1=" + std::to_string(q1) + " 잘못됨";
}
// The split-layout variants append n_qubits to the shared text.
[[maybe_unused]] std::string msg_two_split(uint64_t q0, uint64_t q1, uint64_t n) {
  return msg_two(q0, q1) + " (n_qubits=" + std::to_string(n) + ")";
}
[[maybe_unused]] std::string msg_controlled(uint64_t c, uint64_t t) {
  return "Controlled1q: ctrl=" + std::to_string(c) + " tgt=" + std::to_string(t) + " 잘못됨";
}
[[maybe_unused]] std::string msg_controlled_split(uint64_t c, uint64_t t, uint64_t n) {
  return msg_controlled(c, t) + " (n_qubits=" + std::to_string(n) + ")";
}
[[maybe_unused]] std::string msg_controlled_k32(uint64_t n) {
  return "Controlled1q gate on N=" + std::to_string(n) +
         " (K=32 path) 는 v0.6.2 에서 미지원 — N≤31 까지 사용하거나 transpile 로 single-qubit + Z 분해 후 "
         "실행하세요. 자세한 내용은 docs/v0.6.2-postmortem.md 참고.";
}
// Reported by apply_layout when n < s, n > 32 or the length is not 2^n.
[[maybe_unused]] std::string msg_layout_length(unsigned k, uint64_t len, uint32_t n) {
  return "apply_circuit_k" + std::to_string(k) + ": state.len() = " + std::to_string(len) + " 가 2^n (n=" +
         std::to_string(n) + ") 이 아니거나 buffer 하나에 amplitude 가 없음";
}
// The reduction programs work on a single buffer, hence 2^1 to 2^27 amplitudes.
[[maybe_unused]] std::string msg_reduction_length(uint64_t len) {
  return "GPU reduction: state.len() = " + std::to_string(len) + " 는 2^k (1≤k≤27) 이어야 함";
}
[[maybe_unused]] std::string msg_reduction_qubit(uint32_t q, uint64_t n) {
  return "GPU reduction: qubit " + std::to_string(q) + " >= n_qubits " + std::to_string(n);
}
// The outcome must be 0 or 1 and prob strictly positive, since collapse scales by 1 / sqrt(prob).
[[maybe_unused]] std::string msg_collapse_outcome(uint32_t outcome, double prob) {
  return "collapse: outcome " + std::to_string(outcome) + " 의 확률 " + std::to_string(prob) +
         " 로는 renormalize 불가 (outcome 은 0/1, 확률은 0 보다 커야 함)";
}

// Most qubits held in one storage buffer. apply_circuit switches to split layouts above it, and
// the reductions refuse longer states.
[[maybe_unused]] constexpr unsigned kMaxOneBufferQubits = 27;
// Storage-buffer limit the device must meet before create builds the K = 32 pipelines.
[[maybe_unused]] constexpr uint32_t kStorageBuffersForK32 = 33;

// len & (len - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 = 0 but 6
// & 5 = 4. The len >= 2 test excludes 0 and 1.
[[maybe_unused]] bool is_power_of_two_at_least_2(uint64_t len) { return len >= 2 && (len & (len - 1)) == 0; }

}  // namespace

#if VELMORA_HAVE_WGPU

// Per-backend GPU state: the device, gate pipelines by layout and program, the three single-buffer
// programs, and two device limits read at creation.
struct WgpuStatevectorBackend::Impl {
  std::unique_ptr<WgpuDevice> dev;
  // [layout][gate program]; layout s holds K = 2^s buffers. K = 32 may be absent.
  std::array<std::array<std::optional<Pipeline>, 3>, kLayoutCount> gates;
  std::optional<Pipeline> norm_reduction;
  std::optional<Pipeline> collapse_renormalize;
  std::optional<Pipeline> qubit_prob_reduction;
  // Kept so the n = 32 error text and the public getters can report the device limits.
  uint32_t max_storage_buffers = 0;
  uint64_t max_binding_size = 0;
};

namespace {

// Program order within each layout row. apply_layout indexes Impl::gates[s] by
// static_cast<size_t>(kind), so this array must list the kinds in enum order.
constexpr std::array<GateProgram, 3> kPrograms = {GateProgram::Single, GateProgram::Two, GateProgram::Controlled};

// Binds k storage buffers, one per state slice, followed by one uniform, the same order
// apply_layout fills each bind group in.
Pipeline build_gate_pipeline(const WgpuDevice& dev, GateProgram kind, unsigned k) {
  std::vector<BindingKind> bindings(k, BindingKind::Storage);
  bindings.push_back(BindingKind::Uniform);
  return build_pipeline(dev, gate_program_name(kind, k), gate_program_wgsl(kind, k), bindings);
}

// One operation, validated and turned into its program and uniform record.
struct PreparedOp {
  GateProgram kind = GateProgram::Single;
  // 192 bytes bounds every uniform record; put's static_assert refuses a larger one at compile
  // time, and size keeps the real length for the upload.
  std::array<uint8_t, 192> bytes{};
  size_t size = 0;

  template <typename U>
  void put(const U& u) {
    static_assert(sizeof(U) <= sizeof(bytes));
    std::memcpy(bytes.data(), &u, sizeof(U));
    size = sizeof(U);
  }
};

// Exchanging the operands of a two-qubit matrix swaps local indices 1 and 2.
Mat4<float> exchange_operands(const Mat4<float>& m) {
  // Swaps local indices 1 and 2 in both rows and columns: out[1][2] = m[2][1] and out[1][1] =
  // m[2][2], while indices 0 and 3 stay in place.
  constexpr std::array<size_t, 4> perm = {0, 2, 1, 3};
  Mat4<float> out{};
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) out[r * 4 + c] = m[perm[r] * 4 + perm[c]];
  return out;
}

// Callers check q < n <= 32 first, so q = 31 at most and the shift stays within 32 bits.
uint32_t bit32(uint64_t q) { return uint32_t{1} << q; }

// Validates every operation for the layout with K = 2^s buffers and fills its
// uniform record. The texts differ by layout, as users have seen them.
GpuResult<std::vector<PreparedOp>> prepare_ops(std::span<const WgpuOp> ops, uint32_t n, unsigned s) {
  // k is the buffer count 2^s. With n = 30 and s = 3, k = 8 and each buffer holds 2^27 amplitudes.
  const unsigned k = 1u << s;
  const uint64_t len = uint64_t{1} << n;
  const DispatchShape pairs = dispatch_shape(len / 2);
  const DispatchShape groups = dispatch_shape(len / 4);
  const DispatchShape indices = dispatch_shape(len);
  // offset_bits is how many low index bits address within one buffer, and offset_mask keeps them.
  // The guard avoids a 32-bit shift by 32 when s = 0 and n = 32, where the mask is all ones.
  const uint32_t offset_bits = n - s;
  const uint32_t offset_mask = offset_bits >= 32 ? ~uint32_t{0} : (uint32_t{1} << offset_bits) - 1;
  // Half the amplitude count, which is also one buffer's length when K = 2.
  const uint32_t half_dim = static_cast<uint32_t>(len / 2);

  std::vector<PreparedOp> out;
  out.reserve(ops.size());
  for (const WgpuOp& op : ops) {
    PreparedOp p;
    if (const auto* g = std::get_if<WgpuOpSingle>(&op)) {
      // Out-of-range targets are refused before any GPU object exists.
      if (g->target >= n) return GpuError::unsupported(k == 1 ? msg_single_one(g->target, n)
                                                              : msg_single_split(g->target, n));
      p.kind = GateProgram::Single;
      const uint32_t stride = bit32(g->target);
      if (k == 1) {
        p.put(SingleQubitUniforms{stride, static_cast<uint32_t>(len), pairs.dispatches_x, 0, g->m});
      } else if (k == 2) {
        // The flag marks a target on the top bit, n - 1. With K = 2 that bit chooses between the
        // lo and hi buffers, so every pair then spans both.
        p.put(SingleQubitK2Uniforms{stride, static_cast<uint32_t>(len), half_dim, g->target == n - 1 ? 1u : 0u,
                                    pairs.dispatches_x, 0, 0, 0, g->m});
      } else {
        // K = 32 carries the pair count: 2^32 does not fit in 32 bits.
        const uint32_t slot = k == 32 ? static_cast<uint32_t>(len / 2) : static_cast<uint32_t>(len);
        p.put(SingleQubitKnUniforms{stride, slot, offset_bits, offset_mask, pairs.dispatches_x, {}, g->m});
      }
    } else if (const auto* g = std::get_if<WgpuOpTwo>(&op)) {
      if (g->q0 >= n || g->q1 >= n || g->q0 == g->q1)
        return GpuError::unsupported(k == 1 || k == 32 ? msg_two(g->q0, g->q1) : msg_two_split(g->q0, g->q1, n));
      p.kind = GateProgram::Two;
      uint64_t q0 = g->q0, q1 = g->q1;
      Mat4<float> m = g->m;
      // two_qubit_k2 addresses the split bit through bit1 only: pass the larger
      // qubit second, with the matrix written in the exchanged basis.
      if (k == 2 && q0 > q1) {
        std::swap(q0, q1);
        m = exchange_operands(m);
      }
      // lo and hi are taken after any swap, and group_masks always receives them in ascending
      // order.
      const uint64_t lo = std::min(q0, q1), hi = std::max(q0, q1);
      const GroupMasks masks = group_masks(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
      // Each group is the four amplitudes that differ only in the two qubit bits, so there are len
      // / 4 groups.
      const uint32_t n_groups = static_cast<uint32_t>(len / 4);
      if (k == 1) {
        p.put(TwoQubitUniforms{bit32(q0), bit32(q1), static_cast<uint32_t>(len), masks.mask_lo, masks.mask_mid,
                               masks.mask_hi, n_groups, groups.dispatches_x, m});
      } else if (k == 2) {
        // The flag tells the K = 2 program whether hi is the buffer-selecting bit; the swap above
        // makes that bit q1.
        p.put(TwoQubitK2Uniforms{bit32(q0), bit32(q1), static_cast<uint32_t>(len), masks.mask_lo, masks.mask_mid,
                                 masks.mask_hi, n_groups, half_dim, hi == n - 1 ? 1u : 0u, groups.dispatches_x,
                                 {}, m});
      } else {
        p.put(TwoQubitKnUniforms{bit32(q0), bit32(q1), static_cast<uint32_t>(len), masks.mask_lo, masks.mask_mid,
                                 masks.mask_hi, n_groups, offset_bits, offset_mask, groups.dispatches_x, {}, m});
      }
    } else {
      const auto& c = std::get<WgpuOpControlled1q>(op);
      if (c.ctrl >= n || c.tgt >= n || c.ctrl == c.tgt)
        return GpuError::unsupported(k == 1 || k == 32 ? msg_controlled(c.ctrl, c.tgt)
                                                       : msg_controlled_split(c.ctrl, c.tgt, n));
      // 2^32 invocations overflow the 32-bit flat index of the K = 32 layout.
      if (k == 32) return GpuError::unsupported(msg_controlled_k32(n));
      p.kind = GateProgram::Controlled;
      if (k == 1) {
        // The controlled program runs one invocation per amplitude, hence the indices shape.
        p.put(ControlledUniforms{bit32(c.ctrl), bit32(c.tgt), static_cast<uint32_t>(len), indices.dispatches_x, c.m});
      } else if (k == 2) {
        // Two flags mark whether the control or the target is the buffer-selecting top bit.
        p.put(ControlledK2Uniforms{bit32(c.ctrl), bit32(c.tgt), static_cast<uint32_t>(len), half_dim,
                                   c.ctrl == n - 1 ? 1u : 0u, c.tgt == n - 1 ? 1u : 0u, indices.dispatches_x, 0,
                                   c.m});
      } else {
        p.put(ControlledKnUniforms{bit32(c.ctrl), bit32(c.tgt), static_cast<uint32_t>(len), offset_bits,
                                   offset_mask, indices.dispatches_x, {}, c.m});
      }
    }
    // Operations keep their input order, which is also the dispatch order.
    out.push_back(p);
  }
  return out;
}

// Labels of the per-call objects, by layout.
struct LayoutLabels {
  std::string prefix;  // "apply_circuit" or "apply_circuit_k4"
  std::string bind_group;
  // One buffer is labelled plainly, two are lo and hi, and more are numbered, so state_b3 is the
  // fourth buffer.
  std::string state(unsigned k, unsigned b) const {
    if (k == 1) return prefix + " state";
    if (k == 2) return prefix + (b == 0 ? " state_lo" : " state_hi");
    return prefix + " state_b" + std::to_string(b);
  }
  std::string staging(unsigned k, unsigned b) const {
    if (k == 1) return prefix + " staging";
    if (k == 2) return prefix + (b == 0 ? " staging_lo" : " staging_hi");
    return prefix + " staging_b" + std::to_string(b);
  }
  // Per-buffer suffix handed to read_back, in the same scheme as the labels.
  static std::string map_suffix(unsigned k, size_t b) {
    if (k == 1) return "";
    if (k == 2) return b == 0 ? " lo" : " hi";
    return " b" + std::to_string(b);
  }
};

// K = 1 keeps the unsuffixed labels; K = 8 gives prefix apply_circuit_k8 and bind group label k8
// bg.
LayoutLabels labels_for(unsigned k) {
  if (k == 1) return {"apply_circuit", "bg"};
  return {"apply_circuit_k" + std::to_string(k), "k" + std::to_string(k) + " bg"};
}

// Sum of the per-workgroup partials of a reduction program, in 64 bits.
GpuResult<double> run_reduction(const WgpuDevice& dev, const Pipeline& pipeline, const std::string& name,
                                const std::vector<Complex<float>>& state, const void* uniforms,
                                size_t uniform_size, const DispatchShape& shape) {
  const uint64_t bytes = state.size() * sizeof(Complex<float>);
  // One float partial per dispatched workgroup, so shape 4 x 2 gives 8 partials and a 32-byte
  // buffer.
  const uint64_t n_partials = uint64_t{shape.x} * shape.y;
  // The partial buffer is uploaded zeroed, so every partial has a defined value before the
  // dispatch.
  const std::vector<float> zeros(n_partials, 0.0f);
  clear_pending_wgpu_error();
  // The state needs no CopySrc because only the partials are copied back.
  Owned<WGPUBuffer> state_buf =
      create_buffer_init(dev, name + " state", WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, state.data(), bytes);
  Owned<WGPUBuffer> partial_buf = create_buffer_init(
      dev, name + " partial", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, zeros.data(), n_partials * 4);
  Owned<WGPUBuffer> staging = create_staging_buffer(dev, name + " staging", n_partials * 4);
  Owned<WGPUBuffer> uniform = create_buffer_init(dev, "uniform", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst,
                                                 uniforms, uniform_size);
  const std::array<WGPUBuffer, 3> bound = {state_buf.get(), partial_buf.get(), uniform.get()};
  Owned<WGPUBindGroup> group = create_bind_group(dev, "bg", pipeline.layout.get(), bound);
  CommandRecorder rec(dev, name + " encoder");
  rec.dispatch(name + " op", pipeline.pipeline.get(), group.get(), shape.x, shape.y);
  rec.copy(partial_buf.get(), staging.get(), n_partials * 4);
  rec.submit();
  std::vector<float> partials(n_partials);
  const ReadbackTarget target{staging.get(), partials.data(), n_partials * 4};
  if (auto e = read_back(dev, std::span(&target, 1), [](size_t) { return std::string(); })) return *e;
  // Partials are float but summed in double, which keeps long sums more precise.
  double sum = 0.0;
  for (float v : partials) sum += static_cast<double>(v);
  return sum;
}

}  // namespace

// Acquires the device and builds every program for all layouts except the last. It then reads the
// limits and adds the K = 32 pipelines only when maxStorageBuffersPerShaderStage reaches
// kStorageBuffersForK32. Finally it builds the two reduction pipelines and the collapse pipeline.
GpuResult<std::shared_ptr<const WgpuStatevectorBackend>> WgpuStatevectorBackend::create() {
  auto acquired = acquire_device("velmora wgpu device");
  if (auto* e = std::get_if<GpuError>(&acquired)) return *e;
  auto impl = std::make_unique<Impl>();
  impl->dev = std::move(std::get<std::unique_ptr<WgpuDevice>>(acquired));
  const WgpuDevice& dev = *impl->dev;

  // K = 1, 2, 4, 8, 16; within each layout single, two, controlled.
  for (unsigned s = 0; s + 1 < kLayoutCount; ++s)
    for (size_t g = 0; g < kPrograms.size(); ++g)
      impl->gates[s][g] = build_gate_pipeline(dev, kPrograms[g], layout_buffers(s));

  const WGPULimits limits = dev.limits();
  impl->max_storage_buffers = limits.maxStorageBuffersPerShaderStage;
  impl->max_binding_size = limits.maxStorageBufferBindingSize;
  if (impl->max_storage_buffers >= kStorageBuffersForK32)
    for (size_t g = 0; g < kPrograms.size(); ++g)
      impl->gates[kLayoutCount - 1][g] = build_gate_pipeline(dev, kPrograms[g], 32);

  // Reductions read the state read-only, write partials to a storage buffer and take a uniform;
  // collapse rewrites its one state buffer in place.
  constexpr std::array<BindingKind, 3> reduction = {BindingKind::ReadOnlyStorage, BindingKind::Storage,
                                                    BindingKind::Uniform};
  constexpr std::array<BindingKind, 2> one_buffer = {BindingKind::Storage, BindingKind::Uniform};
  impl->norm_reduction = build_pipeline(dev, "norm_reduction", kNormReductionWgsl, reduction);
  impl->collapse_renormalize = build_pipeline(dev, "collapse_renormalize", kCollapseRenormalizeWgsl, one_buffer);
  impl->qubit_prob_reduction = build_pipeline(dev, "qubit_prob_reduction", kQubitProbReductionWgsl, reduction);
  return std::shared_ptr<const WgpuStatevectorBackend>(new WgpuStatevectorBackend(std::move(impl)));
}

WgpuStatevectorBackend::WgpuStatevectorBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WgpuStatevectorBackend::~WgpuStatevectorBackend() = default;

// create builds the K = 32 pipelines all together or not at all, so the Single slot stands for the
// whole set.
bool WgpuStatevectorBackend::has_k32_programs() const { return impl_->gates[kLayoutCount - 1][0].has_value(); }
// Delegates to wgsl_module_error on this backend's device.
std::optional<std::string> WgpuStatevectorBackend::wgsl_error(const std::string& name, const std::string& wgsl) const {
  return wgsl_module_error(*impl_->dev, name, wgsl);
}
uint32_t WgpuStatevectorBackend::max_storage_buffers_per_shader_stage() const { return impl_->max_storage_buffers; }
uint64_t WgpuStatevectorBackend::max_storage_buffer_binding_size() const { return impl_->max_binding_size; }
const void* WgpuStatevectorBackend::device_id() const { return impl_->dev->device; }

// Splits the state into K = 2^s equal buffers. Buffer b holds the amplitudes from b * len/K
// onward, so the top s index bits pick the buffer. For n = 29 and s = 2 that is four buffers of
// 2^27 amplitudes, 1 GiB each.
GpuStatus WgpuStatevectorBackend::apply_layout(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops,
                                               uint32_t n, unsigned s) const {
  const unsigned k = 1u << s;
  // n >= s keeps at least one amplitude per buffer, and n may be at most 32.
  if (n < s || n > 32 || state.size() != (uint64_t{1} << n))
    return GpuError::unsupported(msg_layout_length(k, state.size(), n));
  // The length check runs first, so a bad state fails even with an empty list.
  if (ops.empty()) return std::nullopt;

  // Validation errors return here, before any buffer is created.
  auto prepared_or = prepare_ops(ops, n, s);
  if (auto* e = std::get_if<GpuError>(&prepared_or)) return *e;
  const auto& prepared = std::get<std::vector<PreparedOp>>(prepared_or);

  const WgpuDevice& dev = *impl_->dev;
  const LayoutLabels labels = labels_for(k);
  const uint64_t len = state.size();
  const uint64_t per_buffer = len / k;
  const uint64_t buffer_bytes = per_buffer * sizeof(Complex<float>);
  // Dispatch sizes per program: pairs for single-qubit, groups of four for two-qubit, one per
  // amplitude for controlled. prepare_ops stored the matching dispatches_x in each record.
  const DispatchShape pairs = dispatch_shape(len / 2);
  const DispatchShape groups = dispatch_shape(len / 4);
  const DispatchShape indices = dispatch_shape(len);
  clear_pending_wgpu_error();

  std::vector<Owned<WGPUBuffer>> state_bufs, staging_bufs;
  // Each slice is uploaded into its own storage buffer, with a staging buffer of the same size for
  // the read-back.
  for (unsigned b = 0; b < k; ++b) {
    state_bufs.push_back(create_buffer_init(
        dev, labels.state(k, b), WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst,
        state.data() + b * per_buffer, buffer_bytes));
    staging_bufs.push_back(create_staging_buffer(dev, labels.staging(k, b), buffer_bytes));
  }

  // Every uniform buffer and bind group exists before encoding begins.
  std::vector<Owned<WGPUBuffer>> uniforms;
  std::vector<Owned<WGPUBindGroup>> groups_bound;
  std::vector<WGPUBuffer> bound;
  for (const PreparedOp& p : prepared) {
    uniforms.push_back(create_buffer_init(dev, "uniform", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst,
                                          p.bytes.data(), p.size));
    bound.clear();
    // Every bind group binds all K state buffers in order and then the operation's uniform,
    // matching build_gate_pipeline's binding list.
    for (const auto& buf : state_bufs) bound.push_back(buf.get());
    bound.push_back(uniforms.back().get());
    const Pipeline& pipe = *impl_->gates[s][static_cast<size_t>(p.kind)];
    groups_bound.push_back(create_bind_group(dev, labels.bind_group, pipe.layout.get(), bound));
  }

  CommandRecorder rec(dev, labels.prefix + " encoder");
  const std::string pass_label = labels.prefix + " op";
  for (size_t i = 0; i < prepared.size(); ++i) {
    const GateProgram kind = prepared[i].kind;
    const DispatchShape& shape = kind == GateProgram::Single ? pairs : kind == GateProgram::Two ? groups : indices;
    // One pass per operation keeps the dispatches ordered.
    rec.dispatch(pass_label, impl_->gates[s][static_cast<size_t>(kind)]->pipeline.get(), groups_bound[i].get(),
                 shape.x, shape.y);
  }
  // Every buffer is copied to staging in the same submission as the dispatches.
  for (unsigned b = 0; b < k; ++b) rec.copy(state_bufs[b].get(), staging_bufs[b].get(), buffer_bytes);
  rec.submit();

  std::vector<ReadbackTarget> targets;
  for (unsigned b = 0; b < k; ++b)
    targets.push_back({staging_bufs[b].get(), state.data() + b * per_buffer, buffer_bytes});
  // Each staging buffer is read back into its own slice of state, with the layout's suffix for
  // that buffer.
  return read_back(dev, targets, [k](size_t b) { return LayoutLabels::map_suffix(k, b); });
}

GpuStatus WgpuStatevectorBackend::apply_circuit_k32(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops,
                                                    uint32_t n) const {
  // create skips the K = 32 pipelines on devices with too few storage buffers, so this checks them
  // before taking the shared path with s = 5.
  if (!has_k32_programs()) return GpuError::unsupported(kMsgK32Unavailable);
  return apply_layout(state, ops, n, 5);
}

// Runs norm_reduction over a single-buffer state and returns its summed partials.
GpuResult<double> WgpuStatevectorBackend::norm_sq(const std::vector<Complex<float>>& state) const {
  const uint64_t len = state.size();
  // len must be a power of two from 2 to 2^27, the single-buffer range; 2^28 is refused.
  if (!is_power_of_two_at_least_2(len) || len > (uint64_t{1} << kMaxOneBufferQubits))
    return GpuError::unsupported(msg_reduction_length(len));
  const DispatchShape shape = dispatch_shape(len);
  const NormUniforms u{static_cast<uint32_t>(len), shape.dispatches_x, 0, 0};
  return run_reduction(*impl_->dev, *impl_->norm_reduction, "norm_reduction", state, &u, sizeof(u), shape);
}

GpuResult<double> WgpuStatevectorBackend::qubit_prob_zero(const std::vector<Complex<float>>& state,
                                                          uint32_t qubit) const {
  const uint64_t len = state.size();
  if (!is_power_of_two_at_least_2(len) || len > (uint64_t{1} << kMaxOneBufferQubits))
    return GpuError::unsupported(msg_reduction_length(len));
  // For a power of two, countr_zero gives its exponent: len = 1024 gives n = 10.
  const uint64_t n = std::countr_zero(len);
  if (qubit >= n) return GpuError::unsupported(msg_reduction_qubit(qubit, n));
  const DispatchShape shape = dispatch_shape(len);
  const QubitProbUniforms u{static_cast<uint32_t>(len), bit32(qubit), shape.dispatches_x, 0};
  return run_reduction(*impl_->dev, *impl_->qubit_prob_reduction, "qubit_prob_reduction", state, &u, sizeof(u),
                       shape);
}

GpuStatus WgpuStatevectorBackend::collapse(std::vector<Complex<float>>& state, uint32_t qubit, uint32_t outcome,
                                           double prob) const {
  const uint64_t len = state.size();
  if (!is_power_of_two_at_least_2(len) || len > (uint64_t{1} << kMaxOneBufferQubits))
    return GpuError::unsupported(msg_reduction_length(len));
  const uint64_t n = std::countr_zero(len);
  if (qubit >= n) return GpuError::unsupported(msg_reduction_qubit(qubit, n));
  // !(prob > 0.0) also catches NaN, which compares false.
  if (outcome > 1 || !(prob > 0.0)) return GpuError::unsupported(msg_collapse_outcome(outcome, prob));
  const WgpuDevice& dev = *impl_->dev;
  const DispatchShape shape = dispatch_shape(len);
  // The scale is computed in double and then narrowed: prob = 0.25 gives 2.
  const CollapseUniforms u{bit32(qubit), outcome, static_cast<uint32_t>(len),
                           static_cast<float>(1.0 / std::sqrt(prob)), shape.dispatches_x, 0, 0, 0};
  const uint64_t bytes = len * sizeof(Complex<float>);
  clear_pending_wgpu_error();
  Owned<WGPUBuffer> state_buf = create_buffer_init(
      dev, "collapse_renormalize state", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst,
      state.data(), bytes);
  Owned<WGPUBuffer> staging = create_staging_buffer(dev, "collapse_renormalize staging", bytes);
  Owned<WGPUBuffer> uniform =
      create_buffer_init(dev, "uniform", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, &u, sizeof(u));
  const std::array<WGPUBuffer, 2> bound = {state_buf.get(), uniform.get()};
  Owned<WGPUBindGroup> group = create_bind_group(dev, "bg", impl_->collapse_renormalize->layout.get(), bound);
  CommandRecorder rec(dev, "collapse_renormalize encoder");
  rec.dispatch("collapse_renormalize op", impl_->collapse_renormalize->pipeline.get(), group.get(), shape.x, shape.y);
  rec.copy(state_buf.get(), staging.get(), bytes);
  rec.submit();
  const ReadbackTarget target{staging.get(), state.data(), bytes};
  return read_back(dev, std::span(&target, 1), [](size_t) { return std::string(); });
}

#else  // !VELMORA_HAVE_WGPU

// Without WebGPU the Impl is empty; the GPU entries report the compiled-out error,
// apply_circuit_k32 reports the missing K = 32 pipelines, and the getters return zero or null.
struct WgpuStatevectorBackend::Impl {};

GpuResult<std::shared_ptr<const WgpuStatevectorBackend>> WgpuStatevectorBackend::create() {
  return wgpu_compiled_out_error();
}
WgpuStatevectorBackend::WgpuStatevectorBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WgpuStatevectorBackend::~WgpuStatevectorBackend() = default;
bool WgpuStatevectorBackend::has_k32_programs() const { return false; }
std::optional<std::string> WgpuStatevectorBackend::wgsl_error(const std::string&, const std::string&) const {
  return wgpu_compiled_out_error().payload;
}
uint32_t WgpuStatevectorBackend::max_storage_buffers_per_shader_stage() const { return 0; }
uint64_t WgpuStatevectorBackend::max_storage_buffer_binding_size() const { return 0; }
const void* WgpuStatevectorBackend::device_id() const { return nullptr; }
GpuStatus WgpuStatevectorBackend::apply_layout(std::vector<Complex<float>>&, std::span<const WgpuOp>, uint32_t,
                                               unsigned) const {
  return wgpu_compiled_out_error();
}
GpuStatus WgpuStatevectorBackend::apply_circuit_k32(std::vector<Complex<float>>&, std::span<const WgpuOp>,
                                                    uint32_t) const {
  return GpuError::unsupported(kMsgK32Unavailable);
}
GpuResult<double> WgpuStatevectorBackend::norm_sq(const std::vector<Complex<float>>&) const {
  return wgpu_compiled_out_error();
}
GpuResult<double> WgpuStatevectorBackend::qubit_prob_zero(const std::vector<Complex<float>>&, uint32_t) const {
  return wgpu_compiled_out_error();
}
GpuStatus WgpuStatevectorBackend::collapse(std::vector<Complex<float>>&, uint32_t, uint32_t, double) const {
  return wgpu_compiled_out_error();
}

#endif  // VELMORA_HAVE_WGPU

// Derives n from the length and dispatches on it: n = 28 to 32 go to K = 2 to 32, and any smaller
// n goes to the single-buffer layout. For example, 2^29 amplitudes give n = 29 and four buffers.
// It is built in both configurations, so without WebGPU the chosen path returns its error.
GpuStatus WgpuStatevectorBackend::apply_circuit(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops) const {
  const uint64_t len = state.size();
  // Zero and one amplitude are refused here, before n is taken.
  if (!is_power_of_two_at_least_2(len)) return GpuError::unsupported(msg_bad_length(len));
  // An empty circuit succeeds after only the length check.
  if (ops.empty()) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(std::countr_zero(len));
  // Refuses n > 32, and n = 32 without K = 32 pipelines, before any layout is chosen.
  if (auto e = check_qubit_count(n)) return e;
  switch (n) {
    case 28: return apply_circuit_k2(state, ops, n);
    case 29: return apply_circuit_k4(state, ops, n);
    case 30: return apply_circuit_k8(state, ops, n);
    case 31: return apply_circuit_k16(state, ops, n);
    case 32: return apply_circuit_k32(state, ops, n);
    default: return apply_layout(state, ops, n, 0);
  }
}

GpuStatus WgpuStatevectorBackend::check_qubit_count(uint64_t n) const {
  // A power-of-two length above 2^32 lands here.
  if (n > 32) return GpuError::unsupported(msg_too_many_qubits(n));
  // The message carries the device's storage-buffer limit so the user sees why K = 32 is missing.
  if (n == 32 && !has_k32_programs()) return GpuError::unsupported(msg_no_k32(max_storage_buffers_per_shader_stage()));
  return std::nullopt;
}

GpuStatus WgpuStatevectorBackend::apply_circuit_k2(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops,
                                                   uint32_t n) const {
  // Each K-named entry fixes s for its layout: K = 2 is s = 1, and the entries below follow up to
  // K = 16 with s = 4.
  return apply_layout(state, ops, n, 1);
}
GpuStatus WgpuStatevectorBackend::apply_circuit_k4(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops,
                                                   uint32_t n) const {
  return apply_layout(state, ops, n, 2);
}
GpuStatus WgpuStatevectorBackend::apply_circuit_k8(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops,
                                                   uint32_t n) const {
  return apply_layout(state, ops, n, 3);
}
GpuStatus WgpuStatevectorBackend::apply_circuit_k16(std::vector<Complex<float>>& state, std::span<const WgpuOp> ops,
                                                    uint32_t n) const {
  return apply_layout(state, ops, n, 4);
}

}  // namespace velmora::gpu
