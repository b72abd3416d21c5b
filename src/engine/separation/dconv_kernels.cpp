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
  float* hid;  // (hidden, g.ld) dilated convolution's output
  float* out;  // (2C, g.ld) 1x1 convolution's output
  float mean1 = 0, rstd1 = 0, mean2 = 0, rstd2 = 0;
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

// Normalised, GELU, and the 1x1 convolution to 2C channels.
template <class V>
[[gnu::always_inline]] inline void conv2_impl(const Pass& p, int64_t b0, int64_t b1) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  const DconvLayerWeights& w = *p.w;
  const int64_t h = w.hidden;
  t_block.resize(static_cast<std::size_t>(h * BLOCK));
  t_rows.resize(static_cast<std::size_t>(h));
  float* hb = t_block.data();
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t t0 = b * BLOCK, width = Geometry::padded(p.g.width(b));
    for (int64_t r = 0; r < h; ++r) {
      const float a = p.rstd1 * w.norm1_weight[r];
      const float s = w.norm1_bias[r] - p.mean1 * a;
      const float* src = p.hid + r * p.g.ld + t0;
      float* dst = hb + r * BLOCK;
      for (int64_t j = 0; j < width; j += L) store(dst + j, vgelu(load<V>(src + j) * a + s));
      t_rows[static_cast<std::size_t>(r)] = dst;
    }
    product<V>(w.conv2_weight, 2 * w.channels, t_rows.data(), h, w.conv2_bias, p.out + t0, p.g.ld, width);
  }
}

// Normalised, GLU, scaled and added to the input.
template <class V>
[[gnu::always_inline]] inline void finish_impl(const Pass& p, int64_t b0, int64_t b1) {
  constexpr int64_t L = sizeof(V) / sizeof(float);
  const DconvLayerWeights& w = *p.w;
  const int64_t c = w.channels;
  alignas(64) float tmp[BLOCK];
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t t0 = b * BLOCK, n = p.g.width(b), width = Geometry::padded(n);
    for (int64_t ch = 0; ch < c; ++ch) {
      const float aa = p.rstd2 * w.norm2_weight[ch];
      const float sa = w.norm2_bias[ch] - p.mean2 * aa;
      const float ag = p.rstd2 * w.norm2_weight[c + ch];
      const float sg = w.norm2_bias[c + ch] - p.mean2 * ag;
      const float* va = p.out + ch * p.g.ld + t0;
      const float* vg = p.out + (c + ch) * p.g.ld + t0;
      const float scale = w.scale[ch];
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
  void (*conv2)(const Pass&, int64_t, int64_t);
  void (*finish)(const Pass&, int64_t, int64_t);
  void (*sums)(const float*, int64_t, const Geometry&, bool, float, int64_t, int64_t, double*);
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
[[gnu::target("avx2,fma")]] void conv2_avx2(const Pass& p, int64_t b0, int64_t b1) { conv2_impl<Vec8>(p, b0, b1); }
[[gnu::target("avx2,fma")]] void finish_avx2(const Pass& p, int64_t b0, int64_t b1) { finish_impl<Vec8>(p, b0, b1); }
[[gnu::target("avx2,fma")]] void sums_avx2(const float* buf, int64_t rows, const Geometry& g, bool deviation,
                                           float mean, int64_t b0, int64_t b1, double* partial) {
  sums_impl<Vec8>(buf, rows, g, deviation, mean, b0, b1, partial);
}
void conv1_baseline(const Pass& p, int64_t b0, int64_t b1) { conv1_impl<Vec4>(p, b0, b1); }
void conv2_baseline(const Pass& p, int64_t b0, int64_t b1) { conv2_impl<Vec4>(p, b0, b1); }
void finish_baseline(const Pass& p, int64_t b0, int64_t b1) { finish_impl<Vec4>(p, b0, b1); }
void sums_baseline(const float* buf, int64_t rows, const Geometry& g, bool deviation, float mean, int64_t b0,
                   int64_t b1, double* partial) {
  sums_impl<Vec4>(buf, rows, g, deviation, mean, b0, b1, partial);
}
[[gnu::target("avx2,fma")]] void gelu_avx2(const float* in, float* out, int64_t n) { gelu_impl<Vec8>(in, out, n); }
void gelu_baseline(const float* in, float* out, int64_t n) { gelu_impl<Vec4>(in, out, n); }
constexpr Steps steps_avx2{conv1_avx2, conv2_avx2, finish_avx2, sums_avx2};
constexpr Steps steps_baseline{conv1_baseline, conv2_baseline, finish_baseline, sums_baseline};

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
}

// Mean and 1/sqrt(var + eps) of rows (rows, g.ld) of buf over the
// sequence's samples, from per-block partial sums added in block order.
std::pair<float, float> moments(const Steps& steps, const float* buf, int64_t rows, const Geometry& g, double eps,
                                const BlockLoop& loop) {
  std::vector<double> partial(static_cast<std::size_t>(g.blocks));
  loop(g.blocks, [&](int64_t b0, int64_t b1) { steps.sums(buf, rows, g, false, 0.0f, b0, b1, partial.data()); });
  const double count = static_cast<double>(rows) * static_cast<double>(g.length);
  double sum = 0;
  for (double s : partial) sum += s;
  const auto mean = static_cast<float>(sum / count);
  loop(g.blocks, [&](int64_t b0, int64_t b1) { steps.sums(buf, rows, g, true, mean, b0, b1, partial.data()); });
  double dev = 0;
  for (double s : partial) dev += s;
  return {mean, static_cast<float>(1.0 / std::sqrt(dev / count + eps))};
}

}  // namespace

void dconv_layer(const DconvLayerWeights& w, float* x, int64_t channel_stride, int64_t length, DconvScratch& scratch,
                 const BlockLoop& loop, bool generic) {
  if (w.kernel % 2 != 1 || w.channels <= 0 || w.hidden <= 0 || w.dilation <= 0) {
    throw std::invalid_argument("dconv layer: needs an odd kernel and positive sizes");
  }
  if (length <= 0) return;
  const Steps& steps = !generic && has_avx2() ? steps_avx2 : steps_baseline;
  Pass p{&w, x, channel_stride, Geometry{length, (length + BLOCK - 1) / BLOCK, 0}, nullptr, nullptr};
  p.g.ld = p.g.blocks * BLOCK;
  scratch.hidden.resize(static_cast<std::size_t>(w.hidden * p.g.ld));
  scratch.out.resize(static_cast<std::size_t>(2 * w.channels * p.g.ld));
  p.hid = scratch.hidden.data();
  p.out = scratch.out.data();
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.conv1(p, b0, b1); });
  std::tie(p.mean1, p.rstd1) = moments(steps, p.hid, w.hidden, p.g, w.eps, loop);
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.conv2(p, b0, b1); });
  std::tie(p.mean2, p.rstd2) = moments(steps, p.out, 2 * w.channels, p.g, w.eps, loop);
  loop(p.g.blocks, [&](int64_t b0, int64_t b1) { steps.finish(p, b0, b1); });
}

void gelu_row(const float* in, float* out, int64_t n, bool generic) {
  if (!generic && has_avx2()) {
    gelu_avx2(in, out, n);
  } else {
    gelu_baseline(in, out, n);
  }
}

}  // namespace quorlen::separation
