#include "engine/separation/dconv_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace quorlen::separation {

namespace {

// Samples per block: a block's hidden activations and its gathered input
// stay in the L1/L2 cache between the steps that use them.
constexpr int64_t BLOCK = 128;
// Block widths are rounded up to this many samples (a whole tile).
constexpr int64_t TILE_COLUMNS = 32;

using Vec4 = float __attribute__((vector_size(4 * sizeof(float))));
using Vec8 = float __attribute__((vector_size(8 * sizeof(float))));

using Int4 = int32_t __attribute__((vector_size(4 * sizeof(int32_t))));
using Int8 = int32_t __attribute__((vector_size(8 * sizeof(int32_t))));
template <class V>
struct IntOf;
template <>
struct IntOf<Vec4> {
  using type = Int4;
};
template <>
struct IntOf<Vec8> {
  using type = Int8;
};
template <class V>
using IntVec = typename IntOf<V>::type;

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline V splat(float s) {
  return V{} + s;
}

// exp(x): Cody-Waite reduction to [-ln2/2, ln2/2], a degree-6 polynomial
// and the power of two put into the exponent bits; relative error ~2e-7.
template <class V>
[[gnu::always_inline]] inline V vexp(V x) {
  x = x > splat<V>(88.0f) ? splat<V>(88.0f) : x;
  x = x < splat<V>(-87.0f) ? splat<V>(-87.0f) : x;
  const V n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // nearest integer
  V r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  V p = splat<V>(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  const IntVec<V> bits = (__builtin_convertvector(n, IntVec<V>) + 127) << 23;
  V scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// erf(x) by the rational form 1 - t (a1 + a2 t + ... + a5 t^4) exp(-x^2),
// t = 1 / (1 + p |x|); absolute error below 1.5e-7.
template <class V>
[[gnu::always_inline]] inline V verf(V x) {
  const V ax = x < V{} ? -x : x;
  const V t = 1.0f / (ax * 0.3275911f + 1.0f);
  V poly = splat<V>(1.061405429f);
  poly = poly * t - 1.453152027f;
  poly = poly * t + 1.421413741f;
  poly = poly * t - 0.284496736f;
  poly = poly * t + 0.254829592f;
  const V r = 1.0f - poly * t * vexp(-ax * ax);
  return x < V{} ? -r : r;
}

// GELU with the error function (not the tanh approximation).
template <class V>
[[gnu::always_inline]] inline V vgelu(V x) {
  return 0.5f * x * (1.0f + verf(x * 0.70710678118654752f));
}

template <class V>
[[gnu::always_inline]] inline V vsigmoid(V x) {
  return 1.0f / (1.0f + vexp(-x));
}

// out[i][col + j] = bias[i] + sum_r w[i][r] rows[r][col + j] for R rows i and
// NV vectors j, accumulated in registers.
template <class V, int R, int NV>
[[gnu::always_inline]] inline void tile(const float* __restrict w, int64_t ldw, const float* const* rows, int64_t red,
                                        const float* __restrict bias, float* __restrict out, int64_t ldo, int64_t col) {
  constexpr int L = sizeof(V) / sizeof(float);
  V acc[R][NV];
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) acc[i][v] = splat<V>(bias[i]);
  for (int64_t r = 0; r < red; ++r) {
    const float* p = rows[r] + col;
    V xv[NV];
    for (int v = 0; v < NV; ++v) xv[v] = load<V>(p + v * L);
    for (int i = 0; i < R; ++i) {
      const float wi = w[i * ldw + r];
      for (int v = 0; v < NV; ++v) acc[i][v] += wi * xv[v];
    }
  }
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) store(out + i * ldo + col + v * L, acc[i][v]);
}

// out (m, width) = w (m, red) x rows + bias, width a multiple of TILE_COLUMNS.
// Tiles of 4 rows x 2 vectors keep their 8 sums, the 2 input vectors and a
// broadcast weight in the 16 vector registers.
template <class V>
[[gnu::always_inline]] inline void product(const float* w, int64_t m, const float* const* rows, int64_t red,
                                           const float* bias, float* out, int64_t ldo, int64_t width) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  constexpr int NV = 2;
  static_assert(TILE_COLUMNS % (NV * L) == 0);
  for (int64_t col = 0; col < width; col += NV * L) {
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) tile<V, 4, NV>(w + i * red, red, rows, red, bias + i, out + i * ldo, ldo, col);
    for (; i + 2 <= m; i += 2) tile<V, 2, NV>(w + i * red, red, rows, red, bias + i, out + i * ldo, ldo, col);
    for (; i < m; ++i) tile<V, 1, NV>(w + i * red, red, rows, red, bias + i, out + i * ldo, ldo, col);
  }
}

// Sum of p[0 .. n).
template <class V>
[[gnu::always_inline]] inline double row_sum(const float* p, int64_t n) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  V acc = {}, acc2 = {};
  int64_t j = 0;
  for (; j + 2 * L <= n; j += 2 * L) {
    acc += load<V>(p + j);
    acc2 += load<V>(p + j + L);
  }
  for (; j + L <= n; j += L) acc += load<V>(p + j);
  acc += acc2;
  float s = 0.0f;
  for (int64_t l = 0; l < L; ++l) s += acc[l];
  for (; j < n; ++j) s += p[j];
  return s;
}

// Sum of (p[j] - mean)^2 over [0, n).
template <class V>
[[gnu::always_inline]] inline double row_deviation(const float* p, int64_t n, float mean) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  V acc = {}, acc2 = {};
  int64_t j = 0;
  for (; j + 2 * L <= n; j += 2 * L) {
    const V d = load<V>(p + j) - mean;
    const V d2 = load<V>(p + j + L) - mean;
    acc += d * d;
    acc2 += d2 * d2;
  }
  for (; j + L <= n; j += L) {
    const V d = load<V>(p + j) - mean;
    acc += d * d;
  }
  acc += acc2;
  float s = 0.0f;
  for (int64_t l = 0; l < L; ++l) s += acc[l];
  for (; j < n; ++j) s += (p[j] - mean) * (p[j] - mean);
  return s;
}

struct Geometry {
  int64_t length, blocks, ld;  // samples, blocks, row stride of the sequence buffers
  int64_t width(int64_t b) const { return std::min(BLOCK, length - b * BLOCK); }
  static int64_t padded(int64_t n) { return (n + TILE_COLUMNS - 1) / TILE_COLUMNS * TILE_COLUMNS; }
};

// One sequence's pass: its input, buffers and the statistics found so far.
struct Pass {
  const DconvLayerWeights* w;
  float* x;
  int64_t cs;  // channel stride of x
  Geometry g;
  float* hid;  // (hidden, g.ld): the dilated convolution's output, then its GELU
  float mean1 = 0, rstd1 = 0, mean2 = 0, rstd2 = 0;
  const float* hidden_mean = nullptr;  // (hidden) over the samples, after GELU
};

// Per-thread buffers of one block.
thread_local std::vector<float> t_block;
thread_local std::vector<const float*> t_rows;

// The dilated convolution of blocks [b0, b1), from each block's input
// gathered with its margins (zeros outside the sequence).
template <class V>
[[gnu::always_inline]] inline void conv1_impl(const Pass& p, int64_t b0, int64_t b1) {
  const DconvLayerWeights& w = *p.w;
  const int64_t c = w.channels, k = w.kernel, dil = w.dilation, pad = dil * (k - 1) / 2;
  const int64_t span = BLOCK + 2 * pad;
  t_block.resize(static_cast<std::size_t>(c * span));
  t_rows.resize(static_cast<std::size_t>(c * k));
  float* xb = t_block.data();
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t t0 = b * BLOCK, width = Geometry::padded(p.g.width(b));
    const int64_t lo = t0 - pad, hi = t0 + width + pad;  // [lo, hi) gathered
    const int64_t in0 = std::max<int64_t>(0, lo), in1 = std::min(p.g.length, hi);
    for (int64_t ch = 0; ch < c; ++ch) {
      float* row = xb + ch * span;
      std::fill(row, row + (hi - lo), 0.0f);
      if (in1 > in0) std::memcpy(row + (in0 - lo), p.x + ch * p.cs + in0, static_cast<std::size_t>(in1 - in0) * 4);
      for (int64_t tap = 0; tap < k; ++tap) t_rows[static_cast<std::size_t>(ch * k + tap)] = row + tap * dil;
    }
    product<V>(w.conv1_weight, w.hidden, t_rows.data(), c * k, w.conv1_bias, p.hid + t0, p.g.ld, width);
  }
}

// The hidden rows normalised and through GELU, in place; partial[b * hidden
// + r] the sum of row r over block b.
template <class V>
[[gnu::always_inline]] inline void gelu_impl_blocks(const Pass& p, int64_t b0, int64_t b1, double* partial) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  const DconvLayerWeights& w = *p.w;
  const int64_t h = w.hidden;
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t t0 = b * BLOCK, n = p.g.width(b), width = Geometry::padded(n);
    for (int64_t r = 0; r < h; ++r) {
      const float a = p.rstd1 * w.norm1_weight[r];
      const float s = w.norm1_bias[r] - p.mean1 * a;
      float* row = p.hid + r * p.g.ld + t0;
      for (int64_t j = 0; j < width; j += L) store(row + j, vgelu(load<V>(row + j) * a + s));
      partial[b * h + r] = row_sum<V>(row, n);
    }
  }
}

// partial[b * pairs + ...]: over block b, the sums of the products of the
// hidden rows' deviations from their means, for every pair r <= q.
template <class V>
[[gnu::always_inline]] inline void gram_impl(const Pass& p, int64_t b0, int64_t b1, double* partial) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  const int64_t h = p.w->hidden, pairs = h * (h + 1) / 2;
  t_block.resize(static_cast<std::size_t>(h * BLOCK));
  float* dev = t_block.data();
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t t0 = b * BLOCK, n = p.g.width(b), full = n / L * L;
    for (int64_t r = 0; r < h; ++r) {
      const float m = p.hidden_mean[r];
      const float* row = p.hid + r * p.g.ld + t0;
      float* d = dev + r * BLOCK;
      for (int64_t j = 0; j < n; ++j) d[j] = row[j] - m;
    }
    double* out = partial + b * pairs;
    for (int64_t r = 0; r < h; ++r) {
      const float* dr = dev + r * BLOCK;
      for (int64_t q = r; q < h; ++q) {
        const float* dq = dev + q * BLOCK;
        V acc = {};
        for (int64_t j = 0; j < full; j += L) acc += load<V>(dr + j) * load<V>(dq + j);
        float sum = 0.0f;
        for (int64_t l = 0; l < L; ++l) sum += acc[l];
        for (int64_t j = full; j < n; ++j) sum += dr[j] * dq[j];
        *out++ = sum;
      }
    }
  }
}

// Channels of the 1x1 convolution's output made per product: CHUNK of the
// GLU's values and CHUNK of its gates, a block wide, stay in the L1 cache.
constexpr int64_t CHUNK = 16;

// The 1x1 convolution to 2C channels, normalised, GLU, scaled and added to
// the input, a chunk of channels at a time.
template <class V>
[[gnu::always_inline]] inline void finish_impl(const Pass& p, int64_t b0, int64_t b1) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  const DconvLayerWeights& w = *p.w;
  const int64_t c = w.channels, h = w.hidden;
  t_block.resize(static_cast<std::size_t>(2 * CHUNK * BLOCK + BLOCK));
  t_rows.resize(static_cast<std::size_t>(h));
  float* values = t_block.data();
  float* gates = values + CHUNK * BLOCK;
  float* tmp = gates + CHUNK * BLOCK;
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t t0 = b * BLOCK, n = p.g.width(b), width = Geometry::padded(n);
    for (int64_t r = 0; r < h; ++r) t_rows[static_cast<std::size_t>(r)] = p.hid + r * p.g.ld + t0;
    for (int64_t c0 = 0; c0 < c; c0 += CHUNK) {
      const int64_t m = std::min(CHUNK, c - c0);
      product<V>(w.conv2_weight + c0 * h, m, t_rows.data(), h, w.conv2_bias + c0, values, BLOCK, width);
      product<V>(w.conv2_weight + (c + c0) * h, m, t_rows.data(), h, w.conv2_bias + c + c0, gates, BLOCK, width);
      for (int64_t i = 0; i < m; ++i) {
        const int64_t ch = c0 + i;
        const float aa = p.rstd2 * w.norm2_weight[ch];
        const float sa = w.norm2_bias[ch] - p.mean2 * aa;
        const float ag = p.rstd2 * w.norm2_weight[c + ch];
        const float sg = w.norm2_bias[c + ch] - p.mean2 * ag;
        const float scale = w.scale[ch];
        const float* va = values + i * BLOCK;
        const float* vg = gates + i * BLOCK;
        for (int64_t j = 0; j < width; j += L) {
          const V a = load<V>(va + j) * aa + sa;
          const V gate = vsigmoid(load<V>(vg + j) * ag + sg);
          store(tmp + j, scale * (a * gate));
        }
        float* xr = p.x + ch * p.cs + t0;
        for (int64_t j = 0; j < n; ++j) xr[j] += tmp[j];
      }
    }
  }
}

// Per-block sums of rows (rows, g.ld) of buf: of the values, or of their
// squared deviations from `mean`.
template <class V>
[[gnu::always_inline]] inline void sums_impl(const float* buf, int64_t rows, const Geometry& g, bool deviation,
                                             float mean, int64_t b0, int64_t b1, double* partial) {
  for (int64_t b = b0; b < b1; ++b) {
    double s = 0;
    for (int64_t r = 0; r < rows; ++r) {
      const float* row = buf + r * g.ld + b * BLOCK;
      s += deviation ? row_deviation<V>(row, g.width(b), mean) : row_sum<V>(row, g.width(b));
    }
    partial[b] = s;
  }
}

struct Steps {
  void (*conv1)(const Pass&, int64_t, int64_t);
  void (*gelu)(const Pass&, int64_t, int64_t, double*);
  void (*gram)(const Pass&, int64_t, int64_t, double*);
  void (*finish)(const Pass&, int64_t, int64_t);
  void (*sums)(const float*, int64_t, const Geometry&, bool, float, int64_t, int64_t, double*);
  void (*gelu_row)(const float*, float*, int64_t);
};

template <class V>
[[gnu::always_inline]] inline void gelu_impl(const float* in, float* out, int64_t n) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  int64_t j = 0;
  for (; j + L <= n; j += L) store(out + j, vgelu(load<V>(in + j)));
  if (j < n) {
    float tail[L] = {};
    std::memcpy(tail, in + j, static_cast<std::size_t>(n - j) * sizeof(float));
    store(tail, vgelu(load<V>(tail)));
    std::memcpy(out + j, tail, static_cast<std::size_t>(n - j) * sizeof(float));
  }
}

// Every step compiled for AVX2/FMA (8 lanes) and for the baseline (4).
[[gnu::target("avx2,fma")]] void conv1_avx2(const Pass& p, int64_t b0, int64_t b1) { conv1_impl<Vec8>(p, b0, b1); }
[[gnu::target("avx2,fma")]] void gelu_blocks_avx2(const Pass& p, int64_t b0, int64_t b1, double* partial) {
  gelu_impl_blocks<Vec8>(p, b0, b1, partial);
}
[[gnu::target("avx2,fma")]] void gram_avx2(const Pass& p, int64_t b0, int64_t b1, double* partial) {
  gram_impl<Vec8>(p, b0, b1, partial);
}
[[gnu::target("avx2,fma")]] void finish_avx2(const Pass& p, int64_t b0, int64_t b1) { finish_impl<Vec8>(p, b0, b1); }
[[gnu::target("avx2,fma")]] void sums_avx2(const float* buf, int64_t rows, const Geometry& g, bool deviation,
                                           float mean, int64_t b0, int64_t b1, double* partial) {
  sums_impl<Vec8>(buf, rows, g, deviation, mean, b0, b1, partial);
}
[[gnu::target("avx2,fma")]] void gelu_avx2(const float* in, float* out, int64_t n) { gelu_impl<Vec8>(in, out, n); }
void conv1_baseline(const Pass& p, int64_t b0, int64_t b1) { conv1_impl<Vec4>(p, b0, b1); }
void gelu_blocks_baseline(const Pass& p, int64_t b0, int64_t b1, double* partial) {
  gelu_impl_blocks<Vec4>(p, b0, b1, partial);
}
void gram_baseline(const Pass& p, int64_t b0, int64_t b1, double* partial) { gram_impl<Vec4>(p, b0, b1, partial); }
void finish_baseline(const Pass& p, int64_t b0, int64_t b1) { finish_impl<Vec4>(p, b0, b1); }
void sums_baseline(const float* buf, int64_t rows, const Geometry& g, bool deviation, float mean, int64_t b0,
                   int64_t b1, double* partial) {
  sums_impl<Vec4>(buf, rows, g, deviation, mean, b0, b1, partial);
}
void gelu_baseline(const float* in, float* out, int64_t n) { gelu_impl<Vec4>(in, out, n); }
constexpr Steps steps_avx2{conv1_avx2, gelu_blocks_avx2, gram_avx2, finish_avx2, sums_avx2, gelu_avx2};
constexpr Steps steps_baseline{conv1_baseline,  gelu_blocks_baseline, gram_baseline,
                               finish_baseline, sums_baseline,        gelu_baseline};

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
}

const Steps& steps_for(bool generic) { return !generic && has_avx2() ? steps_avx2 : steps_baseline; }

// Mean and 1/sqrt(var + eps) of rows (rows, g.ld) of buf over the
// sequence's samples, from per-block partial sums added in block order.
std::pair<float, float> moments(const Steps& steps, const float* buf, int64_t rows, const Geometry& g, double eps,
                                std::vector<double>& partial, const BlockLoop& loop) {
  partial.resize(static_cast<std::size_t>(g.blocks));
  loop(g.blocks, [&](int64_t b0, int64_t b1) { steps.sums(buf, rows, g, false, 0.0f, b0, b1, partial.data()); });
  const double count = static_cast<double>(rows) * static_cast<double>(g.length);
  double sum = 0;
  for (int64_t b = 0; b < g.blocks; ++b) sum += partial[static_cast<std::size_t>(b)];
  const auto mean = static_cast<float>(sum / count);
  loop(g.blocks, [&](int64_t b0, int64_t b1) { steps.sums(buf, rows, g, true, mean, b0, b1, partial.data()); });
  double dev = 0;
  for (int64_t b = 0; b < g.blocks; ++b) dev += partial[static_cast<std::size_t>(b)];
  return {mean, static_cast<float>(1.0 / std::sqrt(dev / count + eps))};
}

}  // namespace

void dconv_layer(const DconvLayerWeights& w, float* x, int64_t channel_stride, int64_t length, DconvScratch& scratch,
                 const BlockLoop& loop, bool generic) {
  if (w.kernel % 2 != 1 || w.channels <= 0 || w.hidden <= 0 || w.dilation <= 0) {
    throw std::invalid_argument("dconv layer: needs an odd kernel and positive sizes");
  }
  if (length <= 0) return;
  const Steps& steps = steps_for(generic);
  const int64_t c = w.channels, h = w.hidden, pairs = h * (h + 1) / 2;
  Pass p{&w, x, channel_stride, Geometry{length, (length + BLOCK - 1) / BLOCK, 0}, nullptr};
  p.g.ld = p.g.blocks * BLOCK;
  scratch.hidden.resize(static_cast<std::size_t>(h * p.g.ld));
  p.hid = scratch.hidden.data();
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.conv1(p, b0, b1); });
  std::tie(p.mean1, p.rstd1) = moments(steps, p.hid, h, p.g, w.eps, scratch.partial, loop);

  // The second normalisation's statistics come from the hidden rows: with
  // g the GELU's output (mean gm, deviations d_t) and y_o = W_o g + b_o,
  // channel o's mean is m_o = W_o gm + b_o, and its squared deviations from
  // any M sum to W_o D W_o^T + T (m_o - M)^2 with D = sum_t d_t d_t^T, both
  // terms positive; summed over o the first is <D, W^T W>. So the 2C x T
  // output is never held.
  const auto n = static_cast<double>(length);
  const auto hs = static_cast<std::size_t>(h);
  scratch.partial.resize(static_cast<std::size_t>(p.g.blocks * std::max(h, pairs)));
  double* partial = scratch.partial.data();
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.gelu(p, b0, b1, partial); });
  scratch.sums.assign(hs, 0.0);
  scratch.hidden_mean.resize(hs);
  double* gm = scratch.sums.data();
  for (int64_t b = 0; b < p.g.blocks; ++b)
    for (int64_t r = 0; r < h; ++r) gm[r] += partial[b * h + r];
  for (int64_t r = 0; r < h; ++r) {
    gm[r] /= n;
    scratch.hidden_mean[static_cast<std::size_t>(r)] = static_cast<float>(gm[r]);
  }
  p.hidden_mean = scratch.hidden_mean.data();
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.gram(p, b0, b1, partial); });
  scratch.gram.assign(hs * hs, 0.0);
  double* gram = scratch.gram.data();
  for (int64_t b = 0; b < p.g.blocks; ++b) {
    const double* part = partial + b * pairs;
    for (int64_t r = 0; r < h; ++r)
      for (int64_t q = r; q < h; ++q) gram[r * h + q] += *part++;
  }
  for (int64_t r = 0; r < h; ++r)
    for (int64_t q = 0; q < r; ++q) gram[r * h + q] = gram[q * h + r];
  const double* wtw = w.conv2_gram;
  if (!wtw) {
    scratch.gram_of_weights = conv2_gram(w);
    wtw = scratch.gram_of_weights.data();
  }
  // The deviations were taken from the float means: their sums e are not
  // quite 0, and D = gram - e e^T / T.
  scratch.deviation_sums.resize(hs);
  double* e = scratch.deviation_sums.data();
  for (int64_t r = 0; r < h; ++r) e[r] = n * (gm[r] - static_cast<double>(p.hidden_mean[r]));
  double spread = 0;
  for (int64_t r = 0; r < h; ++r)
    for (int64_t q = 0; q < h; ++q) spread += (gram[r * h + q] - e[r] * e[q] / n) * wtw[r * h + q];
  double mean_sum = 0, mean_square = 0;
  scratch.channel_means.resize(static_cast<std::size_t>(2 * c));
  double* channel_mean = scratch.channel_means.data();
  for (int64_t o = 0; o < 2 * c; ++o) {
    double m = w.conv2_bias[o];
    const float* wo = w.conv2_weight + o * h;
    for (int64_t r = 0; r < h; ++r) m += static_cast<double>(wo[r]) * gm[r];
    channel_mean[o] = m;
    mean_sum += m;
  }
  const double mean2 = mean_sum / static_cast<double>(2 * c);
  for (int64_t o = 0; o < 2 * c; ++o) mean_square += (channel_mean[o] - mean2) * (channel_mean[o] - mean2);
  const double dev = std::max(0.0, spread) + n * mean_square;
  p.mean2 = static_cast<float>(mean2);
  p.rstd2 = static_cast<float>(1.0 / std::sqrt(dev / (n * static_cast<double>(2 * c)) + w.eps));
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.finish(p, b0, b1); });
}

std::vector<double> conv2_gram(const DconvLayerWeights& w) {
  const int64_t h = w.hidden;
  std::vector<double> m(static_cast<std::size_t>(h * h), 0.0);
  for (int64_t o = 0; o < 2 * w.channels; ++o) {
    const float* wo = w.conv2_weight + o * h;
    for (int64_t r = 0; r < h; ++r)
      for (int64_t q = 0; q < h; ++q)
        m[static_cast<std::size_t>(r * h + q)] += static_cast<double>(wo[r]) * static_cast<double>(wo[q]);
  }
  return m;
}

void gelu_row(const float* in, float* out, int64_t n, bool generic) { steps_for(generic).gelu_row(in, out, n); }

}  // namespace quorlen::separation
