/*
 * Assembles the WGSL compute programs that apply one gate to an amplitude state held in K = 1, 2,
 * 4, 8, 16 or 32 storage buffers, plus the dispatch and mask helpers whose results go into their
 * uniforms. Each gate program is a concatenation: the shared prelude, an opening of the Uniforms
 * struct whose fields depend on gate kind and K, the matrix fields that close that struct, the
 * buffer bindings with their accessors, and a main body run once per pair, group or index. The
 * order matters: the field fragments leave the struct open and only a matrix fragment ends it. The
 * three reduction texts are standalone programs that each bind a single state array.
 */
#include "velmora/gpu/statevector_shaders.h"

#include "velmora/core/panic.h"

namespace velmora::gpu {
namespace {

// Must equal the @workgroup_size(64) of every program and the 64u row factor in flat_index;
// dispatch_shape divides by it to count workgroups.
constexpr uint64_t kWorkgroupSize = 64;
// The per-dimension workgroup cap that dispatch_shape respects; counts above it spill into a
// second (y) dimension instead.
constexpr uint64_t kMaxWorkgroupsPerDimension = 65535;

// Shared by every program: the componentwise complex product, and the flat
// invocation index of a one- or two-dimensional dispatch.
constexpr const char* kPrelude = R"(
fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

fn flat_index(gid: vec3<u32>, dispatches_x: u32) -> u32 {
  if (dispatches_x == 0u) {
    return gid.x;
  }
  return gid.x + gid.y * dispatches_x * 64u;
}
)";

// One row of a 4x4 matrix packed as two vec4 (entries 4r..4r+3), applied to
// the four amplitudes and summed left to right.
constexpr const char* kRow4 = R"(
fn row4(lo: vec4<f32>, hi: vec4<f32>, a0: vec2<f32>, a1: vec2<f32>, a2: vec2<f32>, a3: vec2<f32>) -> vec2<f32> {
  return cmul(lo.xy, a0) + cmul(lo.zw, a1) + cmul(hi.xy, a2) + cmul(hi.zw, a3);
}
)";

// Closes the Uniforms struct opened by a single-qubit or controlled field fragment, so it must be
// appended right after one. Each field is one complex matrix entry as (re, im), named by row and
// column.
constexpr const char* kMat2Fields = R"(
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
};
)";

// Closes a two-qubit Uniforms struct: 16 complex entries, row r stored in m[2r] (columns 0 and 1)
// and m[2r+1] (columns 2 and 3), the split row4 takes as lo and hi. Every two-qubit header is a
// multiple of 16 bytes, so this vec4 array starts on a 16-byte boundary as uniform layout
// requires.
constexpr const char* kMat4Fields = R"(
  m: array<vec4<f32>, 8>,
};
)";

// ---- uniform records -------------------------------------------------------

constexpr const char* kSingleFields1 = R"(
struct Uniforms {
  qubit_stride: u32,
  n_amplitudes: u32,
  dispatches_x: u32,
  _pad1: u32,)";
// bit0 and bit1 are the two qubits as one-bit values, each also bit0 | bit1 set on the group base.
// mask_lo, mask_mid and mask_hi come from group_masks, and n_groups is the count of four-amplitude
// groups, a quarter of the amplitudes.
constexpr const char* kTwoFields1 = R"(
struct Uniforms {
  bit0: u32,
  bit1: u32,
  n_amplitudes: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  dispatches_x: u32,)";
// ctrl_bit is the control as a one-bit value; tgt_stride is the target's one-bit value, doubling
// as the distance between the two amplitudes of a pair.
constexpr const char* kControlledFields1 = R"(
struct Uniforms {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  dispatches_x: u32,)";

// K = 2 adds half_dim, the elements per buffer, and split_target, nonzero when the target is the
// bit that separates state_lo from state_hi. The padding brings the header to 32 bytes.
constexpr const char* kSingleFields2 = R"(
struct Uniforms {
  qubit_stride: u32,
  n_amplitudes: u32,
  half_dim: u32,
  split_target: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,)";
// As the one-buffer two-qubit record plus half_dim and split_q1, nonzero when bit1 is the split
// bit; six pad words round the header to 64 bytes ahead of the vec4 matrix.
constexpr const char* kTwoFields2 = R"(
struct Uniforms {
  bit0: u32,
  bit1: u32,
  n_amplitudes: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  half_dim: u32,
  split_q1: u32,
  dispatches_x: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
  _pad5: u32,
  _pad6: u32,)";
// split_ctrl and split_tgt flag a control or target on the split bit; only split_tgt is read by
// kControlledMain2.
constexpr const char* kControlledFields2 = R"(
struct Uniforms {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  half_dim: u32,
  split_ctrl: u32,
  split_tgt: u32,
  dispatches_x: u32,
  _pad0: u32,)";

// K >= 4 records replace half_dim with offset_bits and offset_mask, which access_k uses to cut a
// global index into a buffer number (high bits) and an element (low bits).
constexpr const char* kSingleFieldsN = R"(
struct Uniforms {
  qubit_stride: u32,
  n_amplitudes: u32,
  offset_bits: u32,
  offset_mask: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,)";
// Same gate fields as kTwoFields1 with the buffer split fields and six pad words, keeping the
// header at 64 bytes.
constexpr const char* kTwoFieldsN = R"(
struct Uniforms {
  bit0: u32,
  bit1: u32,
  n_amplitudes: u32,
  mask_lo: u32,
  mask_mid: u32,
  mask_hi: u32,
  n_groups: u32,
  offset_bits: u32,
  offset_mask: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
  _pad5: u32,)";
// Same control and target fields as kControlledFields1, plus the buffer split fields, padded to 32
// bytes.
constexpr const char* kControlledFieldsN = R"(
struct Uniforms {
  ctrl_bit: u32,
  tgt_stride: u32,
  n_amplitudes: u32,
  offset_bits: u32,
  offset_mask: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,)";

// ---- amplitude access --------------------------------------------------------

constexpr const char* kAccess1 = R"(
@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Uniforms;

fn read_amp(i: u32) -> vec2<f32> {
  return state[i];
}

fn write_amp(i: u32, v: vec2<f32>) {
  state[i] = v;
}
)";

// K >= 4 buffers: the top bits of an index select the buffer, the low
// offset_bits the element. A buffer number outside 0..K-1 reads (0, 0) and
// writes nothing, so same-buffer and cross-buffer pairs need no cases.
std::string access_k(unsigned k) {
  // Generates K storage bindings named state_b0 to state_b<K-1> at bindings 0 to K-1; the host's
  // bind group must use the same numbering.
  std::string out;
  for (unsigned b = 0; b < k; ++b)
    out += "@group(0) @binding(" + std::to_string(b) + ") var<storage, read_write> state_b" + std::to_string(b) +
           ": array<vec2<f32>>;\n";
  // The uniform record takes the binding right after the last buffer, binding K.
  out += "@group(0) @binding(" + std::to_string(k) + ") var<uniform> u: Uniforms;\n\n";
  // Each buffer is its own binding variable, so choosing one at run time needs a switch with one
  // case per buffer; the default leaves (0, 0).
  out += "fn read_buf(b: u32, e: u32) -> vec2<f32> {\n  var v = vec2<f32>(0.0, 0.0);\n  switch b {\n";
  for (unsigned b = 0; b < k; ++b)
    out += "    case " + std::to_string(b) + "u: { v = state_b" + std::to_string(b) + "[e]; }\n";
  out += "    default: {}\n  }\n  return v;\n}\n\n";
  out += "fn write_buf(b: u32, e: u32, v: vec2<f32>) {\n  switch b {\n";
  for (unsigned b = 0; b < k; ++b)
    out += "    case " + std::to_string(b) + "u: { state_b" + std::to_string(b) + "[e] = v; }\n";
  out += "    default: {}\n  }\n}\n";
  // read_amp and write_amp take the same global index as the one-buffer programs, so kTwoMain and
  // kControlledMain run unchanged over any K >= 4.
  out += R"(
fn read_amp(i: u32) -> vec2<f32> {
  return read_buf(i >> u.offset_bits, i & u.offset_mask);
}

fn write_amp(i: u32, v: vec2<f32>) {
  write_buf(i >> u.offset_bits, i & u.offset_mask, v);
}
)";
  return out;
}

// ---- per-invocation work for K = 1 and K >= 4 ---------------------------------

// Pair p: block = p / stride, i = block * 2 * stride + p % stride, j = i + stride.
std::string single_main(const char* bound) {
  // `bound` is the pair count as a WGSL expression. Example for stride 4 (qubit 2) and p = 5:
  // block 1, i = 1 * 8 + 1 = 9 (0b1001) and j = 13 (0b1101), which differ only in bit 2. Each pair
  // is touched by exactly one invocation, so no two invocations write the same amplitude.
  return std::string(R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = flat_index(gid, u.dispatches_x);
  if (p >= )") + bound + R"() {
    return;
  }
  let stride = u.qubit_stride;
  let i = (p / stride) * 2u * stride + p % stride;
  let j = i + stride;
  let a = read_amp(i);
  let b = read_amp(j);
  write_amp(i, cmul(u.m00, a) + cmul(u.m01, b));
  write_amp(j, cmul(u.m10, a) + cmul(u.m11, b));
}
)";
}

// Group k: base spreads k with zeros at the two qubit positions; the local
// index of the four amplitudes is 2 * (bit of the second qubit) + (bit of the first).
constexpr const char* kTwoMain = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = flat_index(gid, u.dispatches_x);
  if (k >= u.n_groups) {
    return;
  }
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let i0 = base;
  let i1 = base | u.bit0;
  let i2 = base | u.bit1;
  let i3 = base | u.bit0 | u.bit1;
  let a0 = read_amp(i0);
  let a1 = read_amp(i1);
  let a2 = read_amp(i2);
  let a3 = read_amp(i3);
  write_amp(i0, row4(u.m[0], u.m[1], a0, a1, a2, a3));
  write_amp(i1, row4(u.m[2], u.m[3], a0, a1, a2, a3));
  write_amp(i2, row4(u.m[4], u.m[5], a0, a1, a2, a3));
  write_amp(i3, row4(u.m[6], u.m[7], a0, a1, a2, a3));
}
)";

// One invocation per index; only indices with the control set and the target
// clear act, on the pair (i, i | tgt_stride).
constexpr const char* kControlledMain = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = flat_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) {
    return;
  }
  if ((i & u.ctrl_bit) == 0u) {
    return;
  }
  if ((i & u.tgt_stride) != 0u) {
    return;
  }
  let j = i | u.tgt_stride;
  let a = read_amp(i);
  let b = read_amp(j);
  write_amp(i, cmul(u.m00, a) + cmul(u.m01, b));
  write_amp(j, cmul(u.m10, a) + cmul(u.m11, b));
}
)";

// ---- K = 2: state_lo holds indices below half_dim, state_hi the rest ----------

constexpr const char* kAccess2 = R"(
@group(0) @binding(0) var<storage, read_write> state_lo: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> state_hi: array<vec2<f32>>;
@group(0) @binding(2) var<uniform> u: Uniforms;
)";

// half_dim invocations run. With the target on the split bit, invocation p pairs element p of both
// buffers. Otherwise the first half_dim / 2 pair indices walk state_lo and the rest walk state_hi
// with the same stride, e.g. half_dim = 8, stride 2, p = 5 gives q = 1, i = 1, j = 3 in state_hi.
constexpr const char* kSingleMain2 = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let p = flat_index(gid, u.dispatches_x);
  if (p >= u.half_dim) {
    return;
  }
  if (u.split_target != 0u) {
    // The target is the split bit: the pair is element p of both buffers.
    let a = state_lo[p];
    let b = state_hi[p];
    state_lo[p] = cmul(u.m00, a) + cmul(u.m01, b);
    state_hi[p] = cmul(u.m10, a) + cmul(u.m11, b);
    return;
  }
  let half_pairs = u.half_dim / 2u;
  let stride = u.qubit_stride;
  if (p < half_pairs) {
    let i = (p / stride) * 2u * stride + p % stride;
    let j = i + stride;
    let a = state_lo[i];
    let b = state_lo[j];
    state_lo[i] = cmul(u.m00, a) + cmul(u.m01, b);
    state_lo[j] = cmul(u.m10, a) + cmul(u.m11, b);
  } else {
    let q = p - half_pairs;
    let i = (q / stride) * 2u * stride + q % stride;
    let j = i + stride;
    let a = state_hi[i];
    let b = state_hi[j];
    state_hi[i] = cmul(u.m00, a) + cmul(u.m01, b);
    state_hi[j] = cmul(u.m10, a) + cmul(u.m11, b);
  }
}
)";

// The host passes the larger qubit in bit1, so when it is the split bit the
// first two amplitudes lie in state_lo and the last two in state_hi.
constexpr const char* kTwoMain2 = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = flat_index(gid, u.dispatches_x);
  if (k >= u.n_groups) {
    return;
  }
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let mask = u.half_dim - 1u;
  let e0 = base & mask;
  let e1 = (base | u.bit0) & mask;
  let e2 = (base | u.bit1) & mask;
  let e3 = (base | u.bit0 | u.bit1) & mask;
  if (u.split_q1 != 0u) {
    let a0 = state_lo[e0];
    let a1 = state_lo[e1];
    let a2 = state_hi[e2];
    let a3 = state_hi[e3];
    state_lo[e0] = row4(u.m[0], u.m[1], a0, a1, a2, a3);
    state_lo[e1] = row4(u.m[2], u.m[3], a0, a1, a2, a3);
    state_hi[e2] = row4(u.m[4], u.m[5], a0, a1, a2, a3);
    state_hi[e3] = row4(u.m[6], u.m[7], a0, a1, a2, a3);
  } else if (base >= u.half_dim) {
    let a0 = state_hi[e0];
    let a1 = state_hi[e1];
    let a2 = state_hi[e2];
    let a3 = state_hi[e3];
    state_hi[e0] = row4(u.m[0], u.m[1], a0, a1, a2, a3);
    state_hi[e1] = row4(u.m[2], u.m[3], a0, a1, a2, a3);
    state_hi[e2] = row4(u.m[4], u.m[5], a0, a1, a2, a3);
    state_hi[e3] = row4(u.m[6], u.m[7], a0, a1, a2, a3);
  } else {
    let a0 = state_lo[e0];
    let a1 = state_lo[e1];
    let a2 = state_lo[e2];
    let a3 = state_lo[e3];
    state_lo[e0] = row4(u.m[0], u.m[1], a0, a1, a2, a3);
    state_lo[e1] = row4(u.m[2], u.m[3], a0, a1, a2, a3);
    state_lo[e2] = row4(u.m[4], u.m[5], a0, a1, a2, a3);
    state_lo[e3] = row4(u.m[6], u.m[7], a0, a1, a2, a3);
  }
}
)";

// A control on the split bit needs no case of its own: every index with that
// bit set lies in state_hi. split_ctrl is written by the host and not read.
constexpr const char* kControlledMain2 = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = flat_index(gid, u.dispatches_x);
  if (i >= u.n_amplitudes) {
    return;
  }
  if ((i & u.ctrl_bit) == 0u) {
    return;
  }
  if ((i & u.tgt_stride) != 0u) {
    return;
  }
  let j = i | u.tgt_stride;
  let mask = u.half_dim - 1u;
  if (u.split_tgt != 0u) {
    let a = state_lo[i & mask];
    let b = state_hi[j & mask];
    state_lo[i & mask] = cmul(u.m00, a) + cmul(u.m01, b);
    state_hi[j & mask] = cmul(u.m10, a) + cmul(u.m11, b);
  } else if (i >= u.half_dim) {
    let a = state_hi[i & mask];
    let b = state_hi[j & mask];
    state_hi[i & mask] = cmul(u.m00, a) + cmul(u.m01, b);
    state_hi[j & mask] = cmul(u.m10, a) + cmul(u.m11, b);
  } else {
    let a = state_lo[i & mask];
    let b = state_lo[j & mask];
    state_lo[i & mask] = cmul(u.m00, a) + cmul(u.m01, b);
    state_lo[j & mask] = cmul(u.m10, a) + cmul(u.m11, b);
  }
}
)";

// The buffer counts that have program texts; any other K makes gate_program_wgsl panic.
bool valid_layout(unsigned k) { return k == 1 || k == 2 || k == 4 || k == 8 || k == 16 || k == 32; }

}  // namespace

// Example: 10,000,000 invocations need 156,250 workgroups, more than 65,535, so the grid is 65,535
// by 3 with 65,535 as the third value. flat_index then forms gid.x + gid.y * 65535 * 64, and
// indices past the bound exit early in each program. Up to 65,535 workgroups the third value is 0,
// which flat_index reads as a one-dimensional grid.
DispatchShape dispatch_shape(uint64_t invocations) {
  // Rounds up so a partial last workgroup still runs; zero invocations give zero workgroups.
  const uint64_t wg = (invocations + kWorkgroupSize - 1) / kWorkgroupSize;
  if (wg <= kMaxWorkgroupsPerDimension) return {static_cast<uint32_t>(wg), 1, 0};
  const uint64_t rows = (wg + kMaxWorkgroupsPerDimension - 1) / kMaxWorkgroupsPerDimension;
  return {static_cast<uint32_t>(kMaxWorkgroupsPerDimension), static_cast<uint32_t>(rows),
          static_cast<uint32_t>(kMaxWorkgroupsPerDimension)};
}

// For qubit positions lo < hi, the masks spread a group index k into a base with zeros at bits lo
// and hi. Example lo = 1, hi = 3: mask_lo = 0b1, mask_mid = 0b10, mask_hi = all bits from 2 up; k
// = 7 gives (4 << 2) | (2 << 1) | 1 = 21 = 0b10101, with bits 1 and 3 clear. Adjacent qubits (hi =
// lo + 1) give mask_mid = 0, and lo = 0 gives mask_lo = 0.
GroupMasks group_masks(uint32_t lo, uint32_t hi) {
  const uint32_t ones = ~uint32_t{0};
  GroupMasks m;
  m.mask_lo = (uint32_t{1} << lo) - 1;
  m.mask_mid = (ones << (hi - 1)) ^ (ones << lo);
  m.mask_hi = ones << (hi - 1);
  return m;
}

// K = 1 keeps the bare name; other layouts append the count, e.g. "two_qubit_k8".
std::string gate_program_name(GateProgram kind, unsigned k) {
  std::string base;
  switch (kind) {
    case GateProgram::Single: base = "single_qubit"; break;
    case GateProgram::Two: base = "two_qubit"; break;
    case GateProgram::Controlled: base = "controlled_1q"; break;
  }
  return k == 1 ? base : base + "_k" + std::to_string(k);
}

std::string gate_program_wgsl(GateProgram kind, unsigned k) {
  // Stops the process, not just the call, on an unsupported K.
  if (!valid_layout(k)) panic("gate_program_wgsl: K=" + std::to_string(k) + " 는 1, 2, 4, 8, 16, 32 중 하나여야 함");
  std::string src = kPrelude;
  // K = 2 has its own fields and main bodies, since its accessors name state_lo and state_hi
  // directly instead of taking a global index.
  if (k == 2) {
    switch (kind) {
      case GateProgram::Single: return src + kSingleFields2 + kMat2Fields + kAccess2 + kSingleMain2;
      case GateProgram::Two: return src + kRow4 + kTwoFields2 + kMat4Fields + kAccess2 + kTwoMain2;
      case GateProgram::Controlled: return src + kControlledFields2 + kMat2Fields + kAccess2 + kControlledMain2;
    }
  }
  // K = 1 binds one array; K >= 4 gets the generated switch accessors, after which all three gate
  // kinds share the one-buffer main bodies.
  const std::string access = k == 1 ? std::string(kAccess1) : access_k(k);
  switch (kind) {
    case GateProgram::Single:
      // K = 32 carries the pair count itself: 2^32 amplitudes do not fit in 32 bits.
      return src + (k == 1 ? kSingleFields1 : kSingleFieldsN) + kMat2Fields + access +
             single_main(k == 32 ? "u.n_amplitudes" : "(u.n_amplitudes >> 1u)");
    // Two-qubit programs also need row4, which must come after the prelude's cmul it calls.
    case GateProgram::Two:
      return src + kRow4 + (k == 1 ? kTwoFields1 : kTwoFieldsN) + kMat4Fields + access + kTwoMain;
    case GateProgram::Controlled:
      return src + (k == 1 ? kControlledFields1 : kControlledFieldsN) + kMat2Fields + access + kControlledMain;
  }
  // Reached only for a kind value outside the three enumerators.
  panic("gate_program_wgsl: unknown gate program");
}

// ‖ψ‖²: one partial sum per workgroup, reduced in workgroup memory by halving
// strides; the host adds the partials.
const char* const kNormReductionWgsl = R"(
struct Uniforms {
  n_amplitudes: u32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
};

@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Uniforms;

var<workgroup> shared_sum: array<f32, 64>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wgid: vec3<u32>,
        @builtin(num_workgroups) nwg: vec3<u32>) {
  var i = gid.x;
  if (u.dispatches_x != 0u) {
    i = gid.x + gid.y * u.dispatches_x * 64u;
  }
  var v = 0.0;
  if (i < u.n_amplitudes) {
    let a = state[i];
    v = a.x * a.x + a.y * a.y;
  }
  shared_sum[lid] = v;
  workgroupBarrier();
  for (var s = 32u; s > 0u; s = s >> 1u) {
    if (lid < s) {
      shared_sum[lid] = shared_sum[lid] + shared_sum[lid + s];
    }
    workgroupBarrier();
  }
  if (lid == 0u) {
    partial[wgid.x + wgid.y * nwg.x] = shared_sum[0];
  }
}
)";

// P(qubit = 0): as the norm, counting only amplitudes whose target bit is 0.
const char* const kQubitProbReductionWgsl = R"(
struct Uniforms {
  n_amplitudes: u32,
  target_bit: u32,
  dispatches_x: u32,
  _pad0: u32,
};

@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Uniforms;

var<workgroup> shared_sum: array<f32, 64>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wgid: vec3<u32>,
        @builtin(num_workgroups) nwg: vec3<u32>) {
  var i = gid.x;
  if (u.dispatches_x != 0u) {
    i = gid.x + gid.y * u.dispatches_x * 64u;
  }
  var v = 0.0;
  if (i < u.n_amplitudes && (i & u.target_bit) == 0u) {
    let a = state[i];
    v = a.x * a.x + a.y * a.y;
  }
  shared_sum[lid] = v;
  workgroupBarrier();
  for (var s = 32u; s > 0u; s = s >> 1u) {
    if (lid < s) {
      shared_sum[lid] = shared_sum[lid] + shared_sum[lid + s];
    }
    workgroupBarrier();
  }
  if (lid == 0u) {
    partial[wgid.x + wgid.y * nwg.x] = shared_sum[0];
  }
}
)";

// Projection of one qubit onto `outcome`, rescaled by 1/sqrt(P(outcome)).
const char* const kCollapseRenormalizeWgsl = R"(
struct Uniforms {
  target_bit: u32,
  outcome: u32,
  n_amplitudes: u32,
  inv_sqrt_prob: f32,
  dispatches_x: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
};

@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Uniforms;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  var i = gid.x;
  if (u.dispatches_x != 0u) {
    i = gid.x + gid.y * u.dispatches_x * 64u;
  }
  if (i >= u.n_amplitudes) {
    return;
  }
  var bit = 0u;
  if ((i & u.target_bit) != 0u) {
    bit = 1u;
  }
  if (bit == u.outcome) {
    state[i] = state[i] * u.inv_sqrt_prob;
  } else {
    state[i] = vec2<f32>(0.0, 0.0);
  }
}
)";

}  // namespace velmora::gpu
