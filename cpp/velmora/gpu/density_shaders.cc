/*
 * The seven WGSL compute programs of the density backend, each a C string assembled at compile
 * time from a shared prelude, its own Uniforms struct and a shared binding block. Every program
 * runs 64 invocations per workgroup. flat_index returns gid.x when dispatches_x is 0 and otherwise
 * stacks rows of dispatches_x * 64 invocations along y. Invocations past the work count return at
 * once. Each invocation reads every entry it updates before writing any, and no two invocations
 * touch the same entry, so each pass rewrites rho in place.
 */
#include "velmora/gpu/density_shaders.h"

namespace velmora::gpu {

// rho is dim x dim, row-major: entry (r, c) is element r * dim + c. A unitary
// takes a row pass (rho <- U rho) and then a column pass (rho <- rho U†), each
// its own dispatch; a Kraus channel rewrites each 2x2 block in one pass.
// Pair p of a qubit with stride s: (p / s) * 2s + p % s and that plus s.

#define VELMORA_DENSITY_PRELUDE                                                   \
  "fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {\n"                          \
  "  return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);\n"           \
  "}\n"                                                                           \
  "\n"                                                                            \
  "fn flat_index(gid: vec3<u32>, dispatches_x: u32) -> u32 {\n"                   \
  "  if (dispatches_x == 0u) {\n"                                                 \
  "    return gid.x;\n"                                                           \
  "  }\n"                                                                         \
  "  return gid.x + gid.y * dispatches_x * 64u;\n"                                \
  "}\n"                                                                           \
  "\n"                                                                            \
  "fn pair_first(p: u32, stride: u32) -> u32 {\n"                                 \
  "  return (p / stride) * 2u * stride + p % stride;\n"                           \
  "}\n"

// Binding 0 is rho as complex vec2<f32> values and binding 1 the program's Uniforms;
// density_backend creates every pipeline with exactly these two bindings, storage then uniform.
#define VELMORA_DENSITY_BINDINGS                                                  \
  "@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;\n"       \
  "@group(0) @binding(1) var<uniform> u: Uniforms;\n"

// Left-multiplies by U. Invocation g covers row pair p = g / dim in column j = g % dim and updates
// rows r0 and r0 + stride. For dim = 4, stride 1 and g = 5: p = 1, j = 1, r0 = 2, so entries 9 and
// 13 change.
const char* const kDensityUnitary1qRowWgsl = VELMORA_DENSITY_PRELUDE R"(
struct Uniforms {
  qubit_stride: u32,
  dim: u32,
  n_qubits: u32,
  dispatches_x: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
};
)" VELMORA_DENSITY_BINDINGS R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  if (g >= (u.dim >> 1u) * u.dim) {
    return;
  }
  let p = g / u.dim;
  let j = g % u.dim;
  let r0 = pair_first(p, u.qubit_stride);
  let r1 = r0 + u.qubit_stride;
  let ia = r0 * u.dim + j;
  let ib = r1 * u.dim + j;
  let a = rho[ia];
  let b = rho[ib];
  rho[ia] = cmul(u.m00, a) + cmul(u.m01, b);
  rho[ib] = cmul(u.m10, a) + cmul(u.m11, b);
}
)";

// Right-multiplies by U† using the conjugated matrix n. Invocation g takes row i = g / half_dim
// and column pair p = g % half_dim. The new entries are the row (a, b) times U†'s columns, since
// n00 = U†[0][0] and n01 = U†[1][0].
const char* const kDensityUnitary1qColWgsl = VELMORA_DENSITY_PRELUDE R"(
struct Uniforms {
  qubit_stride: u32,
  dim: u32,
  n_qubits: u32,
  dispatches_x: u32,
  n00: vec2<f32>,
  n01: vec2<f32>,
  n10: vec2<f32>,
  n11: vec2<f32>,
};
)" VELMORA_DENSITY_BINDINGS R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  let half_dim = u.dim >> 1u;
  if (g >= u.dim * half_dim) {
    return;
  }
  let i = g / half_dim;
  let p = g % half_dim;
  let c0 = pair_first(p, u.qubit_stride);
  let c1 = c0 + u.qubit_stride;
  let ia = i * u.dim + c0;
  let ib = i * u.dim + c1;
  let a = rho[ia];
  let b = rho[ib];
  rho[ia] = cmul(a, u.n00) + cmul(b, u.n01);
  rho[ib] = cmul(a, u.n10) + cmul(b, u.n11);
}
)";

// Shared head of the 2q Uniforms. Each program appends its 4x4 matrix as eight vec4 values holding
// two complex entries each, so the layout matches DensityUnitary2qUniforms with the matrix at byte
// 32.
#define VELMORA_DENSITY_2Q_FIELDS \
  "struct Uniforms {\n"           \
  "  bit0: u32,\n"                \
  "  bit1: u32,\n"                \
  "  dim: u32,\n"                 \
  "  mask_lo: u32,\n"             \
  "  mask_mid: u32,\n"            \
  "  mask_hi: u32,\n"             \
  "  n_groups: u32,\n"            \
  "  dispatches_x: u32,\n"

// Invocation g takes group k = g / dim and column j. base spreads k around two zero bits by
// shifting its middle bits up one and its high bits up two. With mask_lo = 1, mask_mid = 2 and the
// rest high, k = 7 gives base = 21, leaving bits 1 and 3 clear. Rows base, |bit0, |bit1 and |both
// are local indices 0 to 3, so q0 is the low local bit, and row r of U is m_packed[2r] and [2r+1].
const char* const kDensityUnitary2qRowWgsl = VELMORA_DENSITY_PRELUDE VELMORA_DENSITY_2Q_FIELDS R"(
  m_packed: array<vec4<f32>, 8>,
};
)" VELMORA_DENSITY_BINDINGS R"(
fn row4(lo: vec4<f32>, hi: vec4<f32>, v0: vec2<f32>, v1: vec2<f32>, v2: vec2<f32>, v3: vec2<f32>) -> vec2<f32> {
  return cmul(lo.xy, v0) + cmul(lo.zw, v1) + cmul(hi.xy, v2) + cmul(hi.zw, v3);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  if (g >= u.n_groups * u.dim) {
    return;
  }
  let k = g / u.dim;
  let j = g % u.dim;
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let i0 = base * u.dim + j;
  let i1 = (base | u.bit0) * u.dim + j;
  let i2 = (base | u.bit1) * u.dim + j;
  let i3 = (base | u.bit0 | u.bit1) * u.dim + j;
  let v0 = rho[i0];
  let v1 = rho[i1];
  let v2 = rho[i2];
  let v3 = rho[i3];
  rho[i0] = row4(u.m_packed[0], u.m_packed[1], v0, v1, v2, v3);
  rho[i1] = row4(u.m_packed[2], u.m_packed[3], v0, v1, v2, v3);
  rho[i2] = row4(u.m_packed[4], u.m_packed[5], v0, v1, v2, v3);
  rho[i3] = row4(u.m_packed[6], u.m_packed[7], v0, v1, v2, v3);
}
)";

// Uses the same groups along a row: i = g / n_groups, k = g % n_groups. Each new entry c is the
// row vector (v0..v3) times column c of U†, read by udag from the packed row-major U† that
// density_backend builds with dagger.
const char* const kDensityUnitary2qColWgsl = VELMORA_DENSITY_PRELUDE VELMORA_DENSITY_2Q_FIELDS R"(
  udag_packed: array<vec4<f32>, 8>,
};
)" VELMORA_DENSITY_BINDINGS R"(
// Entry e (row-major, e = 4r + c) of U†.
fn udag(e: u32) -> vec2<f32> {
  let v = u.udag_packed[e / 2u];
  if ((e & 1u) == 0u) {
    return v.xy;
  }
  return v.zw;
}

// Column c of the row vector (v0, v1, v2, v3) times U†.
fn col4(c: u32, v0: vec2<f32>, v1: vec2<f32>, v2: vec2<f32>, v3: vec2<f32>) -> vec2<f32> {
  return cmul(v0, udag(c)) + cmul(v1, udag(4u + c)) + cmul(v2, udag(8u + c)) + cmul(v3, udag(12u + c));
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  if (g >= u.n_groups * u.dim) {
    return;
  }
  let i = g / u.n_groups;
  let k = g % u.n_groups;
  let base = ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
  let row = i * u.dim;
  let i0 = row + base;
  let i1 = row + (base | u.bit0);
  let i2 = row + (base | u.bit1);
  let i3 = row + (base | u.bit0 | u.bit1);
  let v0 = rho[i0];
  let v1 = rho[i1];
  let v2 = rho[i2];
  let v3 = rho[i3];
  rho[i0] = col4(0u, v0, v1, v2, v3);
  rho[i1] = col4(1u, v0, v1, v2, v3);
  rho[i2] = col4(2u, v0, v1, v2, v3);
  rho[i3] = col4(3u, v0, v1, v2, v3);
}
)";

// One invocation is launched per entry, but only rows with the control bit set and the target bit
// clear do work. Each updates that row and its target partner in column j, so rows with the
// control clear stay untouched. For ctrl_bit 2, tgt_stride 1 and dim 8, rows 2 and 6 pair with 3
// and 7.
const char* const kDensityControlled1qRowWgsl = VELMORA_DENSITY_PRELUDE R"(
struct Uniforms {
  ctrl_bit: u32,
  tgt_stride: u32,
  dim: u32,
  dispatches_x: u32,
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
};
)" VELMORA_DENSITY_BINDINGS R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  if (g >= u.dim * u.dim) {
    return;
  }
  let i = g / u.dim;
  let j = g % u.dim;
  if ((i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) {
    return;
  }
  let ia = i * u.dim + j;
  let ib = (i | u.tgt_stride) * u.dim + j;
  let a = rho[ia];
  let b = rho[ib];
  rho[ia] = cmul(u.m00, a) + cmul(u.m01, b);
  rho[ib] = cmul(u.m10, a) + cmul(u.m11, b);
}
)";

// Column counterpart of the row program: it filters on column j instead of row i and combines with
// the conjugated matrix, as the 1q column pass does.
const char* const kDensityControlled1qColWgsl = VELMORA_DENSITY_PRELUDE R"(
struct Uniforms {
  ctrl_bit: u32,
  tgt_stride: u32,
  dim: u32,
  dispatches_x: u32,
  n00: vec2<f32>,
  n01: vec2<f32>,
  n10: vec2<f32>,
  n11: vec2<f32>,
};
)" VELMORA_DENSITY_BINDINGS R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  if (g >= u.dim * u.dim) {
    return;
  }
  let i = g / u.dim;
  let j = g % u.dim;
  if ((j & u.ctrl_bit) == 0u || (j & u.tgt_stride) != 0u) {
    return;
  }
  let ia = i * u.dim + j;
  let ib = i * u.dim + (j | u.tgt_stride);
  let a = rho[ia];
  let b = rho[ib];
  rho[ia] = cmul(a, u.n00) + cmul(b, u.n01);
  rho[ib] = cmul(a, u.n10) + cmul(b, u.n11);
}
)";

// Each invocation owns one 2x2 block (rows r0, r1 x columns c0, c1) and
// replaces it by sum_k K_k B K_k†, so the channel applies in place.
const char* const kDensityKraus1qWgsl = VELMORA_DENSITY_PRELUDE R"(
struct KrausOp {
  m00: vec2<f32>,
  m01: vec2<f32>,
  m10: vec2<f32>,
  m11: vec2<f32>,
};

struct Uniforms {
  qubit_stride: u32,
  dim: u32,
  n_kraus: u32,
  dispatches_x: u32,
  kraus: array<KrausOp, 4>,
};
)" VELMORA_DENSITY_BINDINGS R"(
fn conj2(a: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(a.x, -a.y);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = flat_index(gid, u.dispatches_x);
  let half_dim = u.dim >> 1u;
  if (g >= half_dim * half_dim) {
    return;
  }
  let r = g / half_dim;
  let c = g % half_dim;
  let r0 = pair_first(r, u.qubit_stride);
  let r1 = r0 + u.qubit_stride;
  let c0 = pair_first(c, u.qubit_stride);
  let c1 = c0 + u.qubit_stride;
  let b00 = rho[r0 * u.dim + c0];
  let b01 = rho[r0 * u.dim + c1];
  let b10 = rho[r1 * u.dim + c0];
  let b11 = rho[r1 * u.dim + c1];
  var o00 = vec2<f32>(0.0, 0.0);
  var o01 = vec2<f32>(0.0, 0.0);
  var o10 = vec2<f32>(0.0, 0.0);
  var o11 = vec2<f32>(0.0, 0.0);
  for (var k = 0u; k < u.n_kraus; k = k + 1u) {
    let op = u.kraus[k];
    // T = K B
    let t00 = cmul(op.m00, b00) + cmul(op.m01, b10);
    let t01 = cmul(op.m00, b01) + cmul(op.m01, b11);
    let t10 = cmul(op.m10, b00) + cmul(op.m11, b10);
    let t11 = cmul(op.m10, b01) + cmul(op.m11, b11);
    // K†[a][b] = conj(K[b][a])
    let d00 = conj2(op.m00);
    let d01 = conj2(op.m10);
    let d10 = conj2(op.m01);
    let d11 = conj2(op.m11);
    o00 = o00 + (cmul(t00, d00) + cmul(t01, d10));
    o01 = o01 + (cmul(t00, d01) + cmul(t01, d11));
    o10 = o10 + (cmul(t10, d00) + cmul(t11, d10));
    o11 = o11 + (cmul(t10, d01) + cmul(t11, d11));
  }
  rho[r0 * u.dim + c0] = o00;
  rho[r0 * u.dim + c1] = o01;
  rho[r1 * u.dim + c0] = o10;
  rho[r1 * u.dim + c1] = o11;
}
)";

}  // namespace velmora::gpu
