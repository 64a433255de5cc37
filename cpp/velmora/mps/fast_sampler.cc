// The fast conditional sampler: left vectors against right-canonical sites, prefixes shared, shots over the pool.
#include "velmora/mps/fast_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "velmora/core/interrupt.h"
#include "velmora/core/kernels.h"
#include "velmora/core/parallel.h"

namespace velmora::mps {
namespace {

// A batch's draws stay below 8 MiB and its left vectors below about 16 MiB at a bond of 64.
constexpr size_t kMaxBatchShots = 8192;
constexpr size_t kMaxBatchDraws = size_t{1} << 20;
// Below this many complex products in one site's step the fork-join costs more than it saves.
constexpr size_t kParallelProducts = size_t{1} << 14;

// A site's entries as two planes, row l holding the 2 * right entries (s, r)
// at s * right + r: the order of Tensor3's storage.
struct SplitSite {
  size_t left = 1;
  size_t right = 1;
  std::vector<double> re;
  std::vector<double> im;
};

std::vector<SplitSite> split_sites(const Mps& state) {
  std::vector<SplitSite> out;
  out.reserve(state.sites.size());
  for (const Tensor3& t : state.sites) {
    SplitSite s{static_cast<size_t>(t.left), static_cast<size_t>(t.right), {}, {}};
    s.re.resize(t.data.size());
    s.im.resize(t.data.size());
    for (size_t i = 0; i < t.data.size(); ++i) {
      s.re[i] = t.data[i].re;
      s.im[i] = t.data[i].im;
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Weights {
  double p0 = 0.0;
  double p1 = 0.0;
  bool finite() const { return std::isfinite(p0) && std::isfinite(p1); }
};

// w[s * right + r] = sum over l (ascending) of v[l] A[l, s, r], for both bits at
// once, and the weight sum over r of |w|^2 of each bit. With the sites right of
// this one right-orthonormal, the reference's environment is v v^dagger and its
// trace for bit s is exactly this weight.
[[gnu::always_inline]] inline Weights extend_body(const SplitSite& a, const double* vre, const double* vim,
                                                  double* wre, double* wim) {
  const size_t width = 2 * a.right;
  std::fill(wre, wre + width, 0.0);
  std::fill(wim, wim + width, 0.0);
  for (size_t l = 0; l < a.left; ++l) {
    const double xr = vre[l], xi = vim[l];
    const double* ar = a.re.data() + l * width;
    const double* ai = a.im.data() + l * width;
    for (size_t c = 0; c < width; ++c) {
      wre[c] += xr * ar[c] - xi * ai[c];
      wim[c] += xr * ai[c] + xi * ar[c];
    }
  }
  double p[2] = {0.0, 0.0};
  for (size_t s = 0; s < 2; ++s)
    for (size_t r = 0; r < a.right; ++r) {
      const size_t c = s * a.right + r;
      p[s] += wre[c] * wre[c] + wim[c] * wim[c];
    }
  return {p[0], p[1]};
}

using ExtendFn = Weights (*)(const SplitSite&, const double*, const double*, double*, double*);

Weights extend_baseline(const SplitSite& a, const double* vre, const double* vim, double* wre, double* wim) {
  return extend_body(a, vre, vim, wre, wim);
}

// The same loops for wider vectors. Each lane computes the scalar formula: the
// columns are independent, every sum keeps its order, and no FMA is enabled
// (-ffp-contract=off besides), so the results equal the baseline's bit for bit.
[[gnu::target("avx2")]] Weights extend_avx2(const SplitSite& a, const double* vre, const double* vim, double* wre,
                                            double* wim) {
  return extend_body(a, vre, vim, wre, wim);
}

[[gnu::target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")]] Weights extend_avx512(
    const SplitSite& a, const double* vre, const double* vim, double* wre, double* wim) {
  return extend_body(a, vre, vim, wre, wim);
}

// The widest version the gate kernels use on this thread now.
ExtendFn extend_for_cpu() {
  switch (active_kernel_path()) {
    case KernelPath::Avx512: return extend_avx512;
    case KernelPath::Avx2: return extend_avx2;
    default: return extend_baseline;
  }
}

// The left vector after bit s: that bit's half of w, scaled to weight 1 (left
// as it is at weight 0), so that long chains neither underflow nor overflow.
void descend(const double* wre, const double* wim, size_t right, uint8_t s, double p, double* vre, double* vim) {
  const double scale = p > 0.0 ? 1.0 / std::sqrt(p) : 1.0;
  const size_t offset = s * right;
  for (size_t r = 0; r < right; ++r) {
    vre[r] = wre[offset + r] * scale;
    vim[r] = wim[offset + r] * scale;
  }
}

// Shots sharing all bits so far: positions [begin, end) of the shot order.
struct Group {
  size_t begin = 0;
  size_t end = 0;
  size_t parent = 0;
  uint8_t bit = 0;
};

template <typename Body>
void for_groups(size_t n_groups, size_t products_per_group, Body&& body) {
  if (n_groups > 1 && n_groups * products_per_group >= kParallelProducts) {
    parallel_for(n_groups, body);
  } else {
    for (size_t g = 0; g < n_groups; ++g) body(g);
  }
}

// One batch, site after site. Every shot of a group has the same left vector,
// computed once; a group splits by each shot's own draw. Each vector depends
// only on its prefix of bits, never on the batch or the thread, so any split
// into batches and threads gives the same outcomes. Returns false when a weight
// is not finite.
bool sample_batch(const std::vector<SplitSite>& sites, const std::vector<double>& draws, size_t batch,
                  std::vector<Outcome>& out) {
  const ExtendFn extend = extend_for_cpu();
  const size_t n = sites.size();
  out.assign(batch, Outcome(n, 0));
  std::vector<size_t> order(batch), next_order(batch);
  for (size_t i = 0; i < batch; ++i) order[i] = i;
  std::vector<Group> groups{Group{0, batch, 0, 0}};
  std::vector<double> vre{1.0}, vim{0.0};
  std::vector<double> wre, wim;
  std::vector<Weights> weights;
  std::vector<size_t> zeros;
  std::vector<uint8_t> bad;

  for (size_t q = 0; q < n; ++q) {
    check_interrupt();
    const SplitSite& site = sites[q];
    const size_t width = 2 * site.right, n_groups = groups.size();
    wre.resize(n_groups * width);
    wim.resize(n_groups * width);
    weights.assign(n_groups, Weights{});
    zeros.assign(n_groups, 0);
    bad.assign(n_groups, 0);

    for_groups(n_groups, site.left * width, [&](size_t g) {
      const Weights w = extend(site, vre.data() + g * site.left, vim.data() + g * site.left, wre.data() + g * width,
                               wim.data() + g * width);
      weights[g] = w;
      if (!w.finite()) {
        bad[g] = 1;
        return;
      }
      const double threshold = bit_threshold(w.p0, w.p1);
      const Group& grp = groups[g];
      size_t z = grp.begin;
      for (size_t i = grp.begin; i < grp.end; ++i) {
        const size_t shot = order[i];
        const bool one = draws[shot * n + q] >= threshold;
        out[shot][q] = one ? 1 : 0;
        if (!one) next_order[z++] = shot;
      }
      zeros[g] = z - grp.begin;
      for (size_t i = grp.begin; i < grp.end; ++i)
        if (out[order[i]][q]) next_order[z++] = order[i];
    });
    if (std::any_of(bad.begin(), bad.end(), [](uint8_t b) { return b != 0; })) return false;
    if (q + 1 == n) break;

    std::vector<Group> children;
    children.reserve(2 * n_groups);
    for (size_t g = 0; g < n_groups; ++g) {
      const Group& grp = groups[g];
      const size_t split = grp.begin + zeros[g];
      if (split > grp.begin) children.push_back(Group{grp.begin, split, g, 0});
      if (split < grp.end) children.push_back(Group{split, grp.end, g, 1});
    }
    std::vector<double> next_re(children.size() * site.right), next_im(children.size() * site.right);
    for_groups(children.size(), site.right, [&](size_t c) {
      const Group& child = children[c];
      const Weights& w = weights[child.parent];
      descend(wre.data() + child.parent * width, wim.data() + child.parent * width, site.right, child.bit,
              child.bit ? w.p1 : w.p0, next_re.data() + c * site.right, next_im.data() + c * site.right);
    });
    vre = std::move(next_re);
    vim = std::move(next_im);
    groups = std::move(children);
    std::swap(order, next_order);
  }
  return true;
}

}  // namespace

void for_each_fast_batch(const Mps& state, uint64_t shots, sim::ChaCha12Rng& rng,
                         const std::function<void(std::vector<Outcome>&&)>& sink) {
  if (shots == 0) return;
  const std::vector<SplitSite> sites = split_sites(state);
  const size_t n = sites.size();
  const uint64_t per_batch = std::max<uint64_t>(1, std::min<uint64_t>(kMaxBatchShots, kMaxBatchDraws / n));
  std::vector<double> draws;
  for (uint64_t done = 0; done < shots;) {
    const size_t batch = static_cast<size_t>(std::min<uint64_t>(per_batch, shots - done));
    const sim::ChaCha12Rng before = rng;
    draws.resize(batch * n);
    for (double& d : draws) d = rng.uniform();
    std::vector<Outcome> out;
    if (!sample_batch(sites, draws, batch, out)) {
      rng = before;
      out.clear();
      for (size_t s = 0; s < batch; ++s) out.push_back(state.sample_shot(rng));
    }
    sink(std::move(out));
    done += batch;
  }
}

std::vector<double> fast_bit_thresholds(const Mps& state, const Outcome& path) {
  const std::vector<SplitSite> sites = split_sites(state);
  const ExtendFn extend = extend_for_cpu();
  std::vector<double> thresholds;
  std::vector<double> vre{1.0}, vim{0.0}, wre, wim;
  for (size_t q = 0; q < sites.size(); ++q) {
    const SplitSite& site = sites[q];
    wre.resize(2 * site.right);
    wim.resize(2 * site.right);
    const Weights w = extend(site, vre.data(), vim.data(), wre.data(), wim.data());
    thresholds.push_back(bit_threshold(w.p0, w.p1));
    const uint8_t bit = path[q] ? 1 : 0;
    vre.resize(site.right);
    vim.resize(site.right);
    descend(wre.data(), wim.data(), site.right, bit, bit ? w.p1 : w.p0, vre.data(), vim.data());
  }
  return thresholds;
}

}  // namespace velmora::mps
