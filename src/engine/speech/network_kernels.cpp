// The speech network's kernels: the batched products and the recurrent cell
// on our own loops, and the magnitude spectrum as an FFT.
//
// The matrices are small, and a BLAS thread pool (or LibTorch's OpenMP
// workers) spinning beside other busy threads costs far more than the
// arithmetic, so everything here runs on the calling thread.
#include "engine/speech/network_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorlen::vad {

namespace {

// exp(x) for float, vectorisable (no library call): Cody-Waite reduction
// and the Cephes polynomial, relative error about 2e-7.
[[gnu::always_inline]] inline float fast_exp(float x) {
  x = x > 88.0f ? 88.0f : x;
  x = x < -87.0f ? -87.0f : x;
  const float t = x * 1.44269504088896341f;
  const float fn = (t + 12582912.0f) - 12582912.0f;  // round to nearest
  float r = x - fn * 0.693359375f;
  r = r - fn * -2.12194440e-4f;
  const float z = r * r;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * z + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(fn) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// The loops are templates over a vector type and tile sizes, instantiated
// in functions compiled for AVX-512, AVX2/FMA and the baseline, and chosen
// once by what the processor offers.

using Vec4 = float __attribute__((vector_size(4 * sizeof(float))));
using Vec8 = float __attribute__((vector_size(8 * sizeof(float))));
using Vec16 = float __attribute__((vector_size(16 * sizeof(float))));

// Unaligned vector load and store (by reference: no vector crosses a call).
template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// R rows of C = A B + bias over one sub-panel of NV vectors and `k` rows
// of B: acc[i][v] accumulates in registers. The first block of rows starts
// from the bias, later ones from C; the last applies the ReLU if asked.
template <class V, int R, int NV>
[[gnu::always_inline]] inline void gemm_tile(const float* __restrict a, int64_t lda, const float* __restrict bp, int k,
                                             const float* __restrict bias, bool first, bool relu, float* __restrict c,
                                             int64_t ldc) {
  constexpr int L = sizeof(V) / sizeof(float);
  V acc[R][NV];
  if (first) {
    for (int v = 0; v < NV; ++v) {
      V b0;
      load(b0, bias + v * L);
      for (int i = 0; i < R; ++i) acc[i][v] = b0;
    }
  } else {
    for (int i = 0; i < R; ++i)
      for (int v = 0; v < NV; ++v) load(acc[i][v], c + i * ldc + v * L);
  }
  for (int r = 0; r < k; ++r) {
    V w[NV];
    for (int v = 0; v < NV; ++v) load(w[v], bp + static_cast<std::size_t>(r) * PANEL + v * L);
    for (int i = 0; i < R; ++i) {
      const float ai = a[i * lda + r];
      for (int v = 0; v < NV; ++v) acc[i][v] += ai * w[v];
    }
  }
  const V zero = {};
  for (int i = 0; i < R; ++i)
    for (int v = 0; v < NV; ++v) {
      V x = acc[i][v];
      if (relu) x = x > zero ? x : zero;
      store(c + i * ldc + v * L, x);
    }
}

// Rows of B taken per pass: a 96 x 64 block (24 KB) stays in the L1 cache
// while all rows of A go past it.
constexpr int K_BLOCK = 96;

// C [m][ldc] = A [m][lda] B[k0, k1) + bias, columns [0, n_padded) of C
// written; A's row i holds the k1 - k0 values that meet rows k0.. of B.
template <class V, int MR, int NV>
[[gnu::always_inline]] inline void gemm_impl(const float* a, int64_t m, int64_t lda, const PackedMatrix& b, int k0,
                                             int k1, bool relu, float* c, int64_t ldc) {
  constexpr int NT = NV * static_cast<int>(sizeof(V) / sizeof(float));
  static_assert(PANEL % NT == 0);
  for (int p = 0; p < b.n_padded / PANEL; ++p) {
    for (int sub = 0; sub < PANEL / NT; ++sub) {
      const int col = p * PANEL + sub * NT;
      const float* bias = b.bias.data() + col;
      for (int kb = k0; kb < k1; kb += K_BLOCK) {
        const int k = std::min(K_BLOCK, k1 - kb);
        const bool first = kb == k0, last = kb + k == k1;
        const float* bp = b.data.data() + (static_cast<std::size_t>(p) * b.k + kb) * PANEL + sub * NT;
        const float* ak = a + (kb - k0);
        int64_t i = 0;
        for (; i + MR <= m; i += MR)
          gemm_tile<V, MR, NV>(ak + i * lda, lda, bp, k, bias, first, relu && last, c + i * ldc + col, ldc);
        for (; i < m; ++i)
          gemm_tile<V, 1, NV>(ak + i * lda, lda, bp, k, bias, first, relu && last, c + i * ldc + col, ldc);
      }
    }
  }
}

// The LSTM over `m` steps: gate inputs `xg` [m][512] (x W_ih^T + both
// biases), recurrent weights `wb` from block_recurrent_weights(G); state
// `h`, `c` carried in and out; hidden states written to `hs` [m][128].
// G gates (NV vectors) stay in registers while h is swept.
template <class V, int NV>
[[gnu::always_inline]] inline void lstm_impl(const float* __restrict xg, int64_t m, const float* __restrict wb,
                                             float* __restrict h, float* __restrict c, float* __restrict hs) {
  constexpr int L = sizeof(V) / sizeof(float);
  constexpr int G = NV * L;
  alignas(64) float a[GATES];
  for (int64_t t = 0; t < m; ++t) {
    const float* x = xg + t * GATES;
    for (int b = 0; b < GATES / G; ++b) {
      V acc[NV];
      for (int v = 0; v < NV; ++v) load(acc[v], x + b * G + v * L);
      const float* wblock = wb + static_cast<std::size_t>(b) * HIDDEN * G;
      for (int j = 0; j < HIDDEN; ++j) {
        const float hj = h[j];
        const float* col = wblock + j * G;
        for (int v = 0; v < NV; ++v) {
          V wv;
          load(wv, col + v * L);
          acc[v] += hj * wv;
        }
      }
      for (int v = 0; v < NV; ++v) store(a + b * G + v * L, acc[v]);
    }
    // sigmoid for i, f, o; tanh(v) = 2 sigmoid(2v) - 1 for g.
    for (int r = 0; r < GATES; ++r) {
      const float scale = (r >= 2 * HIDDEN && r < 3 * HIDDEN) ? 2.0f : 1.0f;
      a[r] = 1.0f / (1.0f + fast_exp(-scale * a[r]));
    }
    for (int u = 0; u < HIDDEN; ++u) {
      const float gg = 2.0f * a[2 * HIDDEN + u] - 1.0f;
      const float cu = a[HIDDEN + u] * c[u] + a[u] * gg;
      c[u] = cu;
      const float tc = 2.0f / (1.0f + fast_exp(-2.0f * cu)) - 1.0f;
      h[u] = a[3 * HIDDEN + u] * tc;
    }
    std::memcpy(hs + t * HIDDEN, h, HIDDEN * sizeof(float));
  }
}

#define QUORLEN_GEMM_ARGS \
  const float *a, int64_t m, int64_t lda, const PackedMatrix &b, int k0, int k1, bool relu, float *c, int64_t ldc
#define QUORLEN_LSTM_ARGS const float *xg, int64_t m, const float *wb, float *h, float *c, float *hs

[[gnu::target("avx512f,avx512vl,avx2,fma")]] void gemm_avx512(QUORLEN_GEMM_ARGS) {
  gemm_impl<Vec16, 6, 4>(a, m, lda, b, k0, k1, relu, c, ldc);
}
[[gnu::target("avx512f,avx512vl,avx2,fma")]] void lstm_avx512(QUORLEN_LSTM_ARGS) {
  lstm_impl<Vec16, 16>(xg, m, wb, h, c, hs);
}
[[gnu::target("avx2,fma")]] void gemm_avx2(QUORLEN_GEMM_ARGS) {
  gemm_impl<Vec8, 3, 4>(a, m, lda, b, k0, k1, relu, c, ldc);
}
[[gnu::target("avx2,fma")]] void lstm_avx2(QUORLEN_LSTM_ARGS) { lstm_impl<Vec8, 8>(xg, m, wb, h, c, hs); }
void gemm_baseline(QUORLEN_GEMM_ARGS) { gemm_impl<Vec4, 3, 4>(a, m, lda, b, k0, k1, relu, c, ldc); }
void lstm_baseline(QUORLEN_LSTM_ARGS) { lstm_impl<Vec4, 8>(xg, m, wb, h, c, hs); }

#undef QUORLEN_GEMM_ARGS
#undef QUORLEN_LSTM_ARGS

}  // namespace

PackedMatrix pack_matrix(const float* b, int k, int n, const float* bias) {
  PackedMatrix p;
  p.k = k;
  p.n = n;
  p.n_padded = (n + PANEL - 1) / PANEL * PANEL;
  p.data.assign(static_cast<std::size_t>(k) * p.n_padded, 0.0f);
  for (int r = 0; r < k; ++r)
    for (int col = 0; col < n; ++col)
      p.data[(static_cast<std::size_t>(col / PANEL) * k + r) * PANEL + col % PANEL] =
          b[static_cast<std::size_t>(r) * n + col];
  p.bias.assign(static_cast<std::size_t>(p.n_padded), 0.0f);
  if (bias) std::copy(bias, bias + n, p.bias.begin());
  return p;
}

Kernels pick_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return {gemm_avx512, lstm_avx512, 256};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {gemm_avx2, lstm_avx2, 64};
  return {gemm_baseline, lstm_baseline, 32};
}

std::vector<float> block_recurrent_weights(const float* w_hh, int g) {
  std::vector<float> wb(GATES * HIDDEN);
  for (int b = 0; b < GATES / g; ++b)
    for (int j = 0; j < HIDDEN; ++j)
      for (int r = 0; r < g; ++r)
        wb[(static_cast<std::size_t>(b) * HIDDEN + j) * g + r] = w_hh[(b * g + r) * HIDDEN + j];
  return wb;
}

namespace {
using Lanes = float __attribute__((vector_size(FFT_LANES * sizeof(float))));  // one value of each frame
}  // namespace

// The clones' resolver runs while the dynamic linker relocates the program,
// before ThreadSanitizer's runtime is set up, and crashes there once
// instrumented: a ThreadSanitizer build keeps the default version only.
#if defined(__SANITIZE_THREAD__)
#define QUORLEN_STFT_CLONES
#else
#define QUORLEN_STFT_CLONES [[gnu::target_clones("arch=x86-64-v3", "default")]]
#endif

QUORLEN_STFT_CLONES void stft_magnitudes(const float* __restrict frames, int64_t count, const float* __restrict window,
                                         const float* __restrict twiddle_re, const float* __restrict twiddle_im,
                                         const uint8_t* __restrict bitrev, float* __restrict mag) {
  // Two real frames per complex transform: lanes of `re` carry frames
  // f0 .. f0+7, lanes of `im` frames f0+8 .. f0+15; the spectra are separated
  // afterwards from Z[k] and conj(Z[256 - k]).
  Lanes re[FFT_SIZE];
  Lanes im[FFT_SIZE];
  constexpr int GROUP = 2 * FFT_LANES;
  for (int64_t f0 = 0; f0 < count; f0 += GROUP) {
    const int frames_here = static_cast<int>(std::min<int64_t>(GROUP, count - f0));
    for (int n = 0; n < FFT_SIZE; ++n) {
      Lanes a = {}, b = {};
      for (int l = 0; l < FFT_LANES && l < frames_here; ++l) a[l] = frames[(f0 + l) * FFT_SIZE + n];
      for (int l = 0; l + FFT_LANES < frames_here; ++l) b[l] = frames[(f0 + FFT_LANES + l) * FFT_SIZE + n];
      re[bitrev[n]] = a * window[n];
      im[bitrev[n]] = b * window[n];
    }
    for (int half = 1; half < FFT_SIZE; half *= 2) {
      const int step = FFT_SIZE / (2 * half);
      for (int start = 0; start < FFT_SIZE; start += 2 * half) {
        for (int k = 0; k < half; ++k) {
          const float c = twiddle_re[k * step], sn = twiddle_im[k * step];
          const int a = start + k, b = a + half;
          const Lanes tr = re[b] * c - im[b] * sn;
          const Lanes ti = re[b] * sn + im[b] * c;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
    for (int k = 0; k < FFT_BINS; ++k) {
      const int nk = (FFT_SIZE - k) % FFT_SIZE;
      // A = (Z[k] + conj Z[n-k]) / 2, B = (Z[k] - conj Z[n-k]) / 2i.
      const Lanes ar = re[k] + re[nk], ai = im[k] - im[nk];
      const Lanes br = im[k] + im[nk], bi = re[k] - re[nk];
      const Lanes pa = 0.25f * (ar * ar + ai * ai);
      const Lanes pb = 0.25f * (br * br + bi * bi);
      for (int l = 0; l < FFT_LANES && l < frames_here; ++l) mag[(f0 + l) * FFT_BINS + k] = std::sqrt(pa[l]);
      for (int l = 0; l + FFT_LANES < frames_here; ++l) mag[(f0 + FFT_LANES + l) * FFT_BINS + k] = std::sqrt(pb[l]);
    }
  }
}

}  // namespace quorlen::vad
