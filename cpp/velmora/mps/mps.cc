// Matrix product state: site tensors, one- and two-site gates with SVD truncation, sampling and read-out.
#include "velmora/mps/mps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/core/format.h"
#include "velmora/core/interrupt.h"
#include "velmora/core/refusal.h"
#include "velmora/core/panic.h"
#include "velmora/mps/fast_sampler.h"

// LAPACK and the OpenBLAS controls come from the scipy-openblas32 wheel, which
// exports every symbol with the prefix "scipy_" (scipy_zgesdd_). The build
// passes the prefix in as VELMORA_LAPACK_PREFIX (empty for a plain LAPACK).
#ifndef VELMORA_LAPACK_PREFIX
#define VELMORA_LAPACK_PREFIX scipy_
#endif
#define VELMORA_LAPACK_CAT_(a, b) a##b
#define VELMORA_LAPACK_CAT(a, b) VELMORA_LAPACK_CAT_(a, b)
#define VELMORA_LAPACK_NAME(name) VELMORA_LAPACK_CAT(VELMORA_LAPACK_PREFIX, name)

extern "C" {
// Fortran ZGESDD with 32-bit integers; complex*16 arrays are (re, im) pairs,
// laid out like velmora::Complex<double>. The trailing argument is the hidden
// length of the JOBZ character argument.
void VELMORA_LAPACK_NAME(zgesdd_)(const char* jobz, const int* m, const int* n, velmora::Complex<double>* a,
                                  const int* lda, double* s, velmora::Complex<double>* u, const int* ldu,
                                  velmora::Complex<double>* vt, const int* ldvt, velmora::Complex<double>* work,
                                  const int* lwork, double* rwork, int* iwork, int* info, size_t jobz_len);
void VELMORA_LAPACK_NAME(openblas_set_num_threads)(int n);
}

namespace velmora::mps {
namespace {

constexpr std::string_view kNewNoQubits = "Mps::new requires n_qubits >= 1";
constexpr std::string_view kNewNoBond = "Mps::new requires max_bond_dim >= 1";
constexpr std::string_view kOneQubitRange = "qubit {} out of range for {} qubits";
constexpr std::string_view kTwoQubitRange =
    "apply_two_qubit_adjacent: q0={} q1={} out of range for {} qubits (Stage 1 supports only adjacent sites)";
constexpr std::string_view kTensorLength = "Tensor3 data length must equal left * 2 * right";
constexpr std::string_view kSingularNaN = "Singular value was NaN";
constexpr std::string_view kPhysical = "internal error: entered unreachable code: physical must be 0 or 1";
constexpr std::string_view kDenseLimit = "Mps::statevector() is debug-only and limited to n_qubits <= 20";
constexpr std::string_view kBondMismatch = "MPS bond dimension mismatch at site {}";
constexpr std::string_view kFinalBond = "MPS final right bond must be 1, got {}";
// Guards against reading past an environment that does not fit the site.
constexpr std::string_view kEnvShape = "update_left_env: environment must be left x left of the site";
// Failures of the decomposition itself, which a finite matrix does not produce.
constexpr std::string_view kSvdTooLarge = "thin_svd: {}x{} matrix exceeds the 32-bit LAPACK index range";
constexpr std::string_view kSvdIllegal = "thin_svd: zgesdd argument {} had an illegal value";
constexpr std::string_view kSvdNoConvergence = "thin_svd: zgesdd did not converge (info={})";
constexpr std::string_view kPathLength = "bit_thresholds: the path needs one bit per site";

constexpr uint64_t kDenseMaxQubits = 20;

// Singular values at or below this fraction of the largest are rounding noise
// of a rank-deficient pair (exact zeros come out near 1e-16 relative).
constexpr double kPhantomSingularValue = 1e-13;


std::string num(uint64_t v) { return std::to_string(v); }

// An equality assertion: the message, then both sides (expected, actual).
[[noreturn]] void assert_eq_failed(const std::string& message, uint64_t expected, uint64_t actual) {
  panic("assertion `left == right` failed: " + message + "\n  left: " + num(expected) + "\n right: " + num(actual));
}

constexpr C64 kZero{0.0, 0.0};

// The backend runs on the calling thread only: OpenBLAS is kept from starting
// its own worker threads, which would also compete with concurrent runs.
void ensure_single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { VELMORA_LAPACK_NAME(openblas_set_num_threads)(1); });
}

// Per-thread LAPACK arrays of thin_svd; they only grow.
struct SvdScratch {
  std::vector<C64> a, u, vt, work;
  std::vector<double> rwork;
  std::vector<int> iwork;
};

SvdScratch& svd_scratch() {
  thread_local SvdScratch scratch;
  return scratch;
}

// v with at least n elements (their values are whatever the last call left).
template <typename T>
std::vector<T>& sized(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v;
}

}  // namespace

ThinSvd thin_svd(std::span<const C64> matrix, size_t rows, size_t cols) {
  ThinSvd out;
  out.rows = rows;
  out.cols = cols;
  out.k = std::min(rows, cols);
  if (out.k == 0) return out;
  if (rows > INT_MAX || cols > INT_MAX || rows * cols > static_cast<size_t>(INT_MAX))
    panic(fill_placeholders(kSvdTooLarge, {num(rows), num(cols)}));
  ensure_single_threaded_blas();

  const int m = static_cast<int>(rows), n = static_cast<int>(cols), k = static_cast<int>(out.k);
  // The LAPACK arrays are reused from call to call on each thread: a bond of 64
  // means 256 KiB matrices and a 650 KiB real workspace, which fresh allocations
  // would take from the kernel (and fault in) at every two-site update.
  SvdScratch& scratch = svd_scratch();
  // LAPACK is column-major: a[i + j * rows] = M[i][j].
  std::vector<C64>& a = sized(scratch.a, rows * cols);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) a[i + j * rows] = matrix[i * cols + j];

  std::vector<double> sigma(out.k);
  std::vector<C64>& u = sized(scratch.u, rows * out.k);
  std::vector<C64>& vt = sized(scratch.vt, out.k * cols);
  const size_t mn = out.k, mx = std::max(rows, cols);
  std::vector<double>& rwork =
      sized(scratch.rwork, std::max<size_t>({1, 5 * mn * mn + 5 * mn, 2 * mx * mn + 2 * mn * mn + mn}));
  std::vector<int>& iwork = sized(scratch.iwork, 8 * mn);
  int info = 0;

  auto call = [&](C64* work, int lwork) {
    VELMORA_LAPACK_NAME(zgesdd_)("S", &m, &n, a.data(), &m, sigma.data(), u.data(), &m, vt.data(), &k, work,
                                 &lwork, rwork.data(), iwork.data(), &info, 1);
  };
  C64 query{0.0, 0.0};
  call(&query, -1);
  if (info == 0) {
    // The queried size, never the larger buffer: zgesdd picks its blocking from lwork.
    const int lwork = std::max(1, static_cast<int>(query.re));
    call(sized(scratch.work, static_cast<size_t>(lwork)).data(), lwork);
  }
  // zgesdd reports a NaN anywhere in A as an illegal fourth argument.
  if (info == -4) panic(std::string(kSingularNaN));
  if (info < 0) panic(fill_placeholders(kSvdIllegal, {std::to_string(-info)}));
  if (info > 0) panic(fill_placeholders(kSvdNoConvergence, {std::to_string(info)}));
  for (double s : sigma)
    if (std::isnan(s)) panic(std::string(kSingularNaN));

  out.sigma = std::move(sigma);
  out.u.resize(rows * out.k);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < out.k; ++j) out.u[i * out.k + j] = u[i + j * rows];
  out.vt.resize(out.k * cols);
  for (size_t j = 0; j < out.k; ++j)
    for (size_t c = 0; c < cols; ++c) out.vt[j * cols + c] = vt[j + c * out.k];
  return out;
}

Environment update_left_env(const Environment& env, const Tensor3& site, std::optional<uint8_t> physical) {
  if (physical && *physical > 1) panic(std::string(kPhysical));
  if (env.dim != site.left) assert_eq_failed(std::string(kEnvShape), site.left, env.dim);
  const size_t left = site.left, right = site.right;

  Environment out;
  out.dim = right;
  out.data.assign(right * right, kZero);
  std::vector<C64> t1(right * left), row(right);
  // Every sum starts from +0 and adds its terms in ascending order of the summed
  // index; the loops run that index outside the contiguous one.
  for (uint8_t s = 0; s < 2; ++s) {
    if (physical && *physical != s) continue;
    // t1 = A_s^T E: t1[r][l'] = sum_l A[l, s, r] E[l][l'].
    std::fill(t1.begin(), t1.end(), kZero);
    for (size_t r = 0; r < right; ++r) {
      C64* t = t1.data() + r * left;
      for (size_t l = 0; l < left; ++l) {
        const C64 a = site.at(l, s, r);
        const C64* e = env.data.data() + l * left;
        for (size_t lp = 0; lp < left; ++lp) t[lp] = cadd(t[lp], cmul(a, e[lp]));
      }
    }
    // E'_s = t1 conj(A_s): E'_s[r][r'] = sum_l' t1[r][l'] conj(A[l', s, r']).
    for (size_t r = 0; r < right; ++r) {
      std::fill(row.begin(), row.end(), kZero);
      for (size_t lp = 0; lp < left; ++lp) {
        const C64 t = t1[r * left + lp];
        const C64* a = &site.at(lp, s, 0);
        for (size_t rp = 0; rp < right; ++rp) row[rp] = cadd(row[rp], cmul(t, conj(a[rp])));
      }
      for (size_t rp = 0; rp < right; ++rp) out.at(r, rp) = cadd(out.at(r, rp), row[rp]);
    }
  }
  return out;
}

Mps::Mps(uint64_t n, uint64_t chi) {
  if (n == 0) panic(std::string(kNewNoQubits));
  if (chi == 0) panic(std::string(kNewNoBond));
  n_qubits = n;
  max_bond_dim = chi;
  sites.assign(n, Tensor3{{C64{1.0, 0.0}, kZero}, 1, 1});
}

void Mps::apply_one_qubit(const Mat2<double>& u, uint64_t q) {
  if (q >= n_qubits) panic(fill_placeholders(kOneQubitRange, {num(q), num(n_qubits)}));
  Tensor3& a = sites[q];
  for (size_t l = 0; l < a.left; ++l)
    for (size_t r = 0; r < a.right; ++r) {
      const C64 a0 = a.at(l, 0, r), a1 = a.at(l, 1, r);
      a.at(l, 0, r) = cadd(cmul(u[0], a0), cmul(u[1], a1));
      a.at(l, 1, r) = cadd(cmul(u[2], a0), cmul(u[3], a1));
    }
}

void Mps::apply_two_qubit_adjacent(const Mat4<double>& g, uint64_t q0) {
  if (q0 >= n_qubits - 1) panic(fill_placeholders(kTwoQubitRange, {num(q0), num(q0 + 1), num(n_qubits)}));
  const Tensor3& a = sites[q0];
  const Tensor3& b = sites[q0 + 1];
  const size_t chi_l = a.left, chi_m = a.right, chi_r = b.right;

  // theta[l, s0, s1, r] = sum_m A[l, s0, m] B[m, s1, r], at ((l*2 + s0)*2 + s1)*chi_r + r.
  // Each sum starts from +0 and adds m in ascending order; row (l, s0) of theta
  // is the 2 chi_r entries (s1, r), like row m of B.
  std::vector<C64> theta(4 * chi_l * chi_r, kZero);
  for (size_t l = 0; l < chi_l; ++l)
    for (size_t s0 = 0; s0 < 2; ++s0) {
      C64* t = theta.data() + (l * 2 + s0) * 2 * chi_r;
      for (size_t m = 0; m < chi_m; ++m) {
        const C64 x = a.at(l, s0, m);
        const C64* row = b.data.data() + m * 2 * chi_r;
        for (size_t c = 0; c < 2 * chi_r; ++c) t[c] = cadd(t[c], cmul(x, row[c]));
      }
    }

  // The gate on the physical pair. Within one (l, r) the four entries sit in
  // storage order (s0, s1) = 00, 01, 10, 11, i.e. k = s0 + 2*s1 = 0, 2, 1, 3,
  // and the terms of each output are added in that order.
  constexpr size_t kStorageK[4] = {0, 2, 1, 3};
  for (size_t l = 0; l < chi_l; ++l)
    for (size_t r = 0; r < chi_r; ++r) {
      C64 in[4];  // by storage position
      for (size_t p = 0; p < 4; ++p) in[p] = theta[(l * 4 + p) * chi_r + r];
      for (size_t p_out = 0; p_out < 4; ++p_out) {
        const size_t k_out = kStorageK[p_out];
        C64 acc = kZero;
        for (size_t p = 0; p < 4; ++p) acc = cadd(acc, cmul(g[k_out * 4 + kStorageK[p]], in[p]));
        theta[(l * 4 + p_out) * chi_r + r] = acc;
      }
    }

  // theta read as a (2 chi_l) x (2 chi_r) matrix: row l*2 + s0, column s1*chi_r + r.
  const size_t rows = 2 * chi_l, cols = 2 * chi_r;
  const ThinSvd svd = thin_svd(theta, rows, cols);
  const size_t k = svd.k;
  // No cut-off on small singular values: the bond grows to min(chi, k).
  const size_t keep = std::max<size_t>(1, std::min<uint64_t>(max_bond_dim, k));

  double discarded = 0.0;
  const bool truncated = keep < k;
  if (truncated)
    for (size_t j = keep; j < k; ++j) discarded += svd.sigma[j] * svd.sigma[j];

  // A left vector whose singular value is zero (to rounding) is an arbitrary
  // unit vector of LAPACK's choosing: the state does not contain it. Kept as
  // it is, a later update on the left neighbour would see it at full weight,
  // and a truncation there could keep this phantom and drop real weight (a
  // larger bond limit then gave a worse state). The bond keeps its size and
  // its zero singular value; only the phantom direction is cleared.
  const double phantom_below = kPhantomSingularValue * (k > 0 ? svd.sigma[0] : 0.0);
  Tensor3 a_new{std::vector<C64>(rows * keep), chi_l, keep};
  for (size_t row = 0; row < rows; ++row)
    for (size_t j = 0; j < keep; ++j)
      a_new.data[row * keep + j] = svd.sigma[j] > phantom_below ? svd.u[row * k + j] : kZero;

  Tensor3 b_new{std::vector<C64>(keep * cols), keep, chi_r};
  for (size_t j = 0; j < keep; ++j) {
    const double s = svd.sigma[j];
    for (size_t c = 0; c < cols; ++c) {
      const C64 v = svd.vt[j * cols + c];
      b_new.data[j * cols + c] = C64{s * v.re, s * v.im};
    }
  }
  if (b_new.data.size() != b_new.left * 2 * b_new.right)
    assert_eq_failed(std::string(kTensorLength), b_new.left * 2 * b_new.right, b_new.data.size());

  sites[q0] = std::move(a_new);
  sites[q0 + 1] = std::move(b_new);
  if (truncated) truncation_error_sum += discarded;
}

void Mps::right_canonicalize() {
  for (size_t i = sites.size(); i-- > 1;) {
    const Tensor3& site = sites[i];
    const size_t chi_l = site.left, chi_r = site.right;
    // Site i as chi_l x (2 chi_r): row l, column s*chi_r + r (its storage order).
    const ThinSvd svd = thin_svd(site.data, chi_l, 2 * chi_r);
    const size_t k = svd.k;

    const Tensor3& prev = sites[i - 1];
    const size_t p_left = prev.left;
    // prev_new[lp, s, j] = (sum over l ascending of prev[lp, s, l] U[l][j]) sigma_j.
    Tensor3 prev_new{std::vector<C64>(p_left * 2 * k, kZero), p_left, k};
    for (size_t lp = 0; lp < p_left; ++lp)
      for (size_t s = 0; s < 2; ++s) {
        C64* acc = &prev_new.at(lp, s, 0);
        for (size_t l = 0; l < chi_l; ++l) {
          const C64 x = prev.at(lp, s, l);
          const C64* u = svd.u.data() + l * k;
          for (size_t j = 0; j < k; ++j) acc[j] = cadd(acc[j], cmul(x, u[j]));
        }
        for (size_t j = 0; j < k; ++j) {
          const double sj = svd.sigma[j];
          acc[j] = C64{acc[j].re * sj, acc[j].im * sj};
        }
      }

    sites[i] = Tensor3{svd.vt, k, chi_r};
    sites[i - 1] = std::move(prev_new);
  }
}

double Mps::norm_squared() const {
  Environment env;
  for (const Tensor3& site : sites) env = update_left_env(env, site, std::nullopt);
  return env.at(0, 0).re;
}

namespace {

// max(Re tr E, 0), the diagonal summed in index order; NaN becomes 0.
double clamped_trace(const Environment& env) {
  double t = 0.0;
  for (size_t i = 0; i < env.dim; ++i) t += env.at(i, i).re;
  require_finite_probability(t);  // the clamp below would turn NaN into 0
  return t > 0.0 ? t : 0.0;
}

// z / (p + 0i) in the plain complex-division form.
void divide_by_real(Environment& env, double p) {
  const double d = p * p + 0.0 * 0.0;
  for (C64& z : env.data) z = C64{(z.re * p + z.im * 0.0) / d, (z.im * p - z.re * 0.0) / d};
}

}  // namespace

namespace {

// The reference walk: a fresh environment per shot, both bits' environments
// built at every site. choose(q, p0, p1) returns the bit of site q.
template <typename Choose>
Outcome reference_walk(const std::vector<Tensor3>& sites, Choose&& choose) {
  Environment env;
  Outcome outcome;
  outcome.reserve(sites.size());
  for (size_t q = 0; q < sites.size(); ++q) {
    const Tensor3& site = sites[q];
    Environment e0 = update_left_env(env, site, uint8_t{0});
    Environment e1 = update_left_env(env, site, uint8_t{1});
    const double p0 = clamped_trace(e0), p1 = clamped_trace(e1);
    const bool one = choose(q, p0, p1);
    outcome.push_back(one ? 1 : 0);
    env = one ? std::move(e1) : std::move(e0);
    const double p = one ? p1 : p0;
    if (p > 0.0) divide_by_real(env, p);
  }
  return outcome;
}

}  // namespace

SampleCounts Mps::sample(uint64_t shots, sim::ChaCha12Rng& rng, SamplerKind kind) const {
  SampleCounts counts;
  if (kind == SamplerKind::Reference) {
    for (uint64_t shot = 0; shot < shots; ++shot) ++counts[sample_shot(rng)];
    return counts;
  }
  for_each_fast_batch(*this, shots, rng, [&counts](std::vector<Outcome>&& batch) {
    for (const Outcome& outcome : batch) ++counts[outcome];
  });
  return counts;
}

std::vector<Outcome> Mps::sample_outcomes(uint64_t shots, sim::ChaCha12Rng& rng, SamplerKind kind) const {
  std::vector<Outcome> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(shots, uint64_t{1} << 20)));
  if (kind == SamplerKind::Reference) {
    for (uint64_t shot = 0; shot < shots; ++shot) out.push_back(sample_shot(rng));
    return out;
  }
  for_each_fast_batch(*this, shots, rng, [&out](std::vector<Outcome>&& batch) {
    for (Outcome& outcome : batch) out.push_back(std::move(outcome));
  });
  return out;
}

Outcome Mps::sample_shot(sim::ChaCha12Rng& rng) const {
  check_interrupt();
  // Dividing by p0 + p1 at every site renormalises a truncated state.
  return reference_walk(sites, [&rng](size_t, double p0, double p1) { return rng.uniform() >= bit_threshold(p0, p1); });
}

std::vector<double> Mps::bit_thresholds(const Outcome& path, SamplerKind kind) const {
  if (path.size() != sites.size()) assert_eq_failed(std::string(kPathLength), sites.size(), path.size());
  if (kind == SamplerKind::Fast) return fast_bit_thresholds(*this, path);
  std::vector<double> thresholds;
  reference_walk(sites, [&](size_t q, double p0, double p1) {
    thresholds.push_back(bit_threshold(p0, p1));
    return path[q] != 0;
  });
  return thresholds;
}

std::vector<C64> Mps::statevector() const {
  if (n_qubits > kDenseMaxQubits) panic(std::string(kDenseLimit));
  // psi[j][b]: basis index j over the sites absorbed so far, open bond b.
  std::vector<C64> psi{C64{1.0, 0.0}};
  size_t bond = 1, n_basis = 1;
  for (size_t i = 0; i < sites.size(); ++i) {
    const Tensor3& a = sites[i];
    if (a.left != bond) assert_eq_failed(fill_placeholders(kBondMismatch, {num(i)}), bond, a.left);
    const size_t right = a.right;
    std::vector<C64> next(2 * n_basis * right);
    for (size_t j = 0; j < n_basis; ++j)
      for (size_t s = 0; s < 2; ++s)
        for (size_t r = 0; r < right; ++r) {
          C64 acc = kZero;
          for (size_t b = 0; b < bond; ++b) acc = cadd(acc, cmul(psi[j * bond + b], a.at(b, s, r)));
          next[(j + s * n_basis) * right + r] = acc;
        }
    psi = std::move(next);
    bond = right;
    n_basis *= 2;
  }
  if (bond != 1) assert_eq_failed(fill_placeholders(kFinalBond, {num(bond)}), 1, bond);
  return psi;
}

}  // namespace velmora::mps
