/*
 * Turns density-matrix operations into GPU compute passes and runs them on one storage buffer
 * holding rho. prepare_passes checks each operation against n and packs its uniform record. A
 * unitary becomes a row pass with its matrix and a column pass with the conjugate (1q) or
 * conjugate transpose (2q); a Kraus map becomes one block pass. apply_circuit uploads rho and
 * creates one uniform buffer and bind group per pass. It then records every dispatch in order,
 * copies the result to a staging buffer and reads it back into rho. Without WebGPU, the same
 * length check runs and then the compiled-out error is returned.
 */
#include "velmora/gpu/density_backend.h"

#include <array>
#include <cstring>
#include <string>

#include "velmora/gpu/density_shaders.h"
#include "velmora/gpu/statevector_shaders.h"
#include "velmora/gpu/wgpu_runtime.h"

namespace velmora::gpu {
namespace {

// User-visible texts of the density backend.
std::string msg_rho_length(uint64_t len, uint64_t dim_sq) {
  // Reports a rho whose length is not 4^n; for n = 3 the expected count is 64.
  return "rho.len() = " + std::to_string(len) + " 가 dim²=" + std::to_string(dim_sq) + " 와 다름";
}
[[maybe_unused]] std::string msg_single(uint64_t t, uint64_t n) {
  return "Single target " + std::to_string(t) + " >= n_qubits " + std::to_string(n);
}
[[maybe_unused]] std::string msg_two(uint64_t q0, uint64_t q1) {
  return "Two q0=" + std::to_string(q0) + " q1=" + std::to_string(q1) + " 잘못됨";
}
[[maybe_unused]] std::string msg_controlled(uint64_t c, uint64_t t) {
  return "Controlled1q ctrl=" + std::to_string(c) + " tgt=" + std::to_string(t) + " 잘못됨";
}
[[maybe_unused]] std::string msg_kraus_target(uint64_t t, uint64_t n) {
  return "Kraus1q target " + std::to_string(t) + " >= n_qubits " + std::to_string(n);
}
[[maybe_unused]] std::string msg_kraus_count(size_t count) {
  return "Kraus1q: ops 개수 " + std::to_string(count) + " (1..=4 만 지원)";
}

// 4^n, saturated where it does not fit in 64 bits.
uint64_t dim_squared(uint32_t n) { return n >= 32 ? ~uint64_t{0} : uint64_t{1} << (2 * n); }

}  // namespace

#if VELMORA_HAVE_WGPU

// Owns the device and one pipeline per Program value, indexed by that enum; create fills every
// slot.
struct WgpuDensityBackend::Impl {
  std::unique_ptr<WgpuDevice> dev;
  std::array<std::optional<Pipeline>, 7> programs;
};

namespace {

// Indices into kProgramTexts and Impl::programs, so the table below must list its programs in this
// order.
enum Program : size_t { kRow1q, kCol1q, kRow2q, kCol2q, kRowCtrl, kColCtrl, kKraus };

struct ProgramText {
  const char* name;
  const char* wgsl;
};
// Name and WGSL source for each Program, in enum order; create builds the pipelines from this
// table.
const std::array<ProgramText, 7> kProgramTexts = {{
    {"density_unitary_1q_row", kDensityUnitary1qRowWgsl},
    {"density_unitary_1q_col", kDensityUnitary1qColWgsl},
    {"density_unitary_2q_row", kDensityUnitary2qRowWgsl},
    {"density_unitary_2q_col", kDensityUnitary2qColWgsl},
    {"density_controlled_1q_row", kDensityControlled1qRowWgsl},
    {"density_controlled_1q_col", kDensityControlled1qColWgsl},
    {"density_kraus_1q", kDensityKraus1qWgsl},
}};

// A pass ready to upload: its program and its uniform record copied as raw bytes. 160 bytes holds
// the largest record, DensityUnitary2qUniforms; size keeps the record's real length, so only that
// many bytes are uploaded.
struct PreparedPass {
  Program program = kRow1q;
  std::array<uint8_t, 160> bytes{};
  size_t size = 0;

  template <typename U>
  static PreparedPass of(Program program, const U& u) {
    // Refuses at compile time any uniform record that would not fit in bytes.
    static_assert(sizeof(U) <= sizeof(bytes));
    PreparedPass p;
    p.program = program;
    std::memcpy(p.bytes.data(), &u, sizeof(U));
    p.size = sizeof(U);
    return p;
  }
};

// Conjugates each entry without transposing. The column programs compute a*n00 + b*n01, which is
// (rho U†) when n = conj(U), because U†[c][c'] = conj(U[c'][c]).
Mat2<float> conjugated(const Mat2<float>& m) {
  Mat2<float> out;
  for (size_t i = 0; i < 4; ++i) out[i] = conj(m[i]);
  return out;
}

// Conjugate transpose of a row-major 4x4, out[r][c] = conj(m[c][r]); the 2q column program reads
// it as U† directly.
Mat4<float> dagger(const Mat4<float>& m) {
  Mat4<float> out;
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c) out[r * 4 + c] = conj(m[c * 4 + r]);
  return out;
}

// Callers check q < n and n < 32 first, so the shift stays below 32.
uint32_t bit32(uint64_t q) { return uint32_t{1} << q; }

// Invocation counts as 32-bit values, as the programs compute their bounds.
struct PassShapes {
  DispatchShape one_qubit, two_qubit, controlled, kraus;
  // Invocation counts for a dim x dim matrix: dim/2 * dim for 1q (row pair or column pair), dim/4
  // * dim for 2q, one per entry for controlled, and (dim/2)^2 for Kraus blocks. For dim = 8 these
  // are 32, 16, 64 and 16.
  explicit PassShapes(uint32_t dim)
      : one_qubit(dispatch_shape(uint32_t((dim / 2) * dim))),
        two_qubit(dispatch_shape(uint32_t((dim / 4) * dim))),
        controlled(dispatch_shape(uint32_t(dim * dim))),
        kraus(dispatch_shape(uint32_t((dim / 2) * (dim / 2)))) {}
  // The row and column programs of a family share one count, because both cover the same number of
  // pairs or groups.
  const DispatchShape& of(Program program) const {
    switch (program) {
      case kRow1q:
      case kCol1q: return one_qubit;
      case kRow2q:
      case kCol2q: return two_qubit;
      case kRowCtrl:
      case kColCtrl: return controlled;
      case kKraus: return kraus;
    }
    // Reached only for a value outside the enum.
    return controlled;
  }
};

// Checks the operations in order and returns an Unsupported error at the first bad one, so a
// partly invalid list produces no passes. A unitary yields two passes and a Kraus map one; for
// example [Single, Kraus] gives Row1q, Col1q, Kraus.
GpuResult<std::vector<PreparedPass>> prepare_passes(std::span<const WgpuDensityOp> ops, uint32_t n) {
  // apply_circuit has already refused n >= 32, so dim fits in 32 bits.
  const uint32_t dim = uint32_t{1} << n;
  const PassShapes shapes(dim);
  const DispatchShape& one_qubit = shapes.one_qubit;
  const DispatchShape& two_qubit = shapes.two_qubit;
  const DispatchShape& controlled = shapes.controlled;
  const DispatchShape& kraus = shapes.kraus;

  std::vector<PreparedPass> out;
  for (const WgpuDensityOp& op : ops) {
    if (const auto* g = std::get_if<WgpuDensitySingle>(&op)) {
      if (g->target >= n) return GpuError::unsupported(msg_single(g->target, n));
      const uint32_t stride = bit32(g->target);
      // Row pass applies m to row pairs; the column pass below gets conj(m) so that together they
      // form U rho U†.
      out.push_back(PreparedPass::of(kRow1q, DensityUnitary1qUniforms{stride, dim, n, one_qubit.dispatches_x, g->m}));
      out.push_back(PreparedPass::of(
          kCol1q, DensityUnitary1qUniforms{stride, dim, n, one_qubit.dispatches_x, conjugated(g->m)}));
    } else if (const auto* g = std::get_if<WgpuDensityTwo>(&op)) {
      // Both qubits must be in range and distinct; otherwise the four indices of a group would
      // collide.
      if (g->q0 >= n || g->q1 >= n || g->q0 == g->q1) return GpuError::unsupported(msg_two(g->q0, g->q1));
      // group_masks takes the lower qubit first whatever the operand order, while bit0 and bit1
      // keep q0 and q1, so the matrix stays in its given basis.
      const GroupMasks masks =
          group_masks(static_cast<uint32_t>(std::min(g->q0, g->q1)), static_cast<uint32_t>(std::max(g->q0, g->q1)));
      DensityUnitary2qUniforms u{bit32(g->q0), bit32(g->q1), dim,       masks.mask_lo, masks.mask_mid,
                                 masks.mask_hi, dim / 4,     two_qubit.dispatches_x, g->m};
      out.push_back(PreparedPass::of(kRow2q, u));
      // The column pass reuses the same record with only the matrix replaced by U†.
      u.m = dagger(g->m);
      out.push_back(PreparedPass::of(kCol2q, u));
    } else if (const auto* g = std::get_if<WgpuDensityControlled1q>(&op)) {
      if (g->ctrl >= n || g->tgt >= n || g->ctrl == g->tgt)
        return GpuError::unsupported(msg_controlled(g->ctrl, g->tgt));
      DensityControlled1qUniforms u{bit32(g->ctrl), bit32(g->tgt), dim, controlled.dispatches_x, g->m};
      out.push_back(PreparedPass::of(kRowCtrl, u));
      // Like the 1q column pass, the controlled column pass takes the element-wise conjugate.
      u.m = conjugated(g->m);
      out.push_back(PreparedPass::of(kColCtrl, u));
    } else {
      const auto& kr = std::get<WgpuDensityKraus1q>(op);
      if (kr.target >= n) return GpuError::unsupported(msg_kraus_target(kr.target, n));
      // Accepts from 1 to kMaxKrausOps operators, the size of the fixed uniform array.
      if (kr.ops.empty() || kr.ops.size() > kMaxKrausOps) return GpuError::unsupported(msg_kraus_count(kr.ops.size()));
      // Slots past n_kraus keep the zero value from the {} initialiser; the program loops over the
      // first n_kraus only.
      DensityKraus1qUniforms u{bit32(kr.target), dim, static_cast<uint32_t>(kr.ops.size()), kraus.dispatches_x, {}};
      for (size_t i = 0; i < kr.ops.size(); ++i) u.kraus[i] = kr.ops[i];
      out.push_back(PreparedPass::of(kKraus, u));
    }
  }
  return out;
}

}  // namespace

// Acquires a device and then builds all seven pipelines, each with a storage binding for rho and a
// uniform binding. A device error returns before any pipeline is built.
GpuResult<std::shared_ptr<const WgpuDensityBackend>> WgpuDensityBackend::create() {
  auto acquired = acquire_device("velmora wgpu density device");
  if (auto* e = std::get_if<GpuError>(&acquired)) return *e;
  auto impl = std::make_unique<Impl>();
  impl->dev = std::move(std::get<std::unique_ptr<WgpuDevice>>(acquired));
  constexpr std::array<BindingKind, 2> bindings = {BindingKind::Storage, BindingKind::Uniform};
  for (size_t i = 0; i < kProgramTexts.size(); ++i)
    impl->programs[i] = build_pipeline(*impl->dev, kProgramTexts[i].name, kProgramTexts[i].wgsl, bindings);
  // The constructor is private, so the shared_ptr is built from new rather than make_shared.
  return std::shared_ptr<const WgpuDensityBackend>(new WgpuDensityBackend(std::move(impl)));
}

WgpuDensityBackend::WgpuDensityBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WgpuDensityBackend::~WgpuDensityBackend() = default;
// Exposes the raw device handle as an opaque pointer.
const void* WgpuDensityBackend::device_id() const { return impl_->dev->device; }

GpuStatus WgpuDensityBackend::apply_circuit(std::vector<Complex<float>>& rho, uint32_t n,
                                            std::span<const WgpuDensityOp> ops) const {
  // The length must equal 4^n: n = 3 needs 64 entries. n >= 32 is refused outright, and
  // dim_squared saturates the number shown in the message.
  if (n >= 32 || rho.size() != dim_squared(n)) return GpuError::unsupported(msg_rho_length(rho.size(), dim_squared(n)));
  // The empty case returns after the length check, so a wrong length is still reported.
  if (ops.empty()) return std::nullopt;
  auto prepared_or = prepare_passes(ops, n);
  if (auto* e = std::get_if<GpuError>(&prepared_or)) return *e;
  const auto& passes = std::get<std::vector<PreparedPass>>(prepared_or);

  const WgpuDevice& dev = *impl_->dev;
  const PassShapes shapes(uint32_t{1} << n);
  const uint64_t bytes = rho.size() * sizeof(Complex<float>);
  clear_pending_wgpu_error();

  // The storage buffer needs CopySrc so the result can be copied into the mappable staging buffer.
  Owned<WGPUBuffer> storage = create_buffer_init(
      dev, "density apply_circuit storage",
      WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst, rho.data(), bytes);
  Owned<WGPUBuffer> staging = create_staging_buffer(dev, "density staging", bytes);

  std::vector<Owned<WGPUBuffer>> uniforms;
  std::vector<Owned<WGPUBindGroup>> groups;
  // One uniform buffer and bind group per pass, all created before recording starts. Each binds
  // the shared storage buffer at 0 and its own record at 1.
  for (const PreparedPass& p : passes) {
    uniforms.push_back(create_buffer_init(dev, "density uniform", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst,
                                          p.bytes.data(), p.size));
    const std::array<WGPUBuffer, 2> bound = {storage.get(), uniforms.back().get()};
    groups.push_back(create_bind_group(dev, "density bg", impl_->programs[p.program]->layout.get(), bound));
  }

  CommandRecorder rec(dev, "density apply_circuit encoder");
  for (size_t i = 0; i < passes.size(); ++i) {
    const Program program = passes[i].program;
    const DispatchShape& shape = shapes.of(program);
    // Row and column pass in separate passes, so the column pass sees the row pass complete.
    rec.dispatch("density op pass", impl_->programs[program]->pipeline.get(), groups[i].get(), shape.x, shape.y);
  }
  // The whole matrix is copied to staging after the last dispatch, in the same submission.
  rec.copy(storage.get(), staging.get(), bytes);
  rec.submit();

  const ReadbackTarget target{staging.get(), rho.data(), bytes};
  // One target, so the per-buffer label function returns an empty suffix.
  return read_back(dev, std::span(&target, 1), [](size_t) { return std::string(); });
}

#else  // !VELMORA_HAVE_WGPU

struct WgpuDensityBackend::Impl {};

// Without WebGPU, create always fails with the compiled-out error.
GpuResult<std::shared_ptr<const WgpuDensityBackend>> WgpuDensityBackend::create() { return wgpu_compiled_out_error(); }
WgpuDensityBackend::WgpuDensityBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WgpuDensityBackend::~WgpuDensityBackend() = default;
const void* WgpuDensityBackend::device_id() const { return nullptr; }
GpuStatus WgpuDensityBackend::apply_circuit(std::vector<Complex<float>>& rho, uint32_t n,
                                            std::span<const WgpuDensityOp>) const {
  // Keeps the GPU build's length check, so a bad rho is reported the same way in both builds.
  if (n >= 32 || rho.size() != dim_squared(n)) return GpuError::unsupported(msg_rho_length(rho.size(), dim_squared(n)));
  return wgpu_compiled_out_error();
}

#endif  // VELMORA_HAVE_WGPU

}  // namespace velmora::gpu
